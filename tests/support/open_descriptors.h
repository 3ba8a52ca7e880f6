// How many descriptors this process has open, for tests that hold a call to closing every one it
// opened, on every path.
#ifndef ORVEL_TESTS_SUPPORT_OPEN_DESCRIPTORS_H
#define ORVEL_TESTS_SUPPORT_OPEN_DESCRIPTORS_H

#include <cstddef>

namespace orvel {
namespace testing {

// The entries of /proc/self/fd, the directory's own descriptor and its dot entries included, so
// only differences between two counts mean anything; 0 when it cannot be read.
size_t OpenDescriptors();

}  // namespace testing
}  // namespace orvel

#endif
