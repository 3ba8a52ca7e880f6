// The policy base measures "/" for real: the test process's root is a tmpfs of known size in a
// private mount namespace. A failing measurement is made by refusing statfs to a child process.
#include "cleanup/cleanup_base.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/private_root.h"

namespace orvel {
namespace upgrader {
namespace cleanup {
namespace {

using ::orvel::testing::AvailableBytes;
using ::orvel::testing::SandboxRoot;
using ::orvel::testing::WriteFile;

const uint32_t kRequired = 26214400;
const uint32_t kBlock = 4096;

// The base with nothing to clean: only what the base itself does is under test.
class Policy : public CleanupBase {
 public:
  explicit Policy(uint32_t required) : CleanupBase(required) {}
  bool PerformCleanup(bool&) override { return false; }
};

// From here on every statfs of this process fails with EIO.
bool FailStatfsFromNowOn() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#ifdef __NR_statfs64
      // 32-bit targets: statvfs goes through statfs64.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statfs64, 2, 0),
#else
      BPF_STMT(BPF_JMP | BPF_JA, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statfs, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program;
  program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
  program.filter = filter;
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class CleanupBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_REQUIRE_PRIVATE_MOUNTS();
    // Empty directories take no blocks on tmpfs: the whole size is free.
    ASSERT_NO_FATAL_FAILURE(root.Enter(kRequired));
    ASSERT_EQ(AvailableBytes("/"), kRequired);
  }

  SandboxRoot root;
};

TEST_F(CleanupBaseTest, ExactlyTheRequiredSpaceIsEnoughOneBlockLessIsNot) {
  Policy policy(kRequired);
  EXPECT_EQ(policy.FreeSpace(), 0u);
  EXPECT_FALSE(policy.EnoughFreeSpace()) << "nothing measured yet";
  EXPECT_EQ(policy.FreeSpaceRequired(), kRequired);

  bool required = true;
  ASSERT_TRUE(policy.RequireCleanup(required));
  EXPECT_FALSE(required);
  EXPECT_EQ(policy.FreeSpace(), kRequired);
  EXPECT_TRUE(policy.EnoughFreeSpace());

  ASSERT_NO_FATAL_FAILURE(WriteFile("/tmp/one-block", "x"));
  EXPECT_EQ(policy.FreeSpace(), kRequired) << "EnoughFreeSpace and FreeSpace never measure";
  ASSERT_TRUE(policy.RequireCleanup(required));
  EXPECT_TRUE(required);
  EXPECT_EQ(policy.FreeSpace(), kRequired - kBlock);
  EXPECT_FALSE(policy.EnoughFreeSpace());

  ASSERT_EQ(unlink("/tmp/one-block"), 0);
  ASSERT_TRUE(policy.CalculateFreespace());
  EXPECT_TRUE(policy.EnoughFreeSpace());
  EXPECT_EQ(policy.FreeSpaceRequired(), kRequired);
}

TEST_F(CleanupBaseTest, NothingRequiredIsAlwaysEnough) {
  Policy policy(0);
  EXPECT_TRUE(policy.EnoughFreeSpace());
  bool required = true;
  ASSERT_TRUE(policy.RequireCleanup(required));
  EXPECT_FALSE(required);
}

// What a child saw, sent back to the test through a pipe.
struct FailedMeasurement {
  bool filtered;
  bool firstMeasured;
  uint32_t firstFreeSpace;
  bool requireResult;
  bool requiredAfter;
  bool calculateResult;
  uint32_t freeSpaceAfter;
  bool enoughAfter;
};

TEST_F(CleanupBaseTest, AFailedMeasurementKeepsTheLastValueAndLeavesRequired) {
  // Exactly what is free: a value lost to the failure would turn the answer to "not enough".
  const uint32_t requirement = kRequired;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FailedMeasurement seen = {};
    Policy policy(requirement);
    seen.firstMeasured = policy.CalculateFreespace();
    seen.firstFreeSpace = policy.FreeSpace();
    seen.filtered = FailStatfsFromNowOn();
    bool required = true;
    seen.requireResult = policy.RequireCleanup(required);
    seen.requiredAfter = required;
    seen.calculateResult = policy.CalculateFreespace();
    seen.freeSpaceAfter = policy.FreeSpace();
    seen.enoughAfter = policy.EnoughFreeSpace();
    const bool sent = write(pipeFds[1], &seen, sizeof seen) == sizeof seen;
    _exit(sent ? 0 : 1);
  }
  close(pipeFds[1]);
  FailedMeasurement seen = {};
  const ssize_t got = read(pipeFds[0], &seen, sizeof seen);
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen));

  ASSERT_TRUE(seen.filtered) << "could not make statfs fail (seccomp)";
  EXPECT_TRUE(seen.firstMeasured);
  EXPECT_EQ(seen.firstFreeSpace, kRequired);
  EXPECT_FALSE(seen.requireResult);
  EXPECT_TRUE(seen.requiredAfter) << "required is written only after a measurement";
  EXPECT_FALSE(seen.calculateResult);
  EXPECT_EQ(seen.freeSpaceAfter, kRequired);
  EXPECT_TRUE(seen.enoughAfter);
}

}  // namespace
}  // namespace cleanup
}  // namespace upgrader
}  // namespace orvel
