// The upgrade container's byte layout, once, for the device's reader and for the producer's tool:
// a 128-byte file header, then components of a 128-byte header and a payload each. Integers are
// big-endian and unsigned; every header ends in an MD5 digest of its first 112 bytes (a
// component's continues over its payload). Also here: how the device uses a container, which the
// tool checks a container against before it ships.
#ifndef ORVEL_CONTAINER_FORMAT_H
#define ORVEL_CONTAINER_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace orvel {
namespace format {

const uint32_t kHeaderSize = 128;  // the file header and each component header
const uint32_t kDigestOffset = 112;
const uint32_t kDigestSize = 16;
// Both digests cover the header's bytes before the digest itself.
const uint32_t kDigestedHeaderBytes = kDigestOffset;
static_assert(kDigestOffset + kDigestSize == kHeaderSize, "the digest ends each header");

constexpr uint8_t kFileIdentity[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
constexpr uint8_t kComponentIdentity[] = {0xF1, 0xE2, 0xD3, 0xC4};

enum class FieldKind { kNumber, kText };

struct Field {
  const char* name;  // the record member's name, also the tool's option and manifest key
  uint32_t offset;
  uint32_t width;
  FieldKind kind;
};

// The file header. Fields with no role on the device are named after their kind and offset; text
// fields keep their whole width, NULs included.
constexpr Field kFileNumber6 = {"number6", 6, 2, FieldKind::kNumber};
constexpr Field kFileText8 = {"text8", 8, 32, FieldKind::kText};
constexpr Field kFileText40 = {"text40", 40, 16, FieldKind::kText};
constexpr Field kFileText56 = {"text56", 56, 8, FieldKind::kText};
constexpr Field kFileNumber64 = {"number64", 64, 4, FieldKind::kNumber};
constexpr Field kFileText68 = {"text68", 68, 8, FieldKind::kText};
constexpr Field kFileText76 = {"text76", 76, 8, FieldKind::kText};
constexpr Field kFileNumber84 = {"number84", 84, 4, FieldKind::kNumber};
// The total of all payload sizes: the reader stops once the components it read add up to it.
constexpr Field kFileTotal = {"fileSize", 88, 4, FieldKind::kNumber};

// The component header.
constexpr Field kComponentNumber4 = {"number4", 4, 4, FieldKind::kNumber};
constexpr Field kComponentNumber8 = {"number8", 8, 4, FieldKind::kNumber};
constexpr Field kComponentPayloadSize = {"fileSize", 12, 4, FieldKind::kNumber};
constexpr Field kComponentText16 = {"text16", 16, 32, FieldKind::kText};

// The fields a producer sets; the identity, the sizes and the digests follow from the contents.
constexpr Field kFileHeaderFields[] = {kFileNumber6,  kFileText8,  kFileText40, kFileText56,
                                       kFileNumber64, kFileText68, kFileText76, kFileNumber84};
constexpr Field kComponentFields[] = {kComponentNumber4, kComponentNumber8, kComponentText16};

// Sizes and offsets in the format and in the device's reader are unsigned 32-bit.
const uint64_t kMaxFormatSize = 0xFFFFFFFFu;

// How the device uses a container. It extracts components 2, 3 and 4 (validator, kernel image,
// filesystem database) to /tmp on "/", where its space gate has made sure of this much room, then
// moves them onto a tmpfs of its own of this size, which charges whole pages for each file.
const uint32_t kValidatorComponent = 2;
const uint32_t kKernelImageComponent = 3;
const uint32_t kFilesystemDbComponent = 4;
const uint32_t kFirstStagedComponent = kValidatorComponent;
const uint32_t kStagedComponentCount = 3;
const uint32_t kRequiredFreeBytes = 25u * 1024 * 1024;
const uint64_t kStagingTmpfsBytes = 30ull * 1024 * 1024;
const uint64_t kStagingPageSize = 4096;

}  // namespace format
}  // namespace orvel

#endif
