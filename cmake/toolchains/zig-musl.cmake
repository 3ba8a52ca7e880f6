# Shared part of the toolchain files for the musl builds, compiled by zig 0.11 (clang 16, LLVM's
# libc++, musl 1.2.4), which tools/install-zig installs from the npm registry into build/zig.
# zig builds the C and C++ libraries for the target itself and keeps them in its cache, so one
# compiler serves every target and no sysroot is needed.
#
# The including file sets:
#   ORVEL_ZIG_TARGET        zig's target triple (arm-linux-musleabi, x86_64-linux-musl, ...)
#   ORVEL_ZIG_CPU           -mcpu value, or empty for zig's default for the target
#   ORVEL_CROSS_PROCESSOR   CMAKE_SYSTEM_PROCESSOR
#   ORVEL_TARGET_NATIVE     ON when this machine runs the target's programs itself (x86-64 and
#                           32-bit x86 on an x86-64 host); otherwise the next two are needed
#   ORVEL_CROSS_QEMU        the qemu-user emulator that runs the target's programs (qemu-arm)
#   ORVEL_CROSS_EMULATOR_CPU  the CPU that emulator models (-cpu), or empty
#   ORVEL_TOOLCHAIN_SUPPORT_SOURCES  sources linked into every program of the target, or empty
#
# ORVEL_ZIG (environment or -D) names another zig 0.11 instead of build/zig's.
if(CMAKE_VERSION VERSION_LESS 3.20)
  message(FATAL_ERROR "the musl toolchain files need CMake 3.20 or later")
endif()
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ORVEL_CROSS_PROCESSOR})
set(ORVEL_TARGET_LIBC musl)

get_filename_component(orvel_zig_root ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)

# CMake wants a compiler to be one program, and zig is one program for every target: small
# scripts in the build tree run "zig c++ -target ..." and zig's ar and ranlib. They are written
# when the build tree is configured; the checks CMake builds in scratch projects (try_compile)
# read this file again and use the same scripts, through the variable forwarded below.
if(NOT ORVEL_ZIG_WRAPPER_DIR)
  set(ORVEL_ZIG_WRAPPER_DIR ${CMAKE_BINARY_DIR}/zig-toolchain)
  set(ORVEL_ZIG "$ENV{ORVEL_ZIG}" CACHE FILEPATH
      "zig 0.11, the compiler of the musl builds (empty: the one tools/install-zig installs)")
  set(zig ${ORVEL_ZIG})
  if(NOT zig)
    # Installs zig when build/zig lacks it (npm), otherwise only names it.
    execute_process(COMMAND ${orvel_zig_root}/tools/install-zig RESULT_VARIABLE install_result
                    OUTPUT_VARIABLE zig OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT install_result STREQUAL "0")
      message(FATAL_ERROR "tools/install-zig failed (${install_result}): no zig for the musl build")
    endif()
  endif()
  if(NOT EXISTS "${zig}")
    message(FATAL_ERROR "no zig at '${zig}' (ORVEL_ZIG, or tools/install-zig)")
  endif()

  # zig's caches stay below build/: the global one, which holds the C and C++ libraries zig
  # built for each target, is shared by every musl build tree; the local one is this tree's.
  set(global_cache ${orvel_zig_root}/build/zig/cache)
  set(local_cache ${ORVEL_ZIG_WRAPPER_DIR}/local-cache)
  set(target_flags "-target ${ORVEL_ZIG_TARGET}")
  if(ORVEL_ZIG_CPU)
    string(APPEND target_flags " -mcpu=${ORVEL_ZIG_CPU}")
  endif()
  # zig's own library sources, which the compilers' warnings about them name.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ZIG_GLOBAL_CACHE_DIR=${global_cache} ${zig} env
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} RESULT_VARIABLE env_result
                  OUTPUT_VARIABLE zig_env ERROR_VARIABLE env_error)
  if(NOT env_result STREQUAL "0")
    message(FATAL_ERROR "'${zig} env' failed (${env_result}): ${env_error}")
  endif()
  string(JSON zig_lib GET "${zig_env}" lib_dir)
  get_filename_component(zig_lib ${zig_lib} REALPATH BASE_DIR ${CMAKE_BINARY_DIR})
  set(library_warnings ${CMAKE_CURRENT_LIST_DIR}/zig-library-warnings.awk)
  foreach(path IN ITEMS ${zig} ${global_cache} ${local_cache} ${zig_lib} ${library_warnings})
    if(path MATCHES "'")
      message(FATAL_ERROR "the musl toolchain cannot quote a path with a ' in it: ${path}")
    endif()
  endforeach()
  set(preamble "#!/bin/sh
# Written by cmake/toolchains/zig-musl.cmake for ${ORVEL_ZIG_TARGET}.
ZIG_GLOBAL_CACHE_DIR='${global_cache}'
ZIG_LOCAL_CACHE_DIR='${local_cache}'
export ZIG_GLOBAL_CACHE_DIR ZIG_LOCAL_CACHE_DIR
")
  foreach(tool IN ITEMS cc c++ ar ranlib)
    set(script ${ORVEL_ZIG_WRAPPER_DIR}/zig-${tool})
    if(tool MATCHES "^c")
      # The first command that needs one of zig's C or C++ libraries for the target builds it,
      # and clang warns about those sources (cmake/toolchains/zig-library-warnings.awk): the
      # output of a command that succeeded and said nothing else is dropped.
      set(command "'${zig}' ${tool} ${target_flags} \"$@\"")
      file(WRITE ${script}.new "${preamble}\
said=$(mktemp \"\${TMPDIR:-/tmp}/zig-${tool}.XXXXXX\") || exec ${command}
trap 'rm -f \"$said\"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
${command} 2>\"$said\"
status=$?
if [ -s \"$said\" ] && { [ \"$status\" -ne 0 ] ||
    ! awk -v lib='${zig_lib}/' -f '${library_warnings}' \"$said\"; }; then
  cat \"$said\" >&2
fi
exit \"$status\"
")
    else()
      file(WRITE ${script}.new "${preamble}exec '${zig}' ${tool} \"$@\"\n")
    endif()
    # Rewritten only when changed, so that a new configure step leaves the build up to date.
    file(COPY_FILE ${script}.new ${script} ONLY_IF_DIFFERENT)
    file(REMOVE ${script}.new)
    file(CHMOD ${script} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEL_ZIG_WRAPPER_DIR)

set(CMAKE_C_COMPILER ${ORVEL_ZIG_WRAPPER_DIR}/zig-cc)
set(CMAKE_CXX_COMPILER ${ORVEL_ZIG_WRAPPER_DIR}/zig-c++)
set(CMAKE_AR ${ORVEL_ZIG_WRAPPER_DIR}/zig-ar CACHE FILEPATH "zig's ar" FORCE)
set(CMAKE_RANLIB ${ORVEL_ZIG_WRAPPER_DIR}/zig-ranlib CACHE FILEPATH "zig's ranlib" FORCE)

# Nothing of the host's libraries or headers belongs in a program of the target: zig brings the
# target's own. Programs (the emulator) come from the host.
set(CMAKE_FIND_ROOT_PATH ${ORVEL_ZIG_WRAPPER_DIR}/no-sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(ORVEL_TARGET_NATIVE)
  # This machine runs the target's programs: CTest and the configure step's probe run them
  # directly, and so do the end-to-end tests in the sandbox.
  unset(CMAKE_CROSSCOMPILING_EMULATOR)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/qemu-user.cmake)
endif()
