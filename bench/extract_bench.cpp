// Times the device's ExtractFile alone (after an untimed ParseFile) of one component. Prints the
// seconds the extraction took. Usage: extract_bench FILE INDEX OUT
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "container/upgrade_file.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: extract_bench FILE INDEX OUT\n");
    return 2;
  }
  // The reader's diagnostic lines are not part of the measurement.
  int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    std::perror("extract_bench: /dev/null");
    return 1;
  }
  orvel::upgradeFile::UpgradeFile reader(argv[1]);
  if (!reader.ParseFile()) {
    std::fprintf(stderr, "extract_bench: %s\n", reader.ErrorMessage().c_str());
    return 1;
  }
  auto index = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
  auto start = std::chrono::steady_clock::now();
  bool done = reader.ExtractFile(index, argv[3]);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!done) {
    std::fprintf(stderr, "extract_bench: %s\n", reader.ErrorMessage().c_str());
    return 1;
  }
  std::fprintf(stderr, "%.6f\n", seconds);
  return 0;
}
