// upgrade-pack verify and extract: the device's own reader, called as the device calls it. Its
// diagnostic lines on stdout are hidden unless asked for, so that scripts see only the verdict.
#include "tools/upgrade_pack/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "container/upgrade_file.h"
#include "fileutils/posix_io.h"
#include "tools/upgrade_pack/commands.h"
#include "tools/upgrade_pack/file_sha256.h"
#include "tools/upgrade_pack/format.h"
#include "tools/upgrade_pack/input_file.h"
#include "tools/upgrade_pack/progress.h"
#include "tools/upgrade_pack/walk.h"

namespace orvel {
namespace pack {
namespace {

const char kVerifyHelp[] =
    "usage: upgrade-pack verify [--verbose] [--strict] [--expect-sha256 HEX] FILE\n"
    "\n"
    "Runs the device's own reader over FILE. Status 0 when the device would accept it; 1 with\n"
    "the reader's error text on stderr when not; 2 bad usage. What would still make the\n"
    "device's run fail or fall short after the reader accepted it (fewer than five components\n"
    "read, components 2 to 4 too large for the staging tmpfs or for the 25 MiB the space gate\n"
    "guarantees, a validator the device cannot start) is a warning on stderr.\n"
    "\n"
    "  --verbose   also show the reader's diagnostic lines (stdout), and with --expect-sha256\n"
    "              the file's SHA-256 as sha256sum prints it\n"
    "  --strict    those findings fail the check (status 1): the form for a build pipeline\n"
    "  --expect-sha256 HEX\n"
    "              once the reader has accepted FILE, its SHA-256, over every byte, must be HEX\n"
    "              (64 hex digits, either case; info shows it), else status 1: this is the\n"
    "              file that was signed off. The container's MD5 digests catch corruption, not\n"
    "              tampering; a digest kept apart from the file does. A rejected file is not\n"
    "              digested.\n";

const char kExpectSha256Option[] = "--expect-sha256";

// extract writes a file as the device's extraction does (created by the reader itself, its mode,
// the digest checked again as it is copied): "-" is not taken for standard output.
const char kStandardStreamName[] = "-";
const char kStandardStreamRefusal[] =
    "OUT '-' is not standard output: extract writes a file, as the device does; name the file "
    "('./-' for one called -)";

const char kExtractHelp[] =
    "usage: upgrade-pack extract [--verbose] FILE INDEX OUT\n"
    "\n"
    "Verifies FILE with the device's own reader, then copies the payload of component INDEX\n"
    "(from 0) to OUT with the device's own extraction: OUT is created rwxr-xr-x less the\n"
    "umask, or emptied; a symbolic link, a file with another name, a fifo or a device is\n"
    "refused untouched; a failed extraction leaves no OUT.\n"
    "OUT '-' is refused (bad usage): extract writes a file as the device does, never standard\n"
    "output; './-' names a file called -. An INDEX past the last component, however large,\n"
    "is out of range, and the message gives the range.\n"
    "Status 0 done; 1 the file is rejected or the extraction failed (reader's text on stderr);\n"
    "2 bad usage, or OUT is FILE itself (by any name).\n"
    "\n"
    "  --verbose   also show the reader's diagnostic lines (stdout)\n";

// Points fd 1 at /dev/null for its lifetime, unless told to keep it. Lines that were to be hidden
// are no output of the run: a failure to write them, where they could not be hidden, does not
// count.
class QuietStdout {
 public:
  explicit QuietStdout(bool quiet) : quiet_(quiet) {
    if (!quiet) {
      return;
    }
    failedBefore_ = std::ferror(stdout) != 0;
    std::fflush(stdout);
    std::cout.flush();
    saved_ = posix::RetryOnEintr([]() { return ::dup(STDOUT_FILENO); });
    posix::UniqueFd null(
        posix::RetryOnEintr([]() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }));
    if (saved_ < 0 || !null.Valid() ||
        posix::RetryOnEintr([&]() { return ::dup2(null.Get(), STDOUT_FILENO); }) < 0) {
      // Cannot hide the lines: show them rather than fail.
      if (saved_ >= 0) {
        ::close(saved_);
        saved_ = -1;
      }
    }
  }

  ~QuietStdout() {
    if (!quiet_) {
      return;
    }
    std::fflush(stdout);
    std::cout.flush();
    if (!failedBefore_) {
      std::clearerr(stdout);
    }
    if (saved_ >= 0) {
      posix::RetryOnEintr([&]() { return ::dup2(saved_, STDOUT_FILENO); });
      ::close(saved_);
    }
  }

 private:
  bool quiet_;
  bool failedBefore_ = false;
  int saved_ = -1;
};

struct DeviceArgs {
  bool verbose = false;
  bool strict = false;
  std::string expectedSha256;  // lower-case hex; empty when none is pinned
  std::vector<std::string> positional;
};

// extract takes --verbose only; verify also its checks.
enum class Takes { kVerbose, kVerifyOptions };

// "--name VALUE" or "--name=VALUE".
bool IsValueOption(const std::string& arg, const std::string& option) {
  return arg == option || arg.compare(0, option.size() + 1, option + "=") == 0;
}

// INDEX as decimal or 0x-hexadecimal, of any size: one past every container's range is out of
// range, not mistyped, so a number too large for 64 bits is taken as the largest.
bool ParseIndex(const std::string& text, uint64_t& index) {
  if (ParseUnsigned(text, ~uint64_t{0}, index)) {
    return true;
  }
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t start = hex ? 2 : 0;
  if (start >= text.size()) {
    return false;
  }
  for (size_t i = start; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) {
      return false;
    }
  }
  index = ~uint64_t{0};
  return true;
}

// Returns -1 when the arguments were taken, else the exit status to end with.
int ParseDeviceArgs(const char* command, const char* help, Takes takes, const Args& args,
                    size_t count, const char* names, DeviceArgs& parsed) {
  bool onlyPositional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!onlyPositional && IsHelp(arg)) {
      std::fputs(help, stdout);
      return kExitOk;
    }
    const bool verifyOption = !onlyPositional && takes == Takes::kVerifyOptions;
    if (!onlyPositional && arg == "--") {
      onlyPositional = true;
    } else if (!onlyPositional && arg == "--verbose") {
      parsed.verbose = true;
    } else if (verifyOption && arg == "--strict") {
      parsed.strict = true;
    } else if (verifyOption && IsValueOption(arg, kExpectSha256Option)) {
      std::string name, value;
      if (!TakeOptionValue(args, i, name, value)) {
        return UsageError(command, std::string(kExpectSha256Option) + " needs HEX");
      }
      if (!parsed.expectedSha256.empty()) {
        return UsageError(command, std::string(kExpectSha256Option) + " given twice");
      }
      if (!ParseSha256Hex(value, parsed.expectedSha256)) {
        // One line, naming what was given: a pipeline's log shows the digest it passed.
        Error(command, std::string(kExpectSha256Option) + " '" + value +
                           "' is not a SHA-256 digest: 64 hex digits");
        return kExitUsage;
      }
    } else if (!onlyPositional && arg.size() > 1 && arg[0] == '-') {
      return UsageError(command, "unknown option " + arg);
    } else {
      parsed.positional.push_back(arg);
    }
  }
  if (parsed.positional.size() != count) {
    return UsageError(command, std::string("expected ") + names);
  }
  return -1;
}

// The device's reader gives one fixed text and stops; the tool's own walk over the same bytes
// says which record failed and why. Both are shown: the reason to act on, and the text the
// device logs.
std::string Refusal(const std::string& path, const upgradeFile::UpgradeFile& reader) {
  Report report;
  std::string message;
  std::string line = path + ": ";
  if (Walk(path, Reading::kReason, report, message) && !report.problems.empty()) {
    line += report.problems.front() + " (device's reader: " + reader.ErrorMessage() + ")";
  } else {
    line += reader.ErrorMessage();
  }
  return line;
}

// What stands at an OUT that extract refuses, in words.
std::string KindOfExisting(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a fifo";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a file with another name (" + std::to_string(st.st_nlink) + " links)";
}

}  // namespace

bool DeviceAccepts(const std::string& path, std::string& reason) {
  upgradeFile::UpgradeFile reader(path);
  bool accepted;
  {
    QuietStdout quiet(true);
    Progress progress("verify " + path, RegularFileBytes(path));
    ReadWatch watch(progress, path, 0);
    accepted = reader.ParseFile();
  }
  if (!accepted) {
    reason = Refusal(path, reader);
  }
  return accepted;
}

int RunVerify(const Args& args) {
  const char kCommand[] = "verify";
  DeviceArgs parsed;
  int status =
      ParseDeviceArgs(kCommand, kVerifyHelp, Takes::kVerifyOptions, args, 1, "FILE", parsed);
  if (status >= 0) {
    return status;
  }
  const std::string& path = parsed.positional[0];
  const bool pinned = !parsed.expectedSha256.empty();
  // Opened before the reader reads the file by name, so that the digest is of what it accepted.
  std::unique_ptr<HeldFile> held(pinned ? new HeldFile(path) : nullptr);
  upgradeFile::UpgradeFile reader(path);
  bool accepted, digested = false;
  std::string digest, digestFailure;
  {
    QuietStdout quiet(!parsed.verbose);
    Progress progress("verify " + path, RegularFileBytes(path));
    {
      ReadWatch watch(progress, path, 0);
      accepted = reader.ParseFile();
    }
    if (accepted && held) {
      progress.Restart("sha256 " + path, held->Bytes());
      digested = held->Digest(&progress, digest, digestFailure);
    }
  }
  if (!accepted) {
    Error(kCommand, Refusal(path, reader));
    return kExitFailed;
  }
  bool failed = false;
  if (pinned && !digested) {
    Error(kCommand, digestFailure);
    failed = true;
  } else if (pinned) {
    if (parsed.verbose) {
      std::printf("%s  %s\n", digest.c_str(), path.c_str());
    }
    if (digest != parsed.expectedSha256) {
      Error(kCommand, path + ": whole-file SHA-256 check failed: expected digest " +
                          parsed.expectedSha256 + ", computed " + digest);
      failed = true;
    }
  }
  // The findings come from the walk's account of the file, as info's do; the reader has checked
  // the digests, so the walk reads the headers only.
  Report report;
  std::string message;
  std::vector<std::string> findings;
  if (!Walk(path, Reading::kLayout, report, message)) {
    Error(kCommand, message);
    failed = true;
  } else if (!report.device.accepted) {
    Error(kCommand, path + ": changed while it was verified: " +
                        (report.problems.empty() ? std::string() : report.problems.front()));
    failed = true;
  } else {
    findings = DeviceRunFindings(report);
  }
  for (const std::string& finding : findings) {
    if (parsed.strict) {
      Error(kCommand, path + ": strict: " + finding);
    } else {
      Warning(finding);
    }
  }
  return failed || (parsed.strict && !findings.empty()) ? kExitFailed : kExitOk;
}

int RunExtract(const Args& args) {
  const char kCommand[] = "extract";
  DeviceArgs parsed;
  int status =
      ParseDeviceArgs(kCommand, kExtractHelp, Takes::kVerbose, args, 3, "FILE INDEX OUT", parsed);
  if (status >= 0) {
    return status;
  }
  const std::string& path = parsed.positional[0];
  const std::string& indexText = parsed.positional[1];
  const std::string& out = parsed.positional[2];
  uint64_t index;
  if (!ParseIndex(indexText, index)) {
    return UsageError(kCommand, "INDEX '" + indexText + "' is not a number");
  }
  if (out == kStandardStreamName) {
    return UsageError(kCommand, kStandardStreamRefusal);
  }
  // The extraction empties OUT before it reads the payload: OUT must not be the container itself,
  // by any of its names.
  struct stat container, target;
  if (::stat(path.c_str(), &container) == 0 && ::stat(out.c_str(), &target) == 0 &&
      container.st_dev == target.st_dev && container.st_ino == target.st_ino) {
    Error(kCommand, "OUT '" + out + "' is the container " + path + " itself; nothing written");
    return kExitUsage;
  }
  // The device's extraction clears whatever holds its destination's name, a whole directory
  // included: on the device that is a leftover in /tmp, here it may be the user's work.
  struct stat existing;
  if (::lstat(out.c_str(), &existing) == 0 &&
      (!S_ISREG(existing.st_mode) || existing.st_nlink > 1)) {
    Error(kCommand, "OUT '" + out + "' is " + KindOfExisting(existing) +
                        "; nothing written (extract replaces only a regular file of one name)");
    return kExitUsage;
  }
  upgradeFile::UpgradeFile reader(path);
  bool accepted, done = false;
  {
    QuietStdout quiet(!parsed.verbose);
    Progress progress("verify " + path, RegularFileBytes(path));
    {
      ReadWatch watch(progress, path, 0);
      accepted = reader.ParseFile();
    }
    if (accepted && index < reader.Offsets().size()) {
      const uint32_t offset = reader.Offsets()[index];
      progress.Restart("extract " + out, reader.InnerFiles()[index]->FileSize());
      ReadWatch watch(progress, path, offset);
      done = reader.ExtractFile(static_cast<uint32_t>(index), out);
    } else if (accepted) {
      // Out of range, for the reader's own text: past 32 bits as much as past the last.
      const uint64_t last = 0xFFFFFFFFu;
      done = reader.ExtractFile(static_cast<uint32_t>(index < last ? index : last), out);
    }
  }
  if (!accepted) {
    Error(kCommand, Refusal(path, reader));
    return kExitFailed;
  }
  if (!done) {
    const size_t count = reader.Offsets().size();
    if (index >= count) {
      // The reader records at least one component of a file it accepts.
      const std::string range = count == 1 ? "1 component, index 0"
                                           : std::to_string(count) + " components, indexes 0 to " +
                                                 std::to_string(count - 1);
      Error(kCommand, path + ": index " + indexText + " out of range: the container has " + range +
                          " (device's reader: " + reader.ErrorMessage() + ")");
    } else {
      Error(kCommand, path + ": " + reader.ErrorMessage());
    }
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace pack
}  // namespace orvel
