// File and mount queries. Each function makes one C library call and keeps no state; failures
// come back as false (0 for a time) with the out-parameter untouched, never as an exception. The
// three checks that take verbose explain a negative answer on standard output, one flushed line
// at a time, numbers in decimal.
#include "fileutils/file_utils.h"

#include <stdint.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "fileutils/diagnostic_line.h"
#include "fileutils/posix_io.h"

namespace orvel {
namespace upgrader {
namespace utils {

namespace {

using diagnostics::PrintLine;
using diagnostics::PrintSignedLine;

const char kUnableToLstat[] = "Unable to lstat ";
const char kLinkPrefix[] = "Link ";
const char kHasMode[] = " has mode ";
const char kUnableToStat[] = "Unable to stat ";
const char kExpectedPermissions[] = "Expected permissions ";
const char kActualPermissions[] = "Actual permissions ";
const char kUnableToReadLink[] = "Unable to read link from ";
const char kCurrentTarget[] = "Current Target is ";
const char kExpectedTarget[] = "Expected Target is ";

const unsigned kPermissionBits = 0x1ff;
// Of a longer target only this much is read and compared.
const size_t kLinkBufferSize = 64;

bool Stat(const std::string& path, struct stat& st) {
  return posix::RetryOnEintr([&]() { return ::stat(path.c_str(), &st); }) == 0;
}

bool Lstat(const std::string& path, struct stat& st) {
  return posix::RetryOnEintr([&]() { return ::lstat(path.c_str(), &st); }) == 0;
}

}  // namespace

bool MountFreeSpace(std::string path, uint32_t& freeSpace) {
  ::sync();
  struct statvfs vfs;
  if (posix::RetryOnEintr([&]() { return ::statvfs(path.c_str(), &vfs); }) != 0) {
    return false;
  }
  // The product is formed only when it fits: an amount of 4 GiB or more reads as the largest
  // value, so a big filesystem never looks nearly full to a caller comparing with a requirement.
  const uint64_t blocks = vfs.f_bavail;
  const uint64_t blockSize = vfs.f_bsize;
  const uint64_t limit = UINT32_MAX;
  if (blockSize != 0 && blocks > limit / blockSize) {
    freeSpace = UINT32_MAX;
  } else {
    freeSpace = static_cast<uint32_t>(blocks * blockSize);
  }
  return true;
}

bool SetPermissions(const std::string& path, unsigned mode) {
  return posix::RetryOnEintr([&]() { return ::chmod(path.c_str(), static_cast<mode_t>(mode)); }) ==
         0;
}

long FileModificationTime(const std::string& path) {
  struct stat st;
  if (!Stat(path, st)) {
    return 0;
  }
  // File times are signed 32-bit values; one outside that range is given as the nearest end.
  const int64_t mtime = static_cast<int64_t>(st.st_mtime);
  if (mtime > INT32_MAX) {
    return INT32_MAX;
  }
  if (mtime < INT32_MIN) {
    return INT32_MIN;
  }
  return static_cast<long>(mtime);
}

bool FileSize(const std::string& path, uint32_t& size) {
  struct stat st;
  if (!Stat(path, st) || !S_ISREG(st.st_mode)) {
    return false;
  }
  // A size that does not fit in 32 bits is not handed back cut short.
  const int64_t bytes = static_cast<int64_t>(st.st_size);
  if (bytes < 0 || bytes > static_cast<int64_t>(UINT32_MAX)) {
    return false;
  }
  size = static_cast<uint32_t>(bytes);
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return Stat(path, st) && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return Stat(path, st) && S_ISDIR(st.st_mode);
}

bool LinkExists(const std::string& path, bool verbose) {
  struct stat st;
  const bool found = Lstat(path, st);
  const bool isLink = found && S_ISLNK(st.st_mode);
  if (verbose) {
    if (!found) {
      PrintLine(kUnableToLstat, path);
    } else if (!isLink) {
      PrintLine(kLinkPrefix, path, kHasMode, static_cast<unsigned long>(st.st_mode));
    }
  }
  return isLink;
}

bool VerifyPermissions(const std::string& path, unsigned mode, bool verbose) {
  struct stat st;
  if (!Stat(path, st)) {
    if (verbose) {
      PrintLine(kUnableToStat, path);
    }
    return false;
  }
  // The mode is compared whole, so one with a bit above the permission bits never matches.
  const unsigned actual = static_cast<unsigned>(st.st_mode) & kPermissionBits;
  if (actual == mode) {
    return true;
  }
  if (verbose) {
    // Signed, as every number of these queries: a mode of 0xFFFFFFFF shows as -1.
    PrintSignedLine(kExpectedPermissions, static_cast<int>(mode));
    PrintSignedLine(kActualPermissions, static_cast<int>(actual));
  }
  return false;
}

bool VerifyLink(const std::string& path, const std::string& expectedTarget, bool verbose) {
  char buffer[kLinkBufferSize];
  const ssize_t length =
      posix::RetryOnEintr([&]() { return ::readlink(path.c_str(), buffer, sizeof buffer); });
  if (length <= 0) {
    if (verbose) {
      PrintLine(kUnableToReadLink, path);
    }
    return false;
  }
  const std::string target(buffer, static_cast<size_t>(length));
  if (target == expectedTarget) {
    return true;
  }
  if (verbose) {
    PrintLine(kCurrentTarget, target);
    PrintLine(kExpectedTarget, expectedTarget);
  }
  return false;
}

}  // namespace utils
}  // namespace upgrader
}  // namespace orvel
