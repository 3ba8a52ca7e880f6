// upgrade-pack: builds, inspects and verifies upgrade containers on a workstation. verify and
// extract run the device's own reader, so a file that passes here passes on the device.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/upgrade_pack/commands.h"

namespace {

const char kUsage[] =
    "usage: upgrade-pack COMMAND [ARGS...]\n"
    "\n"
    "Builds and checks the upgrade containers the device installs.\n"
    "\n"
    "commands:\n"
    "  create OUT COMPONENT...   write a container of the components, in the order given\n"
    "  info FILE                 show the headers and check every component's digest\n"
    "  verify FILE               run the device's own reader over the file\n"
    "  extract FILE INDEX OUT    copy out one component the way the device does\n"
    "\n"
    "'upgrade-pack COMMAND --help' describes a command; 'upgrade-pack --version' prints\n"
    "the tool's version.\n"
    "exit status: 0 success, 1 the file is rejected or an output failed (standard output\n"
    "too: a report that could not be written), 2 bad usage or input refused by create.\n";

// The value run returns becomes the exit status of the whole program.
struct Command {
  const char* name;
  int (*run)(const orvel::pack::Args&);
};

// Names are compared whole and case-sensitively, so an abbreviation such as "ver" falls through to
// the unknown command error.
const Command kCommands[] = {
    {"create", orvel::pack::RunCreate},
    {"info", orvel::pack::RunInfo},
    {"verify", orvel::pack::RunVerify},
    {"extract", orvel::pack::RunExtract},
};

}  // namespace

int main(int argc, char** argv) {
  orvel::pack::HoldStandardDescriptors();
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return orvel::pack::kExitUsage;
  }
  std::string name = argv[1];
  // Past a file-size limit a write fails like any other, and is reported as one, instead of
  // ending the run by a signal.
  std::signal(SIGXFSZ, SIG_IGN);
  if (orvel::pack::IsHelp(name)) {
    std::fputs(kUsage, stdout);
    return orvel::pack::FinishStandardOutput(nullptr, orvel::pack::kExitOk);
  }
  if (name == "--version") {
    std::printf("upgrade-pack %s\n", UPGRADE_PACK_VERSION);
    return orvel::pack::FinishStandardOutput(nullptr, orvel::pack::kExitOk);
  }
  orvel::pack::Args args(argv + 2, argv + argc);
  for (const Command& command : kCommands) {
    if (name == command.name) {
      return orvel::pack::FinishStandardOutput(command.name, command.run(args));
    }
  }
  std::fprintf(stderr, "upgrade-pack: unknown command '%s'; see 'upgrade-pack --help'\n",
               name.c_str());
  return orvel::pack::kExitUsage;
}
