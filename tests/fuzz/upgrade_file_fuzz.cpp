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

#include "container/upgrade_file.h"
#include "tests/fuzz/support.h"

namespace {

int g_input = -1;
std::string g_inputPath;
std::string g_outputPath;

void Check(bool condition, const char* what) {
  fuzzing::Check(condition, "upgrade_file_fuzz", what);
}

void RunOne(const uint8_t* data, size_t size) {
  Check(ftruncate(g_input, 0) == 0, "ftruncate");
  Check(pwrite(g_input, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
  const int freeFd = fuzzing::LowestFreeFd();

  orvel::upgradeFile::UpgradeFile reader(g_inputPath);
  const bool valid = reader.ParseFile();
  Check(fuzzing::LowestFreeFd() == freeFd, "ParseFile left a descriptor open");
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
    Check(fuzzing::LowestFreeFd() == freeFd, "ExtractFile left a descriptor open");
    Check(done, "a verified component could not be extracted");
    uint32_t length = inner[i]->FileSize();
    extracted.assign(length, 0);
    // By name after each extraction: the reader creates the file anew every time.
    const int output = open(g_outputPath.c_str(), O_RDONLY | O_CLOEXEC);
    Check(output >= 0, "the extracted file is missing");
    Check(pread(output, extracted.data(), length, 0) == static_cast<ssize_t>(length),
          "extracted file has the wrong size");
    close(output);
    Check(length == 0 || std::memcmp(extracted.data(), data + offsets[i], length) == 0,
          "extracted bytes differ from the payload");
  }
  Check(!reader.ExtractFile(static_cast<uint32_t>(offsets.size()), g_outputPath),
        "extraction past the last component succeeded");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_input = fuzzing::MemoryFile("upgrade-file");
  g_inputPath = "/proc/self/fd/" + std::to_string(g_input);
  g_outputPath = fuzzing::ExtractionPath("upgrade-file-fuzz");
  fuzzing::SilenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::AsGivenAndSealed(data, size, RunOne);
  return 0;
}
