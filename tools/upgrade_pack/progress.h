// A progress line on stderr for long work, drawn only when stderr is a terminal: bytes done, the
// total and the rate, redrawn in place at most five times a second, from the first second on
// (UPGRADE_PACK_PROGRESS_DELAY=SECONDS sets another wait; 0 draws from the start). A script that
// captures stderr never sees it.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_PROGRESS_H
#define ORVEL_TOOLS_UPGRADE_PACK_PROGRESS_H

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace orvel {
namespace pack {

class Progress {
 public:
  Progress(const std::string& label, uint64_t total);
  ~Progress();  // the last line, ended, if any was drawn

  // Starts another stretch of work under the same line (extract: verify, then copy out).
  void Restart(const std::string& label, uint64_t total);
  void Set(uint64_t done);
  void Add(uint64_t bytes) { Set(done_ + bytes); }
  // Draws the total as done and ends the line, if any was drawn.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;

  void Draw(uint64_t done, bool force);

  bool enabled_ = false;
  bool drawn_ = false;
  std::string label_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  Clock::duration delay_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
};

// Follows how far this process has read a file through any descriptor open on it (by device and
// inode, from /proc/self/fdinfo), for work done by code that reports no progress of its own: the
// device's reader. A thread polls while the object lives.
class ReadWatch {
 public:
  ReadWatch(Progress& progress, const std::string& path, uint64_t base);
  ~ReadWatch();

 private:
  void Poll();

  Progress& progress_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  uint64_t base_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace pack
}  // namespace orvel

#endif
