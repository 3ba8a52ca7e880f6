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
#include <string>
#include <vector>

#include "container/format.h"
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
  md5_append(&state, header, orvel::format::kDigestedHeaderBytes);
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
  using namespace orvel::format;
  if (bytes.size() < kHeaderSize) return;
  Digest(bytes.data(), nullptr, 0, bytes.data() + kDigestOffset);
  const uint32_t announced = BigEndian32(bytes.data() + kFileTotal.offset);
  uint32_t payloads = 0;
  size_t at = kHeaderSize;
  while (at + kHeaderSize <= bytes.size() &&
         std::memcmp(bytes.data() + at, kComponentIdentity, sizeof kComponentIdentity) == 0) {
    uint32_t length = BigEndian32(bytes.data() + at + kComponentPayloadSize.offset);
    size_t available = std::min<size_t>(length, bytes.size() - at - kHeaderSize);
    Digest(bytes.data() + at, bytes.data() + at + kHeaderSize, available,
           bytes.data() + at + kDigestOffset);
    payloads += length;
    at += kHeaderSize + static_cast<size_t>(length);
    if (payloads == announced) break;
  }
}

// Each input runs as given and with its digests made to match.
inline void AsGivenAndSealed(const uint8_t* data, size_t size,
                             void (*run)(const uint8_t* data, size_t size)) {
  run(data, size);
  std::vector<uint8_t> sealed(data, data + size);
  Seal(sealed);
  run(sealed.data(), sealed.size());
}

// The path of a file in a private directory below /tmp, where components are extracted: the
// reader writes nothing reached through a link, so an in-memory file's /proc/self/fd name would
// be refused. The file and the directory are removed at exit.
inline std::string ExtractionPath(const char* prefix) {
  static std::string directory, file;
  directory = std::string("/tmp/") + prefix + "-XXXXXX";
  if (mkdtemp(&directory[0]) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  file = directory + "/extracted";
  std::atexit([]() {
    unlink(file.c_str());
    rmdir(directory.c_str());
  });
  return file;
}

// The reader's diagnostic lines would only slow the run down.
inline void SilenceStdout() {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    std::perror("/dev/null");
    std::abort();
  }
  close(null);
}

}  // namespace fuzzing

#endif
