// Test support for code that works on fixed absolute paths ("/", /home/logs, /var/log,
// /proc/version): the test process moves into a private mount namespace of its own and makes a
// small tmpfs its root, so the code under test sees a filesystem of known size and content and
// never the host's. Each test runs in its own process under CTest, so nothing is shared between
// tests; the namespace ends with the process.
#ifndef ORVEL_TESTS_FILEUTILS_PRIVATE_ROOT_H
#define ORVEL_TESTS_FILEUTILS_PRIVATE_ROOT_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/support/captured_stdout.h"
#include "tests/support/temp_dir.h"

namespace orvel {
namespace testing {

bool InCi();

// Moves this process into a private mount namespace (once; later calls report the first
// outcome). Empty when that worked, otherwise why it could not be done. Nothing is ever mounted
// unless this succeeded, so no mount can reach the host.
std::string EnterPrivateMountNamespace();

// Skips the test with the reason when the private namespace is unavailable; fails it instead in
// CI, where these tests must run.
#define ORVEL_REQUIRE_PRIVATE_MOUNTS()                                              \
  do {                                                                              \
    const std::string orvelWhyNot = ::orvel::testing::EnterPrivateMountNamespace(); \
    if (!orvelWhyNot.empty()) {                                                     \
      if (::orvel::testing::InCi()) {                                               \
        FAIL() << orvelWhyNot;                                                      \
      }                                                                             \
      GTEST_SKIP() << orvelWhyNot;                                                  \
    }                                                                               \
  } while (0)

// A tmpfs limited to the given size, mounted on a fresh temporary directory of the private
// namespace. Use with ASSERT_NO_FATAL_FAILURE(mount.Mount(bytes)).
class TmpfsMount {
 public:
  TmpfsMount() = default;
  ~TmpfsMount();
  void Mount(uint64_t bytes);
  const std::string& Path() const { return dir_.Path(); }

 private:
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  TempDir dir_;
  bool mounted_ = false;
};

// A tmpfs that becomes this process's "/" between Enter() and Leave() (or destruction). It holds
// /bin with busybox's sh and rm (the host's static busybox, bound read-only, so it takes no room),
// and the empty directories /tmp, /proc, /home/logs and /var/log. PATH is /bin and TMPDIR /tmp
// while inside.
class SandboxRoot {
 public:
  SandboxRoot() = default;
  ~SandboxRoot();
  void Enter(uint64_t bytes);
  void Leave();

 private:
  SandboxRoot(const SandboxRoot&) = delete;
  SandboxRoot& operator=(const SandboxRoot&) = delete;
  TmpfsMount mount_;
  int hostRoot_ = -1;
  int hostCwd_ = -1;
  struct Saved {
    const char* name;
    bool set;
    std::string value;
  };
  Saved saved_[2] = {{"PATH", false, ""}, {"TMPDIR", false, ""}};
  bool inside_ = false;
};

// Ends the process unless "/" is an entered SandboxRoot. Called before code under test that
// removes fixed system paths, so that a fault in the set-up can never point it at the host.
void AbortUnlessInSandboxRoot();

// File helpers; failures are reported as test failures.
void MakeDirs(const std::string& path);
void WriteFile(const std::string& path, const std::string& contents);
void WriteFileOfSize(const std::string& path, size_t bytes);
void SetModificationTime(const std::string& path, int64_t seconds);
void BindReadOnly(const std::string& path);
bool PathExists(const std::string& path);  // lstat: dangling links exist
// f_bavail x f_bsize of the filesystem holding path, straight from statvfs.
uint64_t AvailableBytes(const std::string& path);

}  // namespace testing
}  // namespace orvel

#endif
