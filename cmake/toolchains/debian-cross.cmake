# Shared part of the toolchain files for Debian's cross compilers (g++-<triplet>): the compilers,
# the target's sysroot, and qemu-user as the emulator through which CTest runs the target's tests.
# The including file sets ORVEL_CROSS_TRIPLET, ORVEL_CROSS_PROCESSOR and ORVEL_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ORVEL_CROSS_PROCESSOR})

set(ORVEL_CROSS_SYSROOT /usr/${ORVEL_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${ORVEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVEL_CROSS_TRIPLET}-g++)

# Libraries and headers come from the target's sysroot only; programs (the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH ${ORVEL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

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

# The statically linked emulator (qemu-user-static) needs no libraries, so the sandbox can run a
# static upgrader of the target through it inside its simulated root (the end-to-end tests).
find_program(ORVEL_CROSS_EMULATOR_STATIC ${ORVEL_CROSS_QEMU}-static)
