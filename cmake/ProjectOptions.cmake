# Compiler settings shared by every target of the project.

# Product code must build with the older toolchains the device is built with.
function(orvel_product_target target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 11 CXX_STANDARD_REQUIRED ON
                                             CXX_EXTENSIONS OFF)
  orvel_warnings(${target})
  # Lets the static upgrader drop the parts of the libraries it does not call.
  target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
endfunction()

# Tests, tools and benchmarks run only on developer machines.
function(orvel_host_target target)
  set_target_properties(${target} PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
                                             CXX_EXTENSIONS OFF)
  orvel_warnings(${target})
endfunction()

function(orvel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion
                                           -Wformat=2 -Werror
                                           $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()
