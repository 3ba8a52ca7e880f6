// Small helpers around the C library's descriptor calls, shared by every subsystem: retry on
// EINTR, transfers that survive short counts, and an owner that closes a descriptor on every path.
#ifndef ORVEL_FILEUTILS_POSIX_IO_H
#define ORVEL_FILEUTILS_POSIX_IO_H

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace orvel {
namespace posix {

// Calls f until it fails with something other than EINTR.
template <typename F>
auto RetryOnEintr(F f) -> decltype(f()) {
  decltype(f()) result;
  do {
    result = f();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Owns one descriptor. close is not retried on EINTR: on Linux the descriptor is gone either way.
class UniqueFd {
 public:
  UniqueFd() : fd_(-1) {}
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

  // Closes now and reports what close said: a late write error surfaces only here.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

  // Hands the descriptor over to the caller, who closes it from then on.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes now, keeping errno as it was so that a message can still be built from it.
  void Reset() {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
      fd_ = -1;
    }
  }

 private:
  UniqueFd(const UniqueFd&);
  UniqueFd& operator=(const UniqueFd&);

  int fd_;
};

// Reads until count bytes have arrived, the file ends or a read fails. Returns the bytes read,
// or -1 when a read failed before any byte arrived (errno tells why).
inline ssize_t ReadFull(int fd, void* buffer, size_t count) {
  char* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t got = RetryOnEintr([&]() { return ::read(fd, out + done, count - done); });
    if (got < 0) {
      return done == 0 ? -1 : static_cast<ssize_t>(done);
    }
    if (got == 0) {
      break;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Writes all of count bytes, going on after partial writes. False when a write fails or writes
// nothing; errno then tells why (ENOSPC for a write that made no progress without an error).
inline bool WriteAll(int fd, const void* buffer, size_t count) {
  const char* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t put = RetryOnEintr([&]() { return ::write(fd, in + done, count - done); });
    if (put < 0) {
      return false;
    }
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace posix
}  // namespace orvel

#endif
