// File and mount queries against real files: a fresh temporary directory per test, and tmpfs
// mounts of known size in a private mount namespace for the free-space measurements.
#include "fileutils/file_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/private_root.h"

namespace orvel {
namespace upgrader {
namespace utils {
namespace {

using ::orvel::testing::AvailableBytes;
using ::orvel::testing::CapturedStdout;
using ::orvel::testing::SetModificationTime;
using ::orvel::testing::TempDir;
using ::orvel::testing::TmpfsMount;
using ::orvel::testing::WriteFile;
using ::orvel::testing::WriteFileOfSize;

// Gives each test an 8-byte file of mode 0644, a directory of mode 0755 and a path at which
// nothing is created, so that expected sizes, modes and messages can be written as constants.
class FileUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.Path().empty());
    file = dir / "file";
    directory = dir / "directory";
    missing = dir / "missing";
    ASSERT_NO_FATAL_FAILURE(WriteFile(file, "contents"));
    // The umask can take bits away from a newly created file or directory, so both modes are set
    // explicitly; the expected decimal modes below depend on them.
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  }

  // Makes a link in the test's directory and returns its path. The target is stored as text and
  // need not exist, which is how the dangling links are made. The check is non-fatal because a
  // fatal one cannot be used in a function that returns a value.
  std::string Link(const std::string& name, const std::string& target) {
    const std::string path = dir / name;
    EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    return path;
  }

  TempDir dir;
  std::string file;
  std::string directory;
  std::string missing;
};

TEST_F(FileUtilsTest, KindQueriesFollowLinksExceptLinkExists) {
  struct Case {
    const char* kind;
    std::string path;
    bool file;
    bool directory;
    bool link;
  };
  // The three flags are the expected answers of FileExists, DirectoryExists and LinkExists. The
  // first two describe what a link leads to, so a link to a file is both a file and a link, while
  // a device node is none of the three.
  const Case cases[] = {
      {"regular file", file, true, false, false},
      {"directory", directory, false, true, false},
      {"link to a file", Link("to-file", file), true, false, true},
      {"link to a directory", Link("to-directory", directory), false, true, true},
      {"dangling link", Link("dangling", missing), false, false, true},
      {"device node", "/dev/null", false, false, false},
      {"link to a device node", Link("to-device", "/dev/null"), false, false, true},
      {"missing path", missing, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CapturedStdout out;
    EXPECT_EQ(FileExists(c.path), c.file);
    EXPECT_EQ(DirectoryExists(c.path), c.directory);
    EXPECT_EQ(LinkExists(c.path, false), c.link);
    // 99 is a marker: FileSize has to leave it alone when it returns false, also for directories
    // and devices. The 8 is the length of "contents".
    uint32_t size = 99;
    EXPECT_EQ(FileSize(c.path, size), c.file);
    EXPECT_EQ(size, c.file ? 8u : 99u);
    EXPECT_EQ(out.Finish(), "") << "nothing prints without verbose";
  }
}

TEST_F(FileUtilsTest, LinkExistsExplainsAnythingButALink) {
  struct Case {
    std::string path;
    bool result;
    std::string output;
  };
  // The mode is printed whole and in decimal, file type included: 0100644 is 32768 + 420 = 33188
  // for the file, and 040755 is 16384 + 493 = 16877 for the directory. A real link prints nothing,
  // even when its target is missing.
  const Case cases[] = {
      {file, false, "Link " + file + " has mode 33188\n"},
      {directory, false, "Link " + directory + " has mode 16877\n"},
      {missing, false, "Unable to lstat " + missing + "\n"},
      {Link("to-file", file), true, ""},
      {Link("dangling", missing), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CapturedStdout out;
    EXPECT_EQ(LinkExists(c.path, true), c.result);
    EXPECT_EQ(out.Finish(), c.output);
  }
}

TEST_F(FileUtilsTest, VerifyPermissionsComparesTheLowNineBitsInDecimal) {
  const std::string toFile = Link("to-file", file);
  struct Case {
    std::string path;
    unsigned mode;
    bool result;
    std::string output;
  };
  // 0644 is 420 and 0755 is 493 in decimal. The link passes with 0644 because the mode compared is
  // that of the file behind it. A path that cannot be examined gives one message and no permission
  // lines.
  const Case cases[] = {
      {file, 0644, true, ""},
      {toFile, 0644, true, ""},
      {file, 0755, false, "Expected permissions 493\nActual permissions 420\n"},
      // Numbers of these lines are signed: the highest mode shows as -1.
      {file, 0xFFFFFFFFu, false, "Expected permissions -1\nActual permissions 420\n"},
      {file, 0x80000000u, false, "Expected permissions -2147483648\nActual permissions 420\n"},
      {missing, 0644, false, "Unable to stat " + missing + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.mode));
    CapturedStdout out;
    EXPECT_EQ(VerifyPermissions(c.path, c.mode, true), c.result);
    EXPECT_EQ(out.Finish(), c.output);
    EXPECT_EQ(VerifyPermissions(c.path, c.mode, false), c.result);
  }
}

// The actual mode is cut to nine bits but the expected one is not. With the sticky bit set on the
// directory, 01755 (1005) is compared with 0755 (493) and fails, while asking for 0755 succeeds
// although the sticky bit is there.
TEST_F(FileUtilsTest, VerifyPermissionsNeverMatchesAModeAboveThePermissionBits) {
  ASSERT_EQ(chmod(directory.c_str(), 01755), 0);
  CapturedStdout out;
  EXPECT_FALSE(VerifyPermissions(directory, 01755, true));
  EXPECT_EQ(out.Finish(), "Expected permissions 1005\nActual permissions 493\n");
  EXPECT_TRUE(VerifyPermissions(directory, 0755, false));
}

TEST_F(FileUtilsTest, VerifyLinkComparesTheTargetAsRead) {
  // The target does not exist and is relative: only the stored text counts, so nothing is resolved
  // or normalised.
  const std::string link = Link("link", "some/target");
  struct Case {
    std::string path;
    std::string expected;
    bool result;
    std::string output;
  };
  // An added slash or a missing tail is a mismatch. The regular file is paired with an empty
  // expected target to show that a failed read is not taken for an empty link text.
  const Case cases[] = {
      {link, "some/target", true, ""},
      {link, "some/target/", false,
       "Current Target is some/target\nExpected Target is some/target/\n"},
      {link, "some/targ", false, "Current Target is some/target\nExpected Target is some/targ\n"},
      {file, "", false, "Unable to read link from " + file + "\n"},
      {missing, "some/target", false, "Unable to read link from " + missing + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.expected);
    CapturedStdout out;
    EXPECT_EQ(VerifyLink(c.path, c.expected, true), c.result);
    EXPECT_EQ(out.Finish(), c.output);
  }
}

// The target is 64 + 18 = 82 bytes long. Its first 64 bytes alone compare equal, and the full
// text, though it is the link's true target, does not, because the text read stops at byte 64.
TEST_F(FileUtilsTest, VerifyLinkReadsOnlySixtyFourBytesOfALongerTarget) {
  const std::string target = std::string(64, 'a') + "/beyond-the-buffer";
  const std::string link = Link("long", target);
  EXPECT_TRUE(VerifyLink(link, target.substr(0, 64), false));
  CapturedStdout out;
  EXPECT_FALSE(VerifyLink(link, target, true));
  EXPECT_EQ(out.Finish(),
            "Current Target is " + target.substr(0, 64) + "\nExpected Target is " + target + "\n");
}

TEST_F(FileUtilsTest, SetPermissions) {
  EXPECT_TRUE(SetPermissions(file, 0600));
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the check also fails if one of them
  // were set along with 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(SetPermissions(missing, 0600));
}

TEST_F(FileUtilsTest, FileSizeRejectsWhatThirtyTwoBitsCannotHold) {
  struct Case {
    off_t length;
    bool result;
    uint32_t size;
  };
  // 4294967295 is the largest size that fits. Cut to 32 bits, the two larger lengths would become
  // 0 and 10; the marker 7 has to survive instead.
  const Case cases[] = {
      {0, true, 0},
      {4294967295LL, true, 4294967295u},
      {4294967296LL, false, 7},
      {4294967296LL + 10, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Each case starts from an empty file. Growing it with truncate leaves a hole, so a length of
    // 4 GiB needs next to no disk space where sparse files are supported.
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    ASSERT_EQ(truncate(file.c_str(), c.length), 0) << "sparse files needed in " << dir.Path();
    uint32_t size = 7;
    EXPECT_EQ(FileSize(file, size), c.result);
    EXPECT_EQ(size, c.size);
  }
}

TEST_F(FileUtilsTest, MountFreeSpaceOfAMissingPathLeavesTheValue) {
  uint32_t freeSpace = 12345;
  EXPECT_FALSE(MountFreeSpace(missing, freeSpace));
  EXPECT_EQ(freeSpace, 12345u);
}

// Times outside the 32-bit range need a filesystem that stores them: a tmpfs.
TEST(FileModificationTimeTest, GivesTheTimeClampedToThirtyTwoBits) {
  // This returns from the test body when no private namespace can be had, so it has to come before
  // the mount, which is refused outside one.
  ORVEL_REQUIRE_PRIVATE_MOUNTS();
  TmpfsMount tmpfs;
  ASSERT_NO_FATAL_FAILURE(tmpfs.Mount(1 << 20));
  const std::string path = tmpfs.Path() + "/file";
  ASSERT_NO_FATAL_FAILURE(WriteFile(path, "x"));
  struct Case {
    int64_t stored;
    long reported;
  };
  // Times out of range stop at the nearest limit instead of wrapping: cut to 32 bits, INT32_MAX +
  // 1 would turn into INT32_MIN and 1 << 40 into 0. A stored -1 is an ordinary time, one second
  // before the epoch.
  const Case cases[] = {
      {0, 0},
      {1234567890, 1234567890},
      {-1, -1},
      {INT32_MAX, INT32_MAX},
      {INT32_MIN, INT32_MIN},
      {int64_t{INT32_MAX} + 1, INT32_MAX},
      {int64_t{1} << 40, INT32_MAX},
      {int64_t{INT32_MIN} - 1, INT32_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_NO_FATAL_FAILURE(SetModificationTime(path, c.stored));
    EXPECT_EQ(FileModificationTime(path), c.reported);
  }
  // A missing file gives 0, the same value as a file stamped at the epoch.
  EXPECT_EQ(FileModificationTime(tmpfs.Path() + "/missing"), 0);
}

TEST(MountFreeSpaceTest, IsAvailableBlocksTimesBlockSize) {
  ORVEL_REQUIRE_PRIVATE_MOUNTS();
  TmpfsMount tmpfs;
  ASSERT_NO_FATAL_FAILURE(tmpfs.Mount(1 << 20));
  uint32_t freeSpace = 0;
  ASSERT_TRUE(MountFreeSpace(tmpfs.Path(), freeSpace));
  EXPECT_EQ(freeSpace, 1u << 20) << "an empty tmpfs has all its size free";

  // 65537 bytes fill 16 pages of 4096 and one byte of a 17th. A tmpfs hands out whole pages, so 17
  // * 4096 = 69632 bytes go and 978944 remain.
  ASSERT_NO_FATAL_FAILURE(WriteFileOfSize(tmpfs.Path() + "/data", 65536 + 1));
  ASSERT_TRUE(MountFreeSpace(tmpfs.Path() + "/data", freeSpace)) << "any path on the mount";
  EXPECT_EQ(freeSpace, (1u << 20) - 69632) << "the file takes 17 pages";
  EXPECT_EQ(freeSpace, AvailableBytes(tmpfs.Path()));
}

TEST(MountFreeSpaceTest, SaturatesFromFourGibibytes) {
  ORVEL_REQUIRE_PRIVATE_MOUNTS();
  struct Case {
    uint64_t size;
    uint32_t reported;
  };
  // The first size is the last whole page count below 4 GiB and is reported exactly. In 32 bits
  // the others would come out as 0, 4096 and 0, making a huge mount look full. The size is only a
  // limit, so even 1 << 44 takes no such memory.
  const Case cases[] = {
      {4294967296ULL - 4096, 4294963200u},
      {4294967296ULL, 4294967295u},
      {4294967296ULL + 4096, 4294967295u},
      {uint64_t{1} << 44, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TmpfsMount tmpfs;
    ASSERT_NO_FATAL_FAILURE(tmpfs.Mount(c.size));
    // Checks the set-up in 64 bits first, so that a wrong value below points at MountFreeSpace and
    // not at the mount.
    ASSERT_EQ(AvailableBytes(tmpfs.Path()), c.size) << "tmpfs reports its whole size free";
    uint32_t freeSpace = 0;
    ASSERT_TRUE(MountFreeSpace(tmpfs.Path(), freeSpace));
    EXPECT_EQ(freeSpace, c.reported);
  }
}

}  // namespace
}  // namespace utils
}  // namespace upgrader
}  // namespace orvel
