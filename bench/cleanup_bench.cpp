// The log stage's worst case: 1,000 home logs and 50 of each other family, a requirement that is
// never reached, so that PerformCleanup removes every log, one per pass, and then goes on. The
// other stages find nothing to do. Reference, measured in the same run on the same tree: the
// file-system calls the design allows the same number of passes, each 1,100 stats, one sync,
// one statvfs and one removal.
//
// The clean-up removes fixed system paths and runs "rm -rf" commands through the shell, so all of
// it happens in a private mount namespace whose "/" is a fresh tmpfs (chroot) that holds no shell
// and no rm: the commands cannot run at all, on the host or anywhere. The process checks that "/"
// is that tmpfs before each round and ends otherwise.
//
// Usage: cleanup_bench [ROUNDS]   (root). Prints one line per round, the two in turn:
//   cleanup_logs OURS_S REFERENCE_S RATIO
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cleanup/cleanup_k4nnn.h"

namespace {

const uint32_t kRequired = 26214400;
// Far below the requirement, so that space is never reached.
const char kRootOptions[] = "size=16m,mode=755";
const unsigned long kRootBytes = 16ul << 20;
const long kTmpfsMagic = 0x01021994;
const int kHomeLogs = 1000;
const int kOtherLogs = 50;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "cleanup_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::string HomeLog(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "/home/logs/log-%05d.txt.gz", index);
  return name;
}

std::string OtherLog(const char* family, int index) {
  char name[64];
  std::snprintf(name, sizeof name, "/var/log/%s.%d.gz", family, index);
  return name;
}

// Every name the log stage scans, in the order in which its passes remove them: the home logs are
// the oldest, then the message and system logs take turns.
std::vector<std::string> LogsInRemovalOrder() {
  std::vector<std::string> names;
  for (int i = 0; i < kHomeLogs; ++i) {
    names.push_back(HomeLog(i));
  }
  for (int i = kOtherLogs; i >= 1; --i) {
    names.push_back(OtherLog("messages", i));
    names.push_back(OtherLog("sys.log", i));
  }
  return names;
}

void EnterPrivateRoot() {
  if (unshare(CLONE_NEWNS) != 0) {
    Fail("unshare (needs root)");
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Fail("making the mounts private");
  }
  // /mnt of this namespace only; the host's stays as it is.
  if (mount("cleanup-bench", "/mnt", "tmpfs", 0, kRootOptions) != 0) {
    Fail("mounting the tmpfs");
  }
  if (chroot("/mnt") != 0 || chdir("/") != 0) {
    Fail("chroot");
  }
}

void AbortUnlessPrivateRoot() {
  struct statfs fs;
  struct stat shell;
  if (statfs("/", &fs) != 0 || fs.f_type != kTmpfsMagic ||
      static_cast<unsigned long>(fs.f_blocks) * static_cast<unsigned long>(fs.f_bsize) !=
          kRootBytes ||
      lstat("/bin/sh", &shell) == 0) {
    std::fprintf(stderr, "cleanup_bench: \"/\" is not the benchmark's tmpfs\n");
    std::abort();
  }
}

void Populate(const std::vector<std::string>& names) {
  const char* dirs[] = {"/home", "/home/logs", "/var", "/var/log"};
  for (const char* dir : dirs) {
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
      Fail(dir);
    }
  }
  const std::string page(4096, 'x');
  // Strictly increasing times, in removal order.
  time_t mtime = 1400000000;
  for (const std::string& name : names) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, page.data(), page.size()) != static_cast<ssize_t>(page.size())) {
      Fail(name);
    }
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (futimens(fd, times) != 0 || close(fd) != 0) {
      Fail(name);
    }
    ++mtime;
  }
}

void AssertAllGone(const std::vector<std::string>& names) {
  struct stat st;
  for (const std::string& name : names) {
    if (lstat(name.c_str(), &st) == 0) {
      std::fprintf(stderr, "cleanup_bench: %s is still there\n", name.c_str());
      std::exit(1);
    }
  }
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The clean-up's lines go to descriptor 1 through stdio, each flushed at once: they are taken
// from a memory file put in its place for the time of the call.
class CapturedLines {
 public:
  CapturedLines() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    capture_ = memfd_create("cleanup-lines", MFD_CLOEXEC);
    if (saved_ < 0 || capture_ < 0 || dup2(capture_, STDOUT_FILENO) < 0) {
      Fail("capturing standard output");
    }
  }
  ~CapturedLines() {
    close(saved_);
    close(capture_);
  }
  std::string Finish() {
    std::fflush(stdout);
    if (dup2(saved_, STDOUT_FILENO) < 0) {
      Fail("restoring standard output");
    }
    struct stat st;
    if (fstat(capture_, &st) != 0) {
      Fail("measuring the lines");
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (pread(capture_, &text[0], text.size(), 0) != st.st_size) {
      Fail("reading the lines");
    }
    return text;
  }

 private:
  int saved_ = -1;
  int capture_ = -1;
};

double RunPerformCleanup(const std::vector<std::string>& names) {
  Populate(names);
  AbortUnlessPrivateRoot();
  CapturedLines lines;
  const auto start = std::chrono::steady_clock::now();
  orvel::upgrader::cleanup::CleanupK4NNN policy(kRequired);
  bool enough = false;
  const bool result = policy.PerformCleanup(enough);
  const double seconds = Seconds(start);
  const std::string text = lines.Finish();
  const std::string last = "Clearing extra files\n";
  if (!result || enough || text.find("Clearing logs files\n") == std::string::npos ||
      text.size() < last.size() || text.compare(text.size() - last.size(), last.size(), last)) {
    std::fprintf(stderr, "cleanup_bench: unexpected clean-up outcome:\n%s", text.c_str());
    std::exit(1);
  }
  AssertAllGone(names);
  return seconds;
}

double RunReference(const std::vector<std::string>& names) {
  Populate(names);
  AbortUnlessPrivateRoot();
  const auto start = std::chrono::steady_clock::now();
  struct stat st;
  struct statvfs vfs;
  size_t found = 0;
  for (const std::string& removed : names) {
    for (const std::string& name : names) {
      found += stat(name.c_str(), &st) == 0;
    }
    sync();
    if (statvfs("/", &vfs) != 0) {
      Fail("statvfs");
    }
    unlink(removed.c_str());
  }
  const double seconds = Seconds(start);
  if (found == 0) {
    std::fprintf(stderr, "cleanup_bench: the reference found no file\n");
    std::exit(1);
  }
  AssertAllGone(names);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1) {
    std::fprintf(stderr, "usage: cleanup_bench [ROUNDS]\n");
    return 2;
  }
  EnterPrivateRoot();
  const std::vector<std::string> names = LogsInRemovalOrder();
  for (int i = 0; i < rounds; ++i) {
    // The side that goes first changes from round to round.
    double ours, reference;
    if (i % 2) {
      reference = RunReference(names);
      ours = RunPerformCleanup(names);
    } else {
      ours = RunPerformCleanup(names);
      reference = RunReference(names);
    }
    std::printf("cleanup_logs %.6f %.6f %.4f\n", ours, reference, ours / reference);
  }
  return 0;
}
