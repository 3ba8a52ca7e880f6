// MD5 throughput of the product's module against OpenSSL's, over the same 64 MiB in memory.
// Rounds alternate between the two; the best round of each counts. Prints one line:
//   md5 OURS_MiB/s OPENSSL_MiB/s RATIO
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "container/md5/md5.h"

namespace {

const size_t kBytes = 64u * 1024 * 1024;
const int kRounds = 7;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Ours(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  auto start = std::chrono::steady_clock::now();
  md5_state state;
  md5_init(&state);
  md5_append(&state, data.data(), static_cast<int32_t>(data.size()));
  md5_finish(&state, digest);
  return Seconds(std::chrono::steady_clock::now() - start);
}

double Reference(const std::vector<unsigned char>& data, unsigned char digest[16]) {
  auto start = std::chrono::steady_clock::now();
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return Seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main() {
  std::vector<unsigned char> data(kBytes);
  unsigned int x = 12345;
  for (unsigned char& byte : data) {
    x = x * 1103515245u + 12345u;
    byte = static_cast<unsigned char>(x >> 16);
  }
  double ours = 1e9, reference = 1e9;
  unsigned char a[16], b[16];
  for (int round = 0; round < kRounds; ++round) {
    double t = Ours(data, a);
    if (t < ours) ours = t;
    t = Reference(data, b);
    if (t < reference) reference = t;
    if (std::memcmp(a, b, 16) != 0) {
      std::fprintf(stderr, "md5_bench: the digests differ\n");
      return 1;
    }
  }
  double mib = static_cast<double>(kBytes) / (1024.0 * 1024.0);
  std::printf("md5 %.1f %.1f %.3f\n", mib / ours, mib / reference, reference / ours);
  return 0;
}
