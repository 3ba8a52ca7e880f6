// Diagnostic lines on standard output: a fixed text followed by a value, one line each, flushed
// at once so that the lines survive a restart that follows them closely.
#ifndef ORVEL_FILEUTILS_DIAGNOSTIC_LINE_H
#define ORVEL_FILEUTILS_DIAGNOSTIC_LINE_H

#include <iostream>
#include <string>

namespace orvel {
namespace diagnostics {

inline void PrintLine(const char* text) { std::cout << text << std::endl; }

inline void PrintLine(const char* text, const std::string& value) {
  std::cout << text << value << std::endl;
}

// Numbers always go out in decimal, whatever a caller did to the stream's base.
inline void PrintLine(const char* text, unsigned long value) {
  std::cout << text << std::dec << value << std::endl;
}

// The same for the numbers that the file queries write as signed integers.
inline void PrintSignedLine(const char* text, long value) {
  std::cout << text << std::dec << value << std::endl;
}

}  // namespace diagnostics
}  // namespace orvel

#endif
