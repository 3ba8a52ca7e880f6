// Standard output of the code under test, captured at its file descriptor so that printf,
// iostreams and child processes all land in it.
#ifndef ORVEL_TESTS_SUPPORT_CAPTURED_STDOUT_H
#define ORVEL_TESTS_SUPPORT_CAPTURED_STDOUT_H

#include <string>
#include <vector>

namespace orvel {
namespace testing {

// Everything written to file descriptor 1 between construction and Finish(), children included.
class CapturedStdout {
 public:
  CapturedStdout();
  ~CapturedStdout();
  std::string Finish();
  // What has reached the descriptor so far, flushing nothing: a line still in a stdio or stream
  // buffer is missing from it.
  std::string Written() const;

 private:
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  int saved_ = -1;
  int capture_ = -1;
};

// The lines of text without their newlines; a last line without a newline is kept as it is.
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing
}  // namespace orvel

#endif
