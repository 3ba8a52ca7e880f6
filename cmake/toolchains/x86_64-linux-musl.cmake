# The upgrader with musl on this machine's own architecture (x86-64), compiled by zig 0.11 and
# linked statically: the musl build's tests run here directly, without an emulator.
#   cmake --preset musl-x86_64    (CMakePresets.json: build/musl-x86_64)
set(ORVEL_ZIG_TARGET x86_64-linux-musl)
set(ORVEL_ZIG_CPU "")
set(ORVEL_CROSS_PROCESSOR x86_64)
set(ORVEL_TARGET_NATIVE ON)
set(ORVEL_TOOLCHAIN_SUPPORT_SOURCES "")
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
