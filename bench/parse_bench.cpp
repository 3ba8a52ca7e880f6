// Parses a container as the device does (ParseFile, its diagnostic lines to /dev/null) and prints
// the verdict on stderr: "accepted" or the reader's text. Exits 0 either way, so that peak_rss
// measures a refusal too; bench/run compares its peak memory on a container of 200,001
// components with the sample's.
// Usage: parse_bench FILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "container/upgrade_file.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: parse_bench FILE\n");
    return 2;
  }
  int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
    std::perror("parse_bench: /dev/null");
    return 1;
  }
  orvel::upgradeFile::UpgradeFile reader(argv[1]);
  const bool accepted = reader.ParseFile();
  std::fprintf(stderr, "%s\n", accepted ? "accepted" : reader.ErrorMessage().c_str());
  return 0;
}
