#include "driver/staging.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "fileutils/posix_io.h"

namespace orvel {
namespace upgrader {

namespace {

const long kTmpfsMagic = 0x01021994;  // TMPFS_MAGIC of <linux/magic.h>
const char kRootDirectory[] = "/";
const char kDotName[] = ".";
const char kDotDotName[] = "..";

const int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
// O_NONBLOCK: whatever is found there is looked at, never waited on.
const int kStagedFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

const char kNotOwnFilesystem[] = " is not a filesystem of its own: the mount did not take place";
const char kNotTmpfs[] = " is not a tmpfs";
const char kNotEmpty[] = " is not empty";
const char kWrongOwnerOrMode[] = " has owner %lu and mode %03lo, not root and %03o";
const char kNotRegular[] = "not a regular file";
const char kElsewhere[] = "not on the ramdisk";
const char kShortOrLong[] = "it holds %llu bytes, not the %lu verified";
const char kDifferentBytes[] = "its bytes are not the ones verified";
const char kReadFailed[] = "reading it failed: ";

// Room for one of the texts above with its numbers.
const size_t kReasonSize = 96;

std::string OwnerAndMode(const struct stat& st, unsigned mode) {
  char text[kReasonSize];
  if (snprintf(text, sizeof text, kWrongOwnerOrMode, static_cast<unsigned long>(st.st_uid),
               static_cast<unsigned long>(st.st_mode & 07777), mode) < 0) {
    return std::string();
  }
  return text;
}

std::string Sizes(const struct stat& st, uint32_t verified) {
  char text[kReasonSize];
  if (snprintf(text, sizeof text, kShortOrLong, static_cast<unsigned long long>(st.st_size),
               static_cast<unsigned long>(verified)) < 0) {
    return std::string();
  }
  return text;
}

// Whether the directory open at fd lists nothing but "." and "..".
bool ListsNothing(int fd, bool& empty) {
  const int copy = posix::RetryOnEintr([&]() { return openat(fd, kDotName, kDirectoryFlags); });
  if (copy < 0) {
    return false;
  }
  DIR* directory = fdopendir(copy);
  if (directory == NULL) {
    const int error = errno;
    close(copy);
    errno = error;
    return false;
  }
  empty = true;
  errno = 0;
  for (struct dirent* entry = readdir(directory); entry != NULL; entry = readdir(directory)) {
    if (strcmp(entry->d_name, kDotName) != 0 && strcmp(entry->d_name, kDotDotName) != 0) {
      empty = false;
      break;
    }
  }
  const int error = errno;
  closedir(directory);
  errno = error;
  return error == 0;
}

}  // namespace

int OpenFreshTmpfs(const char* path, unsigned mode, std::string& reason) {
  posix::UniqueFd fd(posix::RetryOnEintr([&]() { return open(path, kDirectoryFlags); }));
  struct stat directory;
  struct stat root;
  struct statfs filesystem;
  if (!fd.Valid() || fstat(fd.Get(), &directory) != 0 || stat(kRootDirectory, &root) != 0 ||
      posix::RetryOnEintr([&]() { return fstatfs(fd.Get(), &filesystem); }) != 0) {
    reason = std::string(path) + ": " + strerror(errno);
    return -1;
  }
  if (directory.st_dev == root.st_dev) {
    reason = std::string(path) + kNotOwnFilesystem;
    return -1;
  }
  if (static_cast<long>(filesystem.f_type) != kTmpfsMagic) {
    reason = std::string(path) + kNotTmpfs;
    return -1;
  }
  if (directory.st_uid != 0 || (directory.st_mode & 07777) != mode) {
    reason = std::string(path) + OwnerAndMode(directory, mode);
    return -1;
  }
  bool empty = false;
  if (!ListsNothing(fd.Get(), empty)) {
    reason = std::string(path) + ": " + strerror(errno);
    return -1;
  }
  if (!empty) {
    reason = std::string(path) + kNotEmpty;
    return -1;
  }
  return fd.Release();
}

bool IsStagedAsVerified(int ramdisk, const char* name, const upgradeFile::UpgradeFile& file,
                        uint32_t index, std::string& reason) {
  struct stat directory;
  if (fstat(ramdisk, &directory) != 0) {
    reason = strerror(errno);
    return false;
  }
  posix::UniqueFd fd(
      posix::RetryOnEintr([&]() { return openat(ramdisk, name, kStagedFileFlags); }));
  struct stat staged;
  if (!fd.Valid() || fstat(fd.Get(), &staged) != 0) {
    reason = strerror(errno);
    return false;
  }
  if (!S_ISREG(staged.st_mode)) {
    reason = kNotRegular;
    return false;
  }
  if (staged.st_dev != directory.st_dev) {
    reason = kElsewhere;
    return false;
  }
  if (index < file.InnerFiles().size() &&
      static_cast<uint64_t>(staged.st_size) != file.InnerFiles()[index]->FileSize()) {
    reason = Sizes(staged, file.InnerFiles()[index]->FileSize());
    return false;
  }
  uint64_t length = 0;
  if (file.HoldsComponent(index, fd.Get(), length)) {
    return true;
  }
  reason = errno != 0 ? std::string(kReadFailed) + strerror(errno) : std::string(kDifferentBytes);
  return false;
}

}  // namespace upgrader
}  // namespace orvel
