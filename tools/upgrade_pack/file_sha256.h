// The SHA-256 of a whole container file, every byte to its end, trailing bytes included: what a
// release pipeline keeps apart from the file to say that this exact file was signed off. The
// container's own MD5 digests only catch corruption, since whoever rewrites a component can
// rewrite its digest as well.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_FILE_SHA256_H
#define ORVEL_TOOLS_UPGRADE_PACK_FILE_SHA256_H

#include <sys/stat.h>

#include <string>

#include "fileutils/posix_io.h"
#include "tools/upgrade_pack/sha256.h"

namespace orvel {
namespace pack {

class Progress;

// Feeds hash what fd reads from its current offset to the end of the file, a buffer at a time,
// adding each piece to progress when one is given. False on a read error, with message "cannot
// read PATH: ...".
bool HashToEnd(int fd, const std::string& path, Sha256& hash, Progress* progress,
               std::string& message);

// A digest as a pipeline gives it: 64 hex digits, either case. Sets lowerHex to it in lower
// case, as sha256sum prints it; false when text is anything else.
bool ParseSha256Hex(const std::string& text, std::string& lowerHex);

// The device's reader opens the file by name. To digest the bytes it read, the file is opened
// here before the reader runs and digested afterwards through this descriptor; the name must
// then still lead to the same file (device and inode), and the file must not have changed
// (size, modification time) since it was opened.
class HeldFile {
 public:
  explicit HeldFile(const std::string& path);  // never waits on a fifo

  // What a progress line counts to: the size when opened, 0 if it could not be opened.
  uint64_t Bytes() const;
  // The whole file's SHA-256 in lower-case hex. False when the file could not be opened or read,
  // or was removed, replaced or changed meanwhile; message, which names the file, says which.
  bool Digest(Progress* progress, std::string& hex, std::string& message);

 private:
  std::string path_;
  // Filled by the open that initialises fd_, so declared before it.
  struct stat opened_;
  std::string openFailure_;
  posix::UniqueFd fd_;
};

}  // namespace pack
}  // namespace orvel

#endif
