// Log and kernel-version helpers of the clean-up. Every log family is one row of a table; a
// single scan walks a row for both the finder and the remover, so the remover always goes for
// the file whose time the finder reported.
#include "cleanup/cleanup_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "fileutils/diagnostic_line.h"
#include "fileutils/file_utils.h"
#include "fileutils/posix_io.h"

namespace orvel {
namespace upgrader {
namespace cleanup {
namespace utils {

namespace {

using diagnostics::PrintLine;

const char kHomeLogPattern[] = "/home/logs/log-%05d.txt.gz";
const char kVarLogMessagePattern[] = "/var/log/messages.%d.gz";
const char kVarLogSyslogPattern[] = "/var/log/sys.log.%d.gz";

// The longest name the patterns give has 27 characters.
const size_t kLogNameSize = 32;

const char kProcVersionPath[] = "/proc/version";
const size_t kProcVersionReadSize = 128;
const char kUnableToOpenProcVersion[] = "Unable to open /proc/version";
const char kUnsuccessfulReadProcVersion[] = "Unsuccessful read from /proc/version";

// One formatter per pattern keeps every format string a literal the compiler checks.
int FormatHomeLog(char* name, int index) {
  return std::snprintf(name, kLogNameSize, kHomeLogPattern, index);
}

int FormatVarLogMessage(char* name, int index) {
  return std::snprintf(name, kLogNameSize, kVarLogMessagePattern, index);
}

int FormatVarLogSyslog(char* name, int index) {
  return std::snprintf(name, kLogNameSize, kVarLogSyslogPattern, index);
}

struct LogFamilyScan {
  int (*format)(char* name, int index);
  int first;
  int last;
  int step;
};

// Indexed by LogFamily. Home logs count upwards from the oldest; the others were rotated
// downwards, so their oldest file has the highest index.
const LogFamilyScan kLogFamilies[] = {
    {FormatHomeLog, 0, 999, 1},
    {FormatVarLogMessage, 50, 1, -1},
    {FormatVarLogSyslog, 50, 1, -1},
};

// The first name in the family's scan order that is a regular file.
bool ScanEarliest(LogFamily family, char (&name)[kLogNameSize]) {
  const LogFamilyScan& scan = kLogFamilies[family];
  for (int index = scan.first;; index += scan.step) {
    const int length = scan.format(name, index);
    if (length > 0 && static_cast<size_t>(length) < kLogNameSize &&
        upgrader::utils::FileExists(name)) {
      return true;
    }
    if (index == scan.last) {
      return false;
    }
  }
}

bool FindEarliestTime(LogFamily family, long& time) {
  char name[kLogNameSize];
  if (!ScanEarliest(family, name)) {
    return false;
  }
  time = upgrader::utils::FileModificationTime(name);
  return true;
}

// The removers report no more than whether the family had a file.
bool UnlinkIgnoringResult(LogFamily family) {
  bool removed = false;
  return UnlinkEarliestLogFile(family, removed);
}

}  // namespace

bool FindEarliestHomeLogTime(long& time) { return FindEarliestTime(kHomeLogs, time); }

bool FindEarliestVarLogMessageTime(long& time) { return FindEarliestTime(kVarLogMessages, time); }

bool FindEarliestVarLogSyslogTime(long& time) { return FindEarliestTime(kVarLogSyslog, time); }

bool UnlinkEarliestHomeLogFile() { return UnlinkIgnoringResult(kHomeLogs); }

bool UnlinkEarliestVarLogMessage() { return UnlinkIgnoringResult(kVarLogMessages); }

bool UnlinkEarliestVarLogSyslogTime() { return UnlinkIgnoringResult(kVarLogSyslog); }

// A file that is gone counts as removed, whoever removed it.
bool UnlinkEarliestLogFile(LogFamily family, bool& removed) {
  char name[kLogNameSize];
  if (!ScanEarliest(family, name)) {
    return false;
  }
  removed = ::unlink(name) == 0 || errno == ENOENT;
  return true;
}

bool MatchesKernelVersion(const std::string& version, bool& matches) {
  posix::UniqueFd fd(
      posix::RetryOnEintr([]() { return ::open(kProcVersionPath, O_RDONLY | O_CLOEXEC); }));
  if (!fd.Valid()) {
    PrintLine(kUnableToOpenProcVersion);
    return false;
  }
  // One read: the version text is at the start, and the rest of the file is never looked at.
  char buffer[kProcVersionReadSize];
  const ssize_t length =
      posix::RetryOnEintr([&]() { return ::read(fd.Get(), buffer, sizeof buffer); });
  fd.Reset();
  if (length <= 0) {
    PrintLine(kUnsuccessfulReadProcVersion);
    return false;
  }
  const std::string text(buffer, static_cast<size_t>(length));
  matches = text.find(version) != std::string::npos;
  return true;
}

}  // namespace utils
}  // namespace cleanup
}  // namespace upgrader
}  // namespace orvel
