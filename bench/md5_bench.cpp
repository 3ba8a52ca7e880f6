// MD5 over the same 64 MiB in memory, by the product's module (ours) or by OpenSSL (openssl):
// one of the two per process, so that bench/run can run them in turn as separate processes and
// pair their rounds. Prints the seconds the digest alone took and the digest:
//   md5 SECONDS HEX
// Usage: md5_bench ours|openssl
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "container/md5/md5.h"

namespace {

const size_t kBytes = 64u * 1024 * 1024;

void Ours(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  md5_state state;
  md5_init(&state);
  md5_append(&state, data.data(), static_cast<int32_t>(data.size()));
  md5_finish(&state, digest);
}

bool Reference(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  unsigned int length = 0;
  return EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) == 1 &&
         length == 16;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ours = argc == 2 && std::strcmp(argv[1], "ours") == 0;
  if (argc != 2 || (!ours && std::strcmp(argv[1], "openssl") != 0)) {
    std::fprintf(stderr, "usage: md5_bench ours|openssl\n");
    return 2;
  }
  std::vector<unsigned char> data(kBytes);
  unsigned int x = 12345;
  for (unsigned char& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(x >> 16);
  }
  unsigned char digest[16];
  const auto start = std::chrono::steady_clock::now();
  if (ours) {
    Ours(data, digest);
  } else if (!Reference(data, digest)) {
    std::fprintf(stderr, "md5_bench: OpenSSL's MD5 failed\n");
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("md5 %.6f ", seconds);
  for (unsigned char byte : digest) {
    std::printf("%02x", byte);
  }
  std::printf("\n");
  return 0;
}
