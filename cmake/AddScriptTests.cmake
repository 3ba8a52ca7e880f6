# orvel_script_tests(PREFIX SCRIPT [SKIP_REGEX REGEX] ENVIRONMENT NAME=VALUE...)
# One CTest test PREFIX.NAME per case of a Python test script, so that the sandbox runs of a suite
# go in parallel; cases whose name matches SKIP_REGEX are left out. unittest's own loader lists
# the cases at configure time (tests/support/script_cases.py): every TestCase class of the script,
# inherited cases included. A script that does not import, that has no case or two cases of one
# name fails the configuration with its reason, so that no suite can silently register nothing.
# Each test runs its case by CLASS.NAME; a case exits 77 to skip (tests/support/sandbox_script.py).
# A change of the script, or of a file of the repository that defines its cases, configures again.
get_filename_component(ORVEL_SCRIPT_CASES
                       ${CMAKE_CURRENT_LIST_DIR}/../tests/support/script_cases.py ABSOLUTE)
function(orvel_script_tests prefix script)
  cmake_parse_arguments(ARG "" "SKIP_REGEX" "ENVIRONMENT" ${ARGN})
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${ORVEL_SCRIPT_CASES} ${script}
                  RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE reason)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "orvel_script_tests(${prefix}): the cases of ${script} cannot be "
                        "listed (status ${status}):\n${reason}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^source (.+)$")
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_MATCH_1})
      continue()
    elseif(NOT line MATCHES "^case ([A-Za-z0-9_.]+)\\.(test[A-Za-z0-9_]*)$")
      if(NOT line STREQUAL "")
        message(FATAL_ERROR "orvel_script_tests(${prefix}): ${ORVEL_SCRIPT_CASES} printed "
                            "\"${line}\"")
      endif()
      continue()
    endif()
    set(id ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})
    set(case ${CMAKE_MATCH_2})
    if(ARG_SKIP_REGEX AND case MATCHES "${ARG_SKIP_REGEX}")
      continue()
    endif()
    add_test(NAME ${prefix}.${case} COMMAND ${Python3_EXECUTABLE} ${script} ${id})
    set_tests_properties(${prefix}.${case} PROPERTIES
      SKIP_RETURN_CODE 77
      TIMEOUT 300
      ENVIRONMENT "${ARG_ENVIRONMENT}")
  endforeach()
endfunction()

# orvel_era_environment(VAR): appends to the list VAR what a suite that runs tools/sandbox needs to
# run it on the device's era, as this tree is configured (ORVEL_SANDBOX_BUSYBOX and
# ORVEL_SANDBOX_KERNEL_FLOOR, tests/driver): busybox 1.17.4 and the kernel floor.
function(orvel_era_environment var)
  set(environment ${${var}})
  if(ORVEL_SANDBOX_BUSYBOX)
    list(APPEND environment "SANDBOX_BUSYBOX=${ORVEL_SANDBOX_BUSYBOX}")
  endif()
  if(ORVEL_SANDBOX_KERNEL_FLOOR)
    list(APPEND environment "SANDBOX_KERNEL_FLOOR=${ORVEL_SANDBOX_KERNEL_FLOOR}")
  endif()
  set(${var} ${environment} PARENT_SCOPE)
endfunction()
