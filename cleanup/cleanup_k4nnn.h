// Clean-up policy of the device family this upgrader serves: frees space on the root filesystem
// in four fixed stages and stops at the first stage after which the required space exists.
#ifndef ORVEL_CLEANUP_CLEANUP_K4NNN_H
#define ORVEL_CLEANUP_CLEANUP_K4NNN_H

#include <stdint.h>

#include "cleanup/cleanup_base.h"

namespace orvel {
namespace upgrader {
namespace cleanup {

class CleanupK4NNN : public CleanupBase {
 public:
  explicit CleanupK4NNN(uint32_t requiredFreeSpace);
  virtual ~CleanupK4NNN();

  // Always true; enough becomes true only when the required space was reached.
  bool PerformCleanup(bool& enough) override;
};

}  // namespace cleanup
}  // namespace upgrader
}  // namespace orvel

#endif
