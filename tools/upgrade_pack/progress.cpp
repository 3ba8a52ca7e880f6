#include "tools/upgrade_pack/progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileutils/posix_io.h"
#include "tools/upgrade_pack/format.h"

namespace orvel {
namespace pack {
namespace {

const char kDelayVariable[] = "UPGRADE_PACK_PROGRESS_DELAY";
const std::chrono::milliseconds kDefaultDelay(1000);
const std::chrono::milliseconds kRedrawInterval(200);

std::string Mebibytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  return text;
}

}  // namespace

Progress::Progress(const std::string& label, uint64_t total)
    : enabled_(::isatty(STDERR_FILENO) == 1), delay_(kDefaultDelay) {
  const char* delay = std::getenv(kDelayVariable);
  uint64_t seconds;
  // A value that does not parse, or is above 3600 seconds, leaves the default delay in place.
  if (delay != nullptr && ParseUnsigned(delay, 3600, seconds)) {
    delay_ = std::chrono::seconds(seconds);
  }
  Restart(label, total);
}

Progress::~Progress() { Finish(); }

void Progress::Restart(const std::string& label, uint64_t total) {
  // Closes the old line with its own label and total, so it must run before they are replaced.
  if (drawn_) {
    Draw(total_, true);
    std::fputs("\n", stderr);
    drawn_ = false;
  }
  label_ = label;
  total_ = total;
  done_ = 0;
  start_ = Clock::now();
  lastDraw_ = start_;
  Draw(0, false);
}

void Progress::Set(uint64_t done) {
  done_ = done;
  Draw(done, false);
}

void Progress::Finish() {
  if (drawn_) {
    Draw(total_, true);
    std::fputs("\n", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
  // Later calls draw nothing, Restart included, and the destructor's second Finish has no effect.
  enabled_ = false;
}

void Progress::Draw(uint64_t done, bool force) {
  if (!enabled_) {
    return;
  }
  const Clock::time_point now = Clock::now();
  if (!force && (now - start_ < delay_ || (drawn_ && now - lastDraw_ < kRedrawInterval))) {
    return;
  }
  lastDraw_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  const unsigned percent = total_ > 0 ? static_cast<unsigned>(done * 100 / total_) : 100;
  // Carriage return, the line, and erase to its end: redrawn in place.
  std::fprintf(stderr, "\r%s: %s of %s (%u%%), %s/s\033[K", label_.c_str(),
               Mebibytes(static_cast<double>(done)).c_str(),
               Mebibytes(static_cast<double>(total_)).c_str(), percent, Mebibytes(rate).c_str());
  std::fflush(stderr);
}

ReadWatch::ReadWatch(Progress& progress, const std::string& path, uint64_t base)
    : progress_(progress), base_(base) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0 || ::isatty(STDERR_FILENO) != 1) {
    return;
  }
  device_ = status.st_dev;
  inode_ = status.st_ino;
  // Started last, because Poll reads device_ and inode_ without waiting for them to be set.
  thread_ = std::thread([this]() { Poll(); });
}

ReadWatch::~ReadWatch() {
  if (!thread_.joinable()) {
    return;
  }
  {
    // Setting stop_ under the mutex keeps the wake-up from falling between Poll's test and its
    // sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ReadWatch::Poll() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, kRedrawInterval, [this]() { return stop_; })) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
      return;
    }
    uint64_t furthest = 0;
    bool found = false;
    while (struct dirent* entry = ::readdir(fds)) {
      std::string fd = entry->d_name;
      struct stat status;
      if (fd[0] == '.' || ::stat(("/proc/self/fd/" + fd).c_str(), &status) != 0 ||
          status.st_dev != device_ || status.st_ino != inode_) {
        continue;
      }
      posix::UniqueFd info(posix::RetryOnEintr(
          [&]() { return ::open(("/proc/self/fdinfo/" + fd).c_str(), O_RDONLY | O_CLOEXEC); }));
      char text[256] = {};
      unsigned long long position = 0;
      if (info.Valid() && posix::ReadFull(info.Get(), text, sizeof text - 1) > 0 &&
          std::sscanf(text, "pos: %llu", &position) == 1) {
        found = true;
        if (position > furthest) {
          furthest = position;
        }
      }
    }
    ::closedir(fds);
    if (found) {
      progress_.Set(furthest > base_ ? furthest - base_ : 0);
    }
  }
}

}  // namespace pack
}  // namespace orvel
