// The upgrade sequence: prepares the device through shell commands, starts the watchdog feeder,
// verifies the upgrade container from the ramdisk, stages its validator, kernel image and
// filesystem database on a fresh tmpfs and runs the validator. Every run, successful or not,
// ends in SyncAndReboot, which hands the device to the hardware watchdog so that it restarts;
// the program never gives the device back to its services. Nothing here throws out of main: an
// allocation failure still ends through SyncAndReboot, whose watchdog command needs no memory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cleanup/cleanup_k4nnn.h"
#include "container/format.h"
#include "container/upgrade_file.h"
#include "driver/command_stream.h"
#include "driver/restart_fallbacks.h"
#include "driver/staging.h"
#include "driver/stale_files.h"
#include "driver/system_log.h"
#include "fileutils/posix_io.h"
#include "fileutils/tree_removal.h"

namespace {

using orvel::upgrader::CommandStream;
using orvel::upgrader::Log;

const char kStartMessage[] = "Upg: V0.0.1: Beginning upgrade\n";
const char kNoWatchdogMessage[] = "%s: No watchdog provided\n";
const char kCleanupMessage[] = "Running cleanup to allow for upgrade\n";
const char kCleanupFailedMessage[] = "Unable to sufficiently cleanup the OS\n";
const char kNoUpgradeFileMessage[] = "Unable to locate upgrade file\n";
const char kSeveralUpgradeFilesMessage[] =
    "Unable to choose an upgrade file: %lu entries in %s begin with \"%s\"\n";
const char kMarkerFailedMessage[] = "Unable to create marker %s: %s\n";
const char kParseFailedMessage[] = "Unable to parse file: %s\n";
const char kExtractFailedMessage[] = "Unable to extract files: %s\n";
const char kSuccessMessage[] = "Successfully upgraded firmware\n";
const char kValidationFailedMessage[] = "Firmware validation failed with status %d\n";
const char kValidationShellSignalMessage[] =
    "Firmware validation failed with status %d (killed by signal %d)\n";
const char kValidationSignalMessage[] = "Firmware validation failed: killed by signal %d\n";
const char kOutOfMemoryMessage[] = "Unable to continue: out of memory\n";
const char kMountFailedMessage[] = "Unable to mount the ramdisk: %s\n";
const char kStageFailedMessage[] = "Unable to stage %s: %s\n";
const char kCommandRetryMessage[] = "Command not started (status %d), trying again: %s\n";
const char kFeederKilledMessage[] = "Killed %lu processes named %s that pkill left running\n";
const char kArmingMessage[] =
    "Arming the watchdog itself: the watchdog command ended with status %d\n";
const char kArmFailedMessage[] = "Unable to arm the watchdog: %s: %s\n";

// The two markers, created by the upgrader itself as touch would create them, or their times set
// when they exist. The ramdisk at this point is the boot script's, which every process may write:
// neither marker is reached through a link, or opened as a fifo or device.
const char kStartedMarker[] = "/etc/upgrade_started";
const char kWaitMarker[] = "/tmp/ramdisk/qel-wait-during-startup";
const int kMarkerFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
const mode_t kMarkerMode = 0666;  // as touch creates a file, less the umask
const char kStopServiceManagerCommand[] = "pkill -SIGINT service-manager";
const char kBackgroundSuffix[] = " &";
const char kUnmountRamdiskCommand[] = "umount /tmp/ramdisk/";
// Mounted without a mode a tmpfs is writable by everyone (1777); the staged components must lie
// where only root can put or replace a name, so that the moves follow nothing another user made.
// The mount is then checked by that mode, among others.
const char kMountRamdiskCommand[] = "mount -t tmpfs -o size=30M,mode=0755 /tmp/ramdisk/";
static_assert(orvel::format::kStagingTmpfsBytes == 30u * 1024 * 1024,
              "the mount's size= is the staging tmpfs that upgrade-pack checks containers against");
const unsigned kRamdiskMode = 0755;
const char kValidateCommand[] =
    "/tmp/ramdisk/fs-validator /tmp/ramdisk/kernel_image /tmp/ramdisk/filesystem.db";
const char kRemoveStartedMarkerCommand[] = "rm /etc/upgrade_started";
const char kKillCommand[] = "pkill -9 ";
const char kWatchdogCommand[] = "watchdog /dev/watchdog -T 5";
// What the watchdog command is asked to do, for the upgrader to do itself when it could not.
const char kWatchdogDevice[] = "/dev/watchdog";
const int kWatchdogTimeoutSeconds = 5;

// A command whose shell could not be started (system() could not fork, or its child could not
// run the shell: 127, which is also what glibc's system() gives when it could not fork) ran
// nothing, and a failed fork is usually brief. It is tried again, after a pause, before the run
// relies on what it would have done. musl's system() gives -1 for a failed fork and for a
// failed wait alike, so a command may then run twice: none of these does harm run again (a
// second move, unmount, mount, kill or watchdog finds its work done, a second feeder is killed by
// name with the first). The validator is never run again: 127 can be its own status, and -1 may
// follow a run of it.
const unsigned kCommandAttempts = 4;
const unsigned kCommandRetryPauseSeconds = 1;
const int kShellNotRun = 127;

// A shell reports a command that a signal killed with 128 and the signal's number as its own exit
// status; a shell that ran the validator in its own place is itself the one killed.
const int kShellSignalBase = 128;
const int kLastSignal = 64;

// Stale upgrade files: every name below /tmp/ (the ramdisk included) that begins with "ud" but
// not with "ud" and a time stamp close to now (driver/stale_files.h). The upgrader walks /tmp/
// itself, by descriptor: the device's find and rm -rf walk by path names, which another user's
// process can turn into a link to anywhere while they walk.
const char kTmpDirectory[] = "/tmp/";
const int kTmpDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC;

// The log records carry the invocation name as their tag, on the user facility, without a process
// id. Left to itself, musl tags records with nothing at all (": Upg: ..."), so the tag is set
// before the first record, exactly as glibc would choose it, and the device's log reads the same
// whichever C library the upgrader was built with. The log's socket is connected then too
// (LOG_NDELAY): a socket or connection that fails at the first record loses it in glibc, which
// only retries a send, while a failure here is made good by the first record, which both C
// libraries begin by connecting again when they are not.
const int kLogOptions = LOG_NDELAY;
const int kLogFacility = LOG_USER;

// Room the upgrade needs on "/": 25 MiB, which upgrade-pack checks containers against too.
const uint32_t kRequiredFreeSpace = orvel::format::kRequiredFreeBytes;

const char kRamdiskDirectory[] = "/tmp/ramdisk/";
// The mount point as the staging checks it: a trailing slash would have a link there followed.
const char kRamdiskMountPoint[] = "/tmp/ramdisk";
const char kUpgradeFilePrefix[] = "ud";
const size_t kUpgradeFilePathSize = 32;

// The feeder path's first characters are the directory it lies in; the rest is the name by which
// the running feeder is killed. pkill compares process names, which the kernel keeps to their
// first 15 characters, so a longer name is cut to those: whole, it would match nothing and leave
// the feeder feeding the watchdog.
const std::string::size_type kFeederDirectoryLength = 5;
const std::string::size_type kProcessNameLength = 15;

const uint32_t kValidatorIndex = orvel::format::kValidatorComponent;
const uint32_t kKernelImageIndex = orvel::format::kKernelImageComponent;
const uint32_t kFilesystemDbIndex = orvel::format::kFilesystemDbComponent;

struct Component {
  uint32_t index;
  const char* destination;
  const char* name;  // in /tmp/ and on the ramdisk
  const char* staged;
  const char* moveCommand;
};

// In the order the device needs them: the validator first, so that a container without one stops
// before anything else is written.
const Component kComponents[] = {
    {kValidatorIndex, "/tmp/fs-validator", "fs-validator", "/tmp/ramdisk/fs-validator",
     "mv /tmp/fs-validator /tmp/ramdisk/fs-validator"},
    {kKernelImageIndex, "/tmp/kernel_image", "kernel_image", "/tmp/ramdisk/kernel_image",
     "mv /tmp/kernel_image /tmp/ramdisk/kernel_image"},
    {kFilesystemDbIndex, "/tmp/filesystem.db", "filesystem.db", "/tmp/ramdisk/filesystem.db",
     "mv /tmp/filesystem.db /tmp/ramdisk/filesystem.db"},
};
const size_t kComponentCount = sizeof(kComponents) / sizeof(kComponents[0]);

bool ShellNotStarted(int status) {
  return status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == kShellNotRun);
}

// A status of system() as a shell reports it: the exit status, 128 and the number of the signal
// that ended the command, or -1 when there was none.
int ShellStatus(int status) {
  if (status != -1 && WIFEXITED(status)) {
    return WEXITSTATUS(status);
  }
  if (status != -1 && WIFSIGNALED(status)) {
    return kShellSignalBase + WTERMSIG(status);
  }
  return status;
}

// Runs text through the shell, again while its shell could not be started. Needs no memory.
int RunShell(const char* text) {
  int status = system(text);
  for (unsigned attempt = 1; attempt < kCommandAttempts && ShellNotStarted(status); ++attempt) {
    Log(LOG_ERR, kCommandRetryMessage, ShellStatus(status), text);
    sleep(kCommandRetryPauseSeconds);
    status = system(text);
  }
  return status;
}

// Runs the buffer's command through the shell and leaves the buffer empty for the next one.
int RunCommand(CommandStream& command) {
  const std::string text = command.Text();
  command.Clear();
  return RunShell(text.c_str());
}

// One shell word that stands for text exactly, whatever characters it holds.
std::string ShellQuote(const std::string& text) {
  std::string quoted("'");
  for (std::string::size_type i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "'\\''";
    } else {
      quoted += text[i];
    }
  }
  quoted += '\'';
  return quoted;
}

// Creates path as touch does, or sets its times to now, without following a link; a fifo,
// device or directory at the name is refused. A failure is logged and the run goes on, as it
// went on past a failed touch.
void TouchMarker(const char* path) {
  orvel::posix::UniqueFd fd(
      orvel::posix::RetryOnEintr([&]() { return open(path, kMarkerFlags, kMarkerMode); }));
  int error = 0;
  struct stat st;
  if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (futimens(fd.Get(), NULL) != 0) {  // utimensat(fd, NULL, NULL, 0): Linux 2.6.22
    error = errno;
  }
  if (error != 0) {
    Log(LOG_ERR, kMarkerFailedMessage, path, strerror(error));
  }
}

// The stale upgrade files, then the components of an earlier attempt that power loss cut short:
// they lie on "/" still, where /tmp is, and the space gate would count them as used and, since
// the clean-up does not know all of them, could never free the room an uninterrupted run finds,
// so that no later attempt would pass. They go before the gate measures, each as itself: a
// planted link or fifo, never what it names, a directory with what it holds.
void RemoveComponentsFrom(int tmp) {
  for (size_t i = 0; i < kComponentCount; ++i) {
    orvel::upgrader::tree::RemoveEntry(tmp, kComponents[i].name);
  }
}

int OpenTmp() {
  return orvel::posix::RetryOnEintr([&]() { return open(kTmpDirectory, kTmpDirectoryFlags); });
}

void RemoveStaleAndLeftoverFiles() {
  orvel::posix::UniqueFd tmp(OpenTmp());
  if (!tmp.Valid()) {
    return;
  }
  const uint32_t stamp = static_cast<uint32_t>(time(NULL)) / orvel::upgrader::kStaleStampDivisor;
  orvel::upgrader::RemoveStaleUpgradeFiles(tmp.Get(), stamp);
  RemoveComponentsFrom(tmp.Get());
}

// A staging that went wrong leaves the components where they were extracted, on "/": nothing
// will use them, and they hold room the next attempt's space gate needs.
void RemoveExtractedComponents() {
  orvel::posix::UniqueFd tmp(OpenTmp());
  if (tmp.Valid()) {
    RemoveComponentsFrom(tmp.Get());
  }
}

// The one entry of the ramdisk whose name begins with "ud". Found: path receives
// "/tmp/ramdisk/" "/" and its name, cut to fit the buffer. More than one: none is taken, since
// any process may add a valid container of its own there (an MD5 digest is no secret), and which
// one the directory lists first is no choice; count tells how many.
enum Location { kLocated, kNotFound, kSeveral };

Location LocateUpgradeFile(std::string& path, unsigned long& count) {
  DIR* directory = opendir(kRamdiskDirectory);
  if (directory == NULL) {
    return kNotFound;
  }
  count = 0;
  bool written = false;
  char buffer[kUpgradeFilePathSize];
  const size_t prefixLength = sizeof(kUpgradeFilePrefix) - 1;
  for (struct dirent* entry = readdir(directory); entry != NULL; entry = readdir(directory)) {
    if (strncmp(entry->d_name, kUpgradeFilePrefix, prefixLength) == 0) {
      if (++count == 1) {
        // Of a longer name only what fits remains; the reader then fails to open the cut path.
        written = snprintf(buffer, sizeof(buffer), "%s/%s", kRamdiskDirectory, entry->d_name) >= 0;
      }
    }
  }
  closedir(directory);
  if (count > 1) {
    return kSeveral;
  }
  if (count == 0 || !written) {
    return kNotFound;
  }
  path = buffer;
  return kLocated;
}

// The validator's status as people read it: its exit status, or the signal that ended it. A
// status that system() could not even produce (no shell started) is given as it came, -1.
void LogValidationFailure(int status) {
  if (status == -1 || (!WIFSIGNALED(status) && !WIFEXITED(status))) {
    Log(LOG_ERR, kValidationFailedMessage, status);
  } else if (WIFSIGNALED(status)) {
    Log(LOG_ERR, kValidationSignalMessage, WTERMSIG(status));
  } else if (WEXITSTATUS(status) > kShellSignalBase &&
             WEXITSTATUS(status) <= kShellSignalBase + kLastSignal) {
    Log(LOG_ERR, kValidationShellSignalMessage, WEXITSTATUS(status),
        WEXITSTATUS(status) - kShellSignalBase);
  } else {
    Log(LOG_ERR, kValidationFailedMessage, WEXITSTATUS(status));
  }
}

// Standard output may be a pipe whose reader is gone; the diagnostic lines must not kill the run
// before it reaches the watchdog, so SIGPIPE only fails the write, whose error is of no use to a
// run that cannot report it. A handler rather than SIG_IGN: the kernel resets a handled signal to
// its default at exec, so the programs the run starts behave as they would anywhere else.
void IgnoreBrokenPipe(int) {}

void SurviveBrokenPipe() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = IgnoreBrokenPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Without the handler the run is as before: a reader that stays is all it then relies on.
  sigaction(SIGPIPE, &action, NULL);
}

// The invocation name without its directory; empty when there is none.
const char* InvocationShortName(int argc, char* argv[]) {
  if (argc < 1 || argv[0] == NULL) {
    return "";
  }
  const char* slash = strrchr(argv[0], '/');
  return slash != NULL ? slash + 1 : argv[0];
}

}  // namespace

// Flushes, kills and deletes the feeder and starts the watchdog that restarts the device. Must
// reach the watchdog command on every path, so nothing it does may throw past that point.
static int SyncAndReboot(const std::string& feeder, int result) {
  sync();
  try {
    if (feeder.size() >= kFeederDirectoryLength) {
      CommandStream command;
      command << kKillCommand;
      const std::string name = feeder.substr(kFeederDirectoryLength, kProcessNameLength);
      // An empty quoted pattern would match every process; the bare command matches none.
      if (!name.empty()) {
        command << ShellQuote(name);
      }
      // pkill ends with 0 once it has signalled a process. Otherwise it may have found none, or
      // never run: a feeder left running would keep the watchdog fed, and the device, its
      // services stopped, would never restart.
      if (RunCommand(command) != 0 && !name.empty()) {
        const unsigned long killed = orvel::upgrader::KillProcessesNamed(name.c_str());
        if (killed > 0) {
          Log(LOG_ERR, kFeederKilledMessage, killed, name.c_str());
        }
      }
    }
  } catch (...) {
    // Out of memory: the feeder keeps running, but the watchdog below still restarts the device.
  }
  unlink(feeder.c_str());
  // The command stays in the background once it has armed the watchdog, and ends with 0; any
  // other status means it did not, and the device would run on.
  const int status = RunShell(kWatchdogCommand);
  if (status != 0) {
    Log(LOG_ERR, kArmingMessage, ShellStatus(status));
    const char* step = "";
    if (!orvel::upgrader::ArmWatchdog(kWatchdogDevice, kWatchdogTimeoutSeconds, step)) {
      Log(LOG_ERR, kArmFailedMessage, step, strerror(errno));
    }
  }
  return result;
}

int main(int argc, char* argv[]) {
  SurviveBrokenPipe();
  openlog(InvocationShortName(argc, argv), kLogOptions, kLogFacility);
  Log(LOG_ERR, kStartMessage);

  if (argc < 2) {
    const char* name = (argc > 0 && argv[0] != NULL) ? argv[0] : "";
    Log(LOG_ERR, kNoWatchdogMessage, name);
    return SyncAndReboot(std::string(), 0);
  }

  std::string feeder;
  // The exit status should an allocation fail: 0 until the container has been verified, 1 after.
  int result = 0;
  try {
    feeder = argv[1];
    CommandStream command;

    TouchMarker(kStartedMarker);
    TouchMarker(kWaitMarker);
    sleep(1);
    sync();
    command << kStopServiceManagerCommand;
    RunCommand(command);

    RemoveStaleAndLeftoverFiles();

    command << ShellQuote(feeder) << kBackgroundSuffix;
    RunCommand(command);

    // Space gate. A failed measurement passes it: the upgrade may still fit, and refusing would
    // leave the device on its old firmware for want of a number.
    orvel::upgrader::cleanup::CleanupK4NNN cleanup(kRequiredFreeSpace);
    bool required = false;
    if (cleanup.RequireCleanup(required) && required) {
      Log(LOG_DEBUG, kCleanupMessage);
      bool enough = false;
      if (!cleanup.PerformCleanup(enough) || !enough) {
        Log(LOG_ERR, kCleanupFailedMessage);
        return SyncAndReboot(feeder, 0);
      }
    }

    std::string upgradeFilePath;
    unsigned long upgradeFiles = 0;
    const Location location = LocateUpgradeFile(upgradeFilePath, upgradeFiles);
    if (location == kSeveral) {
      Log(LOG_ERR, kSeveralUpgradeFilesMessage, upgradeFiles, kRamdiskDirectory,
          kUpgradeFilePrefix);
      return SyncAndReboot(feeder, 0);
    }
    if (location != kLocated) {
      Log(LOG_ERR, kNoUpgradeFileMessage);
      return SyncAndReboot(feeder, 0);
    }

    orvel::upgradeFile::UpgradeFile upgradeFile(upgradeFilePath);
    if (!upgradeFile.ParseFile()) {
      Log(LOG_ERR, kParseFailedMessage, upgradeFile.ErrorMessage().c_str());
      return SyncAndReboot(feeder, 0);
    }
    result = 1;

    for (size_t i = 0; i < kComponentCount; ++i) {
      if (!upgradeFile.ExtractFile(kComponents[i].index, kComponents[i].destination)) {
        Log(LOG_DEBUG, kExtractFailedMessage, upgradeFile.ErrorMessage().c_str());
        return SyncAndReboot(feeder, 1);
      }
    }

    unlink(upgradeFilePath.c_str());
    sync();
    command << kUnmountRamdiskCommand;
    RunCommand(command);
    command << kMountRamdiskCommand;
    RunCommand(command);
    // Without the new mount the moves would land on the old ramdisk, which every process can
    // write, or in the directory under it on "/", hidden at the next boot.
    std::string reason;
    orvel::posix::UniqueFd ramdisk(
        orvel::upgrader::OpenFreshTmpfs(kRamdiskMountPoint, kRamdiskMode, reason));
    if (!ramdisk.Valid()) {
      Log(LOG_ERR, kMountFailedMessage, reason.c_str());
      RemoveExtractedComponents();
      return SyncAndReboot(feeder, 1);
    }
    for (size_t i = 0; i < kComponentCount; ++i) {
      command << kComponents[i].moveCommand;
      RunCommand(command);
    }
    sync();
    for (size_t i = 0; i < kComponentCount; ++i) {
      if (!orvel::upgrader::IsStagedAsVerified(ramdisk.Get(), kComponents[i].name, upgradeFile,
                                               kComponents[i].index, reason)) {
        Log(LOG_ERR, kStageFailedMessage, kComponents[i].staged, reason.c_str());
        RemoveExtractedComponents();
        return SyncAndReboot(feeder, 1);
      }
    }
    ramdisk.Reset();

    command << kValidateCommand;
    const std::string validation = command.Text();
    command.Clear();
    const int status = system(validation.c_str());
    if (status == 0) {
      command << kRemoveStartedMarkerCommand;
      RunCommand(command);
      Log(LOG_DEBUG, kSuccessMessage);
    } else {
      LogValidationFailure(status);
    }
    return SyncAndReboot(feeder, 1);
  } catch (...) {
    // Only an allocation can fail here; the run still ends as every run does, and says why.
    Log(LOG_ERR, kOutOfMemoryMessage);
  }
  return SyncAndReboot(feeder, result);
}
