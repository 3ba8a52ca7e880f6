// The stale-file selection, name by name, and the walk over a tree below a fresh directory that
// stands for /tmp/.
#include "driver/stale_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace {

using orvel::upgrader::RemoveStaleUpgradeFiles;
using orvel::upgrader::StaleUpgradeNames;

// Writes the stamp in plain decimal without padding: Ud(1699999, "x") is "ud1699999x".
std::string Ud(uint32_t stamp, const std::string& rest = "") {
  return "ud" + std::to_string(stamp) + rest;
}

TEST(StaleUpgradeNamesTest, TheThreeStampsAreSparedAsFindSparedThem) {
  const uint32_t n = 1700000;
  StaleUpgradeNames names(n);
  // A spared name starts with "ud" and one of the three stamps, and whatever follows does not
  // matter. Ud(n, "0") is "ud17000000", a different number when read whole, yet it begins with
  // "ud1700000" and so it stays.
  for (const std::string& spared :
       {Ud(n), Ud(n, ".img"), Ud(n - 1), Ud(n - 1, "x"), Ud(n + 1), Ud(n + 1, "-x"), Ud(n, "0")}) {
    SCOPED_TRACE(spared);
    EXPECT_FALSE(names.Selected(spared.c_str()));
  }
  // These begin with "ud", but no spared stamp follows directly: in "ud11700000" it comes one
  // digit late, in "ud 1700000" one space late.
  for (const std::string& removed :
       {std::string("ud"), std::string("udold"), Ud(n - 2), Ud(n + 2), "ud1" + std::to_string(n),
        std::string("ud ") + std::to_string(n), std::string("ud*")}) {
    SCOPED_TRACE(removed);
    EXPECT_TRUE(names.Selected(removed.c_str()));
  }
  // Without a leading lower-case "ud" a name is left alone, even when it is the bare stamp or
  // empty.
  for (const std::string& other : {std::string("u"), std::string("xud"), std::string("Ud"),
                                   std::string(""), std::to_string(n)}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(names.Selected(other.c_str()));
  }
}

// The stamps wrap as 32-bit numbers, as the find command's did.
TEST(StaleUpgradeNamesTest, StampsWrapAtThirtyTwoBits) {
  // 0 - 1 wraps to 4294967295, so the spared stamps are 4294967295, 0 and 1.
  StaleUpgradeNames atZero(0);
  EXPECT_FALSE(atZero.Selected("ud4294967295"));
  EXPECT_FALSE(atZero.Selected("ud1"));
  EXPECT_TRUE(atZero.Selected("ud2"));
  StaleUpgradeNames atTop(4294967295u);
  EXPECT_FALSE(atTop.Selected("ud0"));
  EXPECT_FALSE(atTop.Selected("ud4294967294"));
  EXPECT_TRUE(atTop.Selected("ud4294967293"));
}

TEST(RemoveStaleUpgradeFilesTest, SparedDirectoriesAreWalkedAndMatchingOnesGoWhole) {
  orvel::testing::TempDir temp;
  const uint32_t n = 1700000;
  const std::string tmp = temp.Path();
  // mkdir makes one level at a time, so "udold" has to come before "udold/sub".
  for (const std::string& dir : {Ud(n + 1, "-x"), std::string("udold"), std::string("udold/sub"),
                                 std::string("ramdisk"), std::string("keep")}) {
    ASSERT_EQ(mkdir((tmp + "/" + dir).c_str(), 0755), 0) << dir;
  }
  for (const std::string& file :
       {Ud(n + 1, "-x/udjunk"), Ud(n + 1, "-x/keep"), std::string("udold/sub/") + Ud(n),
        std::string("ramdisk/") + Ud(n, ".img"), std::string("ramdisk/") + Ud(n - 3, ".img"),
        std::string("keep/file"), Ud(n - 1)}) {
    // The temporary stream is closed at the end of this statement, so each file is complete before
    // the walk starts.
    std::ofstream((tmp + "/" + file).c_str()) << "x";
  }
  const int fd = open(tmp.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  RemoveStaleUpgradeFiles(fd, n);
  close(fd);
  auto exists = [&](const std::string& name) {
    struct stat st;
    return lstat((tmp + "/" + name).c_str(), &st) == 0;
  };
  EXPECT_TRUE(exists(Ud(n + 1, "-x/keep")));
  EXPECT_FALSE(exists(Ud(n + 1, "-x/udjunk")));
  // Its descendant udold/sub/ud1700000 has a name that would be spared, but it goes with the
  // matching directory above it.
  EXPECT_FALSE(exists("udold"));
  EXPECT_TRUE(exists("ramdisk/" + Ud(n, ".img")));
  EXPECT_FALSE(exists("ramdisk/" + Ud(n - 3, ".img")));
  EXPECT_TRUE(exists("keep/file"));
  EXPECT_TRUE(exists(Ud(n - 1)));
}

}  // namespace
