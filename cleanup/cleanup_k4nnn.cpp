// Clean-up policy of the K4NNN family. Space is freed in four stages, cheapest loss first:
// documentation and samples, module trees of kernels that are not running, rotated logs oldest
// first, then extra programs and superseded libraries. After each stage "/" is measured again and
// the operation stops as soon as the required space exists. What each stage removes is fixed
// data in the tables below, in the order the device needs.
#include "cleanup/cleanup_k4nnn.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "cleanup/cleanup_utils.h"
#include "fileutils/diagnostic_line.h"
#include "fileutils/file_utils.h"

namespace orvel {
namespace upgrader {
namespace cleanup {

namespace {

using diagnostics::PrintLine;

const char kEnoughAtEntry[] = "Enough space existed without needing to clear files";
const char kClearingStatic[] = "Clearing unused static files";
const char kEnoughAfterStatic[] = "Enough space created after clearing static files";
const char kClearingModules[] = "Clearing unused kernel modules";
const char kEnoughAfterModules[] = "Enough space created after clearing kernel modules";
const char kClearingLogs[] = "Clearing logs files";
const char kEnoughAfterLogs[] = "Enough space created after clearing old logs";
const char kClearingExtra[] = "Clearing extra files";
const char kEnoughAfterExtra[] = "Enough space created after clearing extra files";
const char kFreeSpacePrefix[] = "FreeSpace: ";
const char kRequiredPrefix[] = "Required: ";

const char* const kStaticCommands[] = {
    "rm -rf /usr/share/gtk-doc",
    "rm -rf /usr/share/info",
    "rm -rf /usr/local/share/doc/openswan",
    "rm -rf /etc/ipsec.d/examples",
    "rm -rf /share/man",
    "rm -rf /usr/local/man",
    "rm -rf /share/doc/",
};

// The first two are where the upgrade later extracts the filesystem database and the validator.
const char* const kStaticFiles[] = {
    "/tmp/filesystem.db",
    "/tmp/fs-validator",
    "/web/config/ifaces-dmz.asp",
    "/web/config/ifaces-dsl-conn-data-def.asp",
    "/web/config/ifaces-dsl-conn-data-inc.asp",
    "/web/config/ifaces-dsl-conn-data.asp",
    "/web/config/ifaces-dsl.asp",
    "/web/config/ifaces-wan.asp",
    "/web/config/ifaces-wls-csd.asp",
    "/web/config/ifaces-wls-pin.asp",
    "/web/config/ifaces-wls-pkt-adv-data.asp",
    "/web/config/ifaces-wls-pkt-adv.asp",
    "/web/config/ifaces-wls-pkt.asp",
    "/web/config/ifaces-wls-sms.asp",
    "/web/config/ifaces-wls.asp",
    "/web/status/ifaces-dsl-data.asp",
    "/web/status/ifaces-dsl.asp",
    "/web/status/ifaces-wls.asp",
    "/usr/etc/bgpd.conf.sample",
    "/usr/etc/bgpd.conf.sample2",
    "/usr/etc/ospfd.conf.sample",
    "/usr/etc/ripd.conf.sample",
    "/usr/etc/zebra.conf.sample",
    "/usr/sbin/ip6tables",
    "/usr/sbin/ip6tables-multi",
    "/usr/sbin/ip6tables-save",
    "/usr/sbin/ip6tables-restore",
};

struct KernelModules {
  const char* version;
  const char* command;
};

// A row's tree is removed when the running kernel's version text does not contain the row's
// text. The first text ends in " (" so that it names release 2.6.35.3 alone, not the releases
// that merely begin with it.
const KernelModules kKernelModules[] = {
    {"2.6.35.3 (", "rm -rf /lib/modules/2.6.35.3/"},
    {"2.6.35.3-00108-g29117d2", "rm -rf /lib/modules/2.6.35.3-00108-g29117d2/"},
    {"2.6.35.3-00131-gbe8c2d2", "rm -rf /lib/modules/2.6.35.3-00131-gbe8c2d2/"},
    {"2.6.35.3-00225-gcb58267", "rm -rf /lib/modules/2.6.35.3-00225-gcb58267/"},
    {"2.6.35.3-00227-geccd148", "rm -rf /lib/modules/2.6.35.3-00227-geccd148/"},
};

// A family's finder, and the family by which its remover is called.
struct LogFamilyCalls {
  utils::LogFamily family;
  bool (*findEarliestTime)(long& time);
};

// In the order that settles a tie between families.
const LogFamilyCalls kLogFamilies[] = {
    {utils::kHomeLogs, utils::FindEarliestHomeLogTime},
    {utils::kVarLogMessages, utils::FindEarliestVarLogMessageTime},
    {utils::kVarLogSyslog, utils::FindEarliestVarLogSyslogTime},
};
const size_t kLogFamilyCount = sizeof kLogFamilies / sizeof kLogFamilies[0];

const char kExtraCommand[] = "rm -rf /usr/share/glib-2.0";

const char* const kExtraFiles[] = {
    "/usr/sbin/bgpd",
    "/usr/sbin/tcpdump",
    "/usr/bin/minicom",
    "/usr/bin/rsync",
};

// The older files go only once the newer library is in place.
struct SupersededLibrary {
  const char* newer;
  const char* older[2];  // unused entries are null
};

const SupersededLibrary kSupersededLibraries[] = {
    {"/usr/lib/libqmi-glib.so.5.2.0",
     {"/usr/lib/libqmi-glib.so.1", "/usr/lib/libqmi-glib.so.1.3.0"}},
    {"/usr/lib/libgio-2.0.so.0.3600.4", {"/usr/lib/libgio-2.0.so.0.3200.4", nullptr}},
    {"/usr/lib/libglib-2.0.so.0.3600.4", {"/usr/lib/libglib-2.0.so.0.3200.4", nullptr}},
};

// Statuses and removal results are not looked at: a missing path is no error, and what a stage
// achieved shows in the next measurement.
void RunCommand(const char* command) {
  const int status = ::system(command);
  static_cast<void>(status);
}

template <size_t N>
void RunCommands(const char* const (&commands)[N]) {
  for (size_t i = 0; i < N; ++i) {
    RunCommand(commands[i]);
  }
}

template <size_t N>
void UnlinkFiles(const char* const (&files)[N]) {
  for (size_t i = 0; i < N; ++i) {
    ::unlink(files[i]);
  }
}

void ClearSupersededLibraries() {
  for (size_t i = 0; i < sizeof kSupersededLibraries / sizeof kSupersededLibraries[0]; ++i) {
    const SupersededLibrary& library = kSupersededLibraries[i];
    if (!upgrader::utils::FileExists(library.newer)) {
      continue;
    }
    for (size_t j = 0; j < 2 && library.older[j] != nullptr; ++j) {
      ::unlink(library.older[j]);
    }
  }
}

// The family to take a file from in this pass, or kLogFamilyCount when no family has a file.
// The earliest non-zero time wins and the table order breaks ties; a file without a time is
// taken only when no family has one with a time.
size_t ChooseLogFamily() {
  size_t chosen = kLogFamilyCount;
  size_t firstFound = kLogFamilyCount;
  long earliest = 0;
  for (size_t i = 0; i < kLogFamilyCount; ++i) {
    long time = 0;
    if (!kLogFamilies[i].findEarliestTime(time)) {
      continue;
    }
    if (firstFound == kLogFamilyCount) {
      firstFound = i;
    }
    if (time != 0 && (chosen == kLogFamilyCount || time < earliest)) {
      chosen = i;
      earliest = time;
    }
  }
  return chosen != kLogFamilyCount ? chosen : firstFound;
}

bool Check(CleanupBase& policy) {
  // A failed measurement leaves the last value in force; the decision is taken on that.
  static_cast<void>(policy.CalculateFreespace());
  return policy.EnoughFreeSpace();
}

// One file per pass, oldest first across the families, measuring after each. Every pass removes
// a file or ends the loop: a chosen file that is still there after its removal would be chosen
// again by every later pass. The remover itself tells, so a pass scans no more names than the
// finders and the remover do.
void ClearLogs(CleanupBase& policy) {
  for (;;) {
    const size_t family = ChooseLogFamily();
    if (family == kLogFamilyCount) {
      return;
    }
    bool removed = false;
    const bool found = utils::UnlinkEarliestLogFile(kLogFamilies[family].family, removed);
    if (Check(policy)) {
      return;
    }
    if (!found || !removed) {
      return;
    }
  }
}

void ClearStaticFiles(CleanupBase&) {
  RunCommands(kStaticCommands);
  UnlinkFiles(kStaticFiles);
}

void ClearKernelModules(CleanupBase&) {
  for (size_t i = 0; i < sizeof kKernelModules / sizeof kKernelModules[0]; ++i) {
    bool matches = false;
    // An unreadable version text removes nothing: the running kernel's tree might go.
    if (utils::MatchesKernelVersion(kKernelModules[i].version, matches) && !matches) {
      RunCommand(kKernelModules[i].command);
    }
  }
}

void ClearExtraFiles(CleanupBase&) {
  RunCommand(kExtraCommand);
  UnlinkFiles(kExtraFiles);
  ClearSupersededLibraries();
}

struct Stage {
  const char* announcement;
  void (*clear)(CleanupBase& policy);
  const char* report;  // written when the check after the stage finds enough
};

const Stage kStages[] = {
    {kClearingStatic, ClearStaticFiles, kEnoughAfterStatic},
    {kClearingModules, ClearKernelModules, kEnoughAfterModules},
    {kClearingLogs, ClearLogs, kEnoughAfterLogs},
    {kClearingExtra, ClearExtraFiles, kEnoughAfterExtra},
};

}  // namespace

CleanupK4NNN::CleanupK4NNN(uint32_t required) : CleanupBase(required) {}

CleanupK4NNN::~CleanupK4NNN() {}

bool CleanupK4NNN::PerformCleanup(bool& enough) {
  const char* report = Check(*this) ? kEnoughAtEntry : nullptr;
  for (size_t i = 0; report == nullptr && i < sizeof kStages / sizeof kStages[0]; ++i) {
    PrintLine(kStages[i].announcement);
    kStages[i].clear(*this);
    if (Check(*this)) {
      report = kStages[i].report;
    }
  }
  // Still short after the last stage: no report, and enough stays as the caller set it.
  if (report == nullptr) {
    return true;
  }
  PrintLine(report);
  PrintLine(kFreeSpacePrefix, FreeSpace());
  PrintLine(kRequiredPrefix, FreeSpaceRequired());
  enough = true;
  ::sync();
  return true;
}

}  // namespace cleanup
}  // namespace upgrader
}  // namespace orvel
