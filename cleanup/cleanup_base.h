// The clean-up policy: how much free space the upgrade needs on the root filesystem, how much
// there is, and whether clean-up is needed. What to delete is each device family's own
// PerformCleanup.
#ifndef ORVEL_CLEANUP_CLEANUP_BASE_H
#define ORVEL_CLEANUP_CLEANUP_BASE_H

#include <stdint.h>

namespace orvel {
namespace upgrader {
namespace cleanup {

class CleanupBase {
 public:
  explicit CleanupBase(uint32_t requiredFreeSpace);
  virtual ~CleanupBase();

  // True when "/" was measured; required then tells whether free space is short.
  virtual bool RequireCleanup(bool& required);
  // enough is written only when the required space was reached.
  virtual bool PerformCleanup(bool& enough) = 0;

  // Measures "/"; a failed measurement keeps the last value (0 before any).
  bool CalculateFreespace();
  bool EnoughFreeSpace() const;
  uint32_t FreeSpace() const;
  uint32_t FreeSpaceRequired() const;

 private:
  uint32_t freeSpace;
  uint32_t requiredFreeSpace;
};

}  // namespace cleanup
}  // namespace upgrader
}  // namespace orvel

#endif
