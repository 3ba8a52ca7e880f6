// Reader of the upgrade container: a 128-byte file header, then components of a 128-byte
// component header and a payload each. Every header carries an MD5 digest; integers are
// big-endian. The container is outside input: every malformed file ends in a false result with
// a fixed text in errorMessage, never in a crash, and no descriptor is left open.
#ifndef ORVEL_CONTAINER_UPGRADE_FILE_H
#define ORVEL_CONTAINER_UPGRADE_FILE_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "container/format.h"

namespace orvel {
namespace upgradeFile {

// The records' own reasons, left in errorMessage by a failed ParseHeader. A component whose digest
// does not match is reported by the reader with the file header's text.
extern const char kHeaderIdentityFailed[];
extern const char kHeaderMd5Failed[];
extern const char kInnerIdentityFailed[];

// The parsed file header. Fields with no role on the device are named after their kind and the
// offset at which they start; text fields keep their full width, NULs included.
class UpgradeFileInformation {
 public:
  static const uint32_t kHeaderSize = format::kHeaderSize;

  UpgradeFileInformation();

  // Parses and verifies a file header from the first 128 bytes of data. On a digest mismatch the
  // fields keep what was stored from the bytes, and parsed stays as it was.
  bool ParseHeader(const uint8_t* data, uint32_t length);
  uint32_t HeaderSize() const;
  uint32_t FileSize() const;

  bool parsed;
  uint16_t number6;
  std::string text8;
  std::string text40;
  std::string text56;
  uint32_t number64;
  std::string text68;
  std::string text76;
  uint32_t number84;
  uint32_t fileSize;  // total of all payload sizes
  uint8_t md5Hash[format::kDigestSize];
  std::string errorMessage;
};

// The parsed component header. Its digest covers the payload too, so it is compared only once
// the payload has been read (ValidateMD5Hash).
class InnerFileInformation {
 public:
  static const uint32_t kHeaderSize = format::kHeaderSize;

  InnerFileInformation();

  bool ParseHeader(const uint8_t* data, uint32_t length);
  uint32_t FileSize() const;
  bool ValidateMD5Hash(uint8_t* digest, uint32_t length) const;

  uint32_t number4;
  uint32_t number8;
  uint32_t fileSize;  // payload length
  std::string text16;
  uint8_t md5Hash[format::kDigestSize];
  // The header's bytes that its digest covers, so that a copy of the payload can be checked
  // against the digest again after the container is gone.
  uint8_t digestedHeader[format::kDigestedHeaderBytes];
  std::string errorMessage;
};

// One component of a parsed container.
class InnerFile {
 public:
  InnerFile();

  bool ParseHeader(const uint8_t* data, uint32_t length);
  uint32_t FileSize() const;
  bool ValidateMD5Hash(uint8_t* digest, uint32_t length) const;

  InnerFileInformation information;
};

// Verifies a whole container in one streaming pass (ParseFile) and copies single payloads out by
// their zero-based index (ExtractFile). Holds no open file between calls.
class UpgradeFile {
 public:
  static const uint32_t kBufferSize = 1024;
  // Components a container may hold. The device's containers hold five, of which it extracts
  // three; the reader keeps a record of about 200 bytes for each one it verified, so an
  // unbounded count lets a container of empty components (128 bytes each) take a hundred and
  // fifty times its size in memory. 64 is room for more than ten times the device's layout, and
  // the records (some 300 bytes each) take some 20 KiB at most. A container with more is refused
  // once the 64th component is verified and more are to come, before the 65th header is read.
  static const uint32_t kMaxComponents = 64;

  UpgradeFile();
  explicit UpgradeFile(const std::string& path);

  // Parses the file named at construction.
  bool ParseFile();
  // A non-empty path replaces the stored one, also for later extractions. Each call starts from
  // no components and valid false.
  bool ParseFile(const std::string& path);

  // Writes the payload of component index to destination, a new file (rwxr-xr-x less the umask)
  // that the reader creates itself: whatever has that name is first removed as itself (a link is
  // never followed, a directory goes with what it holds), and the creation (O_EXCL) retried a
  // few times when another process puts something there again in between. The upgrade file must
  // still be the one ParseFile read, and the component's digest is computed again over the bytes
  // copied: a component that changed since the parse is refused. Every failure after the
  // creation removes the destination, so that no unverified part of a component stays behind.
  bool ExtractFile(uint32_t index, const std::string& destination);

  // Whether fd, read from where it stands to its end, holds exactly the payload of component
  // index as ParseFile verified it: as many bytes, with the component's digest. A copy made by
  // another program (a move to another filesystem) can be cut short or altered on the way. False
  // with errno set when a read failed, with errno 0 when the bytes differ; length tells how many
  // were read, which stops at the first read that goes past the verified size.
  bool HoldsComponent(uint32_t index, int fd, uint64_t& length) const;

  bool Valid() const;
  const std::string& ErrorMessage() const;

  // Read-only views for tools and tests.
  const UpgradeFileInformation& Information() const;
  const std::vector<uint32_t>& Offsets() const;
  const std::vector<std::unique_ptr<InnerFile> >& InnerFiles() const;

 private:
  UpgradeFile(const UpgradeFile&);
  UpgradeFile& operator=(const UpgradeFile&);

  std::string path;
  UpgradeFileInformation information;
  std::vector<uint32_t> offsets;
  std::vector<std::unique_ptr<InnerFile> > innerFiles;
  bool valid;
  std::string errorMessage;
  // The file ParseFile read, by device and inode: an extraction reads only from that one.
  uint64_t fileDevice;
  uint64_t fileInode;
};

}  // namespace upgradeFile
}  // namespace orvel

#endif
