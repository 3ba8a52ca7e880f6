// Reader of the upgrade container. The file carries a kernel image and a filesystem database, so
// it is never held in memory: ParseFile streams it once through one small buffer and keeps per
// component only its header record and payload offset; ExtractFile seeks straight to a component
// and checks its digest again as it copies, since the file may have changed after the parse.
#include "container/upgrade_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "container/md5/md5.h"
#include "fileutils/diagnostic_line.h"
#include "fileutils/posix_io.h"
#include "fileutils/tree_removal.h"

namespace orvel {
namespace upgradeFile {

const char kHeaderIdentityFailed[] = "Header identity failed";
const char kHeaderMd5Failed[] = "Header MD5 check failed";
const char kInnerIdentityFailed[] = "Internal file header identity failed";

namespace {

using diagnostics::PrintLine;

using format::Field;
using format::kDigestedHeaderBytes;
using format::kDigestOffset;
using format::kDigestSize;

// Extracted components are programs and images that the validator runs or reads.
const mode_t kExtractionMode = 0755;

const char kBufferTooSmall[] = "Buffer is smaller than header size";

const char kNoFileSpecified[] = "No file specified";
const char kCouldNotOpenFile[] = "Couldn't open file ";
const char kUnableToReadHeader[] = "Unable to read header bytes";
const char kUnableToParseHeader[] = "Unable to parse header";
const char kUnableToReadInnerHeader[] = "Unable to read inner file header";
const char kUnableToParseInnerHeader[] = "Unable to parse inner header";
const char kUnableToReadBytes[] = "Unable to read bytes";
const char kInvalidOffset[] = "Invalid offset";
const char kCouldNotOpenUpgradeFile[] = "Couldn't open upgrade file ";
const char kUnableToFindInternalFile[] = "Unable to find internal file in ";
const char kCouldNotOpenExtractionFile[] = "Couldn't open extraction file ";
const char kCouldNotCreateExtractionFile[] = "Couldn't create extraction file ";
const char kCouldNotWriteExtractionFile[] = "Couldn't write extraction file ";
const char kErrorReadingInternalFile[] = "Error reading internal file to extract";
const char kErrorSeparator[] = ": error: ";
// Between the parse and an extraction anything that can write the ramdisk can rename another file
// onto the name, or rewrite bytes of this one; what is staged and run must be what was verified.
const char kNotTheVerifiedFile[] = "Upgrade file ";
const char kNotTheVerifiedFileEnd[] = " is not the file that was verified";
const char kComponentChanged[] = "Component ";
const char kComponentChangedEnd[] = " changed since it was verified";
const char kTooManyComponents[] = "More internal files than the ";
const char kTooManyComponentsEnd[] = " a container may hold";
const char kReadLinePrefix[] = "Read ";
const char kReadLineTotal[] = " bytes: Total ";

// The upgrade file is opened without blocking: a fifo or device planted in its place must end the
// run with an error instead of leaving the device on its watchdog feeder for ever. A regular file
// reads as before; a link to one is still followed, since the device's scripts may place a link.
const int kUpgradeFileFlags = O_RDONLY | O_NONBLOCK;

// /tmp is writable by every process on the device, and its kernel has no protection for links
// planted there. So an extraction target is always a file the reader creates itself: whatever has
// the name is removed as itself (a link, never what it names; a directory with what it holds),
// and the file is then created with O_EXCL, which fails on any name that exists, a link too. In a
// sticky directory nobody else can then rename, remove or rewrite it. O_NOFOLLOW, O_NONBLOCK and
// O_NOCTTY say the same again for kernels and filesystems that would not.
const int kExtractionFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
// The directory of an extraction target is the caller's (root's /tmp), reached as named.
const int kExtractionDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC;
// Removals and creations before the reader gives up: each time the creation fails only because
// another process planted a name again after the removal. A process that keeps doing so can win a
// few rounds, not make the run wait on it.
const unsigned kCreationAttempts = 8;

// The ten digits of 4294967295 and the terminator.
const size_t kDecimalDigitsSize = 11;

// Largest position a payload offset or the running total can describe.
const uint64_t kLastAddressableByte = 0xFFFFFFFFu;

// A header's fields, where the format puts them: numbers big-endian, texts with every byte, NULs
// included.
uint32_t Number(const uint8_t* header, const Field& field) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < field.width; ++i) {
    value = value << 8 | header[field.offset + i];
  }
  return value;
}
static_assert(format::kFileNumber6.width == sizeof(uint16_t),
              "number6 is kept in 16 bits, every other number in 32");

std::string Text(const uint8_t* header, const Field& field) {
  return std::string(reinterpret_cast<const char*>(header + field.offset), field.width);
}

// Through snprintf rather than std::to_string, whose library object brings in the C library's
// number scanning and wide-character formatting along with it.
std::string Decimal(uint32_t value) {
  char digits[kDecimalDigitsSize];
  snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(value));
  return digits;
}

std::string SystemError(const char* prefix, const std::string& name, int errnum) {
  return std::string(prefix) + name + kErrorSeparator + strerror(errnum);
}

// Which file a descriptor reads, whatever name led to it.
bool Identify(int fd, uint64_t& device, uint64_t& inode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return false;
  }
  device = static_cast<uint64_t>(st.st_dev);
  inode = static_cast<uint64_t>(st.st_ino);
  return true;
}

// An extraction target: the directory it is created in, held open, its name there and, once
// created, the file. Closes what it holds.
class ExtractionTarget {
 public:
  ExtractionTarget() : directory(-1), file(-1), created(false) {}
  ~ExtractionTarget() {
    posix::UniqueFd closeFile(file);
    posix::UniqueFd closeDirectory(directory);
  }

  // Creates destination as a new, empty file of the reader's own (see kExtractionFlags). Empty
  // on success; otherwise the error message.
  std::string Create(const std::string& destination) {
    const std::string::size_type slash = destination.rfind('/');
    std::string parent = ".";
    name = destination;
    if (slash != std::string::npos) {
      parent = slash == 0 ? std::string("/") : destination.substr(0, slash);
      name = destination.substr(slash + 1);
    }
    directory =
        posix::RetryOnEintr([&]() { return ::open(parent.c_str(), kExtractionDirectoryFlags); });
    if (directory < 0) {
      return SystemError(kCouldNotOpenExtractionFile, destination, errno);
    }
    for (unsigned attempt = 0; attempt < kCreationAttempts; ++attempt) {
      upgrader::tree::RemoveEntry(directory, name.c_str());
      file = posix::RetryOnEintr(
          [&]() { return ::openat(directory, name.c_str(), kExtractionFlags, kExtractionMode); });
      if (file >= 0) {
        created = true;
        return std::string();
      }
      if (errno != EEXIST) {
        return SystemError(kCouldNotOpenExtractionFile, destination, errno);
      }
    }
    return SystemError(kCouldNotCreateExtractionFile, destination, EEXIST);
  }

  int File() const { return file; }

  // Closes the file; false, with errno, when close reported a late write error.
  bool Close() {
    posix::UniqueFd closing(file);
    file = -1;
    return closing.Close();
  }

  // A failed extraction leaves nothing behind: the file the reader created is emptied through
  // its descriptor, and its name, which nobody else can have changed in a sticky directory,
  // removed. errno stays as it was.
  void Discard() {
    const int saved = errno;
    if (file >= 0) {
      posix::RetryOnEintr([&]() { return ::ftruncate(file, 0); });
      posix::UniqueFd closing(file);
      file = -1;
    }
    if (created) {
      ::unlinkat(directory, name.c_str(), 0);
      created = false;
    }
    errno = saved;
  }

 private:
  ExtractionTarget(const ExtractionTarget&);
  ExtractionTarget& operator=(const ExtractionTarget&);

  int directory;
  std::string name;
  int file;
  bool created;
};

// The one diagnostic line with two numbers; flushed at once like every other.
void PrintReadLine(uint32_t received, uint32_t total) {
  PrintLine(kReadLinePrefix, received, kReadLineTotal, total);
}

}  // namespace

UpgradeFileInformation::UpgradeFileInformation()
    : parsed(false), number6(0), number64(0), number84(0), fileSize(0) {
  memset(md5Hash, 0, sizeof md5Hash);
}

bool UpgradeFileInformation::ParseHeader(const uint8_t* data, uint32_t length) {
  if (length < kHeaderSize) {
    errorMessage = kBufferTooSmall;
    return false;
  }
  if (memcmp(data, format::kFileIdentity, sizeof format::kFileIdentity) != 0) {
    errorMessage = kHeaderIdentityFailed;
    return false;
  }
  number6 = static_cast<uint16_t>(Number(data, format::kFileNumber6));
  text8 = Text(data, format::kFileText8);
  text40 = Text(data, format::kFileText40);
  text56 = Text(data, format::kFileText56);
  number64 = Number(data, format::kFileNumber64);
  text68 = Text(data, format::kFileText68);
  text76 = Text(data, format::kFileText76);
  number84 = Number(data, format::kFileNumber84);
  fileSize = Number(data, format::kFileTotal);
  memcpy(md5Hash, data + kDigestOffset, kDigestSize);

  md5_state state;
  md5_byte_t digest[kDigestSize];
  md5_init(&state);
  md5_append(&state, data, static_cast<int32_t>(kDigestedHeaderBytes));
  md5_finish(&state, digest);
  if (memcmp(digest, md5Hash, kDigestSize) != 0) {
    errorMessage = kHeaderMd5Failed;
    return false;
  }
  parsed = true;
  return true;
}

uint32_t UpgradeFileInformation::HeaderSize() const { return kHeaderSize; }

uint32_t UpgradeFileInformation::FileSize() const { return fileSize; }

InnerFileInformation::InnerFileInformation() : number4(0), number8(0), fileSize(0) {
  memset(md5Hash, 0, sizeof md5Hash);
  memset(digestedHeader, 0, sizeof digestedHeader);
}

bool InnerFileInformation::ParseHeader(const uint8_t* data, uint32_t length) {
  if (length < kHeaderSize) {
    errorMessage = kBufferTooSmall;
    return false;
  }
  if (memcmp(data, format::kComponentIdentity, sizeof format::kComponentIdentity) != 0) {
    errorMessage = kInnerIdentityFailed;
    return false;
  }
  number4 = Number(data, format::kComponentNumber4);
  number8 = Number(data, format::kComponentNumber8);
  fileSize = Number(data, format::kComponentPayloadSize);
  text16 = Text(data, format::kComponentText16);
  memcpy(md5Hash, data + kDigestOffset, kDigestSize);
  memcpy(digestedHeader, data, kDigestedHeaderBytes);
  return true;
}

uint32_t InnerFileInformation::FileSize() const { return fileSize; }

bool InnerFileInformation::ValidateMD5Hash(uint8_t* digest, uint32_t length) const {
  return length >= kDigestSize && memcmp(digest, md5Hash, kDigestSize) == 0;
}

InnerFile::InnerFile() {}

bool InnerFile::ParseHeader(const uint8_t* data, uint32_t length) {
  return information.ParseHeader(data, length);
}

uint32_t InnerFile::FileSize() const { return information.FileSize(); }

bool InnerFile::ValidateMD5Hash(uint8_t* digest, uint32_t length) const {
  return information.ValidateMD5Hash(digest, length);
}

UpgradeFile::UpgradeFile() : valid(false), fileDevice(0), fileInode(0) {}

UpgradeFile::UpgradeFile(const std::string& path_)
    : path(path_), valid(false), fileDevice(0), fileInode(0) {}

bool UpgradeFile::ParseFile() { return ParseFile(std::string()); }

bool UpgradeFile::ParseFile(const std::string& newPath) {
  offsets.clear();
  innerFiles.clear();
  valid = false;

  if (!newPath.empty()) {
    path = newPath;
  }
  if (path.empty()) {
    errorMessage = kNoFileSpecified;
    return false;
  }

  posix::UniqueFd fd(
      posix::RetryOnEintr([&]() { return ::open(path.c_str(), kUpgradeFileFlags); }));
  if (!fd.Valid() || !Identify(fd.Get(), fileDevice, fileInode)) {
    errorMessage = SystemError(kCouldNotOpenFile, path, errno);
    return false;
  }

  uint8_t buffer[kBufferSize];
  ssize_t got = posix::ReadFull(fd.Get(), buffer, UpgradeFileInformation::kHeaderSize);
  if (got < static_cast<ssize_t>(UpgradeFileInformation::kHeaderSize)) {
    errorMessage = kUnableToReadHeader;
    return false;
  }
  if (!information.ParseHeader(buffer, static_cast<uint32_t>(got))) {
    errorMessage = kUnableToParseHeader;
    return false;
  }
  PrintLine("Upgrade file size", information.fileSize);

  // The running total is the position of the next component header. Every component consumes
  // at least its 128 header bytes, so the walk ends at the latest when the file does.
  uint32_t total = UpgradeFileInformation::kHeaderSize;
  uint32_t componentsRead = 0;
  for (;;) {
    if (componentsRead == kMaxComponents) {
      errorMessage =
          std::string(kTooManyComponents) + Decimal(kMaxComponents) + kTooManyComponentsEnd;
      return false;
    }
    std::unique_ptr<InnerFile> record(new InnerFile());
    md5_state state;
    md5_init(&state);

    got = posix::ReadFull(fd.Get(), buffer, InnerFileInformation::kHeaderSize);
    // A failed read received nothing.
    uint32_t received = got < 0 ? 0 : static_cast<uint32_t>(got);
    PrintReadLine(received, total + received);
    if (received < InnerFileInformation::kHeaderSize) {
      errorMessage = kUnableToReadInnerHeader;
      return false;
    }
    md5_append(&state, buffer, static_cast<int32_t>(kDigestedHeaderBytes));
    if (!record->ParseHeader(buffer, received)) {
      errorMessage = kUnableToParseInnerHeader;
      return false;
    }
    uint32_t remaining = record->FileSize();
    PrintLine("Bytes to read ", remaining);

    // A payload reaching past 4 GiB would get an offset that wraps around and points at bytes
    // this walk never verified; such a file is treated as ending inside the payload. This also
    // bounds the walk on a source that never ends.
    if (static_cast<uint64_t>(total) + InnerFileInformation::kHeaderSize + remaining >
        kLastAddressableByte) {
      errorMessage = kUnableToReadBytes;
      return false;
    }
    uint32_t payloadOffset = total + InnerFileInformation::kHeaderSize;
    total = payloadOffset;
    ++componentsRead;

    while (remaining > 0) {
      uint32_t want = remaining < kBufferSize ? remaining : kBufferSize;
      got = posix::ReadFull(fd.Get(), buffer, want);
      if (got < static_cast<ssize_t>(want)) {
        errorMessage = kUnableToReadBytes;
        return false;
      }
      md5_append(&state, buffer, static_cast<int32_t>(want));
      remaining -= want;
      total += want;
    }

    md5_byte_t digest[kDigestSize];
    md5_finish(&state, digest);
    if (!record->ValidateMD5Hash(digest, kDigestSize)) {
      errorMessage = kHeaderMd5Failed;
      return false;
    }
    offsets.push_back(payloadOffset);
    innerFiles.push_back(std::move(record));

    // Header bytes so far plus the announced payload total, in 32-bit arithmetic.
    if (total == InnerFileInformation::kHeaderSize * (1 + componentsRead) + information.fileSize) {
      valid = true;
      return true;
    }
  }
}

bool UpgradeFile::ExtractFile(uint32_t index, const std::string& destination) {
  if (index >= offsets.size()) {
    errorMessage = kInvalidOffset;
    return false;
  }

  posix::UniqueFd in(
      posix::RetryOnEintr([&]() { return ::open(path.c_str(), kUpgradeFileFlags); }));
  uint64_t device = 0;
  uint64_t inode = 0;
  if (!in.Valid() || !Identify(in.Get(), device, inode)) {
    errorMessage = SystemError(kCouldNotOpenUpgradeFile, path, errno);
    return false;
  }
  if (device != fileDevice || inode != fileInode) {
    errorMessage = std::string(kNotTheVerifiedFile) + path + kNotTheVerifiedFileEnd;
    return false;
  }
  // The component's digest covers its header too, so the copy starts there.
  const off_t headerOffset =
      static_cast<off_t>(offsets[index]) - static_cast<off_t>(InnerFileInformation::kHeaderSize);
  if (::lseek(in.Get(), headerOffset, SEEK_SET) == static_cast<off_t>(-1)) {
    errorMessage = SystemError(kUnableToFindInternalFile, path, errno);
    return false;
  }
  ExtractionTarget target;
  const std::string refusal = target.Create(destination);
  if (!refusal.empty()) {
    errorMessage = refusal;
    return false;
  }

  const InnerFileInformation& verified = innerFiles[index]->information;
  uint32_t remaining = verified.FileSize();
  PrintLine("Bytes to extract ", remaining);

  uint8_t buffer[kBufferSize];
  md5_state state;
  md5_init(&state);
  if (posix::ReadFull(in.Get(), buffer, InnerFileInformation::kHeaderSize) !=
      static_cast<ssize_t>(InnerFileInformation::kHeaderSize)) {
    target.Discard();
    errorMessage = kErrorReadingInternalFile;
    return false;
  }
  md5_append(&state, buffer, static_cast<int32_t>(kDigestedHeaderBytes));

  while (remaining > 0) {
    size_t want = remaining < kBufferSize ? remaining : kBufferSize;
    ssize_t got = posix::RetryOnEintr([&]() { return ::read(in.Get(), buffer, want); });
    if (got <= 0) {
      target.Discard();
      errorMessage = kErrorReadingInternalFile;
      return false;
    }
    md5_append(&state, buffer, static_cast<int32_t>(got));
    if (!posix::WriteAll(target.File(), buffer, static_cast<size_t>(got))) {
      target.Discard();
      errorMessage = SystemError(kCouldNotWriteExtractionFile, destination, errno);
      return false;
    }
    remaining -= static_cast<uint32_t>(got);
  }

  md5_byte_t digest[kDigestSize];
  md5_finish(&state, digest);
  if (!verified.ValidateMD5Hash(digest, kDigestSize)) {
    // Not even a part of the changed bytes stays behind for anyone to run.
    target.Discard();
    errorMessage = std::string(kComponentChanged) + Decimal(index) + kComponentChangedEnd;
    return false;
  }
  if (!target.Close()) {
    target.Discard();
    errorMessage = SystemError(kCouldNotWriteExtractionFile, destination, errno);
    return false;
  }
  return true;
}

bool UpgradeFile::HoldsComponent(uint32_t index, int fd, uint64_t& length) const {
  length = 0;
  if (index >= innerFiles.size()) {
    errno = 0;
    return false;
  }
  const InnerFileInformation& verified = innerFiles[index]->information;
  md5_state state;
  md5_init(&state);
  md5_append(&state, verified.digestedHeader, static_cast<int32_t>(kDigestedHeaderBytes));
  uint8_t buffer[kBufferSize];
  for (;;) {
    const ssize_t got = posix::RetryOnEintr([&]() { return ::read(fd, buffer, sizeof buffer); });
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      break;
    }
    length += static_cast<uint64_t>(got);
    if (length > verified.FileSize()) {
      // Longer than verified: no need to read what cannot match.
      errno = 0;
      return false;
    }
    md5_append(&state, buffer, static_cast<int32_t>(got));
  }
  errno = 0;
  if (length != verified.FileSize()) {
    return false;
  }
  md5_byte_t digest[kDigestSize];
  md5_finish(&state, digest);
  return verified.ValidateMD5Hash(digest, kDigestSize);
}

bool UpgradeFile::Valid() const { return valid; }

const std::string& UpgradeFile::ErrorMessage() const { return errorMessage; }

const UpgradeFileInformation& UpgradeFile::Information() const { return information; }

const std::vector<uint32_t>& UpgradeFile::Offsets() const { return offsets; }

const std::vector<std::unique_ptr<InnerFile> >& UpgradeFile::InnerFiles() const {
  return innerFiles;
}

}  // namespace upgradeFile
}  // namespace orvel
