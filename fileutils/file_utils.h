// Small queries on files and mounts. Each wraps one C library call and reduces its answer to a
// boolean; a reference parameter is written only on success. Only the functions that take
// verbose print, and only when it is true.
#ifndef ORVEL_FILEUTILS_FILE_UTILS_H
#define ORVEL_FILEUTILS_FILE_UTILS_H

#include <stdint.h>

#include <string>

namespace orvel {
namespace upgrader {
namespace utils {

// Free space of the filesystem holding path, f_bavail x f_bsize after a sync. Saturates at
// 4,294,967,295 so that a large disk never reads as nearly full.
bool MountFreeSpace(std::string path, uint32_t& freeSpace);
bool SetPermissions(const std::string& path, unsigned mode);
// st_mtime following links, clamped to the signed 32-bit range; 0 when stat fails.
long FileModificationTime(const std::string& path);
// False for anything but a regular file below 4 GiB.
bool FileSize(const std::string& path, uint32_t& size);
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
bool LinkExists(const std::string& path, bool verbose);
bool VerifyPermissions(const std::string& path, unsigned mode, bool verbose);
bool VerifyLink(const std::string& path, const std::string& expectedTarget, bool verbose);

}  // namespace utils
}  // namespace upgrader
}  // namespace orvel

#endif
