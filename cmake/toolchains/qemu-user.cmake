# The emulator of a target this machine cannot run: qemu-user runs the target's tests for CTest
# and the configure step's probe (CMAKE_CROSSCOMPILING_EMULATOR), and its statically linked form
# runs the target's static upgrader inside the sandbox (the end-to-end tests).
# The including file sets ORVEL_CROSS_QEMU (qemu-arm, ...) and may set ORVEL_CROSS_EMULATOR_CPU,
# the CPU the emulator models (qemu's -cpu): the tests then fail on any instruction that CPU lacks.
#
# The test programs are linked statically (cmake/AddUnitTest.cmake), so the emulator needs no
# -L: with -L, qemu-user looks every absolute path a program uses up below the sysroot first, so
# that "/" or "/lib/..." would silently name the sysroot's files, which tests that work on fixed
# paths in a private root would then measure or remove.
find_program(ORVEL_CROSS_EMULATOR ${ORVEL_CROSS_QEMU})
if(NOT ORVEL_CROSS_EMULATOR)
  message(FATAL_ERROR "${ORVEL_CROSS_QEMU} not found: the tests of this target run under "
                      "qemu-user (Debian package qemu-user, see tools/install-deps)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEL_CROSS_EMULATOR})
if(ORVEL_CROSS_EMULATOR_CPU)
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${ORVEL_CROSS_EMULATOR_CPU})
endif()

# The statically linked emulator (qemu-user-static) needs no libraries, so the sandbox can run a
# static upgrader of the target through it inside its simulated root; the end-to-end registration
# passes it ORVEL_CROSS_EMULATOR_CPU too.
find_program(ORVEL_CROSS_EMULATOR_STATIC ${ORVEL_CROSS_QEMU}-static)
