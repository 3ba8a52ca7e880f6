/* The sandbox's stand-in for the device's long-running programs: the watchdog feeder and the
 * service manager. A program, not a script, because the device's pkill finds them by their
 * command line, whose first word is a program's own path but a script's interpreter. The name it
 * is started by picks the part it plays:
 *   service-manager  notes "ready", then waits for SIGINT or SIGTERM, notes which, and exits 0;
 *   any other name   the feeder: notes its process id and arguments, then says that it has by
 *                    an empty file named after its process id, and runs until killed.
 * Notes go to the sandbox's record files below /.sandbox, in the sandbox's record format: the
 * count of fields, then each field as its byte length and its bytes, each on a line. Built by the
 * sandbox with musl, statically, so that it runs under the kernel floor too. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char kServiceManagerName[] = "service-manager";
static const char kFeederRecords[] = "/.sandbox/feeder";
static const char kFeederNoted[] = "/.sandbox/feeder-noted.";
static const char kServiceManagerRecords[] = "/.sandbox/service-manager";
static const char kServiceManagerReady[] = "/.sandbox/service-manager.ready";

static volatile sig_atomic_t received;

static int append(const char* path, const char* data, size_t length) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return -1;
  }
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      close(fd);
      return -1;
    }
    data += written;
    length -= (size_t)written;
  }
  return close(fd);
}

/* One record: the process id, then every argument. */
static int record_start(int argc, char** argv) {
  char pid[24];
  size_t size = 64 + (size_t)snprintf(pid, sizeof pid, "%ld", (long)getpid());
  for (int i = 0; i < argc; ++i) {
    size += strlen(argv[i]) + 24;
  }
  char* buffer = malloc(size);
  if (buffer == NULL) {
    return -1;
  }
  size_t used = (size_t)snprintf(buffer, size, "%d\n%zu\n%s\n", argc + 1, strlen(pid), pid);
  for (int i = 0; i < argc; ++i) {
    size_t length = strlen(argv[i]);
    used += (size_t)snprintf(buffer + used, size - used, "%zu\n", length);
    memcpy(buffer + used, argv[i], length);
    used += length;
    buffer[used++] = '\n';
  }
  int result = append(kFeederRecords, buffer, used);
  free(buffer);
  if (result != 0) {
    return result;
  }
  char noted[sizeof kFeederNoted + sizeof pid];
  snprintf(noted, sizeof noted, "%s%s", kFeederNoted, pid);
  return append(noted, "", 0);
}

static void note(int signal_number) { received = signal_number; }

static int service_manager(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = note;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGINT, &action, NULL) != 0 || sigaction(SIGTERM, &action, NULL) != 0) {
    return 1;
  }
  if (append(kServiceManagerReady, "ready\n", 6) != 0) {
    return 1;
  }
  while (!received) {
    pause();
  }
  const char* text = received == SIGINT ? "SIGINT\n" : "SIGTERM\n";
  return append(kServiceManagerRecords, text, strlen(text)) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "";
  const char* slash = strrchr(name, '/');
  if (strcmp(slash != NULL ? slash + 1 : name, kServiceManagerName) == 0) {
    return service_manager();
  }
  if (record_start(argc, argv) != 0) {
    return 1;
  }
  for (;;) {
    pause();
  }
}
