// Tests of the removal by descriptor: trees built in a fresh directory, links pointing out of it
// at files and directories that must never change, and changes made by "another process" (the
// selector, which the walk calls between its steps) while a walk is under way.
#include "fileutils/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace {

namespace tree = orvel::upgrader::tree;

using orvel::testing::OpenDescriptors;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

// Names beginning with "ud", and a hook called for every name the walk asks about.
class UdSelector : public tree::Selector {
 public:
  std::function<void(const char*)> hook;
  bool Selected(const char* name) const override {
    if (hook) hook(name);
    return std::strncmp(name, "ud", 2) == 0;
  }
};

class TreeRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptors_ = OpenDescriptors();
    MakeDir(top_);
    MakeDir(outside_);
    WriteFile(outside_ + "/victim", "root's own file\n");
    MakeDir(outside_ + "/sub");
    WriteFile(outside_ + "/sub/udvictim", "another\n");
    fd_ = open(top_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    EXPECT_EQ(OpenDescriptors(), descriptors_) << "descriptor left open";
  }
  void ExpectOutsideUntouched() {
    EXPECT_EQ(ReadFile(outside_ + "/victim"), "root's own file\n");
    EXPECT_EQ(ReadFile(outside_ + "/sub/udvictim"), "another\n");
  }

  orvel::testing::TempDir temp_;
  const std::string top_ = temp_ / "tmp";
  const std::string outside_ = temp_ / "opt";
  int fd_ = -1;
  size_t descriptors_ = 0;
};

TEST_F(TreeRemovalTest, EachKindOfEntryGoesAsItself) {
  WriteFile(top_ + "/file", "x");
  ASSERT_EQ(symlink((outside_ + "/victim").c_str(), (top_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (top_ + "/dirlink").c_str()), 0);
  ASSERT_EQ(link((outside_ + "/victim").c_str(), (top_ + "/hard").c_str()), 0);
  ASSERT_EQ(mkfifo((top_ + "/fifo").c_str(), 0600), 0);
  MakeDir(top_ + "/dir");
  MakeDir(top_ + "/dir/a");
  WriteFile(top_ + "/dir/a/f", "y");
  ASSERT_EQ(symlink(outside_.c_str(), (top_ + "/dir/a/out").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/sub").c_str(), (top_ + "/dir/sub").c_str()), 0);
  for (const char* name : {"file", "link", "dirlink", "hard", "fifo", "dir", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(tree::RemoveEntry(fd_, name));
    EXPECT_FALSE(Exists(top_ + "/" + name));
  }
  ExpectOutsideUntouched();
  struct stat st;
  ASSERT_EQ(stat((outside_ + "/victim").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

// A tree far deeper than the descriptors the removal holds: the directories below kMaxDepth are
// moved up into the top and emptied from there, and the whole tree goes.
TEST_F(TreeRemovalTest, ATreeOfAnyDepthGoesWithBoundedDescriptors) {
  const unsigned depth = 10 * tree::kMaxDepth + 3;
  MakeDir(top_ + "/deep");
  int fd = open((top_ + "/deep").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (unsigned i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    if (i % 7 == 0) {
      const int file = openat(fd, "f", O_WRONLY | O_CREAT, 0600);
      close(file);
      ASSERT_EQ(symlinkat(outside_.c_str(), fd, "ud-link"), 0);
    }
    close(fd);
    fd = next;
  }
  close(fd);
  // The descriptor limit lets the removal hold no more than its bound (and the test's own).
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = OpenDescriptors() + tree::kMaxDepth + 4;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  const bool removed = tree::RemoveEntry(fd_, "deep");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(Exists(top_ + "/deep"));
  ExpectOutsideUntouched();
}

TEST_F(TreeRemovalTest, TheWalkRemovesSelectedNamesAtAnyLevelAndFollowsNoLink) {
  WriteFile(top_ + "/udfile", "x");
  WriteFile(top_ + "/keep", "x");
  MakeDir(top_ + "/a");
  MakeDir(top_ + "/a/b");
  WriteFile(top_ + "/a/b/ud-deep", "x");
  WriteFile(top_ + "/a/b/keep", "x");
  MakeDir(top_ + "/udold");
  WriteFile(top_ + "/udold/keep-named-but-inside", "x");
  ASSERT_EQ(symlink(outside_.c_str(), (top_ + "/into-opt").c_str()), 0);
  ASSERT_EQ(symlink(outside_.c_str(), (top_ + "/udlink").c_str()), 0);
  UdSelector selector;
  tree::RemoveSelected(fd_, selector);
  EXPECT_FALSE(Exists(top_ + "/udfile"));
  EXPECT_FALSE(Exists(top_ + "/a/b/ud-deep"));
  EXPECT_FALSE(Exists(top_ + "/udold"));
  EXPECT_FALSE(Exists(top_ + "/udlink"));
  EXPECT_TRUE(Exists(top_ + "/keep"));
  EXPECT_TRUE(Exists(top_ + "/a/b/keep"));
  EXPECT_TRUE(Exists(top_ + "/into-opt"));
  ExpectOutsideUntouched();
}

// The attack on rm -rf: a process that owns a directory of the walk renames it away once the walk
// is inside it and puts a link to another tree in its place. The walk goes on in the directory it
// opened, wherever that now lies, and never enters the link.
TEST_F(TreeRemovalTest, ADirectoryRenamedAwayMidWalkLeavesNothingOutsideTouched) {
  MakeDir(top_ + "/x");
  MakeDir(top_ + "/x/sub");
  MakeDir(top_ + "/x/sub/victim");
  WriteFile(top_ + "/x/sub/victim/first", "x");
  WriteFile(top_ + "/x/sub/victim/udgo", "x");
  // A link put at "sub" before the walk looks at it: never entered.
  MakeDir(top_ + "/y");
  MakeDir(top_ + "/y/sub");
  UdSelector selector;
  bool swappedInside = false;
  bool swappedBefore = false;
  selector.hook = [&](const char* name) {
    if (!swappedInside && std::strcmp(name, "first") == 0) {
      swappedInside = true;
      ASSERT_EQ(rename((top_ + "/x/sub").c_str(), (top_ + "/moved").c_str()), 0);
      ASSERT_EQ(symlink(outside_.c_str(), (top_ + "/x/sub").c_str()), 0);
    }
    if (!swappedBefore && std::strcmp(name, "sub") == 0 && Exists(top_ + "/y/sub")) {
      swappedBefore = true;
      ASSERT_EQ(rmdir((top_ + "/y/sub").c_str()), 0);
      ASSERT_EQ(symlink(outside_.c_str(), (top_ + "/y/sub").c_str()), 0);
    }
  };
  tree::RemoveSelected(fd_, selector);
  EXPECT_TRUE(swappedInside);
  EXPECT_TRUE(swappedBefore);
  ExpectOutsideUntouched();
  // The renamed directory was still walked, by descriptor.
  EXPECT_FALSE(Exists(top_ + "/moved/victim/udgo"));
  EXPECT_TRUE(Exists(top_ + "/moved/victim/first"));
}

// The walk looks into kMaxDepth levels of directories below its start, no deeper.
TEST_F(TreeRemovalTest, TheWalkStopsAtItsDepthBound) {
  std::string path = top_;
  for (unsigned level = 1; level <= tree::kMaxDepth + 1; ++level) {
    path += "/d";
    MakeDir(path);
    WriteFile(path + "/udfile", "x");
  }
  UdSelector selector;
  tree::RemoveSelected(fd_, selector);
  path = top_;
  for (unsigned level = 1; level <= tree::kMaxDepth + 1; ++level) {
    path += "/d";
    SCOPED_TRACE(level);
    EXPECT_EQ(Exists(path + "/udfile"), level > tree::kMaxDepth);
  }
}

}  // namespace
