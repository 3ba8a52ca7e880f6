// What the fuzz targets share: a broken invariant ends the run, each input becomes a file in
// memory, and Seal rewrites the digests of a container's records so that an input reaches past
// the digest checks to the walk's sizes, counts and offsets.
#ifndef ORVEL_TESTS_FUZZ_SUPPORT_H
#define ORVEL_TESTS_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "container/md5/md5.h"

namespace fuzzing {

inline void Check(bool condition, const char* target, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "%s: invariant broken: %s\n", target, what);
    std::abort();
  }
}

inline int MemoryFile(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  return fd;
}

inline uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

inline void Digest(const uint8_t* header, const uint8_t* payload, size_t length, uint8_t* out) {
  md5_state state;
  md5_init(&state);
  md5_append(&state, header, 112);
  md5_append(&state, payload, static_cast<int32_t>(length));
  md5_finish(&state, out);
}

// The lowest free descriptor number: it moves when a call leaves a descriptor open.
inline int LowestFreeFd() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror("/dev/null");
    std::abort();
  }
  close(fd);
  return fd;
}

// Headers are walked as the device's reader walks them, up to where the payload sizes reach the
// file header's total.
inline void Seal(std::vector<uint8_t>& bytes) {
  const uint8_t kComponentIdentity[] = {0xF1, 0xE2, 0xD3, 0xC4};
  if (bytes.size() < 128) return;
  Digest(bytes.data(), nullptr, 0, bytes.data() + 112);
  const uint32_t announced = BigEndian32(bytes.data() + 88);
  uint32_t payloads = 0;
  size_t at = 128;
  while (at + 128 <= bytes.size() &&
         std::memcmp(bytes.data() + at, kComponentIdentity, sizeof kComponentIdentity) == 0) {
    uint32_t length = BigEndian32(bytes.data() + at + 12);
    size_t available = std::min<size_t>(length, bytes.size() - at - 128);
    Digest(bytes.data() + at, bytes.data() + at + 128, available, bytes.data() + at + 112);
    payloads += length;
    at += 128 + static_cast<size_t>(length);
    if (payloads == announced) break;
  }
}

}  // namespace fuzzing

#endif
