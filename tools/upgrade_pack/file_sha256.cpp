/*
 * Computes a file's SHA-256 and gives it out only if the path still names the same, unchanged
 * file. A HeldFile opens the path on construction and keeps the descriptor with its stat; Digest
 * hashes through that descriptor, then compares fresh stats with the kept one. A failed open stays
 * silent until Digest reports it.
 */
#include "tools/upgrade_pack/file_sha256.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/upgrade_pack/format.h"
#include "tools/upgrade_pack/input_file.h"
#include "tools/upgrade_pack/progress.h"

namespace orvel {
namespace pack {
namespace {

const size_t kReadBufferSize = 64 * 1024;
const size_t kHexDigits = 2 * Sha256::kDigestSize;

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Reads from fd's current offset and leaves it at the end, so Digest covers the whole file only
// once per HeldFile.
bool HashToEnd(int fd, const std::string& path, Sha256& hash, Progress* progress,
               std::string& message) {
  std::vector<uint8_t> buffer(kReadBufferSize);
  for (;;) {
    ssize_t got = posix::RetryOnEintr([&]() { return ::read(fd, buffer.data(), buffer.size()); });
    if (got < 0) {
      message = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      return true;
    }
    hash.Append(buffer.data(), static_cast<size_t>(got));
    if (progress != nullptr) {
      progress->Add(static_cast<uint64_t>(got));
    }
  }
}

// Folds A-F to a-f because RunVerify compares digests as text; lowerHex is untouched on failure.
bool ParseSha256Hex(const std::string& text, std::string& lowerHex) {
  if (text.size() != kHexDigits) {
    return false;
  }
  std::string lower;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
    lower += c;
  }
  lowerHex = lower;
  return true;
}

// Initialising fd_ fills opened_ and openFailure_, so both must be declared before it.
HeldFile::HeldFile(const std::string& path)
    : path_(path), opened_(), fd_(OpenRegularInput(path, path, opened_, openFailure_)) {}

uint64_t HeldFile::Bytes() const {
  return fd_.Valid() ? static_cast<uint64_t>(opened_.st_size) : 0;
}

bool HeldFile::Digest(Progress* progress, std::string& hex, std::string& message) {
  if (!fd_.Valid()) {
    message = openFailure_;
    return false;
  }
  Sha256 hash;
  if (!HashToEnd(fd_.Get(), path_, hash, progress, message)) {
    return false;
  }
  uint8_t digest[Sha256::kDigestSize];
  hash.Finish(digest);
  struct stat now, named;
  if (::fstat(fd_.Get(), &now) != 0) {
    message = "cannot stat " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // A file renamed over the path has another inode, while fd_ still reads the old one.
  if (::stat(path_.c_str(), &named) != 0 || named.st_dev != opened_.st_dev ||
      named.st_ino != opened_.st_ino) {
    message = path_ + ": removed or replaced while it was verified; its SHA-256 is not checked";
    return false;
  }
  // Same inode, but written in place: size or mtime, to the nanosecond, gives it away.
  if (now.st_size != opened_.st_size || !SameTime(now.st_mtim, opened_.st_mtim)) {
    message = path_ + ": changed while it was verified; its SHA-256 is not checked";
    return false;
  }
  hex = Hex(digest, sizeof digest);
  return true;
}

}  // namespace pack
}  // namespace orvel
