// The run's records in the system log, through the C library's syslog.
#ifndef ORVEL_DRIVER_SYSTEM_LOG_H
#define ORVEL_DRIVER_SYSTEM_LOG_H

namespace orvel {
namespace upgrader {

// syslog(priority, format, ...), with one more attempt when the C library says that it could not
// send the record. glibc reconnects and sends a record again itself after any failed send; musl
// does so only after a lost connection, and a record it could not send otherwise (a full socket
// buffer, a failed allocation in the kernel) is gone without a trace. errno is kept.
void Log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace upgrader
}  // namespace orvel

#endif
