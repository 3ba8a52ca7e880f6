// Keeps the C++ runtime's demangler out of the static upgrader, where it was a sixth of the file.
//
// The only user of the demangler in the program is the runtime's default terminate handler,
// which decodes the type name of an uncaught exception for its message before it aborts. The
// upgrader never lets an exception get that far: everything that allocates runs inside main's
// try blocks or SyncAndReboot's, which catch all (std::bad_alloc is the only exception the
// product can meet), and the rest are C library calls. std::terminate is thus reached only
// through a fault of the runtime itself, and even then this definition changes nothing but the
// wording: a null result is what the demangler gives for a name it cannot decode, the handler
// then writes the name as the compiler encoded it, and it still calls abort(), so the process
// ends as it always did. Linked into the static upgrader only: the linker takes this definition
// and never pulls the library's from its archive.
#include <cxxabi.h>
#include <stddef.h>

namespace {

// "mangled_name is not a valid name under the C++ ABI mangling rules"
const int kNotAValidName = -2;

}  // namespace

char* abi::__cxa_demangle(const char*, char*, size_t*, int* status) {
  if (status != NULL) {
    *status = kNotAValidName;
  }
  return NULL;
}
