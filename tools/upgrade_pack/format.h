// The byte layout of the upgrade container as the tool writes and shows it: the identity bytes,
// the settable fields of both headers as one table each, and the limits that the device's 32-bit
// sizes and its staging tmpfs impose. The device's reader parses; this only describes.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_FORMAT_H
#define ORVEL_TOOLS_UPGRADE_PACK_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel {
namespace pack {

constexpr uint32_t kHeaderSize = 128;
constexpr uint32_t kDigestOffset = 112;  // both digests cover the bytes before this one
constexpr uint32_t kDigestSize = 16;

constexpr uint8_t kFileIdentity[] = {0x55, 0xDE, 0xAD, 0xBE, 0xEF, 0x55};
constexpr uint8_t kComponentIdentity[] = {0xF1, 0xE2, 0xD3, 0xC4};
constexpr uint32_t kFileSizeOffset = 88;       // file header: total of the payload sizes
constexpr uint32_t kComponentSizeOffset = 12;  // component header: payload size

enum class FieldKind { kNumber, kText };

struct Field {
  const char* name;  // the record member's name, also the option's
  uint32_t offset;
  uint32_t width;
  FieldKind kind;
};

constexpr Field kFileHeaderFields[] = {
    {"number6", 6, 2, FieldKind::kNumber},   {"text8", 8, 32, FieldKind::kText},
    {"text40", 40, 16, FieldKind::kText},    {"text56", 56, 8, FieldKind::kText},
    {"number64", 64, 4, FieldKind::kNumber}, {"text68", 68, 8, FieldKind::kText},
    {"text76", 76, 8, FieldKind::kText},     {"number84", 84, 4, FieldKind::kNumber},
};

constexpr Field kComponentFields[] = {
    {"number4", 4, 4, FieldKind::kNumber},
    {"number8", 8, 4, FieldKind::kNumber},
    {"text16", 16, 32, FieldKind::kText},
};

const Field* FindField(const Field* begin, const Field* end, const std::string& name);

// Checks a value for a field (a text's bytes, or a number as decimal or 0x-hexadecimal); the
// message, which begins with label, says why it does not fit.
bool CheckFieldValue(const Field& field, const std::string& value, const std::string& label,
                     std::string& message);

// The device extracts components 2, 3 and 4 (validator, kernel image, filesystem database) and
// stages them on a tmpfs of this size, which charges whole pages per file.
constexpr uint32_t kFirstStagedComponent = 2;
constexpr uint32_t kStagedComponentCount = 3;
constexpr uint64_t kStagingTmpfsBytes = 30ull * 1024 * 1024;
// They are extracted to "/" first, where the device's space gate guarantees this much free.
constexpr uint64_t kGuaranteedRootBytes = 25ull * 1024 * 1024;
constexpr uint64_t kStagingPageSize = 4096;

// Sizes and offsets in the format and in the device's reader are unsigned 32-bit.
constexpr uint64_t kMaxFormatSize = 0xFFFFFFFFull;

// How many of these components, in file order, the device reads. It stops once the payload sizes
// add up to the file header's total, which create sets to the sum of them all: empty components
// after the last one with bytes are never reached (the first is always read).
size_t ReachableComponents(const std::vector<uint64_t>& payloadSizes);

// Bytes of component 2's payload that tell whether the device can start it as a program.
constexpr size_t kProgramProbeBytes = 20;

// Up to kProgramProbeBytes bytes of fd from offset on (fewer where the file ends, none on error).
std::string ReadProgramProbe(int fd, uint64_t offset, uint64_t payloadSize);

// What would make the device's run fail or fall short after its reader accepted the container:
// the findings for a container whose reachable components have these payload sizes, in file
// order, and whose component 2 begins with validatorStart (up to kProgramProbeBytes bytes). The
// same for create, info and verify; warnings, or with --strict reasons to fail.
std::vector<std::string> ContainerWarnings(const std::vector<uint64_t>& reachableSizes,
                                           const std::string& validatorStart);

// Components after the point where the payload sizes reach the header's total are never read by
// the device, so they make its run neither fail nor fall short: a note, never a finding. count
// components from index first, with payloadBytes in all.
std::string UnreadComponentsNote(size_t first, size_t count, uint64_t payloadBytes);

// Field text as printable ASCII: NUL as \0, backslash and quote escaped, other bytes as \xHH.
std::string EscapeText(const std::string& bytes);

// Field text as the body of a JSON string, one code point per byte (U+0000 to U+00FF).
std::string JsonText(const std::string& bytes);

// Lower-case hex, two digits a byte, as md5sum and sha256sum print.
std::string Hex(const void* bytes, size_t count);
inline std::string Hex(const std::string& bytes) { return Hex(bytes.data(), bytes.size()); }
inline std::string HexDigest(const uint8_t* digest) { return Hex(digest, kDigestSize); }

// Strict unsigned parse: decimal, or hexadecimal after 0x; nothing else, no sign, no blanks.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& value);

}  // namespace pack
}  // namespace orvel

#endif
