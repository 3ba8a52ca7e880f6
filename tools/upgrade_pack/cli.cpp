// Messages, option splitting and the end of standard output, shared by the commands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fileutils/posix_io.h"
#include "tools/upgrade_pack/commands.h"

namespace orvel {
namespace pack {
namespace {

const char kNullDevice[] = "/dev/null";

}  // namespace

void Error(const char* command, const std::string& message) {
  std::fprintf(stderr, "upgrade-pack: %s: %s\n", command, message.c_str());
}

void Warning(const std::string& message) {
  std::fprintf(stderr, "upgrade-pack: warning: %s\n", message.c_str());
}

void Note(const std::string& message) {
  std::fprintf(stderr, "upgrade-pack: note: %s\n", message.c_str());
}

int UsageError(const char* command, const std::string& message) {
  std::fprintf(stderr, "upgrade-pack: %s: %s\nsee 'upgrade-pack %s --help'\n", command,
               message.c_str(), command);
  return kExitUsage;
}

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

bool TakeOptionValue(const Args& args, size_t& i, std::string& name, std::string& value) {
  const std::string& arg = args[i];
  size_t equals = arg.find('=');
  if (equals != std::string::npos) {
    name = arg.substr(2, equals - 2);
    value = arg.substr(equals + 1);
    return true;
  }
  name = arg.substr(2);
  if (i + 1 >= args.size()) {
    return false;
  }
  value = args[++i];
  return true;
}

void HoldStandardDescriptors() {
  // In order: open takes the lowest free descriptor, which is then the one found closed. It is
  // held for the run. Read-only, so that a write to it fails (EBADF) as on the closed one.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      posix::RetryOnEintr([]() { return ::open(kNullDevice, O_RDONLY); });
    }
  }
}

int FinishStandardOutput(const char* command, int status) {
  // The stream's error flag outlives the write that set it: the device reader's diagnostic lines
  // stop at the first failed flush, and only the flag tells of it afterwards, without errno.
  bool failed = std::ferror(stdout) != 0;
  int error = 0;
  if (std::fflush(stdout) != 0) {
    failed = true;
    error = errno;
  }
  // Closed here, not at exit, so that a write error the close reports is seen too.
  if (std::fclose(stdout) != 0) {
    failed = true;
    error = error != 0 ? error : errno;
  }
  if (!failed) {
    return status;
  }
  std::string message = "cannot write standard output";
  if (error != 0) {
    message += std::string(": ") + std::strerror(error);
  }
  if (command != nullptr) {
    Error(command, message);
  } else {
    std::fprintf(stderr, "upgrade-pack: %s\n", message.c_str());
  }
  return kExitFailed;
}

}  // namespace pack
}  // namespace orvel
