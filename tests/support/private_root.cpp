#include "tests/support/private_root.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

namespace orvel {
namespace testing {

namespace {

const char kBusybox[] = "/bin/busybox";

bool namespaceEntered = false;
// The device of the entered sandbox root, 0 while none is entered.
dev_t sandboxDevice = 0;

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

std::string TryEnterNamespace() {
  if (geteuid() != 0) {
    return "needs root to mount in a private mount namespace (run as root; CI does)";
  }
  if (unshare(CLONE_NEWNS) != 0) {
    return Errno("unshare(CLONE_NEWNS)");
  }
  // Without this, mounts below a shared mount would still propagate to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("making every mount private");
  }
  namespaceEntered = true;
  return std::string();
}

}  // namespace

bool InCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

std::string EnterPrivateMountNamespace() {
  static const std::string whyNot = TryEnterNamespace();
  return whyNot;
}

void TmpfsMount::Mount(uint64_t bytes) {
  ASSERT_TRUE(namespaceEntered) << "mounting outside a private mount namespace is refused";
  ASSERT_FALSE(Path().empty());
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  ASSERT_EQ(mount("tmpfs", Path().c_str(), "tmpfs", MS_NOSUID, options.c_str()), 0)
      << Errno("mount tmpfs on " + Path());
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  if (mounted_) {
    umount2(Path().c_str(), MNT_DETACH);
  }
}

void SandboxRoot::Enter(uint64_t bytes) {
  ASSERT_NO_FATAL_FAILURE(mount_.Mount(bytes));
  const std::string& root = mount_.Path();
  for (const char* dir : {"/bin", "/tmp", "/proc", "/home", "/home/logs", "/var", "/var/log"}) {
    ASSERT_EQ(mkdir((root + dir).c_str(), 0755), 0) << Errno(std::string("mkdir ") + dir);
  }
  const std::string busybox = root + kBusybox;
  ASSERT_NO_FATAL_FAILURE(WriteFile(busybox, ""));
  ASSERT_EQ(mount(kBusybox, busybox.c_str(), nullptr, MS_BIND, nullptr), 0)
      << Errno("binding busybox (Debian's busybox-static)");
  ASSERT_EQ(mount(nullptr, busybox.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << Errno("making busybox read-only");
  for (const char* applet : {"/bin/sh", "/bin/rm"}) {
    ASSERT_EQ(symlink("busybox", (root + applet).c_str()), 0) << Errno(applet);
  }

  struct stat st;
  ASSERT_EQ(stat(root.c_str(), &st), 0) << Errno("stat " + root);
  hostRoot_ = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  hostCwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(hostRoot_, 0) << Errno("open /");
  ASSERT_GE(hostCwd_, 0) << Errno("open .");
  ASSERT_EQ(chdir(root.c_str()), 0) << Errno("chdir " + root);
  ASSERT_EQ(chroot("."), 0) << Errno("chroot " + root);
  inside_ = true;
  ASSERT_EQ(chdir("/"), 0) << Errno("chdir /");
  for (Saved& saved : saved_) {
    const char* value = getenv(saved.name);
    saved.set = value != nullptr;
    saved.value = saved.set ? value : "";
  }
  setenv("PATH", "/bin", 1);
  setenv("TMPDIR", "/tmp", 1);
  sandboxDevice = st.st_dev;
}

void SandboxRoot::Leave() {
  if (inside_) {
    sandboxDevice = 0;
    // Back to the host's root of the private namespace, so that the process ends where it began.
    if (fchdir(hostRoot_) != 0 || chroot(".") != 0 || fchdir(hostCwd_) != 0) {
      std::fprintf(stderr, "cannot leave the sandbox root: %s\n", strerror(errno));
      abort();
    }
    for (const Saved& saved : saved_) {
      if (saved.set) {
        setenv(saved.name, saved.value.c_str(), 1);
      } else {
        unsetenv(saved.name);
      }
    }
    inside_ = false;
  }
  for (int* fd : {&hostRoot_, &hostCwd_}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

SandboxRoot::~SandboxRoot() { Leave(); }

void AbortUnlessInSandboxRoot() {
  struct stat st;
  struct statfs fs;
  if (sandboxDevice == 0 || stat("/", &st) != 0 || st.st_dev != sandboxDevice ||
      statfs("/", &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    std::fprintf(stderr, "refusing to go on: \"/\" is not the tmpfs of a sandbox root\n");
    abort();
  }
}

void MakeDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      ADD_FAILURE() << Errno("mkdir " + prefix);
      return;
    }
    if (slash == std::string::npos) {
      return;
    }
  }
}

void WriteFile(const std::string& path, const std::string& contents) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << Errno("create " + path);
  const size_t written = std::fwrite(contents.data(), 1, contents.size(), file);
  const int closed = std::fclose(file);
  ASSERT_EQ(written, contents.size()) << "write " << path;
  ASSERT_EQ(closed, 0) << Errno("close " + path);
}

void WriteFileOfSize(const std::string& path, size_t bytes) {
  WriteFile(path, std::string(bytes, 'x'));
}

void SetModificationTime(const std::string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << Errno("utimensat " + path);
}

void BindReadOnly(const std::string& path) {
  ASSERT_TRUE(namespaceEntered) << "mounting outside a private mount namespace is refused";
  ASSERT_EQ(mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0)
      << Errno("bind " + path);
  ASSERT_EQ(mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << Errno("remount read-only " + path);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

uint64_t AvailableBytes(const std::string& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) {
    ADD_FAILURE() << Errno("statvfs " + path);
    return 0;
  }
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_bsize;
}

}  // namespace testing
}  // namespace orvel
