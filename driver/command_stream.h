// The driver's command buffer: an output text stream that takes texts and unsigned decimal
// numbers and nothing else. It stands in for std::ostringstream, whose locale and facets would
// make up most of the static upgrader; a command needs no locale, no base and no padding.
#ifndef ORVEL_DRIVER_COMMAND_STREAM_H
#define ORVEL_DRIVER_COMMAND_STREAM_H

#include <string>

namespace orvel {
namespace upgrader {

// Owns the text of one command at a time. Appending may throw std::bad_alloc, as a string does;
// nothing else throws.
class CommandStream {
 public:
  CommandStream& operator<<(const char* text);
  CommandStream& operator<<(const std::string& text);
  // Decimal digits only: no sign, no leading zeros, no separators.
  CommandStream& operator<<(unsigned long value);

  const std::string& Text() const;
  // Empties the buffer for the next command.
  void Clear();

 private:
  std::string contents;
};

}  // namespace upgrader
}  // namespace orvel

#endif
