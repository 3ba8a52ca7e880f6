// The checks after the staging commands and the fallbacks of the last steps, on real mounts of a
// private namespace and on processes of the test's own.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "driver/restart_fallbacks.h"
#include "driver/staging.h"
#include "gtest/gtest.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/private_root.h"
#include "tests/support/temp_dir.h"

namespace {

using orvel::testing::MakeDirs;
using orvel::testing::OpenDescriptors;
using orvel::testing::TempDir;
using orvel::testing::WriteFile;

const unsigned kMode = 0755;

// What the staging's mount check makes of the directory at path: "" when it accepts it.
std::string Refusal(const std::string& path) {
  std::string reason;
  const int fd = orvel::upgrader::OpenFreshTmpfs(path.c_str(), kMode, reason);
  if (fd < 0) {
    return reason.empty() ? "(no reason)" : reason;
  }
  close(fd);
  return "";
}

void MountTmpfs(const std::string& path, const char* options) {
  ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, options), 0) << strerror(errno);
}

TEST(FreshTmpfsTest, OnlyAnEmptyRootOwnedTmpfsOfItsOwnWithTheModeIsTaken) {
  ORVEL_REQUIRE_PRIVATE_MOUNTS();
  const size_t descriptors = OpenDescriptors();
  TempDir dir;
  const std::string base = dir.Path();

  MakeDirs(base + "/fresh");
  MountTmpfs(base + "/fresh", "size=1M,mode=0755");
  EXPECT_EQ(Refusal(base + "/fresh"), "");

  // The boot script's ramdisk, still mounted because the new mount failed.
  MakeDirs(base + "/old");
  MountTmpfs(base + "/old", "size=1M");
  EXPECT_NE(Refusal(base + "/old").find(" has owner 0 and mode 1777, not root and 755"),
            std::string::npos);

  // Its mode right, but something in it: it is not the one just mounted.
  MakeDirs(base + "/used");
  MountTmpfs(base + "/used", "size=1M,mode=0755");
  WriteFile(base + "/used/qel-wait-during-startup", "");
  EXPECT_EQ(Refusal(base + "/used"), base + "/used is not empty");

  // The unmount went through and the mount did not: the directory below, on the filesystem the
  // test's own directory is on.
  MakeDirs(base + "/bare");
  ASSERT_EQ(chmod((base + "/bare").c_str(), 0755), 0);
  struct stat root, bare;
  ASSERT_EQ(stat("/", &root), 0);
  ASSERT_EQ(stat((base + "/bare").c_str(), &bare), 0);
  if (root.st_dev == bare.st_dev) {
    EXPECT_EQ(Refusal(base + "/bare"),
              base + "/bare is not a filesystem of its own: the mount did not take place");
  }

  // Another kind of filesystem of its own.
  MakeDirs(base + "/ramfs");
  ASSERT_EQ(mount("ramfs", (base + "/ramfs").c_str(), "ramfs", 0, "mode=0755"), 0);
  EXPECT_EQ(Refusal(base + "/ramfs"), base + "/ramfs is not a tmpfs");

  // A link to the fresh mount is not the ramdisk's directory.
  ASSERT_EQ(symlink((base + "/fresh").c_str(), (base + "/link").c_str()), 0);
  EXPECT_EQ(Refusal(base + "/link"), base + "/link: " + strerror(ENOTDIR));
  EXPECT_EQ(Refusal(base + "/missing"), base + "/missing: " + strerror(ENOENT));

  for (const char* mounted : {"/fresh", "/old", "/used", "/ramfs"}) {
    EXPECT_EQ(umount((base + mounted).c_str()), 0);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

// A child that waits to be killed under the given name; its PID.
pid_t Named(const char* name) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    for (;;) pause();
  }
  return pid;
}

// Whether the child ended by SIGKILL; waits for it, killing it first when it is still running.
bool KilledAndReaped(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    usleep(200 * 1000);  // SIGKILL is delivered; the child may not have ended yet
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(KillProcessesNamedTest, EveryLiveProcessOfExactlyThatNameIsKilled) {
  const char name[] = "rs-feeder-test";  // 14 characters: the kernel keeps them all
  const pid_t first = Named(name);
  const pid_t second = Named(name);
  const pid_t longer = Named("rs-feeder-test2");
  const pid_t shorter = Named("rs-feeder-tes");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  ASSERT_GT(longer, 0);
  ASSERT_GT(shorter, 0);
  // The children name themselves after the fork; wait until both have.
  for (int i = 0; i < 500; ++i) {
    std::string comm;
    char buffer[32] = {0};
    const std::string path = "/proc/" + std::to_string(second) + "/comm";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const ssize_t got = read(fd, buffer, sizeof buffer - 1);
      close(fd);
      comm.assign(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    }
    if (comm == std::string(name) + "\n") break;
    usleep(10 * 1000);
  }
  // A zombie of the name is left alone: it has ended already.
  const pid_t zombie = Named(name);
  ASSERT_GT(zombie, 0);
  usleep(100 * 1000);
  kill(zombie, SIGTERM);
  usleep(100 * 1000);

  EXPECT_EQ(orvel::upgrader::KillProcessesNamed(name), 2u);
  EXPECT_TRUE(KilledAndReaped(first));
  EXPECT_TRUE(KilledAndReaped(second));
  EXPECT_FALSE(KilledAndReaped(longer)) << "a longer name is another process's";
  EXPECT_FALSE(KilledAndReaped(shorter));
  int status = 0;
  EXPECT_EQ(waitpid(zombie, &status, 0), zombie);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  EXPECT_EQ(orvel::upgrader::KillProcessesNamed(name), 0u);
}

TEST(ArmWatchdogTest, AFailedStepIsNamed) {
  TempDir dir;
  const size_t descriptors = OpenDescriptors();
  const char* step = "";
  EXPECT_FALSE(orvel::upgrader::ArmWatchdog((dir.Path() + "/watchdog").c_str(), 5, step));
  EXPECT_STREQ(step, "open");
  EXPECT_EQ(errno, ENOENT);

  // A file that is no watchdog device: opened, but it has no timeout to set.
  WriteFile(dir.Path() + "/watchdog", "");
  EXPECT_FALSE(orvel::upgrader::ArmWatchdog((dir.Path() + "/watchdog").c_str(), 5, step));
  EXPECT_STREQ(step, "WDIOC_SETTIMEOUT");
  // ENOSYS from a user-mode emulator, which passes on only the requests it knows.
  EXPECT_TRUE(errno == ENOTTY || errno == ENOSYS) << strerror(errno);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
