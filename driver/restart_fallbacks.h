// What the upgrader does itself when a command of its last steps could not do it: every run must
// leave the device restarting, with nothing left to feed the watchdog. Both use only what Linux
// 2.6.35 has: /proc/PID/stat, kill and the watchdog driver's ioctl.
#ifndef ORVEL_DRIVER_RESTART_FALLBACKS_H
#define ORVEL_DRIVER_RESTART_FALLBACKS_H

namespace orvel {
namespace upgrader {

// Sends SIGKILL to every process whose name (the kernel's, at most 15 characters) is name,
// other than this one and the first process; zombies, already ended, are left alone. Returns how
// many were signalled; 0 also when /proc cannot be read.
unsigned long KillProcessesNamed(const char* name);

// Opens the watchdog device, which starts it, sets its timeout and closes it without the magic
// character, so that the driver goes on counting and restarts the device once the timeout has
// passed. False when a step failed, with step naming it and errno telling why: a device opened
// whose timeout could not be set still restarts the device, after the driver's own timeout.
bool ArmWatchdog(const char* device, int timeoutSeconds, const char*& step);

}  // namespace upgrader
}  // namespace orvel

#endif
