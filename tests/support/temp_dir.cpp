/*
 * Makes a uniquely named directory with mkdtemp and, on destruction, deletes its tree bottom up
 * with nftw.
 */
#include "tests/support/temp_dir.h"

#include <errno.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace orvel {
namespace testing {

namespace {

// FTW_DEPTH reports a directory after its contents, as FTW_DP, so rmdir can find it empty;
// returning 0 continues the walk.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

}  // namespace

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvel-test-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << strerror(errno);
    // path_ stays empty, so the destructor removes nothing.
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    // FTW_MOUNT: never descend into something still mounted below the directory.
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  }
}

}  // namespace testing
}  // namespace orvel
