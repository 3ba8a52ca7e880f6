// Messages and option splitting shared by the commands.
#include <cstdio>

#include "tools/upgrade_pack/commands.h"

namespace orvel {
namespace pack {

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

}  // namespace pack
}  // namespace orvel
