// SHA-256 (FIPS 180-4), streamed: what sha256sum prints for a payload, so that a build can
// compare a component in a container with the file it was made from.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_SHA256_H
#define ORVEL_TOOLS_UPGRADE_PACK_SHA256_H

#include <cstddef>
#include <cstdint>

namespace orvel {
namespace pack {

class Sha256 {
 public:
  static constexpr size_t kDigestSize = 32;

  Sha256();
  void Append(const uint8_t* data, size_t count);
  // Pads and writes the digest; the object is spent afterwards.
  void Finish(uint8_t digest[kDigestSize]);

 private:
  void Block(const uint8_t* block);

  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace pack
}  // namespace orvel

#endif
