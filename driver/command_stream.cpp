/*
 * Collects the text of one shell command in a string; every append returns the stream itself, so
 * pieces chain in order.
 */
#include "driver/command_stream.h"

namespace orvel {
namespace upgrader {

namespace {

// Digits of the largest unsigned long of 64 bits, 18446744073709551615.
const size_t kMaxDigits = 20;
const unsigned long kBase = 10;

}  // namespace

CommandStream& CommandStream::operator<<(const char* text) {
  contents += text;
  return *this;
}

CommandStream& CommandStream::operator<<(const std::string& text) {
  contents += text;
  return *this;
}

CommandStream& CommandStream::operator<<(unsigned long value) {
  char digits[kMaxDigits];
  size_t first = kMaxDigits;
  // Digits come out lowest first, so they fill the array from its end. For 507, first drops from
  // 20 to 17; zero still yields one digit.
  do {
    digits[--first] = static_cast<char>('0' + value % kBase);
    value /= kBase;
  } while (value != 0);
  contents.append(digits + first, kMaxDigits - first);
  return *this;
}

const std::string& CommandStream::Text() const { return contents; }

void CommandStream::Clear() { contents.clear(); }

}  // namespace upgrader
}  // namespace orvel
