/*
 * Redirects descriptor 1 into an in-memory file, keeping a duplicate of the old one. Finish()
 * flushes, restores that duplicate and returns the text; the destructor calls it too, so a test
 * may leave early.
 */
#include "tests/support/captured_stdout.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace orvel {
namespace testing {

namespace {

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

}  // namespace

CapturedStdout::CapturedStdout() {
  // Text buffered earlier must reach the old descriptor, or it would show up in the capture.
  std::cout.flush();
  std::fflush(stdout);
  saved_ = dup(1);
  capture_ = memfd_create("captured-stdout", MFD_CLOEXEC);
  if (saved_ < 0 || capture_ < 0 || dup2(capture_, 1) < 0) {
    ADD_FAILURE() << Errno("capturing standard output");
  }
}

std::string CapturedStdout::Written() const {
  std::string text;
  if (capture_ >= 0) {
    char buffer[4096];
    ssize_t got;
    off_t offset = 0;
    // pread leaves alone the file offset that descriptor 1 shares through dup2, so later writes
    // still append.
    while ((got = pread(capture_, buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
      offset += got;
    }
  }
  return text;
}

std::string CapturedStdout::Finish() {
  std::cout.flush();
  std::fflush(stdout);
  if (saved_ >= 0) {
    dup2(saved_, 1);
    close(saved_);
    // With both fields at -1, a second Finish(), such as the destructor's, restores nothing and
    // returns an empty string.
    saved_ = -1;
  }
  const std::string text = Written();
  if (capture_ >= 0) {
    close(capture_);
    capture_ = -1;
  }
  return text;
}

CapturedStdout::~CapturedStdout() { Finish(); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // "a\n\nb" gives "a", "" and "b"; a final newline adds no empty line.
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace testing
}  // namespace orvel
