// The device's processor's side of the MD5 comparison: the product's MD5 module over one file,
// fed in the container reader's 1 KiB pieces as on the device, built in the shipping
// configuration (musl, ARM, MinSizeRel) and run under qemu-arm beside the device-era md5sum.
// Prints the digest as md5sum does ("HEX  FILE"), so that bench/run can check the two agree.
// Usage: md5_file FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "container/md5/md5.h"
#include "container/upgrade_file.h"
#include "fileutils/posix_io.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: md5_file FILE\n");
    return 2;
  }
  using orvel::posix::RetryOnEintr;
  orvel::posix::UniqueFd in(RetryOnEintr([&] { return open(argv[1], O_RDONLY); }));
  if (!in.Valid()) {
    std::fprintf(stderr, "md5_file: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  md5_state state;
  md5_init(&state);
  md5_byte_t buffer[orvel::upgradeFile::UpgradeFile::kBufferSize];
  for (;;) {
    ssize_t got = RetryOnEintr([&] { return read(in.Get(), buffer, sizeof buffer); });
    if (got < 0) {
      std::fprintf(stderr, "md5_file: %s: %s\n", argv[1], std::strerror(errno));
      return 1;
    }
    if (got == 0) {
      break;
    }
    md5_append(&state, buffer, static_cast<int32_t>(got));
  }
  md5_byte_t digest[16];
  md5_finish(&state, digest);
  for (md5_byte_t byte : digest) {
    std::printf("%02x", byte);
  }
  std::printf("  %s\n", argv[1]);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
