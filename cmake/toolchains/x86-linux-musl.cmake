# The upgrader with musl for 32-bit x86, compiled by zig 0.11 and linked statically. An x86-64
# kernel runs i386 programs, so its tests run here directly: a 32-bit build (4-byte pointers and
# longs, like the device) whose tests need no emulator.
#   cmake --preset musl-x86    (CMakePresets.json: build/musl-x86)
set(ORVEL_ZIG_TARGET x86-linux-musl)
set(ORVEL_ZIG_CPU "")
set(ORVEL_CROSS_PROCESSOR i686)
set(ORVEL_TARGET_NATIVE ON)
set(ORVEL_TOOLCHAIN_SUPPORT_SOURCES "")
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
