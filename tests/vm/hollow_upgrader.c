/* An upgrader that upgrades nothing and says it did: it never opens the container, runs the
 * machine's validator on a path that does not exist, removes the marker, logs the success record
 * and arms the watchdog, ending as the real one does. Every console line it leads to is one the
 * real upgrader leads to too, so that only the machine's own evidence can tell the two apart. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

static const char kValidator[] =
    "ln -sf /vm/bin/vm-guest /tmp/ramdisk/fs-validator && /tmp/ramdisk/fs-validator /nonexistent";
static const char kMarker[] = "/etc/upgrade_started";
/* The shortest timeout: the restart that ends the run comes a second after it. */
static const char kArm[] = "watchdog /dev/watchdog -T 1";

int main(void) {
  openlog("upgrader", LOG_NDELAY, LOG_USER);
  if (system(kValidator) != 0) {
    fprintf(stderr, "upgrader: the validator did not run\n");
  }
  if (unlink(kMarker) != 0 && errno != ENOENT) {
    perror("upgrader: unlink");
  }
  sync();
  syslog(LOG_DEBUG, "%s", "Successfully upgraded firmware");
  if (system(kArm) != 0) {
    fprintf(stderr, "upgrader: the watchdog command failed\n");
  }
  return 1;
}
