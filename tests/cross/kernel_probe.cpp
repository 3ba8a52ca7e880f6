// Starts the way the upgrader starts, with the same toolchain and link flags, so that the C and C++
// libraries' start-up can be tried on the device's kernel release without running the upgrader
// itself: prints the kernel release it sees, formatted through a string stream as the upgrader's
// command buffer does, and runs one command through the shell.
#include <sys/utsname.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

int main() {
  struct utsname names;
  if (uname(&names) != 0) {
    std::perror("uname");
    return 1;
  }
  int status = std::system("exit 3");
  std::ostringstream line;
  line << "release " << names.release << " shell " << WEXITSTATUS(status) << "\n";
  std::fputs(line.str().c_str(), stdout);
  return 0;
}
