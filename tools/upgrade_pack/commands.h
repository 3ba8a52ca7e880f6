// The commands of upgrade-pack. Each takes the arguments after its name and returns the process's
// exit status; messages go to stderr, reports to stdout.
#ifndef ORVEL_TOOLS_UPGRADE_PACK_COMMANDS_H
#define ORVEL_TOOLS_UPGRADE_PACK_COMMANDS_H

#include <string>
#include <vector>

namespace orvel {
namespace pack {

// 0: done, or the container is sound; 1: the container is rejected or an output failed;
// 2: bad usage, or create refused its input.
enum ExitStatus { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

using Args = std::vector<std::string>;

int RunCreate(const Args& args);
int RunInfo(const Args& args);
int RunVerify(const Args& args);
int RunExtract(const Args& args);

// "upgrade-pack: COMMAND: " + message, on stderr.
void Error(const char* command, const std::string& message);
void Warning(const std::string& message);
// What is worth knowing but harms nothing, on stderr.
void Note(const std::string& message);
// Reports a usage error with a hint to --help; returns kExitUsage.
int UsageError(const char* command, const std::string& message);

bool IsHelp(const std::string& arg);

// Puts /dev/null, read-only, on any of descriptors 0, 1 and 2 that the run was started without,
// so that no file the tool opens takes their place (a container written where error messages go,
// or a held input hidden with the reader's lines); writes to them still fail.
void HoldStandardDescriptors();

// What a run ends with once its command has returned status: standard output flushed and closed,
// and kExitFailed, with one line on stderr naming it, when any of it could not be written (a
// report that never reached its reader is no success). command is null for the tool's own
// --help and --version.
int FinishStandardOutput(const char* command, int status);

// Splits "--name=value" or "--name" "value"; advances i past what it took. False when the value
// is missing.
bool TakeOptionValue(const Args& args, size_t& i, std::string& name, std::string& value);

}  // namespace pack
}  // namespace orvel

#endif
