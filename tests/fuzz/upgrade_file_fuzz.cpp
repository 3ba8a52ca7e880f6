// libFuzzer target for the container reader, the part of the device that faces outside input.
// Each input becomes the upgrade file (an in-memory file reached by path); ParseFile walks it and
// every component it verified is extracted and compared with the bytes at its recorded offset.
// Components go to a plain file in a private directory: the reader writes nothing reached
// through a link, so an in-memory file's /proc/self/fd name would be refused.
// Each input is then run a second time with its digests made to match, so that the walk past
// the digest checks (sizes, counts, offsets) is explored as well as the checks themselves.
// Besides the sanitizers' findings, a broken invariant or a leaked descriptor aborts the run.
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

#include "container/md5/md5.h"
#include "container/upgrade_file.h"

namespace {

int g_input = -1;
int g_output = -1;
std::string g_inputPath;
std::string g_outputPath;
std::string g_outputDirectory;

void Check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "upgrade_file_fuzz: invariant broken: %s\n", what);
    std::abort();
  }
}

int MemoryFile(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  return fd;
}

// The lowest free descriptor number: it moves when a call leaves a descriptor open.
int LowestFreeFd() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  Check(fd >= 0, "open /dev/null");
  close(fd);
  return fd;
}

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void Digest(const uint8_t* header, const uint8_t* payload, size_t length, uint8_t* out) {
  md5_state state;
  md5_init(&state);
  md5_append(&state, header, 112);
  md5_append(&state, payload, static_cast<int32_t>(length));
  md5_finish(&state, out);
}

// Rewrites the digests that the layout places in bytes, walking headers as the reader would.
void Seal(std::vector<uint8_t>& bytes) {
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

void RunOne(const uint8_t* data, size_t size) {
  Check(ftruncate(g_input, 0) == 0, "ftruncate");
  Check(pwrite(g_input, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
  const int freeFd = LowestFreeFd();

  orvel::upgradeFile::UpgradeFile reader(g_inputPath);
  const bool valid = reader.ParseFile();
  Check(LowestFreeFd() == freeFd, "ParseFile left a descriptor open");
  Check(valid == reader.Valid(), "ParseFile result and Valid() differ");
  Check(valid || !reader.ErrorMessage().empty(), "failure without a message");

  const auto& offsets = reader.Offsets();
  const auto& inner = reader.InnerFiles();
  Check(offsets.size() == inner.size(), "offsets and components differ in number");
  uint64_t expected = 128;
  uint64_t payloads = 0;
  for (size_t i = 0; i < offsets.size(); ++i) {
    expected += 128;
    Check(offsets[i] == expected, "payload offset is not where the headers put it");
    uint32_t length = inner[i]->FileSize();
    Check(expected + length <= size, "verified component lies beyond the file");
    expected += length;
    payloads += length;
  }
  if (valid) {
    Check(!offsets.empty(), "valid container without a component");
    Check(static_cast<uint32_t>(payloads) == reader.Information().FileSize(),
          "payload sizes do not add up to the header's total");
  }

  std::vector<uint8_t> extracted;
  for (size_t i = 0; i < offsets.size(); ++i) {
    bool done = reader.ExtractFile(static_cast<uint32_t>(i), g_outputPath);
    Check(LowestFreeFd() == freeFd, "ExtractFile left a descriptor open");
    Check(done, "a verified component could not be extracted");
    uint32_t length = inner[i]->FileSize();
    extracted.assign(length, 0);
    Check(pread(g_output, extracted.data(), length, 0) == static_cast<ssize_t>(length),
          "extracted file has the wrong size");
    Check(length == 0 || std::memcmp(extracted.data(), data + offsets[i], length) == 0,
          "extracted bytes differ from the payload");
  }
  Check(!reader.ExtractFile(static_cast<uint32_t>(offsets.size()), g_outputPath),
        "extraction past the last component succeeded");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_input = MemoryFile("upgrade-file");
  char directory[] = "/tmp/upgrade-file-fuzz-XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_outputDirectory = directory;
  g_inputPath = "/proc/self/fd/" + std::to_string(g_input);
  g_outputPath = g_outputDirectory + "/extracted";
  // Opened once: the reader empties the same file for every extraction, and this descriptor reads
  // what it wrote.
  g_output = open(g_outputPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (g_output < 0) {
    std::perror(g_outputPath.c_str());
    std::abort();
  }
  std::atexit([]() {
    unlink(g_outputPath.c_str());
    rmdir(g_outputDirectory.c_str());
  });
  // The reader's diagnostic lines would only slow the run down.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    std::perror("/dev/null");
    std::abort();
  }
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RunOne(data, size);
  std::vector<uint8_t> sealed(data, data + size);
  Seal(sealed);
  RunOne(sealed.data(), sealed.size());
  return 0;
}
