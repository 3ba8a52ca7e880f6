// Diagnostic lines: the exact bytes of each form, each line on the descriptor as soon as it is
// printed (a restart or a redirection of descriptor 1 may follow at once), and no further lines
// once standard output has failed.
#include "fileutils/diagnostic_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/captured_stdout.h"

namespace orvel {
namespace diagnostics {
namespace {

using ::orvel::testing::CapturedStdout;

TEST(DiagnosticLineTest, EachFormReachesTheDescriptorWholeAndAtOnce) {
  const std::string field("abc\0\0", 5);
  const struct {
    std::function<void()> print;
    std::string line;
  } kCases[] = {
      {[] { PrintLine("Unable to open /proc/version"); }, "Unable to open /proc/version\n"},
      {[] { PrintLine("Unable to stat ", std::string("/a b/'c'")); }, "Unable to stat /a b/'c'\n"},
      {[&] { PrintLine("Current Target is ", field); }, "Current Target is " + field + "\n"},
      {[] { PrintLine("Upgrade file size", 0ul); }, "Upgrade file size0\n"},
      {[] { PrintLine("Bytes to read ", 4294967295ul); }, "Bytes to read 4294967295\n"},
      {[] { PrintSignedLine("Expected permissions ", 493l); }, "Expected permissions 493\n"},
      {[] { PrintSignedLine("Actual permissions ", -1l); }, "Actual permissions -1\n"},
      {[] { PrintLine("Link ", std::string("/x"), " has mode ", 33188ul); },
       "Link /x has mode 33188\n"},
      {[] { PrintLine("Read ", 1024ul, " bytes: Total ", 4294967295ul); },
       "Read 1024 bytes: Total 4294967295\n"},
  };
  for (const auto& c : kCases) {
    CapturedStdout out;
    c.print();
    EXPECT_EQ(out.Written(), c.line) << "before any flush of the caller's";
    EXPECT_EQ(out.Finish(), c.line);
  }
}

TEST(DiagnosticLineTest, ALineThatCouldNotBeWrittenEndsTheLines) {
  CapturedStdout out;
  // Standard output a pipe whose reader is gone, as the sandbox's broken-pipe case has it.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[0]);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pipeEnds[1], STDOUT_FILENO), 0);
  close(pipeEnds[1]);
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  PrintLine("lost ", 1ul);
  EXPECT_NE(ferror(stdout), 0);
  ASSERT_GE(dup2(saved, STDOUT_FILENO), 0);
  close(saved);
  sigaction(SIGPIPE, &previous, NULL);

  PrintLine("dropped");
  PrintLine("dropped ", std::string("too"));
  EXPECT_EQ(out.Written(), "");
  // What the C library kept of the failed line may go out with the last flush; no dropped one.
  clearerr(stdout);
  EXPECT_EQ(out.Finish().find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace diagnostics
}  // namespace orvel
