/*
 * Walks /proc/self/fd and closes it before returning, so that counting itself leaves no descriptor
 * open.
 */
#include "tests/support/open_descriptors.h"

#include <dirent.h>

namespace orvel {
namespace testing {

size_t OpenDescriptors() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

}  // namespace testing
}  // namespace orvel
