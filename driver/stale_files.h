// The stale upgrade files below /tmp/ and the leftover components of a cut-short attempt, removed
// by descriptor (fileutils/tree_removal.h): other users' processes write /tmp and the ramdisk, so
// no link there is followed and no path resolved twice.
#ifndef ORVEL_DRIVER_STALE_FILES_H
#define ORVEL_DRIVER_STALE_FILES_H

#include <stdint.h>

#include "fileutils/tree_removal.h"

namespace orvel {
namespace upgrader {

// Divides the time in seconds into the stamp that upgrade files carry after "ud".
extern const uint32_t kStaleStampDivisor;

// The names a stale-file walk removes: those beginning with "ud" but not with "ud" and one of the
// three stamps stamp, stamp - 1 and stamp + 1 (modulo 2^32) in decimal, the selection the
// device's find made with -name 'ud*' ! -name 'ud<stamp>*' (three times).
class StaleUpgradeNames : public tree::Selector {
 public:
  explicit StaleUpgradeNames(uint32_t stamp);
  bool Selected(const char* name) const override;

 private:
  // "ud" and the ten digits of 4294967295, and the terminator.
  char spared_[3][13];
};

// Every selected name at any depth below directory (kMaxDepth levels), removed whole.
void RemoveStaleUpgradeFiles(int directory, uint32_t stamp);

}  // namespace upgrader
}  // namespace orvel

#endif
