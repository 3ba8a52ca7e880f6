#include "driver/system_log.h"

#include <errno.h>
#include <stdarg.h>
#include <syslog.h>

namespace orvel {
namespace upgrader {

namespace {

#if !defined(__GLIBC__)
// The errors after which musl has already reconnected and sent the record once more.
bool ResentAfterLostConnection(int error) {
  return error == ECONNREFUSED || error == ECONNRESET || error == ENOTCONN || error == EPIPE;
}
#endif

}  // namespace

void Log(int priority, const char* format, ...) {
  const int saved = errno;
  va_list arguments;
  va_start(arguments, format);
#if defined(__GLIBC__)
  vsyslog(priority, format, arguments);
#else
  // musl's syslog leaves errno as it found it, except after a send that failed: a record that
  // went out leaves errno 0 here, and only a lost one is sent again.
  va_list again;
  va_copy(again, arguments);
  errno = 0;
  vsyslog(priority, format, arguments);
  if (errno != 0 && !ResentAfterLostConnection(errno)) {
    vsyslog(priority, format, again);
  }
  va_end(again);
#endif
  va_end(arguments);
  errno = saved;
}

}  // namespace upgrader
}  // namespace orvel
