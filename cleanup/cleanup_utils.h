// Helpers of the device-family clean-up: the earliest rotated log of each of three log families
// (finder and remover scan the same names in the same order), and a match against the running
// kernel's version text.
#ifndef ORVEL_CLEANUP_CLEANUP_UTILS_H
#define ORVEL_CLEANUP_CLEANUP_UTILS_H

#include <string>

namespace orvel {
namespace upgrader {
namespace cleanup {
namespace utils {

// time is written only when the family has a file: its modification time, 0 when unreadable.
bool FindEarliestHomeLogTime(long& time);
bool FindEarliestVarLogMessageTime(long& time);
bool FindEarliestVarLogSyslogTime(long& time);

// True when the family had a file and its removal was attempted.
bool UnlinkEarliestHomeLogFile();
bool UnlinkEarliestVarLogMessage();
bool UnlinkEarliestVarLogSyslogTime();

// The three log families, in the order in which the log stage prefers one of them over another.
enum LogFamily { kHomeLogs, kVarLogMessages, kVarLogSyslog };

// The name of the family's earliest file, found by the same scan as its finder and remover, so
// that a caller can tell whether the file a remover went for is still there afterwards.
bool FindEarliestLogFileName(LogFamily family, std::string& name);

// True when /proc/version was read (its first 128 bytes at most); matches is written only then.
bool MatchesKernelVersion(const std::string& version, bool& matches);

}  // namespace utils
}  // namespace cleanup
}  // namespace upgrader
}  // namespace orvel

#endif
