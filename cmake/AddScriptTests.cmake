# orvel_script_tests(PREFIX SCRIPT [SKIP_REGEX REGEX] ENVIRONMENT NAME=VALUE...)
# One CTest test per case of a Python test script (each "    def test_...(" line), so that the
# sandbox runs of a suite go in parallel; cases whose name matches SKIP_REGEX are left out. A case
# exits 77 to skip (tests/support/sandbox_script.py). The cases are read at configure time, and a
# change of the script configures again.
function(orvel_script_tests prefix script)
  cmake_parse_arguments(ARG "" "SKIP_REGEX" "ENVIRONMENT" ${ARGN})
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(STRINGS ${script} cases REGEX "^    def test_[a-z0-9_]+\\(")
  foreach(line IN LISTS cases)
    string(REGEX REPLACE "^    def (test_[a-z0-9_]+)\\(.*" "\\1" case "${line}")
    if(ARG_SKIP_REGEX AND case MATCHES "${ARG_SKIP_REGEX}")
      continue()
    endif()
    add_test(NAME ${prefix}.${case} COMMAND ${Python3_EXECUTABLE} ${script} ${case})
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
