/*
 * Turns a time stamp into three spared name prefixes and passes the resulting selector to the tree
 * removal.
 */
#include "driver/stale_files.h"

#include <stdio.h>
#include <string.h>

namespace orvel {
namespace upgrader {

const uint32_t kStaleStampDivisor = 1000;

namespace {

const char kUpgradeFilePrefix[] = "ud";

}  // namespace

StaleUpgradeNames::StaleUpgradeNames(uint32_t stamp) {
  // Unsigned arithmetic wraps, so stamp 0 spares 4294967295, 0 and 1.
  const uint32_t spared[] = {stamp, stamp - 1u, stamp + 1u};
  for (size_t i = 0; i < sizeof(spared) / sizeof(spared[0]); ++i) {
    snprintf(spared_[i], sizeof spared_[i], "%s%lu", kUpgradeFilePrefix,
             static_cast<unsigned long>(spared[i]));
  }
}

bool StaleUpgradeNames::Selected(const char* name) const {
  if (strncmp(name, kUpgradeFilePrefix, sizeof(kUpgradeFilePrefix) - 1) != 0) {
    return false;
  }
  for (size_t i = 0; i < sizeof(spared_) / sizeof(spared_[0]); ++i) {
    // Only the prefix counts: with stamp 1700000, ud1700000.bin and ud17000012 are spared, while
    // ud1699998 and a bare ud are selected.
    if (strncmp(name, spared_[i], strlen(spared_[i])) == 0) {
      return false;
    }
  }
  return true;
}

void RemoveStaleUpgradeFiles(int directory, uint32_t stamp) {
  tree::RemoveSelected(directory, StaleUpgradeNames(stamp));
}

}  // namespace upgrader
}  // namespace orvel
