// Helpers shared by the commands of upgrade-pack: the container warnings, text escaping and
// strict number parsing.
#include "tools/upgrade_pack/format.h"

#include <unistd.h>

#include <cstdio>

#include "fileutils/posix_io.h"

namespace orvel {
namespace pack {

// Sums the sizes once for the total that the header carries, then again until the running sum
// equals it. Sizes 5, 0, 7, 0, 0 total 12 and run 5, 5, 12, so the answer is 3. When every size is
// 0 the first sum already matches and gives 1; an empty list gives 0.
size_t ReachableComponents(const std::vector<uint64_t>& payloadSizes) {
  uint64_t total = 0;
  for (uint64_t size : payloadSizes) {
    total += size;
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < payloadSizes.size(); ++i) {
    sum += payloadSizes[i];
    if (sum == total) {
      return i + 1;
    }
  }
  return payloadSizes.size();
}

const Field* FindField(const Field* begin, const Field* end, const std::string& name) {
  for (const Field* field = begin; field != end; ++field) {
    if (name == field->name) {
      return field;
    }
  }
  return nullptr;
}

bool CheckFieldValue(const Field& field, const std::string& value, const std::string& label,
                     std::string& message) {
  if (field.kind == FieldKind::kText) {
    // A text may fill its field exactly: no room is kept for a terminating NUL.
    if (value.size() > field.width) {
      message = label + " text is " + std::to_string(value.size()) + " bytes; the field holds " +
                std::to_string(field.width);
      return false;
    }
    return true;
  }
  // A two-byte field holds up to 65535; any other width counts as four bytes, which the remaining
  // number fields in format.h have.
  uint64_t max = field.width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  uint64_t number;
  if (!ParseUnsigned(value, max, number)) {
    message = label + " '" + value + "' is not a number from 0 to " + std::to_string(max);
    return false;
  }
  return true;
}

namespace {

// An ELF program for 32-bit ARM, little-endian, or a script: what the device's shell can start.
bool DeviceCanStart(const std::string& start) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(start.data());
  if (start.size() >= 2 && b[0] == '#' && b[1] == '!') {
    return true;
  }
  const unsigned kClass32 = 1, kLittleEndian = 1, kMachineArm = 40;
  // Twenty bytes reach just past the machine number at 18 and 19, so a shorter start is refused
  // before they are read. Bytes 0x28 0x00 there give 40.
  return start.size() >= 20 && b[0] == 0x7f && b[1] == 'E' && b[2] == 'L' && b[3] == 'F' &&
         b[4] == kClass32 && b[5] == kLittleEndian &&
         (b[18] | static_cast<unsigned>(b[19]) << 8) == kMachineArm;
}

}  // namespace

std::string ReadProgramProbe(int fd, uint64_t offset, uint64_t payloadSize) {
  char buffer[kProgramProbeBytes];
  // Limiting the read to the payload keeps bytes that follow a short component out of the probe;
  // an empty payload gives an empty string.
  size_t want =
      payloadSize < kProgramProbeBytes ? static_cast<size_t>(payloadSize) : kProgramProbeBytes;
  // pread leaves the descriptor's own offset where it is, so a probe does not disturb sequential
  // reading of the same file.
  ssize_t got =
      posix::RetryOnEintr([&]() { return ::pread(fd, buffer, want, static_cast<off_t>(offset)); });
  return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
}

std::string UnreadComponentsNote(size_t first, size_t count, uint64_t payloadBytes) {
  // Both ends are included: first 5 and count 3 give "components 5 to 7". count must be at least
  // 1.
  std::string range =
      "components " + std::to_string(first) + " to " + std::to_string(first + count - 1);
  std::string what = payloadBytes == 0
                         ? " are empty and follow"
                         : " hold " + std::to_string(payloadBytes) + " payload bytes and follow";
  return range + what +
         " the point where the payload sizes reach the header's total: the device never reads "
         "them";
}

std::vector<std::string> ContainerWarnings(const std::vector<uint64_t>& payloadSizes,
                                           const std::string& validatorStart) {
  std::vector<std::string> warnings;
  // Indexes start at 0, so components 2 to 4 need a list of 2 + 3 = 5. The messages name the
  // numbers outright and have to change along with the constants.
  const size_t needed = kFirstStagedComponent + kStagedComponentCount;
  if (payloadSizes.size() < needed) {
    warnings.push_back("only " + std::to_string(payloadSizes.size()) +
                       " component(s): the device extracts components 2, 3 and 4 (validator, "
                       "kernel image, filesystem database) and fails without them");
  }
  uint64_t staged = 0;
  for (size_t i = kFirstStagedComponent; i < needed && i < payloadSizes.size(); ++i) {
    // Rounds each size up to whole pages: 1 byte counts as 4096, 4097 as 8192, and 0 stays 0.
    staged += (payloadSizes[i] + kStagingPageSize - 1) / kStagingPageSize * kStagingPageSize;
  }
  if (staged > kStagingTmpfsBytes) {
    warnings.push_back("components 2, 3 and 4 take " + std::to_string(staged) +
                       " bytes in whole pages, more than the device's staging tmpfs of " +
                       std::to_string(kStagingTmpfsBytes) +
                       " bytes (30 MiB): moving them there would fail");
  }
  // Tested apart from the tmpfs limit, so a sum above 30 MiB gives both warnings and one between
  // 25 and 30 MiB only this one. A sum equal to a limit does not trip it.
  if (staged > kGuaranteedRootBytes) {
    warnings.push_back("components 2, 3 and 4 take " + std::to_string(staged) +
                       " bytes in whole pages, more than the " +
                       std::to_string(kGuaranteedRootBytes) +
                       " bytes (25 MiB) that the device's space gate guarantees free on \"/\", "
                       "where they are extracted first (the floor it guarantees, not any "
                       "device's actual free space)");
  }
  if (payloadSizes.size() > kFirstStagedComponent && !DeviceCanStart(validatorStart)) {
    warnings.push_back(
        "component 2, the validator, is neither an ELF program for 32-bit ARM "
        "(little-endian) nor a script beginning with #!: the device cannot start "
        "it");
  }
  return warnings;
}

std::string EscapeText(const std::string& bytes) {
  std::string out;
  for (char raw : bytes) {
    unsigned char c = static_cast<unsigned char>(raw);
    // Escaping the backslash as well keeps a literal \0 in the text, shown as \\0, distinct from a
    // NUL byte, shown as \0.
    if (c == 0) {
      out += "\\0";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string JsonText(const std::string& bytes) {
  std::string out;
  for (char raw : bytes) {
    unsigned char c = static_cast<unsigned char>(raw);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[7];
      std::snprintf(hex, sizeof hex, "\\u%04x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Hex(const void* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  std::string out;
  out.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[in[i] >> 4];
    out += kDigits[in[i] & 0xF];
  }
  return out;
}

// Goes through the digits from left to right and sets value only on success. Leading zeros do not
// mean octal: 010 is 10.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t& value) {
  unsigned base = 10;
  size_t start = 0;
  // A bare 0x is too short to count as a prefix, so it is read as decimal and refused at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  if (start >= text.size()) {
    return false;
  }
  uint64_t result = 0;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tested before multiplying, while nothing has gone over yet. With max 65535, 6553 followed by
    // 6 is refused because 6553 > (65535 - 6) / 10 = 6552, while 6553 followed by 5 passes.
    if (result > (max - digit) / base) {
      return false;
    }
    result = result * base + digit;
  }
  value = result;
  return true;
}

}  // namespace pack
}  // namespace orvel
