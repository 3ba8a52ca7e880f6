// What the tool's commands share about the container: the format's definitions that the device's
// reader uses too (container/format.h), checks of field values, and the warnings about what the
// device would do with a container.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_FORMAT_H
#define ORVEL_TOOLS_UPGRADE_PACK_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "container/format.h"

namespace orvel {
namespace pack {

using format::Field;
using format::FieldKind;
using format::kComponentFields;
using format::kComponentIdentity;
using format::kDigestOffset;
using format::kDigestSize;
using format::kFileHeaderFields;
using format::kFileIdentity;
using format::kHeaderSize;

const Field* FindField(const Field* begin, const Field* end, const std::string& name);

// Checks a value for a field (a text's bytes, or a number as decimal or 0x-hexadecimal); the
// message, which begins with label, says why it does not fit.
bool CheckFieldValue(const Field& field, const std::string& value, const std::string& label,
                     std::string& message);

using format::kFirstStagedComponent;
using format::kMaxFormatSize;
using format::kStagedComponentCount;
using format::kStagingPageSize;
using format::kStagingTmpfsBytes;
// They are extracted to "/" first, where the device's space gate guarantees this much free.
const uint64_t kGuaranteedRootBytes = format::kRequiredFreeBytes;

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
