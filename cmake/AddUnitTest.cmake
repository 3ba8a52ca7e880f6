# orvel_unit_test(NAME SOURCES... LIBS ...)
# Tests are listed at configure time (gtest_add_tests) rather than discovered by running the
# binary, so that a cross build can run them through CMAKE_CROSSCOMPILING_EMULATOR.
include(GoogleTest)
function(orvel_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  orvel_host_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Static, as the upgrader: the emulator then needs no sysroot (see cmake/toolchains/), and a
    # musl program that runs natively needs no musl loader on this machine.
    target_link_options(${name} PRIVATE -static)
  endif()
  gtest_add_tests(TARGET ${name} SOURCES ${ARG_SOURCES} TEST_LIST ${name}_TESTS)
endfunction()
