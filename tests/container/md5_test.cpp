// Tests of the MD5 module. Expected digests come from RFC 1321 itself or from the system's
// md5sum run on the same bytes at test time, never from the module under test.
#include "container/md5/md5.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t digest[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

// Digest of data appended in pieces of the given sizes, the last repeated until the end.
std::string Digest(const uint8_t* data, size_t size, std::initializer_list<size_t> pieces = {}) {
  md5_state state;
  md5_init(&state);
  size_t done = 0;
  auto piece = pieces.begin();
  while (done < size) {
    size_t n = pieces.size() == 0 ? size : *piece;
    if (pieces.size() != 0 && piece + 1 != pieces.end()) ++piece;
    n = std::min(n, size - done);
    md5_append(&state, data + done, static_cast<int32_t>(n));
    done += n;
  }
  uint8_t digest[16];
  md5_finish(&state, digest);
  return Hex(digest);
}

std::string Digest(const std::string& text, std::initializer_list<size_t> pieces = {}) {
  return Digest(reinterpret_cast<const uint8_t*>(text.data()), text.size(), pieces);
}

Bytes Pattern(size_t size) {
  Bytes bytes(size);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<uint8_t>(x);
  }
  return bytes;
}

class Md5Test : public ::testing::Test {
 protected:
  // Runs command (whose standard output is md5sum's) and returns the hex digest it printed.
  static std::string ToolOutput(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char line[128] = {0};
    if (fgets(line, sizeof line, pipe) == nullptr) line[0] = '\0';
    int status = pclose(pipe);
    if (status != 0) return "tool failed: " + command;
    return std::string(line).substr(0, 32);
  }

  std::string ToolDigest(const Bytes& bytes) {
    std::string path = dir_ + "/input";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return ToolOutput("md5sum < '" + path + "'");
  }

  orvel::testing::TempDir temp_;
  const std::string dir_ = temp_.Path();
};

TEST_F(Md5Test, Rfc1321Suite) {
  const struct {
    const char* message;
    const char* digest;
  } suite[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : suite) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Digest(c.message), c.digest);
    EXPECT_EQ(Digest(c.message, {1}), c.digest);
  }
}

TEST_F(Md5Test, DigestDoesNotDependOnHowTheMessageIsSplit) {
  Bytes message = Pattern(112 + 1024 * 3 + 500);
  std::string expected = ToolDigest(message);
  EXPECT_EQ(Digest(message.data(), message.size()), expected);
  EXPECT_EQ(Digest(message.data(), message.size(), {1}), expected);
  // The way the container reader feeds a component: header bytes, then payload pieces.
  EXPECT_EQ(Digest(message.data(), message.size(), {112, 1024}), expected);
  EXPECT_EQ(Digest(message.data(), message.size(), {63, 65, 1, 127, 64, 200}), expected);
}

TEST_F(Md5Test, CountOfZeroOrLessLeavesTheStateUnchanged) {
  Bytes message = Pattern(70);
  md5_state state;
  std::memset(&state, 0xA5, sizeof state);
  md5_init(&state);
  md5_append(&state, message.data(), 70);
  md5_state before = state;
  for (int32_t count : {0, -1, -64, std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(count);
    md5_append(&state, message.data(), count);
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
  }
  md5_append(&state, nullptr, 0);
  EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
  uint8_t digest[16];
  md5_finish(&state, digest);
  EXPECT_EQ(Hex(digest), ToolDigest(message));
}

TEST_F(Md5Test, PaddingBoundaries) {
  for (size_t size : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u}) {
    SCOPED_TRACE(size);
    Bytes message = Pattern(size);
    md5_state state;
    md5_init(&state);
    md5_append(&state, message.data(), static_cast<int32_t>(size));
    uint8_t digest[16];
    md5_finish(&state, digest);
    EXPECT_EQ(Hex(digest), ToolDigest(message));
    // Padding and length went through the count: at least 9 bytes more, up to a whole block.
    uint32_t blocks = static_cast<uint32_t>((size + 9 + 63) / 64);
    EXPECT_EQ(state.bit_count[0], blocks * 512);
    EXPECT_EQ(state.bit_count[1], 0u);
  }
}

TEST_F(Md5Test, MisalignedDataGivesTheSameDigest) {
  Bytes message = Pattern(64 * 5 + 17);
  std::string expected = ToolDigest(message);
  alignas(8) uint8_t storage[64 * 6 + 8];
  for (size_t shift = 0; shift < 4; ++shift) {
    SCOPED_TRACE(shift);
    std::memcpy(storage + shift, message.data(), message.size());
    EXPECT_EQ(Digest(storage + shift, message.size()), expected);
    // A partial block first, so that later whole blocks start at another alignment.
    EXPECT_EQ(Digest(storage + shift, message.size(), {3, 200}), expected);
  }
}

// Past 2^29 bytes the bit count no longer fits in 32 bits.
TEST_F(Md5Test, LongMessagesCarryIntoTheHighCountWord) {
  // One call: the count itself reaches above 32 bits. Zero pages cost no memory.
  const size_t zeros = (size_t{1} << 29) + 67;
  void* mapped =
      mmap(nullptr, zeros, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  md5_state state;
  md5_init(&state);
  md5_append(&state, static_cast<const uint8_t*>(mapped), static_cast<int32_t>(zeros));
  munmap(mapped, zeros);
  EXPECT_EQ(state.bit_count[1], 1u);
  EXPECT_EQ(state.bit_count[0], 67u * 8);
  uint8_t digest[16];
  md5_finish(&state, digest);
  EXPECT_EQ(Hex(digest), ToolOutput("head -c " + std::to_string(zeros) + " /dev/zero | md5sum"));

  // Many calls: the low word overflows and carries. 600 MiB of generated bytes go to md5sum
  // through a pipe while the module digests them.
  std::string result = dir_ + "/digest";
  FILE* tool = popen(("md5sum > '" + result + "'").c_str(), "w");
  ASSERT_NE(tool, nullptr);
  Bytes chunk(1 << 20);
  md5_init(&state);
  const int chunks = 600;
  for (int i = 0; i < chunks; ++i) {
    for (size_t j = 0; j < chunk.size(); j += 4) {
      uint32_t word = static_cast<uint32_t>(i) * 2654435761u ^ static_cast<uint32_t>(j) * 40503u;
      std::memcpy(&chunk[j], &word, 4);
    }
    ASSERT_EQ(fwrite(chunk.data(), 1, chunk.size(), tool), chunk.size());
    // Uneven pieces so that the buffered part of a block varies.
    md5_append(&state, chunk.data(), 1000);
    md5_append(&state, chunk.data() + 1000, static_cast<int32_t>(chunk.size() - 1000));
  }
  ASSERT_EQ(pclose(tool), 0);
  const uint64_t bits = uint64_t{chunks} * chunk.size() * 8;
  EXPECT_EQ(state.bit_count[1], static_cast<uint32_t>(bits >> 32));
  EXPECT_EQ(state.bit_count[0], static_cast<uint32_t>(bits));
  md5_finish(&state, digest);
  std::ifstream in(result);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(Hex(digest), line.substr(0, 32));
}

}  // namespace
