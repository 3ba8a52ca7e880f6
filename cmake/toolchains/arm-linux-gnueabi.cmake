# The device's target: 32-bit ARM, little-endian, EABI, soft float (Debian's g++-arm-linux-gnueabi).
#   cmake --preset arm    (CMakePresets.json: build/arm)
set(ORVEL_CROSS_TRIPLET arm-linux-gnueabi)
set(ORVEL_CROSS_PROCESSOR arm)
set(ORVEL_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
