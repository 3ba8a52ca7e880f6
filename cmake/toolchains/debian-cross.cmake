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

include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
