# Reads what one successful zig cc or c++ command wrote on standard error and exits 0 when it is
# only clang's warnings about the sources of zig's own libraries (musl, libc++, libc++abi,
# libunwind), which zig compiles for a target the first time a command needs them: about 33 for
# the ARM libc++, none of them about the program being built. Exits 1 when anything else is
# there, a diagnostic about any other file or a message of zig's own linker, so that the caller
# shows it all.
#   awk -v lib=ZIG_LIB_DIR/ -f zig-library-warnings.awk FILE
# Lines that are neither (the quoted source and its caret, "2 warnings generated.") decide
# nothing.
BEGIN {
  library = 0
  other = 0
}
/^In file included from / {
  if (index(substr($0, 23), lib) == 1) library = 1; else other = 1
  next
}
/:[0-9]+:([0-9]+:)? (warning|error|fatal error|note|remark): / {
  if (index($0, lib) == 1) library = 1; else other = 1
  next
}
/^[0-9]+ (warning|error)s? generated\.$/ { next }
/(^|: )(warning|error)[:(]/ { other = 1 }
END { exit !(library && !other) }
