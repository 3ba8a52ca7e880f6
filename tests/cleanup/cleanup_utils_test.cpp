// Log and kernel-version helpers on their real paths (/home/logs, /var/log, /proc/version), which
// here lie on a tmpfs root in a private mount namespace.
#include "cleanup/cleanup_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/private_root.h"

namespace orvel {
namespace upgrader {
namespace cleanup {
namespace utils {
namespace {

using ::orvel::testing::AbortUnlessInSandboxRoot;
using ::orvel::testing::CapturedStdout;
using ::orvel::testing::PathExists;
using ::orvel::testing::SandboxRoot;
using ::orvel::testing::SetModificationTime;
using ::orvel::testing::WriteFile;

const uint64_t kRootSize = 1 << 20;
// Negative, so it differs from the times these tests set (0 and 1000000 upwards) and shows whether
// a finder wrote to its argument.
const long kUntouched = -7;

// Ties a LogFamily value to the finder and remover for the same files. Neither function takes the
// family as an argument, so a wrong pairing here would compile and only fail in the cases.
struct Family {
  const char* name;
  LogFamily family;
  bool (*find)(long&);
  bool (*unlink)();
};

const Family kHome = {"home logs", kHomeLogs, FindEarliestHomeLogTime, UnlinkEarliestHomeLogFile};
const Family kMessages = {"message logs", kVarLogMessages, FindEarliestVarLogMessageTime,
                          UnlinkEarliestVarLogMessage};
const Family kSyslog = {"system logs", kVarLogSyslog, FindEarliestVarLogSyslogTime,
                        UnlinkEarliestVarLogSyslogTime};

class CleanupUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override { ORVEL_REQUIRE_PRIVATE_MOUNTS(); }

  // An ASSERT returns from this helper alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // as well. The abort check comes before a test writes or unlinks anything under absolute paths
  // such as /home/logs.
  void EnterRoot(SandboxRoot& root) {
    ASSERT_NO_FATAL_FAILURE(root.Enter(kRootSize));
    AbortUnlessInSandboxRoot();
  }
};

TEST_F(CleanupUtilsTest, FinderAndRemoverTakeTheFamilysEarliestFile) {
  struct Case {
    const Family& family;
    std::vector<std::string> files;        // each with its own modification time
    std::vector<std::string> directories;  // named like logs
    int earliest;                          // index into files, -1 for none
  };
  const Case cases[] = {
      {kHome, {"/home/logs/log-00017.txt.gz", "/home/logs/log-00003.txt.gz"}, {}, 1},
      {kHome, {"/home/logs/log-00999.txt.gz", "/home/logs/log-00000.txt.gz"}, {}, 1},
      {kHome, {"/home/logs/log-00999.txt.gz", "/home/logs/log-01000.txt.gz"}, {}, 0},
      {kHome, {"/home/logs/log-01000.txt.gz", "/home/logs/log-0.txt.gz"}, {}, -1},
      {kHome, {"/home/logs/log-00002.txt.gz"}, {"/home/logs/log-00001.txt.gz"}, 0},
      {kMessages, {"/var/log/messages.2.gz", "/var/log/messages.12.gz"}, {}, 1},
      {kMessages, {"/var/log/messages.1.gz", "/var/log/messages.50.gz"}, {}, 1},
      {kMessages, {"/var/log/messages.0.gz", "/var/log/messages.51.gz"}, {}, -1},
      {kMessages, {"/var/log/messages.7.gz"}, {"/var/log/messages.50.gz"}, 0},
      {kSyslog, {"/var/log/sys.log.2.gz", "/var/log/sys.log.12.gz"}, {}, 1},
      {kSyslog, {"/var/log/sys.log.1.gz", "/var/log/sys.log.0.gz"}, {}, 0},
      {kSyslog, {"/var/log/sys.log.51.gz", "/var/log/messages.3.gz"}, {}, -1},
      {kSyslog, {"/var/log/sys.log.49.gz"}, {"/var/log/sys.log.50.gz"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family.name) + ", first file " + c.files[0]);
    SandboxRoot root;
    ASSERT_NO_FATAL_FAILURE(EnterRoot(root));
    for (size_t i = 0; i < c.files.size(); ++i) {
      ASSERT_NO_FATAL_FAILURE(WriteFile(c.files[i], "log"));
      ASSERT_NO_FATAL_FAILURE(SetModificationTime(c.files[i], 1000000 + static_cast<long>(i)));
    }
    for (const std::string& dir : c.directories) {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }

    long time = kUntouched;
    bool removed = false;
    if (c.earliest < 0) {
      EXPECT_FALSE(c.family.find(time));
      EXPECT_EQ(time, kUntouched);
      EXPECT_FALSE(c.family.unlink());
      EXPECT_FALSE(UnlinkEarliestLogFile(c.family.family, removed));
      EXPECT_FALSE(removed);
    } else {
      const std::string& earliest = c.files[static_cast<size_t>(c.earliest)];
      EXPECT_TRUE(c.family.find(time));
      EXPECT_EQ(time, 1000000 + c.earliest);
      // The public remover and the remover by family, on every other case.
      if ((&c - cases) % 2 == 0) {
        EXPECT_TRUE(c.family.unlink());
      } else {
        EXPECT_TRUE(UnlinkEarliestLogFile(c.family.family, removed));
        EXPECT_TRUE(removed);
      }
      EXPECT_FALSE(PathExists(earliest)) << "the remover takes the file the finder reported";
    }
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (static_cast<int>(i) != c.earliest) {
        EXPECT_TRUE(PathExists(c.files[i])) << c.files[i];
      }
    }
    for (const std::string& dir : c.directories) {
      EXPECT_TRUE(PathExists(dir)) << dir;
    }
  }
}

// Zero is a valid time, so only the return value tells whether a log was found.
TEST_F(CleanupUtilsTest, ALogAtTheEpochIsFoundWithTimeZero) {
  SandboxRoot root;
  ASSERT_NO_FATAL_FAILURE(EnterRoot(root));
  ASSERT_NO_FATAL_FAILURE(WriteFile("/var/log/sys.log.5.gz", "log"));
  ASSERT_NO_FATAL_FAILURE(SetModificationTime("/var/log/sys.log.5.gz", 0));
  long time = kUntouched;
  EXPECT_TRUE(FindEarliestVarLogSyslogTime(time));
  EXPECT_EQ(time, 0);
}

TEST_F(CleanupUtilsTest, AFailedRemovalStillCounts) {
  SandboxRoot root;
  ASSERT_NO_FATAL_FAILURE(EnterRoot(root));
  ASSERT_NO_FATAL_FAILURE(WriteFile("/home/logs/log-00004.txt.gz", "log"));
  ASSERT_NO_FATAL_FAILURE(::orvel::testing::BindReadOnly("/home/logs"));
  EXPECT_TRUE(UnlinkEarliestHomeLogFile());
  EXPECT_TRUE(PathExists("/home/logs/log-00004.txt.gz"));
  bool removed = true;
  EXPECT_TRUE(UnlinkEarliestLogFile(kHomeLogs, removed));
  EXPECT_FALSE(removed) << "the file is still there";
}

TEST_F(CleanupUtilsTest, MatchesKernelVersionSearchesTheFirst128Bytes) {
  // With 122 bytes in front, the six of NEEDLE fill offsets 122 to 127, the last ones searched.
  // Three more dots move it to 125 to 130, leaving only "NEE" within reach.
  const std::string filler(122, '.');
  struct Case {
    const char* what;
    std::string contents;
    std::string version;
    bool matches;
  };
  const Case cases[] = {
      {"release", "Linux version 2.6.35.3 (builder@host) (gcc) #1\n", "2.6.35.3 (", true},
      {"other release", "Linux version 2.6.35.3-00131-gbe8c2d2 (b@h)\n", "2.6.35.3 (", false},
      {"longer release", "Linux version 2.6.35.3-00131-gbe8c2d2 (b@h)\n", "2.6.35.3", true},
      {"case", "Linux version 2.6.35.3 (b@h)\n", "linux", false},
      {"empty version", "Linux version 2.6.35.3 (b@h)\n", "", true},
      {"bytes after a NUL", std::string("Linux\0 2.6.35.3 (", 17), "2.6.35.3 (", true},
      {"ending at byte 128", filler + "NEEDLE" + filler, "NEEDLE", true},
      {"straddling byte 128", filler + "...NEEDLE" + filler, "NEEDLE", false},
      {"beyond byte 128", filler + filler + "NEEDLE", "NEEDLE", false},
  };
  SandboxRoot root;
  ASSERT_NO_FATAL_FAILURE(EnterRoot(root));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(WriteFile("/proc/version", c.contents));
    // Starts as the opposite of the expected answer, so a call that stores nothing fails the
    // check.
    bool matches = !c.matches;
    CapturedStdout out;
    EXPECT_TRUE(MatchesKernelVersion(c.version, matches));
    EXPECT_EQ(out.Finish(), "");
    EXPECT_EQ(matches, c.matches);
  }
}

TEST_F(CleanupUtilsTest, AnUnreadableProcVersionIsReportedAndLeavesMatches) {
  struct Case {
    const char* what;
    void (*make)();
    std::string output;
  };
  // A directory can be opened but not read, so it shares the message of the empty file.
  const Case cases[] = {
      {"missing", [] {}, "Unable to open /proc/version\n"},
      {"empty", [] { WriteFile("/proc/version", ""); }, "Unsuccessful read from /proc/version\n"},
      {"a directory", [] { ASSERT_EQ(mkdir("/proc/version", 0755), 0); },
       "Unsuccessful read from /proc/version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxRoot root;
    ASSERT_NO_FATAL_FAILURE(EnterRoot(root));
    ASSERT_NO_FATAL_FAILURE(c.make());
    // Both starting values are tried, because a stored false would go unnoticed if matches were
    // already false.
    for (bool before : {false, true}) {
      bool matches = before;
      CapturedStdout out;
      // An empty version matches any readable contents, so false here can only come from the
      // failed open or read.
      EXPECT_FALSE(MatchesKernelVersion("", matches));
      EXPECT_EQ(out.Finish(), c.output);
      EXPECT_EQ(matches, before);
    }
  }
}

}  // namespace
}  // namespace utils
}  // namespace cleanup
}  // namespace upgrader
}  // namespace orvel
