#include "tools/upgrade_pack/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "container/md5/md5.h"
#include "fileutils/posix_io.h"
#include "tools/upgrade_pack/file_sha256.h"
#include "tools/upgrade_pack/input_file.h"

namespace orvel {
namespace pack {
namespace {

const size_t kReadBufferSize = 64 * 1024;

// The device's reader keeps the position of the next record in 32 bits and refuses a payload
// that would end past this byte, before reading any of it.
const uint64_t kLastAddressableByte = 0xFFFFFFFFu;

std::string Mismatch(const char* reason, const uint8_t* stored, const uint8_t* computed) {
  return std::string(reason) + ": stored digest " + HexDigest(stored) + ", computed " +
         HexDigest(computed);
}

// Where a component that starts at position ends. The header size and a payload size of up to
// 4 GiB - 1 are added in 64 bits: in 32 they can wrap to a position that never advances.
uint64_t ComponentEnd(uint64_t position, uint32_t payloadSize) {
  return position + static_cast<uint64_t>(kHeaderSize) + static_cast<uint64_t>(payloadSize);
}

class Walker {
 public:
  Walker(int fd, uint64_t fileBytes, const std::string& path, Reading reading, Sha256* whole,
         Report& report, std::string& message)
      : fd_(fd),
        fileBytes_(fileBytes),
        path_(path),
        reading_(reading),
        whole_(whole),
        report_(report),
        message_(message),
        buffer_(kReadBufferSize) {}

  // The records in file order from fd's start. Reads only forward through fd (pread for
  // anything else), so that the whole file's digest sees each byte once and in order.
  bool Run() {
    Step step = FileHeader();
    for (size_t index = 0; step == Step::kNext; ++index) {
      step = Component(index);
    }
    if (step == Step::kReadError) {
      return false;
    }
    if (step == Step::kTotalReached) {
      if (report_.device.record == Record::kNone) {
        report_.device.accepted = true;
      }
      if (WholeAccount() && !CountTrailing()) {
        return false;
      }
    }
    report_.givenComponents = report_.rows.size() + report_.trailingComponents;
    return true;
  }

 private:
  enum class Step { kNext, kTotalReached, kStopped, kReadError };

  // Past the device's first refusal, and after the total, only the whole account reads on.
  bool WholeAccount() const {
    return reading_ == Reading::kComponents || reading_ == Reading::kWholeFile;
  }

  // Reads up to count bytes into at (fewer only at the end of the file), and feeds them to the
  // whole file's digest when one is taken; -1 on a read error, with the message set.
  ssize_t ReadInto(uint8_t* at, size_t count) {
    ssize_t got = posix::ReadFull(fd_, at, count);
    if (got < 0) {
      message_ = "cannot read " + path_ + ": " + std::strerror(errno);
    } else if (whole_ != nullptr) {
      whole_->Append(at, static_cast<size_t>(got));
    }
    return got;
  }

  ssize_t Read(size_t count) { return ReadInto(buffer_.data(), count); }

  // The device's reader stops at the first of these; the walk may go on to tell more.
  void Refuse(Record record, size_t component, const std::string& problem) {
    if (report_.device.record == Record::kNone) {
      report_.device.record = record;
      report_.device.component = component;
    }
    report_.problems.push_back(problem);
  }

  // Past the header's total the device reads on until the file fails it; that is why.
  std::string AfterOvershoot() const {
    if (!overshoot_) {
      return std::string();
    }
    return ", after the payload sizes passed the file header's fileSize of " +
           std::to_string(report_.header.FileSize()) + " at component " +
           std::to_string(overshootAt_);
  }

  Step FileHeader() {
    ssize_t got = Read(kHeaderSize);
    if (got < 0) {
      return Step::kReadError;
    }
    if (got < static_cast<ssize_t>(kHeaderSize)) {
      Refuse(Record::kFileHeader, 0,
             "file header: the file is " + std::to_string(got) +
                 " bytes, shorter than a file header (128)");
      return Step::kStopped;
    }
    report_.headerDigestGood = report_.header.ParseHeader(buffer_.data(), kHeaderSize);
    if (std::memcmp(buffer_.data(), kFileIdentity, sizeof kFileIdentity) != 0) {
      Refuse(Record::kFileHeader, 0,
             "file header: " + report_.header.errorMessage +
                 ": not an upgrade container, the identity bytes 55 DE AD BE EF 55 are missing");
      return Step::kStopped;
    }
    report_.haveHeader = true;
    md5_state state;
    md5_init(&state);
    md5_append(&state, buffer_.data(), kDigestOffset);
    md5_finish(&state, report_.headerComputed);
    if (!report_.headerDigestGood) {
      Refuse(Record::kFileHeader, 0,
             "file header: " + Mismatch(report_.header.errorMessage.c_str(), report_.header.md5Hash,
                                        report_.headerComputed));
      if (!WholeAccount()) {
        return Step::kStopped;
      }
    }
    position_ = kHeaderSize;
    return Step::kNext;
  }

  Step Component(size_t index) {
    const std::string label = "component " + std::to_string(index) + ": ";
    // The device's reader records a bounded number of components and refuses a container that
    // has not reached its total by then, before it reads the next header.
    const size_t limit = upgradeFile::UpgradeFile::kMaxComponents;
    if (index == limit) {
      Refuse(Record::kComponentHeader, index,
             label + "the device's reader records at most " + std::to_string(limit) +
                 " components, and the payload sizes have not reached the file header's "
                 "fileSize by then" +
                 AfterOvershoot());
      return Step::kStopped;
    }
    ssize_t got = Read(kHeaderSize);
    if (got < 0) {
      return Step::kReadError;
    }
    if (got == 0) {
      Refuse(Record::kComponentHeader, index,
             label + "the file ends where its header should begin, at byte " +
                 std::to_string(position_) + AfterOvershoot());
      return Step::kStopped;
    }
    if (got < static_cast<ssize_t>(kHeaderSize)) {
      Refuse(Record::kComponentHeader, index,
             label + "the file ends inside its header, " + std::to_string(got) +
                 " of 128 bytes at byte " + std::to_string(position_) + AfterOvershoot());
      return Step::kStopped;
    }
    Row row;
    if (!row.record.ParseHeader(buffer_.data(), kHeaderSize)) {
      Refuse(Record::kComponentHeader, index,
             label + row.record.errorMessage + ": no component header at byte " +
                 std::to_string(position_) + " (identity bytes F1 E2 D3 C4 missing)" +
                 AfterOvershoot());
      return Step::kStopped;
    }
    const uint32_t size = row.record.FileSize();
    const uint64_t end = ComponentEnd(position_, size);
    if (end > kLastAddressableByte) {
      Refuse(Record::kPayload, index,
             label + "its payload of " + std::to_string(size) + " bytes would end at byte " +
                 std::to_string(end) + ", past byte " + std::to_string(kLastAddressableByte) +
                 ", the last that the device's 32-bit positions reach" + AfterOvershoot());
      return Step::kStopped;
    }
    row.offset = position_ + kHeaderSize;
    uint64_t missing = 0;
    if (!Payload(row, missing)) {
      return Step::kReadError;
    }
    if (missing > 0) {
      row.digest = Digest::kTruncated;
      Refuse(Record::kPayload, index,
             label + "the file ends " + std::to_string(missing) + " bytes short of its payload" +
                 AfterOvershoot());
      report_.rows.push_back(row);
      return Step::kStopped;
    }
    if (row.digest == Digest::kBad) {
      Refuse(Record::kComponentDigest, index,
             label + Mismatch(upgradeFile::kHeaderMd5Failed, row.record.md5Hash, row.computed));
      if (!WholeAccount()) {
        report_.rows.push_back(row);
        return Step::kStopped;
      }
    }
    report_.rows.push_back(row);
    if (index == kFirstStagedComponent) {
      report_.validatorStart = ReadProgramProbe(fd_, row.offset, size);
    }
    payloadTotal_ += size;
    position_ = end;
    // The device compares in 32 bits, but its running total cannot pass 4 GiB (above), where
    // that comparison and this one agree.
    if (payloadTotal_ == report_.header.FileSize()) {
      return Step::kTotalReached;
    }
    if (payloadTotal_ > report_.header.FileSize() && !overshoot_) {
      overshoot_ = true;
      overshootAt_ = index;
    }
    return Step::kNext;
  }

  // Reads row's payload with its digests, or with Reading::kLayout only moves past it; missing
  // is what the file lacks of it. False on a read or seek error, with the message set.
  bool Payload(Row& row, uint64_t& missing) {
    const uint64_t size = row.record.FileSize();
    if (reading_ == Reading::kLayout) {
      const uint64_t held = fileBytes_ > row.offset ? fileBytes_ - row.offset : 0;
      const uint64_t present = held < size ? held : size;
      missing = size - present;
      row.digest = Digest::kUnchecked;
      if (::lseek(fd_, static_cast<off_t>(row.offset + present), SEEK_SET) ==
          static_cast<off_t>(-1)) {
        message_ = "cannot seek in " + path_ + ": " + std::strerror(errno);
        return false;
      }
      return true;
    }
    md5_state state, payloadMd5;
    md5_init(&state);
    md5_append(&state, buffer_.data(), kDigestOffset);
    md5_init(&payloadMd5);
    Sha256 payloadSha256;
    uint64_t remaining = size;
    while (remaining > 0) {
      const size_t want =
          remaining < buffer_.size() ? static_cast<size_t>(remaining) : buffer_.size();
      ssize_t got = Read(want);
      if (got < 0) {
        return false;
      }
      md5_append(&state, buffer_.data(), static_cast<int32_t>(got));
      md5_append(&payloadMd5, buffer_.data(), static_cast<int32_t>(got));
      payloadSha256.Append(buffer_.data(), static_cast<size_t>(got));
      remaining -= static_cast<uint64_t>(got);
      if (static_cast<size_t>(got) < want) {
        break;
      }
    }
    missing = remaining;
    if (missing > 0) {
      return true;
    }
    md5_finish(&state, row.computed);
    md5_finish(&payloadMd5, row.payloadMd5);
    payloadSha256.Finish(row.payloadSha256);
    row.digest =
        row.record.ValidateMD5Hash(row.computed, kDigestSize) ? Digest::kGood : Digest::kBad;
    return true;
  }

  // What lies after the component that completes the header's total: component headers that
  // follow one another, each with its whole payload, then any other bytes. Read forward a buffer
  // at a time from where the records ended, each byte once and in order, so that a tail of
  // millions of empty headers costs one sequential read (which the whole file's digest makes
  // anyway) rather than a call per header. False on a read or seek error, with the message set.
  bool CountTrailing() {
    uint64_t position = position_;  // of the next component header
    uint64_t start = position_;     // of buffer_[0]; fd stands at start + held
    size_t held = 0;
    upgradeFile::InnerFileInformation record;
    while (position + kHeaderSize <= fileBytes_) {
      if (position + kHeaderSize > start + held) {
        size_t kept = 0;
        if (position < start + held) {  // the header's first bytes are held: keep them
          kept = static_cast<size_t>(start + held - position);
          std::memmove(buffer_.data(), buffer_.data() + (position - start), kept);
        } else if (!SkipTo(position, start + held)) {
          return false;
        }
        start = position;
        ssize_t got = ReadInto(buffer_.data() + kept, buffer_.size() - kept);
        if (got < 0) {
          return false;
        }
        held = kept + static_cast<size_t>(got);
        if (held < kHeaderSize) {
          break;  // the file is shorter than when it was opened
        }
      }
      if (!record.ParseHeader(buffer_.data() + (position - start), kHeaderSize)) {
        break;
      }
      const uint64_t end = ComponentEnd(position, record.FileSize());
      if (end > fileBytes_) {
        break;
      }
      position = end;
      ++report_.trailingComponents;
      report_.trailingPayloadBytes += record.FileSize();
    }
    if (report_.trailingComponents > 0) {
      report_.notes.push_back(UnreadComponentsNote(report_.rows.size(), report_.trailingComponents,
                                                   report_.trailingPayloadBytes));
    }
    if (fileBytes_ > position_) {
      report_.notes.push_back(std::to_string(fileBytes_ - position_) +
                              " bytes after the last component, never read by the device");
    }
    return true;
  }

  // Moves fd from from on to target, over a payload: read through when the whole file is being
  // digested, else a seek.
  bool SkipTo(uint64_t target, uint64_t from) {
    if (whole_ == nullptr) {
      if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) == static_cast<off_t>(-1)) {
        message_ = "cannot seek in " + path_ + ": " + std::strerror(errno);
        return false;
      }
      return true;
    }
    while (from < target) {
      const uint64_t left = target - from;
      ssize_t got = Read(left < buffer_.size() ? static_cast<size_t>(left) : buffer_.size());
      if (got <= 0) {
        return got == 0;  // at the end of a file that shrank, the next read says so
      }
      from += static_cast<uint64_t>(got);
    }
    return true;
  }

  const int fd_;
  const uint64_t fileBytes_;
  const std::string& path_;
  const Reading reading_;
  Sha256* const whole_;
  Report& report_;
  std::string& message_;
  std::vector<uint8_t> buffer_;
  uint64_t position_ = 0;  // of the next record
  uint64_t payloadTotal_ = 0;
  bool overshoot_ = false;
  size_t overshootAt_ = 0;
};

}  // namespace

const char* DigestName(Digest digest) {
  switch (digest) {
    case Digest::kGood:
      return "good";
    case Digest::kBad:
      return "bad";
    case Digest::kTruncated:
      return "truncated";
    case Digest::kUnchecked:
      return "unchecked";
  }
  return "";
}

bool Walk(const std::string& path, Reading reading, Report& report, std::string& message) {
  struct stat status;
  posix::UniqueFd fd(OpenRegularInput(path, path, status, message));
  if (!fd.Valid()) {
    return false;
  }
  Sha256 hash;
  Sha256* whole = reading == Reading::kWholeFile ? &hash : nullptr;
  Walker walker(fd.Get(), static_cast<uint64_t>(status.st_size), path, reading, whole, report,
                message);
  if (!walker.Run()) {
    return false;
  }
  if (whole != nullptr) {
    // On from where the records ended: trailing bytes, or what follows a faulty record.
    if (!HashToEnd(fd.Get(), path, hash, nullptr, message)) {
      return false;
    }
    hash.Finish(report.fileSha256);
  }
  return true;
}

std::vector<std::string> DeviceRunFindings(const Report& report) {
  if (!report.device.accepted) {
    return {};
  }
  std::vector<uint64_t> sizes;
  for (const Row& row : report.rows) {
    sizes.push_back(row.record.FileSize());
  }
  return ContainerWarnings(sizes, report.validatorStart);
}

}  // namespace pack
}  // namespace orvel
