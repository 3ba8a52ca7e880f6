// The clean-up policy base: the required space is fixed at construction and the free space is
// whatever the last successful measurement of "/" found, so that a failed measurement never
// replaces a known value with a guess.
#include "cleanup/cleanup_base.h"

#include <unistd.h>

#include "fileutils/file_utils.h"

namespace orvel {
namespace upgrader {
namespace cleanup {

namespace {
const char kRootPath[] = "/";
}  // namespace

CleanupBase::CleanupBase(uint32_t required) : freeSpace(0), requiredFreeSpace(required) {}

CleanupBase::~CleanupBase() {}

bool CleanupBase::CalculateFreespace() {
  ::sync();
  // Writes freeSpace only when the measurement succeeds.
  return utils::MountFreeSpace(kRootPath, freeSpace);
}

bool CleanupBase::RequireCleanup(bool& required) {
  if (!CalculateFreespace()) {
    return false;
  }
  required = freeSpace < requiredFreeSpace;
  return true;
}

bool CleanupBase::EnoughFreeSpace() const { return freeSpace >= requiredFreeSpace; }

uint32_t CleanupBase::FreeSpace() const { return freeSpace; }

uint32_t CleanupBase::FreeSpaceRequired() const { return requiredFreeSpace; }

}  // namespace cleanup
}  // namespace upgrader
}  // namespace orvel
