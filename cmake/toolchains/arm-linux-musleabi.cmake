# The device's target with musl instead of glibc: 32-bit ARM, little-endian, EABI, soft float,
# for the device's ARM926EJ-S (ARMv5TEJ), compiled by zig 0.11 and linked statically. musl
# needs nothing of the kernel beyond what Linux 2.6.35 has (Debian's glibc starts there but is
# built for Linux 3.2 and later).
#   cmake --preset device    (CMakePresets.json: build/device, MinSizeRel, as it ships)
# The tests run under qemu-arm modelling that CPU, so an instruction newer than ARMv5TE fails them.
set(ORVEL_ZIG_TARGET arm-linux-musleabi)
set(ORVEL_ZIG_CPU arm926ej_s)
set(ORVEL_CROSS_PROCESSOR arm)
set(ORVEL_TARGET_NATIVE OFF)
set(ORVEL_CROSS_QEMU qemu-arm)
set(ORVEL_CROSS_EMULATOR_CPU arm926)
# The compiler runtime of zig 0.11 calls __sync helpers on ARMv5 that it does not define.
set(ORVEL_TOOLCHAIN_SUPPORT_SOURCES ${CMAKE_CURRENT_LIST_DIR}/arm-linux-kuser-atomics.c)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
