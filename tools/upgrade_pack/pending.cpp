/*
 * Gives info, verify and extract bodies that ignore their arguments, report an error and return
 * kExitUsage.
 */
#include "tools/upgrade_pack/commands.h"
namespace orvel {
namespace pack {
int RunInfo(const Args&) {
  Error("info", "not built yet");
  return kExitUsage;
}
int RunVerify(const Args&) {
  Error("verify", "not built yet");
  return kExitUsage;
}
int RunExtract(const Args&) {
  Error("extract", "not built yet");
  return kExitUsage;
}
}  // namespace pack
}  // namespace orvel
