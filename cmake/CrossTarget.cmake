# Checks of a cross build's target, run once at configure time.
#
# The emulator must run the target's programs: otherwise every test of the build would fail (or,
# worse, a test run could be mistaken for a pass). A target this machine runs itself (the toolchain
# file sets ORVEL_TARGET_NATIVE: x86-64 and 32-bit x86 on an x86-64 host) has no emulator, and
# its programs, the probe's and the tests', run directly. The probe also reports the target's byte
# order, so that a build meant to exercise the big-endian code paths can insist on being
# big-endian.
#
# The device runs Linux 2.6.35. A C library built for newer kernels starts there without complaint
# but may rely on system calls the old kernel lacks; glibc records the oldest kernel it supports in
# the ABI tag note of its start-up object crt1.o. musl records none (the toolchain file sets
# ORVEL_TARGET_LIBC to musl).
set(ORVEL_DEVICE_KERNEL 2.6.35)
set(ORVEL_HOST_UPGRADE_PACK "" CACHE FILEPATH
    "upgrade-pack of a host build: with it, a cross build runs the end-to-end tests with its own \
(static) upgrader in the sandbox, under the target's qemu-user-static")
set(ORVEL_EXPECT_BYTE_ORDER "" CACHE STRING
    "Fail the configure step unless the target has this byte order (BIG_ENDIAN or LITTLE_ENDIAN)")

function(orvel_probe_target)
  if(ORVEL_TARGET_NATIVE)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      message(FATAL_ERROR "the toolchain runs its target natively (ORVEL_TARGET_NATIVE) but names "
                          "an emulator (${CMAKE_CROSSCOMPILING_EMULATOR})")
    endif()
    set(runner "")
    set(how "natively")
  elseif(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(FATAL_ERROR "cross build without CMAKE_CROSSCOMPILING_EMULATOR: its tests cannot run")
  else()
    set(runner ${CMAKE_CROSSCOMPILING_EMULATOR})
    string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    set(how "under ${emulator}")
  endif()
  set(probe ${CMAKE_BINARY_DIR}/CMakeFiles/byte_order_probe.c)
  file(WRITE ${probe} [=[
#include <stdio.h>
int main(void) {
  unsigned int word = 1;
  puts(*(const unsigned char *)&word ? "LITTLE_ENDIAN" : "BIG_ENDIAN");
  return 0;
}
]=])
  # Compiled once, but run at every configure: a cached result would hide an emulator gone since.
  set(program ${CMAKE_BINARY_DIR}/CMakeFiles/byte_order_probe)
  try_compile(compile_result ${CMAKE_BINARY_DIR}/CMakeFiles/byte_order_probe.d ${probe}
              LINK_OPTIONS -static OUTPUT_VARIABLE compile_output COPY_FILE ${program})
  if(NOT compile_result)
    message(FATAL_ERROR "cannot build a program for the target:\n${compile_output}")
  endif()
  execute_process(COMMAND ${runner} ${program} RESULT_VARIABLE run_result
                  OUTPUT_VARIABLE run_output ERROR_VARIABLE run_output)
  string(STRIP "${run_output}" order)
  if(NOT run_result STREQUAL "0" OR NOT order MATCHES "^(BIG|LITTLE)_ENDIAN$")
    message(FATAL_ERROR "a program of the target does not run ${how}: "
                        "exit '${run_result}', output '${run_output}'")
  endif()
  if(ORVEL_EXPECT_BYTE_ORDER AND NOT order STREQUAL ORVEL_EXPECT_BYTE_ORDER)
    message(FATAL_ERROR "target is ${order}, this build expects ${ORVEL_EXPECT_BYTE_ORDER}")
  endif()
  message(STATUS "Target ${CMAKE_SYSTEM_PROCESSOR} runs ${how}: ${order}")
endfunction()

function(orvel_check_kernel_floor)
  if(ORVEL_TARGET_LIBC STREQUAL "musl")
    # Nothing in musl's files names an oldest kernel: it tries newer system calls first and falls
    # back to older ones. Which calls the upgrader makes, and whether the device's kernel has
    # them, the end-to-end tests under the sandbox's kernel floor show.
    message(STATUS "C library of the target: musl, which records no oldest kernel; what the "
                   "upgrader calls on Linux ${ORVEL_DEVICE_KERNEL} is for the sandbox's kernel "
                   "floor to check (ORVEL_SANDBOX_KERNEL_FLOOR)")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=crt1.o
                  OUTPUT_VARIABLE crt1 OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(floor "")
  if(CMAKE_READELF AND EXISTS "${crt1}")
    execute_process(COMMAND ${CMAKE_READELF} -n ${crt1} OUTPUT_VARIABLE notes ERROR_QUIET)
    if(notes MATCHES "OS: Linux, ABI: ([0-9.]+)")
      set(floor ${CMAKE_MATCH_1})
    endif()
  endif()
  if(NOT floor)
    message(WARNING "cannot tell the oldest kernel the target's C library supports (${crt1}); "
                    "the device runs Linux ${ORVEL_DEVICE_KERNEL}")
  elseif(floor VERSION_GREATER ORVEL_DEVICE_KERNEL)
    message(WARNING "the target's C library supports Linux ${floor} and later, the device runs "
                    "Linux ${ORVEL_DEVICE_KERNEL}. Tests under qemu-user cannot show the "
                    "difference (the emulator implements every system call). A build for the "
                    "device needs a toolchain whose C library supports Linux "
                    "${ORVEL_DEVICE_KERNEL}; see README, Building for the device.")
  endif()
endfunction()

# 64-bit file offsets and times on 32-bit targets too, so that file sizes, offsets, inode numbers
# and modification times of any file come through stat, lseek and truncate as on the host,
# instead of failing with EOVERFLOW or wrapping past 2038: the device build then behaves as the
# host build. Set for every target alike, since headers pass off_t and time_t between them. (musl's
# off_t and time_t are 64-bit on every target anyway: the macros change nothing there.)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()

if(CMAKE_CROSSCOMPILING)
  orvel_probe_target()
  # The processor the tree's tests emulate, for the scripts that run its programs the same way
  # (bench/run, tools/sandbox-demo): the toolchain file alone names it.
  file(WRITE ${CMAKE_BINARY_DIR}/emulator-cpu "${ORVEL_CROSS_EMULATOR_CPU}\n")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    orvel_check_kernel_floor()
  endif()
endif()
