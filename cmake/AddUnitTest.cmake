# orvel_unit_test(NAME SOURCES... LIBS ...)
# Tests are listed at configure time (gtest_add_tests) rather than discovered by running the
# binary, so that a cross build can run them through CMAKE_CROSSCOMPILING_EMULATOR.
include(GoogleTest)

# The tests' own code and GoogleTest are compiled without optimisation whatever the build type:
# they are not what a test examines, and at -O2 -g they take three to five times as long to
# compile as at -O0. The product's libraries and sources keep the build type's flags.
set(ORVEL_TEST_CODE_OPTIONS -O0)
function(orvel_test_code target)
  target_compile_options(${target} PRIVATE ${ORVEL_TEST_CODE_OPTIONS})
endfunction()

function(orvel_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  orvel_host_target(${name})
  # Only the sources below tests/: a product source compiled into a test keeps its flags.
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(path ${source} ABSOLUTE)
    string(FIND "${path}" "${PROJECT_SOURCE_DIR}/tests/" at)
    if(at EQUAL 0)
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS ${ORVEL_TEST_CODE_OPTIONS})
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Static, as the upgrader: the emulator then needs no sysroot (see cmake/toolchains/), and a
    # musl program that runs natively needs no musl loader on this machine.
    target_link_options(${name} PRIVATE -static)
  endif()
  gtest_add_tests(TARGET ${name} SOURCES ${ARG_SOURCES} TEST_LIST ${name}_TESTS)
endfunction()
