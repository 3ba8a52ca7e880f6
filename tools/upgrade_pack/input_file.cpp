#include "tools/upgrade_pack/input_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "fileutils/posix_io.h"

namespace orvel {
namespace pack {

int OpenRegularInput(const std::string& path, const std::string& what, struct stat& status,
                     std::string& message) {
  posix::UniqueFd fd(posix::RetryOnEintr(
      [&]() { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd.Valid()) {
    message = "cannot open " + what + ": " + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd.Get(), &status) != 0) {
    message = "cannot stat " + what + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    message = what + " is not a regular file";
    return -1;
  }
  return fd.Release();
}

uint64_t RegularFileBytes(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)
             ? static_cast<uint64_t>(status.st_size)
             : 0;
}

}  // namespace pack
}  // namespace orvel
