// The device-family clean-up, run for real: its shell commands ("rm -rf /usr/share/...") and
// removals go to the fixed system paths, so the test process's root is a small tmpfs in a private
// mount namespace, holding only busybox's sh and rm and the files each case sets up. Every call
// of the code under test is preceded by a check that "/" is that tmpfs, and the process ends
// otherwise. Free space is what statvfs reports for the tmpfs; each file of the cases takes
// exactly one 4096-byte page.
#include "cleanup/cleanup_k4nnn.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/private_root.h"

namespace orvel {
namespace upgrader {
namespace cleanup {
namespace {

using ::orvel::testing::AbortUnlessInSandboxRoot;
using ::orvel::testing::AvailableBytes;
using ::orvel::testing::BindReadOnly;
using ::orvel::testing::CapturedStdout;
using ::orvel::testing::Lines;
using ::orvel::testing::MakeDirs;
using ::orvel::testing::PathExists;
using ::orvel::testing::SandboxRoot;
using ::orvel::testing::SetModificationTime;
using ::orvel::testing::WriteFile;
using ::orvel::testing::WriteFileOfSize;

using LinesT = std::vector<std::string>;

// 4,194,304 bytes, or 1024 pages of kPage. Part of it is taken by what the sandbox itself holds,
// so the cases compute from AvailableBytes and never from this figure.
const uint64_t kRootSize = 4 << 20;
const uint64_t kPage = 4096;
// More than any case can free.
const uint64_t kUnreachable = uint64_t{1} << 30;

// The four stage headings, in the order the stages run. They are compared as whole lines with the
// captured output, so a change of wording in the clean-up has to be made here too.
const char kStatic[] = "Clearing unused static files";
const char kModules[] = "Clearing unused kernel modules";
const char kLogs[] = "Clearing logs files";
const char kExtra[] = "Clearing extra files";

// Matches none of kModuleTrees, so with this version in place the kernel stage is expected to
// remove all five trees. EnterRoot writes it as the default for every root.
const char kOtherKernel[] = "Linux version 5.10.0-orvel (builder@host) (gcc version 12) #1 SMP\n";

// The order counts: KernelStageKeepsTheRunningKernelsTree pairs these by index with Case::removed.
// The first name is also a prefix of the other four, so a mere substring test against the running
// version would keep or drop the wrong tree.
const std::vector<std::string> kModuleTrees = {
    "/lib/modules/2.6.35.3", "/lib/modules/2.6.35.3-00108-g29117d2",
    "/lib/modules/2.6.35.3-00131-gbe8c2d2", "/lib/modules/2.6.35.3-00225-gcb58267",
    "/lib/modules/2.6.35.3-00227-geccd148"};

// What one run left behind: the return value of PerformCleanup, its in-out argument after the
// call, and the lines it printed.
struct Outcome {
  bool result;
  bool enough;
  LinesT lines;
};

// A page of data in path, its directories made first.
void Page(const std::string& path) {
  // Cuts at the last slash: "/share/man/man8/ipsec.8" gives "/share/man/man8". The path has to
  // contain a slash.
  MakeDirs(path.substr(0, path.rfind('/')));
  WriteFileOfSize(path, kPage);
}

void Pages(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // A fatal failure returns from this helper only, so callers wrap Pages in
    // ASSERT_NO_FATAL_FAILURE as well to stop the test itself.
    ASSERT_NO_FATAL_FAILURE(Page(path));
  }
}

// The three lines printed by a stage that ends the clean-up: the reason, then the free space, then
// the requirement, both in plain decimal bytes.
LinesT Report(const std::string& line, uint64_t freeSpace, uint64_t required) {
  return {line, "FreeSpace: " + std::to_string(freeSpace), "Required: " + std::to_string(required)};
}

// The first list is taken by value and extended, so a braced list such as {kStatic, kModules} can
// be passed directly and a named list stays unchanged.
LinesT Concat(LinesT first, const LinesT& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

class CleanupK4NNNTest : public ::testing::Test {
 public:
  // Public because ExpectLogOrder, a free function, calls it through a reference to the fixture.
  // It serves both the fixture's own root and the further roots that some tests enter for each
  // case.
  void EnterRoot(SandboxRoot& sandbox) {
    ASSERT_NO_FATAL_FAILURE(sandbox.Enter(kRootSize));
    // Has to come before the write below: outside the sandbox that write would go to the
    // /proc/version of the host.
    AbortUnlessInSandboxRoot();
    ASSERT_NO_FATAL_FAILURE(WriteFile("/proc/version", kOtherKernel));
  }

 protected:
  void SetUp() override {
    ORVEL_REQUIRE_PRIVATE_MOUNTS();
    // A log stage that never ends fails the test rather than hanging the suite.
    alarm(60);
    ASSERT_NO_FATAL_FAILURE(EnterRoot(root));
  }

  // Cancels the pending alarm, which would otherwise go on counting after this test. The 60
  // seconds cover a whole test, including all the roots it enters in a loop.
  void TearDown() override { alarm(0); }

  // Required space that lies `bytes` above what is free now.
  static uint32_t Short(uint64_t bytes) {
    // Measures at the moment of the call, so every file of a case must be written before it. The
    // sum fits in 32 bits: even kUnreachable on top of a full 4 MiB is 1,077,936,128.
    return static_cast<uint32_t>(AvailableBytes("/") + bytes);
  }

  // enoughBefore seeds the in-out argument, which lets a test tell a value that was written from
  // one that was left alone.
  static Outcome Run(uint32_t required, bool enoughBefore = false) {
    AbortUnlessInSandboxRoot();
    CleanupK4NNN policy(required);
    Outcome outcome;
    outcome.enough = enoughBefore;
    // Capture begins after the policy is built and ends right after the call, so the compared
    // lines come from PerformCleanup alone.
    CapturedStdout out;
    outcome.result = policy.PerformCleanup(outcome.enough);
    outcome.lines = Lines(out.Finish());
    return outcome;
  }

  SandboxRoot root;
};

TEST_F(CleanupK4NNNTest, EnoughAtEntryReportsInThreeLinesAndRemovesNothing) {
  ASSERT_NO_FATAL_FAILURE(Page("/usr/share/gtk-doc/index.html"));
  ASSERT_NO_FATAL_FAILURE(Page("/lib/modules/2.6.35.3/kernel.ko"));
  const uint64_t available = AvailableBytes("/");
  // Requires exactly what is free, the boundary case: equality already counts as enough. The files
  // above are ones that the static and kernel stages would remove, so their survival shows that
  // neither stage ran.
  const Outcome outcome = Run(static_cast<uint32_t>(available));
  EXPECT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.enough);
  EXPECT_EQ(outcome.lines,
            Report("Enough space existed without needing to clear files", available, available));
  EXPECT_TRUE(PathExists("/usr/share/gtk-doc/index.html"));
  EXPECT_TRUE(PathExists("/lib/modules/2.6.35.3/kernel.ko"));
}

TEST_F(CleanupK4NNNTest, StaticStageRemovesItsTablesAndStopsWhenThatIsEnough) {
  const std::vector<std::string> removed = {
      "/usr/share/gtk-doc/html/index.html",
      "/usr/share/info/dir",
      "/usr/local/share/doc/openswan/README",
      "/etc/ipsec.d/examples/l2tp.conf",
      "/share/man/man8/ipsec.8",
      "/usr/local/man/man1/x.1",
      "/share/doc/x/copyright",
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
  // Two kinds of survivor: near misses of the static tables, such as ifaces-lan.asp and iptables,
  // and bait for the later stages (a module tree, a log, tcpdump), which would vanish if the run
  // went on past the static stage.
  const std::vector<std::string> kept = {
      "/usr/share/doc/kept",         "/web/config/ifaces-lan.asp",
      "/usr/sbin/iptables",          "/lib/modules/2.6.35.3/kernel.ko",
      "/home/logs/log-00001.txt.gz", "/usr/sbin/tcpdump"};
  ASSERT_NO_FATAL_FAILURE(Pages(removed));
  ASSERT_NO_FATAL_FAILURE(Pages(kept));
  // Short by one page for each of the 34 files, 139,264 bytes in all. If a single one stayed, the
  // stage would end 4096 bytes short, and the kernel stage heading would appear in the output.
  const uint32_t required = Short(removed.size() * kPage);

  const Outcome outcome = Run(required);
  EXPECT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.enough);
  EXPECT_EQ(outcome.lines,
            Concat({kStatic}, Report("Enough space created after clearing static files",
                                     AvailableBytes("/"), required)));
  // Equality rules out removals beyond the list too: one extra page freed would put the free space
  // above the requirement.
  EXPECT_EQ(AvailableBytes("/"), required);
  for (const std::string& path : removed) {
    EXPECT_FALSE(PathExists(path)) << path;
  }
  // These tables name directories, so the directory itself has to go and not just the file placed
  // in it.
  for (const char* dir : {"/usr/share/gtk-doc", "/usr/share/info", "/usr/local/share/doc/openswan",
                          "/etc/ipsec.d/examples", "/share/man", "/usr/local/man", "/share/doc"}) {
    EXPECT_FALSE(PathExists(dir)) << dir;
  }
  for (const std::string& path : kept) {
    EXPECT_TRUE(PathExists(path)) << path;
  }
}

TEST_F(CleanupK4NNNTest, KernelStageKeepsTheRunningKernelsTree) {
  struct Case {
    const char* what;
    std::string version;  // empty: /proc/version is a directory, which opens but cannot be read
    // One flag for each entry of kModuleTrees, in the same order; true means the tree must be
    // gone.
    std::vector<bool> removed;
    LinesT messages;
  };
  // Expected five times in the unreadable case, once for each tree. An unknown running kernel
  // keeps every tree, since any of them might be the one in use.
  const std::string unreadable = "Unsuccessful read from /proc/version";
  const Case cases[] = {
      {"exactly 2.6.35.3",
       "Linux version 2.6.35.3 (builder@host) (gcc version 4.4.1) #1 PREEMPT Mon Jan 3\n",
       {false, true, true, true, true},
       {}},
      {"2.6.35.3-00131-gbe8c2d2",
       "Linux version 2.6.35.3-00131-gbe8c2d2 (builder@host) (gcc version 4.4.1) #1 PREEMPT\n",
       {true, true, false, true, true},
       {}},
      {"2.6.35.3-00227-geccd148",
       "Linux version 2.6.35.3-00227-geccd148 (builder@host) (gcc version 4.4.1) #1 PREEMPT\n",
       {true, true, true, true, false},
       {}},
      {"none of them", kOtherKernel, {true, true, true, true, true}, {}},
      {"unreadable", "", {false, false, false, false, false}, LinesT(5, unreadable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRoot sandbox;
    ASSERT_NO_FATAL_FAILURE(EnterRoot(sandbox));
    // EnterRoot has already put a regular file here, and mkdir would fail with EEXIST while it
    // exists.
    ASSERT_EQ(unlink("/proc/version"), 0);
    if (c.version.empty()) {
      // Opening a directory for reading succeeds but read then fails with EISDIR, which gives a
      // read error even to a process running as root, whom file permissions would not stop.
      ASSERT_EQ(mkdir("/proc/version", 0755), 0);
    } else {
      ASSERT_NO_FATAL_FAILURE(WriteFile("/proc/version", c.version));
    }
    for (const std::string& tree : kModuleTrees) {
      ASSERT_NO_FATAL_FAILURE(Page(tree + "/kernel/net/module.ko"));
    }

    // No stage can free this much, so all four run and no report is printed. The messages of the
    // kernel stage must therefore stand between its heading and that of the log stage.
    const Outcome outcome = Run(Short(kUnreachable));
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.enough);
    EXPECT_EQ(outcome.lines, Concat(Concat({kStatic, kModules}, c.messages), {kLogs, kExtra}));
    for (size_t row = 0; row < kModuleTrees.size(); ++row) {
      EXPECT_EQ(PathExists(kModuleTrees[row]), !c.removed[row]) << "row " << row + 1;
    }
  }
}

TEST_F(CleanupK4NNNTest, KernelStageReportsWhenItFreedEnough) {
  ASSERT_EQ(unlink("/proc/version"), 0);
  ASSERT_NO_FATAL_FAILURE(WriteFile("/proc/version", "Linux version 2.6.35.3 (b@h) #1\n"));
  for (const std::string& tree : kModuleTrees) {
    ASSERT_NO_FATAL_FAILURE(Page(tree + "/modules.dep"));
  }
  ASSERT_NO_FATAL_FAILURE(Page("/home/logs/log-00001.txt.gz"));
  // Five trees of one page each, less the running kernel's, free exactly four pages. Removing the
  // running tree as well would show in the checks below, as would going on to the log stage.
  const uint32_t required = Short(4 * kPage);
  const Outcome outcome = Run(required);
  EXPECT_TRUE(outcome.enough);
  EXPECT_EQ(outcome.lines,
            Concat({kStatic, kModules}, Report("Enough space created after clearing kernel modules",
                                               AvailableBytes("/"), required)));
  EXPECT_TRUE(PathExists("/lib/modules/2.6.35.3/modules.dep"));
  EXPECT_TRUE(PathExists("/home/logs/log-00001.txt.gz"));
}

struct Log {
  std::string path;
  // Set as the file's modification time. The cases treat 0 as no time at all, which is also what
  // FileModificationTime returns when stat fails.
  int64_t time;
};

// For each k, a fresh root (inside the fixture's) with the logs, short by k pages: the log stage
// must stop after exactly the first k files of `order` and report; one page more than all of them
// is never reached and the stage goes on to the extra files with every log gone.
void ExpectLogOrder(CleanupK4NNNTest& test, const std::vector<Log>& logs,
                    const std::vector<std::string>& order) {
  // With five logs k runs from 1 to 6. Each removal frees one page, so the requirement is met
  // exactly at the kth removal, and each round pins down one more position of the order.
  for (size_t k = 1; k <= order.size() + 1; ++k) {
    SCOPED_TRACE("short by " + std::to_string(k) + " pages");
    SandboxRoot sandbox;
    ASSERT_NO_FATAL_FAILURE(test.EnterRoot(sandbox));
    for (const Log& log : logs) {
      ASSERT_NO_FATAL_FAILURE(WriteFileOfSize(log.path, kPage));
      ASSERT_NO_FATAL_FAILURE(SetModificationTime(log.path, log.time));
    }
    // Taken after the logs are written, so their pages count as used and the shortfall is exactly
    // k pages.
    const uint32_t required = static_cast<uint32_t>(AvailableBytes("/") + k * kPage);
    AbortUnlessInSandboxRoot();
    CleanupK4NNN policy(required);
    bool enough = false;
    CapturedStdout out;
    EXPECT_TRUE(policy.PerformCleanup(enough));
    const LinesT lines = Lines(out.Finish());
    if (k <= order.size()) {
      EXPECT_TRUE(enough);
      EXPECT_EQ(lines, Concat({kStatic, kModules, kLogs},
                              Report("Enough space created after clearing old logs",
                                     AvailableBytes("/"), required)));
    } else {
      EXPECT_FALSE(enough);
      EXPECT_EQ(lines, LinesT({kStatic, kModules, kLogs, kExtra}));
    }
    for (size_t i = 0; i < order.size(); ++i) {
      // For k = 2 the files at index 0 and 1 are gone and the rest remain. In the last round k
      // exceeds every index, so all must be gone.
      EXPECT_EQ(PathExists(order[i]), i >= k) << order[i];
    }
  }
}

TEST_F(CleanupK4NNNTest, LogStageTakesTheOldestFamilyFileFirst) {
  // Within a family the scan order decides (log-00001 before the older log-00002); across
  // families the times do.
  const std::vector<Log> logs = {
      {"/home/logs/log-00001.txt.gz", 500}, {"/home/logs/log-00002.txt.gz", 100},
      {"/var/log/messages.12.gz", 200},     {"/var/log/messages.3.gz", 50},
      {"/var/log/sys.log.5.gz", 300},
  };
  // Only the first remaining file of each family competes. The first round compares 500, 200 and
  // 300 and takes messages.12; the next compares 500, 50 and 300 and takes messages.3; then
  // sys.log.5 at 300 beats 500. log-00002, dated 100, has to wait behind log-00001 and goes last.
  ExpectLogOrder(*this, logs,
                 {"/var/log/messages.12.gz", "/var/log/messages.3.gz", "/var/log/sys.log.5.gz",
                  "/home/logs/log-00001.txt.gz", "/home/logs/log-00002.txt.gz"});
}

TEST_F(CleanupK4NNNTest, LogStageBreaksTiesAndTimelessFilesInFamilyOrder) {
  struct Case {
    const char* what;
    std::vector<Log> logs;
    std::vector<std::string> order;
  };
  // Ties go to the home logs first, then messages, then sys.log; several cases create the files in
  // another order so that creation order cannot pass for it. A time of 0 ranks behind any real
  // time instead of counting as the oldest: messages.1 at 100 goes before log-00000 at 0. When no
  // file has a time, family order decides alone.
  const Case cases[] = {
      {"three-way tie",
       {{"/var/log/sys.log.1.gz", 100},
        {"/var/log/messages.1.gz", 100},
        {"/home/logs/log-00001.txt.gz", 100}},
       {"/home/logs/log-00001.txt.gz", "/var/log/messages.1.gz", "/var/log/sys.log.1.gz"}},
      {"tie after the home logs",
       {{"/home/logs/log-00001.txt.gz", 200},
        {"/var/log/sys.log.1.gz", 100},
        {"/var/log/messages.1.gz", 100}},
       {"/var/log/messages.1.gz", "/var/log/sys.log.1.gz", "/home/logs/log-00001.txt.gz"}},
      {"a time beats none",
       {{"/home/logs/log-00000.txt.gz", 0}, {"/var/log/messages.1.gz", 100}},
       {"/var/log/messages.1.gz", "/home/logs/log-00000.txt.gz"}},
      {"no times at all",
       {{"/var/log/sys.log.1.gz", 0}, {"/var/log/messages.2.gz", 0}},
       {"/var/log/messages.2.gz", "/var/log/sys.log.1.gz"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectLogOrder(*this, c.logs, c.order);
  }
}

TEST_F(CleanupK4NNNTest, ALogThatCannotBeRemovedEndsTheLogStage) {
  ASSERT_NO_FATAL_FAILURE(WriteFileOfSize("/var/log/messages.1.gz", kPage));
  ASSERT_NO_FATAL_FAILURE(SetModificationTime("/var/log/messages.1.gz", 50));
  ASSERT_NO_FATAL_FAILURE(WriteFileOfSize("/home/logs/log-00001.txt.gz", kPage));
  ASSERT_NO_FATAL_FAILURE(SetModificationTime("/home/logs/log-00001.txt.gz", 100));
  ASSERT_NO_FATAL_FAILURE(WriteFileOfSize("/var/log/sys.log.1.gz", kPage));
  ASSERT_NO_FATAL_FAILURE(SetModificationTime("/var/log/sys.log.1.gz", 300));
  // Comes last because the log and its time can only be set while the directory is still writable.
  ASSERT_NO_FATAL_FAILURE(BindReadOnly("/home/logs"));

  // By time the order is messages.1 (50), log-00001 (100), sys.log.1 (300). The second cannot be
  // unlinked, and the stage gives up there instead of choosing the same file for ever; the extra
  // stage still runs.
  const Outcome outcome = Run(Short(kUnreachable));
  EXPECT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.enough);
  EXPECT_EQ(outcome.lines, LinesT({kStatic, kModules, kLogs, kExtra}));
  EXPECT_FALSE(PathExists("/var/log/messages.1.gz")) << "removed before the stuck file";
  EXPECT_TRUE(PathExists("/home/logs/log-00001.txt.gz"));
  EXPECT_TRUE(PathExists("/var/log/sys.log.1.gz")) << "the stage ended at the stuck file";
}

TEST_F(CleanupK4NNNTest, LogRemovalsThatFreeNothingGoOnUntilNoLogIsLeft) {
  const std::vector<std::string> logs = {"/home/logs/log-00001.txt.gz",
                                         "/home/logs/log-00500.txt.gz", "/var/log/messages.50.gz",
                                         "/var/log/sys.log.1.gz"};
  for (const std::string& log : logs) {
    // An empty file takes no page on tmpfs, so removing it leaves the free space as it was. The
    // stage must take that as a reason to try the next log, not to stop.
    ASSERT_NO_FATAL_FAILURE(WriteFile(log, ""));
  }
  const Outcome outcome = Run(Short(kPage));
  EXPECT_FALSE(outcome.enough);
  EXPECT_EQ(outcome.lines, LinesT({kStatic, kModules, kLogs, kExtra}));
  for (const std::string& log : logs) {
    EXPECT_FALSE(PathExists(log)) << log;
  }
}

TEST_F(CleanupK4NNNTest, ExtraStageRemovesOlderLibrariesOnlyBesideNewerOnes) {
  const std::vector<std::string> removed = {
      "/usr/share/glib-2.0/schemas/gschemas.compiled",
      "/usr/sbin/bgpd",
      "/usr/sbin/tcpdump",
      "/usr/bin/minicom",
      "/usr/bin/rsync",
      "/usr/lib/libqmi-glib.so.1",
      "/usr/lib/libqmi-glib.so.1.3.0",
      "/usr/lib/libglib-2.0.so.0.3200.4",
  };
  // The two glib libraries show both sides of the rule: libglib 3200.4 goes because 3600.4 lies
  // beside it, while libgio 3200.4 stays because removing it would leave no version at all.
  const std::vector<std::string> kept = {
      "/usr/lib/libqmi-glib.so.5.2.0",     // newer, present
      "/usr/lib/libgio-2.0.so.0.3200.4",   // its newer library is absent
      "/usr/lib/libglib-2.0.so.0.3600.4",  // newer, present
      "/usr/bin/ssh",
  };
  ASSERT_NO_FATAL_FAILURE(Pages(removed));
  ASSERT_NO_FATAL_FAILURE(Pages(kept));
  // Eight pages, 32,768 bytes, all of them freed by the extra stage. The earlier stages find
  // nothing here, so their headings appear without a report.
  const uint32_t required = Short(removed.size() * kPage);

  const Outcome outcome = Run(required);
  EXPECT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.enough);
  EXPECT_EQ(outcome.lines, Concat({kStatic, kModules, kLogs, kExtra},
                                  Report("Enough space created after clearing extra files",
                                         AvailableBytes("/"), required)));
  // The schemas file sat two levels down; its whole tree has to be gone.
  EXPECT_FALSE(PathExists("/usr/share/glib-2.0"));
  for (const std::string& path : removed) {
    EXPECT_FALSE(PathExists(path)) << path;
  }
  for (const std::string& path : kept) {
    EXPECT_TRUE(PathExists(path)) << path;
  }
}

TEST_F(CleanupK4NNNTest, StillShortAfterTheLastStageLeavesEnoughAsItWas) {
  for (bool before : {false, true}) {
    SCOPED_TRACE(before);
    // The root holds nothing that a stage could remove, so both rounds start from the same free
    // space and end one page short. Entering with true must not skip the work either: all four
    // headings are expected in both rounds.
    const Outcome outcome = Run(Short(kPage), before);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.enough, before) << "enough is written only with a report";
    // Fatal on purpose, because back() on an empty vector is undefined.
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.back(), kExtra);
    EXPECT_EQ(outcome.lines, LinesT({kStatic, kModules, kLogs, kExtra}));
  }
}

}  // namespace
}  // namespace cleanup
}  // namespace upgrader
}  // namespace orvel
