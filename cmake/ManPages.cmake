# orvel_man_page(NAME SECTION [COMPONENT COMPONENT [EXCLUDE_FROM_ALL]]): the manual page
# docs/man/NAME.SECTION, stamped with the project's version (@PROJECT_VERSION@), compressed as
# Debian installs pages, built with everything (target NAME-page) and installed as
# manSECTION/NAME.SECTION.gz. A COMPONENT keeps it with what it describes: an install of that
# component alone (cmake --install TREE --component COMPONENT) installs it, and with
# EXCLUDE_FROM_ALL only such an install does.
include(GNUInstallDirs)

function(orvel_man_page name section)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "COMPONENT" "" ${ARGN})
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${name}.${section})
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${name}.${section} ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND gzip -9 -n -k -f ${page}
                     DEPENDS ${page} VERBATIM)
  add_custom_target(${name}-page ALL DEPENDS ${page}.gz)
  set(where DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  if(ARG_COMPONENT)
    list(APPEND where COMPONENT ${ARG_COMPONENT})
  endif()
  if(ARG_EXCLUDE_FROM_ALL)
    list(APPEND where EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${page}.gz ${where})
endfunction()
