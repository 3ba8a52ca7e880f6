// Diagnostic lines on standard output: a fixed text followed by a value, one line each, flushed
// at once so that the lines survive a restart that follows them closely, and so that nothing is
// left in the buffer when a caller points descriptor 1 elsewhere between two lines.
//
// The lines go through stdio, not iostreams: std::cout drags the C++ library's whole locale
// machinery into the static upgrader, several times the size of the program itself. Numbers go
// through fixed formats and so are always decimal.
#ifndef ORVEL_FILEUTILS_DIAGNOSTIC_LINE_H
#define ORVEL_FILEUTILS_DIAGNOSTIC_LINE_H

#include <stdio.h>

#include <string>

namespace orvel {
namespace diagnostics {

namespace detail {

// Once a line could not be written (a reader that went away, a closed descriptor), the lines
// after it are dropped rather than tried, as they always were: the stdio error indicator stays
// set from the failed flush on, just as an output stream stays bad after one.
inline bool Writable() { return ferror(stdout) == 0; }

inline void Text(const char* text) { fputs(text, stdout); }

// Every byte of the value, NULs included: container fields keep their full width.
inline void Text(const std::string& text) { fwrite(text.data(), 1, text.size(), stdout); }

inline void EndLine() {
  fputc('\n', stdout);
  fflush(stdout);
}

}  // namespace detail

inline void PrintLine(const char* text) {
  if (detail::Writable()) {
    detail::Text(text);
    detail::EndLine();
  }
}

inline void PrintLine(const char* text, const std::string& value) {
  if (detail::Writable()) {
    detail::Text(text);
    detail::Text(value);
    detail::EndLine();
  }
}

inline void PrintLine(const char* text, unsigned long value) {
  if (detail::Writable()) {
    fprintf(stdout, "%s%lu\n", text, value);
    fflush(stdout);
  }
}

// The numbers that the file queries write as signed integers.
inline void PrintSignedLine(const char* text, long value) {
  if (detail::Writable()) {
    fprintf(stdout, "%s%ld\n", text, value);
    fflush(stdout);
  }
}

// A text, a value, a second text and a number: "Link PATH has mode 33188".
inline void PrintLine(const char* text, const std::string& value, const char* label,
                      unsigned long number) {
  if (detail::Writable()) {
    detail::Text(text);
    detail::Text(value);
    fprintf(stdout, "%s%lu\n", label, number);
    fflush(stdout);
  }
}

// Two numbers, each after its text: "Read 1024 bytes: Total 2048".
inline void PrintLine(const char* text, unsigned long first, const char* label,
                      unsigned long second) {
  if (detail::Writable()) {
    fprintf(stdout, "%s%lu%s%lu\n", text, first, label, second);
    fflush(stdout);
  }
}

}  // namespace diagnostics
}  // namespace orvel

#endif
