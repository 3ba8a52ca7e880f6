// upgrade-pack info: shows a container's headers and checks each component's digest. Unlike the
// device's reader, which stops at the first fault, it walks on past a bad digest so that every
// component gets its verdict; the records are parsed by the product's own parsers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "container/md5/md5.h"
#include "container/upgrade_file.h"
#include "fileutils/posix_io.h"
#include "tools/upgrade_pack/commands.h"
#include "tools/upgrade_pack/format.h"

namespace orvel {
namespace pack {
namespace {

const char kCommand[] = "info";

const char kHelp[] =
    "usage: upgrade-pack info [--json] [--strict] FILE\n"
    "\n"
    "Shows the file header's fields and a table of the components (index, payload size,\n"
    "payload offset, number4, number8, digest verdict, text16), then any problem found.\n"
    "Text fields are shown at their full width: NUL as \\0, other unprintable bytes as \\xHH.\n"
    "Every component's digest is checked, also after a bad one. Warnings as for create go\n"
    "to stderr.\n"
    "\n"
    "  --json     one JSON object on stdout instead; texts hold one code point per byte\n"
    "  --strict   the warnings are problems: what would make the device's run fail or fall\n"
    "             short after its reader accepted the file\n"
    "\n"
    "exit status: 0 the container is sound, 1 a problem was found, 2 bad usage.\n";

const size_t kReadBufferSize = 64 * 1024;

enum class Digest { kGood, kBad, kTruncated };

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

struct Row {
  upgradeFile::InnerFileInformation record;
  uint64_t offset = 0;
  Digest digest = Digest::kGood;
};

struct Report {
  bool haveHeader = false;  // identity matched, the fields were read
  bool headerDigestGood = false;
  upgradeFile::UpgradeFileInformation header;
  std::vector<Row> rows;
  size_t givenComponents = 0;  // component headers in the file, reached or not
  std::string validatorStart;  // the first bytes of component 2
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

struct HeaderValue {
  const char* name;
  bool isText;
  uint64_t number;
  const std::string* text;
};

// The file header's settable fields from the parsed record, in the order of the layout table.
std::vector<HeaderValue> HeaderValues(const upgradeFile::UpgradeFileInformation& h) {
  return {
      {"number6", false, h.number6, nullptr},   {"text8", true, 0, &h.text8},
      {"text40", true, 0, &h.text40},           {"text56", true, 0, &h.text56},
      {"number64", false, h.number64, nullptr}, {"text68", true, 0, &h.text68},
      {"text76", true, 0, &h.text76},           {"number84", false, h.number84, nullptr},
  };
}

// Reads up to count bytes; -1 on a read error, with the message set.
ssize_t Read(int fd, uint8_t* buffer, size_t count, const std::string& path, std::string& message) {
  ssize_t got = posix::ReadFull(fd, buffer, count);
  if (got < 0) {
    message = "cannot read " + path + ": " + std::strerror(errno);
  }
  return got;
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

// Walks the file as the device does: header, then components until the payload sizes add up to
// the header's total or the file ends. False only when the file cannot be read at all.
bool Walk(const std::string& path, Report& report, std::string& message) {
  // Without blocking, and a regular file only: a fifo would otherwise wait for a writer.
  int raw = posix::RetryOnEintr(
      [&]() { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (raw < 0) {
    message = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  posix::UniqueFd fd(raw);
  struct stat status;
  if (::fstat(fd.Get(), &status) != 0) {
    message = "cannot stat " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    message = path + " is not a regular file";
    return false;
  }
  const uint64_t fileBytes = static_cast<uint64_t>(status.st_size);

  std::vector<uint8_t> buffer(kReadBufferSize);
  ssize_t got = Read(fd.Get(), buffer.data(), kHeaderSize, path, message);
  if (got < 0) {
    return false;
  }
  if (got < static_cast<ssize_t>(kHeaderSize)) {
    report.problems.push_back("the file is " + std::to_string(got) +
                              " bytes, shorter than a file header (128)");
    return true;
  }
  if (std::memcmp(buffer.data(), kFileIdentity, sizeof kFileIdentity) != 0) {
    report.problems.push_back(
        "not an upgrade container: the identity bytes 55 DE AD BE EF 55 "
        "are missing");
    return true;
  }
  report.haveHeader = true;
  report.headerDigestGood = report.header.ParseHeader(buffer.data(), kHeaderSize);
  if (!report.headerDigestGood) {
    report.problems.push_back("file header: digest does not match its bytes");
  }

  const uint64_t announced = report.header.FileSize();
  uint64_t position = kHeaderSize;
  uint64_t payloadTotal = 0;
  bool overshootReported = false;
  for (size_t index = 0;; ++index) {
    std::string label = "component " + std::to_string(index);
    got = Read(fd.Get(), buffer.data(), kHeaderSize, path, message);
    if (got < 0) {
      return false;
    }
    if (got == 0) {
      report.problems.push_back("the file ends where the header of " + label +
                                " should begin, at byte " + std::to_string(position));
      break;
    }
    if (got < static_cast<ssize_t>(kHeaderSize)) {
      report.problems.push_back("the file ends inside the header of " + label);
      break;
    }
    Row row;
    if (!row.record.ParseHeader(buffer.data(), kHeaderSize)) {
      report.problems.push_back(label + ": no component header at byte " +
                                std::to_string(position) + " (identity bytes F1 E2 D3 C4 missing)");
      break;
    }
    row.offset = position + kHeaderSize;
    md5_state state;
    md5_init(&state);
    md5_append(&state, buffer.data(), kDigestOffset);
    uint64_t remaining = row.record.FileSize();
    while (remaining > 0) {
      size_t want = remaining < buffer.size() ? static_cast<size_t>(remaining) : buffer.size();
      got = Read(fd.Get(), buffer.data(), want, path, message);
      if (got < 0) {
        return false;
      }
      md5_append(&state, buffer.data(), static_cast<int32_t>(got));
      remaining -= static_cast<uint64_t>(got);
      if (static_cast<size_t>(got) < want) {
        break;
      }
    }
    if (remaining > 0) {
      row.digest = Digest::kTruncated;
      report.problems.push_back(label + ": the file ends " + std::to_string(remaining) +
                                " bytes short of its payload");
      report.rows.push_back(row);
      break;
    }
    uint8_t digest[kDigestSize];
    md5_finish(&state, digest);
    row.digest = row.record.ValidateMD5Hash(digest, kDigestSize) ? Digest::kGood : Digest::kBad;
    if (row.digest == Digest::kBad) {
      report.problems.push_back(label + ": digest does not match its header and payload");
    }
    report.rows.push_back(row);
    if (index == kFirstStagedComponent) {
      report.validatorStart = ReadProgramProbe(fd.Get(), row.offset, row.record.FileSize());
    }
    payloadTotal += row.record.FileSize();
    position = row.offset + row.record.FileSize();
    if (payloadTotal == announced) {
      if (fileBytes > position) {
        report.notes.push_back(std::to_string(fileBytes - position) +
                               " bytes after the last component, never read by the device");
        report.givenComponents = report.rows.size() + CountHeaders(fd.Get(), position, fileBytes);
      }
      break;
    }
    if (payloadTotal > announced && !overshootReported) {
      overshootReported = true;
      report.problems.push_back("the payload sizes pass the file header's fileSize of " +
                                std::to_string(announced) + " at " + label);
    }
  }
  return true;
}

void PrintText(const std::string& path, const Report& report) {
  std::printf("%s\n", path.c_str());
  if (report.haveHeader) {
    const upgradeFile::UpgradeFileInformation& h = report.header;
    std::printf("file header\n");
    for (const HeaderValue& value : HeaderValues(h)) {
      if (value.isText) {
        std::printf("  %-9s \"%s\"\n", value.name, EscapeText(*value.text).c_str());
      } else {
        std::printf("  %-9s %llu\n", value.name, static_cast<unsigned long long>(value.number));
      }
    }
    std::printf("  %-9s %u\n", "fileSize", h.fileSize);
    std::printf("  %-9s %s %s\n", "digest", HexDigest(h.md5Hash).c_str(),
                report.headerDigestGood ? "good" : "bad");
    if (report.givenComponents > report.rows.size()) {
      std::printf("components: %zu the device reads, of %zu in the file\n", report.rows.size(),
                  report.givenComponents);
    } else {
      std::printf("components: %zu\n", report.rows.size());
    }
    std::printf("  %5s %10s %10s %10s %10s %-9s %s\n", "index", "size", "offset", "number4",
                "number8", "digest", "text16");
    for (size_t i = 0; i < report.rows.size(); ++i) {
      const Row& row = report.rows[i];
      std::printf("  %5zu %10u %10llu %10u %10u %-9s \"%s\"\n", i, row.record.FileSize(),
                  static_cast<unsigned long long>(row.offset), row.record.number4,
                  row.record.number8, DigestName(row.digest),
                  EscapeText(row.record.text16).c_str());
    }
  }
  for (const std::string& note : report.notes) {
    std::printf("note: %s\n", note.c_str());
  }
  for (const std::string& problem : report.problems) {
    std::printf("problem: %s\n", problem.c_str());
  }
  std::printf("%s\n", report.problems.empty() ? "sound" : "faulty");
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", \"" : "\"") + JsonText(items[i]) + "\"";
  }
  return out + "]";
}

void PrintJson(const std::string& path, const Report& report,
               const std::vector<std::string>& warnings) {
  std::printf("{\n  \"file\": \"%s\",\n", JsonText(path).c_str());
  if (report.haveHeader) {
    const upgradeFile::UpgradeFileInformation& h = report.header;
    std::printf("  \"header\": {");
    for (const HeaderValue& value : HeaderValues(h)) {
      if (value.isText) {
        std::printf("\"%s\": \"%s\", ", value.name, JsonText(*value.text).c_str());
      } else {
        std::printf("\"%s\": %llu, ", value.name, static_cast<unsigned long long>(value.number));
      }
    }
    std::printf("\"fileSize\": %u, \"md5\": \"%s\", \"digest\": \"%s\"},\n", h.fileSize,
                HexDigest(h.md5Hash).c_str(), report.headerDigestGood ? "good" : "bad");
  } else {
    std::printf("  \"header\": null,\n");
  }
  std::printf("  \"components\": [");
  for (size_t i = 0; i < report.rows.size(); ++i) {
    const Row& row = report.rows[i];
    std::printf(
        "%s\n    {\"index\": %zu, \"size\": %u, \"offset\": %llu, \"number4\": %u, "
        "\"number8\": %u, \"text16\": \"%s\", \"md5\": \"%s\", \"digest\": \"%s\"}",
        i ? "," : "", i, row.record.FileSize(), static_cast<unsigned long long>(row.offset),
        row.record.number4, row.record.number8, JsonText(row.record.text16).c_str(),
        HexDigest(row.record.md5Hash).c_str(), DigestName(row.digest));
  }
  std::printf("%s],\n", report.rows.empty() ? "" : "\n  ");
  std::printf("  \"components_in_file\": %zu,\n", report.givenComponents);
  std::printf("  \"warnings\": %s,\n", JsonList(warnings).c_str());
  std::printf("  \"notes\": %s,\n", JsonList(report.notes).c_str());
  std::printf("  \"problems\": %s,\n", JsonList(report.problems).c_str());
  std::printf("  \"sound\": %s\n}\n", report.problems.empty() ? "true" : "false");
}

}  // namespace

int RunInfo(const Args& args) {
  bool json = false;
  bool strict = false;
  std::string path;
  bool havePath = false;
  for (const std::string& arg : args) {
    if (IsHelp(arg)) {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--strict") {
      strict = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError(kCommand, "unknown option " + arg);
    } else if (havePath) {
      return UsageError(kCommand, "one FILE only");
    } else {
      path = arg;
      havePath = true;
    }
  }
  if (!havePath) {
    return UsageError(kCommand, "missing FILE");
  }
  Report report;
  std::string message;
  if (!Walk(path, report, message)) {
    Error(kCommand, message);
    return kExitFailed;
  }
  std::vector<uint64_t> sizes;
  for (const Row& row : report.rows) {
    sizes.push_back(row.record.FileSize());
  }
  report.givenComponents = std::max(report.givenComponents, report.rows.size());
  std::vector<std::string> warnings;
  if (report.haveHeader) {
    warnings = ContainerWarnings(sizes, report.givenComponents, report.validatorStart);
  }
  if (strict) {
    // What the device's run would trip over is then as much a fault as a bad digest.
    for (const std::string& warning : warnings) {
      report.problems.push_back("strict: " + warning);
    }
    warnings.clear();
  }
  for (const std::string& warning : warnings) {
    Warning(warning);
  }
  if (json) {
    PrintJson(path, report, warnings);
  } else {
    PrintText(path, report);
  }
  return report.problems.empty() ? kExitOk : kExitFailed;
}

}  // namespace pack
}  // namespace orvel
