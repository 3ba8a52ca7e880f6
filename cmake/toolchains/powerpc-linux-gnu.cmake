# A big-endian target (32-bit PowerPC, Debian's g++-powerpc-linux-gnu): the one build in which the
# byte-order dependent code paths run on a host of the other byte order.
#   cmake --preset powerpc    (CMakePresets.json: build/powerpc)
set(ORVEL_CROSS_TRIPLET powerpc-linux-gnu)
set(ORVEL_CROSS_PROCESSOR powerpc)
set(ORVEL_CROSS_QEMU qemu-ppc)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
