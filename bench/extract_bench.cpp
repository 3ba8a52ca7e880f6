// Times one component's extraction (after an untimed ParseFile) and prints the seconds it took.
// By default the device's ExtractFile, which computes the component's digest again as it copies;
// with --copy-only, the same copy without the digest, as the reader made it before it re-checked:
// the same 1 KiB reads and writes, so that the difference is the digest alone.
// Usage: extract_bench [--copy-only] FILE INDEX OUT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "container/upgrade_file.h"
#include "fileutils/posix_io.h"

namespace {

bool CopyOnly(const orvel::upgradeFile::UpgradeFile& reader, const char* path, uint32_t index,
              const char* destination) {
  using orvel::posix::UniqueFd;
  UniqueFd in(open(path, O_RDONLY));
  UniqueFd out(open(destination, O_WRONLY | O_CREAT | O_TRUNC, 0755));
  if (!in.Valid() || !out.Valid() ||
      lseek(in.Get(), static_cast<off_t>(reader.Offsets()[index]), SEEK_SET) < 0) {
    return false;
  }
  uint32_t remaining = reader.InnerFiles()[index]->FileSize();
  char buffer[orvel::upgradeFile::UpgradeFile::kBufferSize];
  while (remaining > 0) {
    size_t want = remaining < sizeof buffer ? remaining : sizeof buffer;
    ssize_t got = read(in.Get(), buffer, want);
    if (got <= 0 || !orvel::posix::WriteAll(out.Get(), buffer, static_cast<size_t>(got))) {
      return false;
    }
    remaining -= static_cast<uint32_t>(got);
  }
  return out.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const bool copyOnly = argc == 5 && std::strcmp(argv[1], "--copy-only") == 0;
  if (argc != 4 && !copyOnly) {
    std::fprintf(stderr, "usage: extract_bench [--copy-only] FILE INDEX OUT\n");
    return 2;
  }
  char** args = argv + (copyOnly ? 2 : 1);
  // The reader's diagnostic lines are not part of the measurement.
  int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    std::perror("extract_bench: /dev/null");
    return 1;
  }
  orvel::upgradeFile::UpgradeFile reader(args[0]);
  if (!reader.ParseFile()) {
    std::fprintf(stderr, "extract_bench: %s\n", reader.ErrorMessage().c_str());
    return 1;
  }
  auto index = static_cast<uint32_t>(std::strtoul(args[1], nullptr, 10));
  if (index >= reader.Offsets().size()) {
    std::fprintf(stderr, "extract_bench: no component %u\n", index);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  bool done =
      copyOnly ? CopyOnly(reader, args[0], index, args[2]) : reader.ExtractFile(index, args[2]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "extract_bench: %s\n",
                 copyOnly ? std::strerror(errno) : reader.ErrorMessage().c_str());
    return 1;
  }
  std::fprintf(stderr, "%.6f\n", seconds);
  return 0;
}
