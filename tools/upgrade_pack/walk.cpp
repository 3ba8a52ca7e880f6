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

// Reads up to count bytes, and feeds them to the whole file's digest when one is taken; -1 on a
// read error, with the message set.
ssize_t Read(int fd, uint8_t* buffer, size_t count, Sha256* whole, const std::string& path,
             std::string& message) {
  ssize_t got = posix::ReadFull(fd, buffer, count);
  if (got < 0) {
    message = "cannot read " + path + ": " + std::strerror(errno);
  } else if (whole != nullptr) {
    whole->Append(buffer, static_cast<size_t>(got));
  }
  return got;
}

std::string Mismatch(const char* reason, const uint8_t* stored, const uint8_t* computed) {
  return std::string(reason) + ": stored digest " + HexDigest(stored) + ", computed " +
         HexDigest(computed);
}

// Component headers that follow one another from position to the end of the file, each with its
// payload: the components that a container holds beyond those the device reads.
size_t CountHeaders(int fd, uint64_t position, uint64_t fileBytes) {
  size_t count = 0;
  uint8_t header[kHeaderSize];
  upgradeFile::InnerFileInformation record;
  while (position + kHeaderSize <= fileBytes &&
         posix::RetryOnEintr([&]() {
           return ::pread(fd, header, kHeaderSize, static_cast<off_t>(position));
         }) == static_cast<ssize_t>(kHeaderSize) &&
         record.ParseHeader(header, kHeaderSize)) {
    position += kHeaderSize + record.FileSize();
    if (position > fileBytes) {
      break;
    }
    ++count;
  }
  return count;
}

}  // namespace

const char* DigestName(Digest digest) {
  switch (digest) {
    case Digest::kGood:
      return "good";
    case Digest::kBad:
      return "bad";
    case Digest::kTruncated:
      return "truncated";
  }
  return "";
}

namespace {

// The records in file order from fd's start; reads only forward through fd (pread for anything
// else), so that whole sees each byte once and in order.
bool WalkRecords(int fd, uint64_t fileBytes, const std::string& path, Sha256* whole,
                 Report& report, std::string& message) {
  std::vector<uint8_t> buffer(kReadBufferSize);
  ssize_t got = Read(fd, buffer.data(), kHeaderSize, whole, path, message);
  if (got < 0) {
    return false;
  }
  if (got < static_cast<ssize_t>(kHeaderSize)) {
    report.problems.push_back("file header: the file is " + std::to_string(got) +
                              " bytes, shorter than a file header (128)");
    return true;
  }
  report.headerDigestGood = report.header.ParseHeader(buffer.data(), kHeaderSize);
  if (std::memcmp(buffer.data(), kFileIdentity, sizeof kFileIdentity) != 0) {
    report.problems.push_back("file header: " + report.header.errorMessage +
                              ": not an upgrade container, the identity bytes 55 DE AD BE EF 55 "
                              "are missing");
    return true;
  }
  report.haveHeader = true;
  {
    md5_state state;
    md5_init(&state);
    md5_append(&state, buffer.data(), kDigestOffset);
    md5_finish(&state, report.headerComputed);
  }
  if (!report.headerDigestGood) {
    report.problems.push_back("file header: " + Mismatch(report.header.errorMessage.c_str(),
                                                         report.header.md5Hash,
                                                         report.headerComputed));
  }

  const uint64_t announced = report.header.FileSize();
  uint64_t position = kHeaderSize;
  uint64_t payloadTotal = 0;
  bool overshootReported = false;
  for (size_t index = 0;; ++index) {
    std::string label = "component " + std::to_string(index) + ": ";
    got = Read(fd, buffer.data(), kHeaderSize, whole, path, message);
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      report.problems.push_back(label + "the file ends where its header should begin, at byte " +
                                std::to_string(position));
      break;
    }
    if (got < static_cast<ssize_t>(kHeaderSize)) {
      report.problems.push_back(label + "the file ends inside its header, " +
                                std::to_string(got) + " of 128 bytes at byte " +
                                std::to_string(position));
      break;
    }
    Row row;
    if (!row.record.ParseHeader(buffer.data(), kHeaderSize)) {
      report.problems.push_back(label + row.record.errorMessage + ": no component header at byte " +
                                std::to_string(position) + " (identity bytes F1 E2 D3 C4 missing)");
      break;
    }
    row.offset = position + kHeaderSize;
    md5_state state, payloadMd5;
    md5_init(&state);
    md5_append(&state, buffer.data(), kDigestOffset);
    md5_init(&payloadMd5);
    Sha256 payloadSha256;
    uint64_t remaining = row.record.FileSize();
    while (remaining > 0) {
      size_t want = remaining < buffer.size() ? static_cast<size_t>(remaining) : buffer.size();
      got = Read(fd, buffer.data(), want, whole, path, message);
      if (got < 0) {
        return false;
      }
      md5_append(&state, buffer.data(), static_cast<int32_t>(got));
      md5_append(&payloadMd5, buffer.data(), static_cast<int32_t>(got));
      payloadSha256.Append(buffer.data(), static_cast<size_t>(got));
      remaining -= static_cast<uint64_t>(got);
      if (static_cast<size_t>(got) < want) {
        break;
      }
    }
    if (remaining > 0) {
      row.digest = Digest::kTruncated;
      report.problems.push_back(label + "the file ends " + std::to_string(remaining) +
                                " bytes short of its payload");
      report.rows.push_back(row);
      break;
    }
    md5_finish(&state, row.computed);
    md5_finish(&payloadMd5, row.payloadMd5);
    payloadSha256.Finish(row.payloadSha256);
    row.digest =
        row.record.ValidateMD5Hash(row.computed, kDigestSize) ? Digest::kGood : Digest::kBad;
    if (row.digest == Digest::kBad) {
      report.problems.push_back(
          label + Mismatch(upgradeFile::kHeaderMd5Failed, row.record.md5Hash, row.computed));
    }
    report.rows.push_back(row);
    if (index == kFirstStagedComponent) {
      report.validatorStart = ReadProgramProbe(fd, row.offset, row.record.FileSize());
    }
    payloadTotal += row.record.FileSize();
    position = row.offset + row.record.FileSize();
    if (payloadTotal == announced) {
      if (fileBytes > position) {
        report.notes.push_back(std::to_string(fileBytes - position) +
                               " bytes after the last component, never read by the device");
        report.givenComponents = report.rows.size() + CountHeaders(fd, position, fileBytes);
      }
      break;
    }
    if (payloadTotal > announced && !overshootReported) {
      overshootReported = true;
      report.problems.push_back(label + "the payload sizes pass the file header's fileSize of " +
                                std::to_string(announced) + " here");
    }
  }
  return true;
}

}  // namespace

bool Walk(const std::string& path, WholeFile whole, Report& report, std::string& message) {
  struct stat status;
  posix::UniqueFd fd(OpenRegularInput(path, path, status, message));
  if (!fd.Valid()) {
    return false;
  }
  Sha256 hash;
  Sha256* digest = whole == WholeFile::kDigest ? &hash : nullptr;
  if (!WalkRecords(fd.Get(), static_cast<uint64_t>(status.st_size), path, digest, report,
                   message)) {
    return false;
  }
  if (digest != nullptr) {
    // On from where the records ended: trailing bytes, or what follows a faulty record.
    if (!HashToEnd(fd.Get(), path, hash, nullptr, message)) {
      return false;
    }
    hash.Finish(report.fileSha256);
  }
  return true;
}

}  // namespace pack
}  // namespace orvel
