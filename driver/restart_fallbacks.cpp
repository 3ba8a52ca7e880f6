#include "driver/restart_fallbacks.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "fileutils/posix_io.h"

namespace orvel {
namespace upgrader {

namespace {

const char kProcDirectory[] = "/proc";
const char kStatFormat[] = "/proc/%lu/stat";
// "/proc/", ten digits, "/stat" and the terminator.
const size_t kStatPathSize = 24;
// "PID (NAME) S": the name in parentheses, at most 15 characters, then the state. Enough of the
// line to hold them, whatever characters the name has (a ")" among them).
const size_t kStatHeadSize = 64;
const pid_t kFirstProcess = 1;

// WDIOC_SETTIMEOUT of <linux/watchdog.h>: _IOWR('W', 6, int), the same on every architecture.
const unsigned long kWatchdogSetTimeout = _IOWR('W', 6, int);
const char kOpenStep[] = "open";
const char kSetTimeoutStep[] = "WDIOC_SETTIMEOUT";

// glibc declares the request an unsigned long, musl an int; the kernel reads 32 bits either way.
template <typename Request>
int Ioctl(int (*call)(int, Request, ...), int fd, unsigned long request, void* argument) {
  return call(fd, static_cast<Request>(request), argument);
}

// The PID that a /proc entry's name is, or 0 when it is no process.
pid_t ProcessId(const char* name) {
  if (*name < '1' || *name > '9') {
    return 0;
  }
  char* end = NULL;
  errno = 0;
  const unsigned long value = strtoul(name, &end, 10);
  if (errno != 0 || *end != '\0' || static_cast<pid_t>(value) <= 0) {
    return 0;
  }
  return static_cast<pid_t>(value);
}

// Whether process pid is alive and named name.
bool IsLiveAndNamed(pid_t pid, const char* name) {
  char path[kStatPathSize];
  if (snprintf(path, sizeof path, kStatFormat, static_cast<unsigned long>(pid)) < 0) {
    return false;
  }
  posix::UniqueFd fd(
      posix::RetryOnEintr([&]() { return open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
  if (!fd.Valid()) {
    return false;  // ended meanwhile
  }
  char head[kStatHeadSize + 1];
  const ssize_t got = posix::ReadFull(fd.Get(), head, kStatHeadSize);
  if (got <= 0) {
    return false;
  }
  head[got] = '\0';
  const char* nameStart = strchr(head, '(');
  const char* nameEnd = strrchr(head, ')');
  if (nameStart == NULL || nameEnd == NULL || nameEnd < nameStart || nameEnd[1] != ' ') {
    return false;
  }
  const char state = nameEnd[2];
  const size_t length = static_cast<size_t>(nameEnd - nameStart - 1);
  return state != 'Z' && state != 'X' && length == strlen(name) &&
         memcmp(nameStart + 1, name, length) == 0;
}

}  // namespace

unsigned long KillProcessesNamed(const char* name) {
  DIR* proc = opendir(kProcDirectory);
  if (proc == NULL) {
    return 0;
  }
  const pid_t self = getpid();
  unsigned long killed = 0;
  for (struct dirent* entry = readdir(proc); entry != NULL; entry = readdir(proc)) {
    const pid_t pid = ProcessId(entry->d_name);
    if (pid == 0 || pid == self || pid == kFirstProcess || !IsLiveAndNamed(pid, name)) {
      continue;
    }
    if (kill(pid, SIGKILL) == 0) {
      ++killed;
    }
  }
  closedir(proc);
  return killed;
}

bool ArmWatchdog(const char* device, int timeoutSeconds, const char*& step) {
  posix::UniqueFd fd(
      posix::RetryOnEintr([&]() { return open(device, O_WRONLY | O_NOCTTY | O_CLOEXEC); }));
  if (!fd.Valid()) {
    step = kOpenStep;
    return false;
  }
  int timeout = timeoutSeconds;
  if (posix::RetryOnEintr(
          [&]() { return Ioctl(ioctl, fd.Get(), kWatchdogSetTimeout, &timeout); }) != 0) {
    step = kSetTimeoutStep;
    return false;  // the descriptor closes without the magic character all the same
  }
  return true;
}

}  // namespace upgrader
}  // namespace orvel
