/* The virtual machine's own programs, one static binary whose name picks the part it plays:
 *   wd-feeder      the watchdog feeder: opens /dev/watchdog, gives it a long timeout and feeds
 *                  it every second until it is killed (it never closes the device on purpose);
 *   watchdog       the device's arming command, "watchdog /dev/watchdog -T 5": opens the device,
 *                  sets the timeout and exits without the magic close, so the timer runs on unfed;
 *   fs-validator   the validator: reports its arguments with their sizes and SHA-256 digests
 *                  (the host compares them with the container's components) and the mounts of
 *                  /tmp/ramdisk, then exits 0 (or the status in /etc/vm-validator-status);
 *   vm-logd        the system log: reads /dev/log and writes each record to the console;
 *   vm-insmod      loads each kernel module file named;
 *   vm-watch       waits until the file PATH exists with fewer than SIZE bytes and says so;
 *   vm-stamp       prints the time in seconds divided by 1000, the stamp of an upgrade file name;
 *   vm-poweroff    powers the machine off (the end of the accelerator probe);
 *   vm-fill        vm-fill FILLER [BYTES]: grows or shrinks the file FILLER until exactly BYTES
 *                  are free on its filesystem, then says how much is free there;
 *   vm-switch-root vm-switch-root DIR INIT: moves the filesystem mounted at DIR onto "/", makes
 *                  it the root and runs INIT there in its own place (as process 1).
 * Everything it has to say goes to the console as one line beginning "@@vm ", which the host
 * reads with its own clock: markers are what power cuts are aimed at. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

/* The watchdog interface's two requests, as the kernel defines them (the C library brings no
 * kernel headers). */
#define WDIOC_SETTIMEOUT _IOWR('W', 6, int)
#define WDIOC_GETTIMEOUT _IOR('W', 7, int)

static const char kConsole[] = "/dev/console";
static const char kWatchdogDevice[] = "/dev/watchdog";
static const char kFeederName[] = "wd-feeder";
static const char kLogSocket[] = "/dev/log";
static const char kRamdisk[] = "/tmp/ramdisk";
static const char kValidatorStatus[] = "/etc/vm-validator-status";
static const int kFeederTimeout = 60; /* seconds: long beside a feed every second */
/* A filesystem's metadata grows with the file that fills it (an extent block, say): each round
 * measures again and sets the filler's size right by what is still off. */
static const int kFillRounds = 8;

static int write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return -1;
    }
    data += written;
    length -= (size_t)written;
  }
  return 0;
}

/* One marker line on the console, written in one call so that lines of several programs never
 * interleave. Line breaks in the text become blanks: the host reads one marker a line. */
static void mark(const char* format, ...) {
  char line[1024];
  memcpy(line, "@@vm ", 5);
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line + 5, sizeof line - 6, format, args);
  va_end(args);
  size_t length = 5 + (n < 0 ? 0 : (size_t)n > sizeof line - 7 ? sizeof line - 7 : (size_t)n);
  for (size_t i = 5; i < length; ++i) {
    if (line[i] == '\n' || line[i] == '\r') {
      line[i] = ' ';
    }
  }
  line[length++] = '\n';
  int fd;
  do {
    fd = open(kConsole, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return;
  }
  write_all(fd, line, length);
  close(fd);
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static int open_device(const char* path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

static int feeder(void) {
  int fd = open_device(kWatchdogDevice);
  if (fd < 0) {
    mark("feeder open-failed %s", strerror(errno));
    return 1;
  }
  int timeout = kFeederTimeout;
  if (ioctl(fd, WDIOC_SETTIMEOUT, &timeout) != 0) {
    mark("feeder settimeout-failed %s", strerror(errno));
  }
  mark("feeder started %ld", (long)getpid());
  for (;;) {
    if (write_all(fd, "\0", 1) != 0) {
      mark("feeder feed-failed %s", strerror(errno));
    }
    pause_ms(1000);
  }
}

/* Whether a process of the given name is alive (not a zombie). */
static int process_alive(const char* name) {
  DIR* proc = opendir("/proc");
  if (proc == NULL) {
    return -1;
  }
  int found = 0;
  struct dirent* entry;
  while (!found && (entry = readdir(proc)) != NULL) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
      continue;
    }
    char path[300], status[256];
    snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    ssize_t n = read(fd, status, sizeof status - 1);
    close(fd);
    if (n <= 0) {
      continue;
    }
    status[n] = '\0';
    char comm[64] = "", state = '?';
    const char* state_line = strstr(status, "\nState:");
    if (sscanf(status, "Name:\t%63s", comm) == 1 && state_line != NULL) {
      sscanf(state_line, "\nState:\t%c", &state);
      found = strcmp(comm, name) == 0 && state != 'Z' && state != 'X';
    }
  }
  closedir(proc);
  return found;
}

/* watchdog DEVICE -T SECONDS */
static int arm(int argc, char** argv) {
  const char* device = kWatchdogDevice;
  int timeout = -1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-T") == 0 && i + 1 < argc) {
      timeout = atoi(argv[++i]);
    } else {
      device = argv[i];
    }
  }
  mark("watchdog feeder-alive %d", process_alive(kFeederName));
  int fd = open_device(device);
  if (fd < 0) {
    mark("watchdog open-failed %s", strerror(errno));
    return 1;
  }
  if (timeout > 0 && ioctl(fd, WDIOC_SETTIMEOUT, &timeout) != 0) {
    mark("watchdog settimeout-failed %s", strerror(errno));
  }
  if (write_all(fd, "\0", 1) != 0) {
    mark("watchdog feed-failed %s", strerror(errno));
  }
  int actual = -1;
  ioctl(fd, WDIOC_GETTIMEOUT, &actual);
  mark("armed %d", actual);
  /* No magic close: the device keeps counting down with nobody to feed it. */
  close(fd);
  return 0;
}

static void report_mounts(void) {
  FILE* mounts = fopen("/proc/mounts", "re");
  if (mounts == NULL) {
    mark("validator mounts-unreadable %s", strerror(errno));
    return;
  }
  char line[512];
  while (fgets(line, sizeof line, mounts) != NULL) {
    char source[128], target[256], type[64], options[256];
    if (sscanf(line, "%127s %255s %63s %255s", source, target, type, options) == 4 &&
        strcmp(target, kRamdisk) == 0) {
      mark("validator mount %s %s %s %s", source, target, type, options);
    }
  }
  fclose(mounts);
}

/* SHA-256 of a file, so that the host can tell the container's components from anything else
 * the validator is given: a stand-in that exits 0 proves nothing about what was staged. */
static const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void sha256_block(uint32_t h[8], const unsigned char* p) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
           (uint32_t)p[4 * i + 3];
  }
  for (int i = 16; i < 64; ++i) {
    uint32_t s0 = ROTR(w[i - 15], 7) ^ ROTR(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ROTR(w[i - 2], 17) ^ ROTR(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    uint32_t t1 =
        k + (ROTR(e, 6) ^ ROTR(e, 11) ^ ROTR(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
    uint32_t t2 = (ROTR(a, 2) ^ ROTR(a, 13) ^ ROTR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

/* The digest of path in hex into out (65 bytes); -1 with errno when it cannot be read. */
static int sha256_file(const char* path, char out[65]) {
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return -1;
  }
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  static unsigned char buffer[64 * 1024 + 128];
  uint64_t total = 0;
  size_t held = 0;
  for (;;) {
    ssize_t n = read(fd, buffer + held, 64 * 1024);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) {
      break;
    }
    total += (uint64_t)n;
    held += (size_t)n;
    size_t whole = held - held % 64;
    for (size_t i = 0; i < whole; i += 64) {
      sha256_block(h, buffer + i);
    }
    memmove(buffer, buffer + whole, held - whole);
    held -= whole;
  }
  close(fd);
  buffer[held++] = 0x80;
  size_t padded = held <= 56 ? 64 : 128;
  memset(buffer + held, 0, padded - held);
  uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) {
    buffer[padded - 1 - i] = (unsigned char)(bits >> (8 * i));
  }
  for (size_t i = 0; i < padded; i += 64) {
    sha256_block(h, buffer + i);
  }
  for (int i = 0; i < 8; ++i) {
    snprintf(out + 8 * i, 9, "%08x", (unsigned)h[i]);
  }
  return 0;
}

static int validator(int argc, char** argv) {
  mark("validator started %d", argc - 1);
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    char digest[65];
    if (stat(argv[i], &st) != 0) {
      mark("validator argument %s missing", argv[i]);
    } else if (sha256_file(argv[i], digest) != 0) {
      mark("validator argument %s %lld unreadable", argv[i], (long long)st.st_size);
    } else {
      mark("validator argument %s %lld %s", argv[i], (long long)st.st_size, digest);
    }
  }
  report_mounts();
  /* Long enough for a cut to land while it runs, whatever the machine's speed. */
  pause_ms(500);
  int status = 0;
  FILE* f = fopen(kValidatorStatus, "re");
  if (f != NULL) {
    if (fscanf(f, "%d", &status) != 1) {
      status = 0;
    }
    fclose(f);
  }
  mark("validator exit %d", status);
  return status;
}

/* A backslash doubled, a line feed and a carriage return as a backslash and n or r: the host
 * reads them back. */
static void escape_line_breaks(const char* text, char* out, size_t size) {
  size_t length = 0;
  for (; *text != '\0' && length + 2 < size; ++text) {
    char escape = *text == '\\' ? '\\' : *text == '\n' ? 'n' : *text == '\r' ? 'r' : '\0';
    if (escape != '\0') {
      out[length++] = '\\';
      out[length++] = escape;
    } else {
      out[length++] = *text;
    }
  }
  out[length] = '\0';
}

static int logd(void) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    mark("logd socket-failed %s", strerror(errno));
    return 1;
  }
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, kLogSocket, sizeof kLogSocket);
  unlink(kLogSocket);
  if (bind(fd, (struct sockaddr*)&address, sizeof address) != 0) {
    mark("logd bind-failed %s", strerror(errno));
    close(fd);
    return 1;
  }
  mark("logd ready");
  for (;;) {
    char record[2048];
    ssize_t n = recv(fd, record, sizeof record - 1, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      mark("logd recv-failed %s", strerror(errno));
      close(fd);
      return 1;
    }
    record[n] = '\0';
    /* "<PRI>TIMESTAMP TAG: MESSAGE\n": the priority apart, the rest as sent, its line breaks
     * escaped so that the record, its closing newline too, fits on one marker line. */
    int priority = -1;
    const char* text = record;
    if (record[0] == '<') {
      char* end;
      long value = strtol(record + 1, &end, 10);
      if (*end == '>') {
        priority = (int)(value & 7);
        text = end + 1;
      }
    }
    char escaped[2 * sizeof record];
    escape_line_breaks(text, escaped, sizeof escaped);
    mark("log %d %s", priority, escaped);
  }
}

static int insmod(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      mark("insmod %s open-failed %s", argv[i], strerror(errno));
      status = 1;
      continue;
    }
    if (syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST) {
      mark("insmod %s failed %s", argv[i], strerror(errno));
      status = 1;
    }
    close(fd);
  }
  return status;
}

/* vm-watch PATH SIZE: a file that grows to SIZE bytes, caught part-way. */
static int watch(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  long long size = atoll(argv[2]);
  for (;;) {
    struct stat st;
    if (stat(argv[1], &st) == 0 && st.st_size > 0 && st.st_size < size) {
      mark("growing %s %lld", argv[1], (long long)st.st_size);
      return 0;
    }
    pause_ms(1);
  }
}

static int stamp(void) {
  printf("%lu\n", (unsigned long)((unsigned long)time(NULL) / 1000UL));
  return fflush(stdout) == 0 ? 0 : 1;
}

static int poweroff(void) {
  sync();
  reboot(RB_POWER_OFF);
  return 1;
}

/* Free bytes on the filesystem of dir as an unprivileged statfs sees them (f_bavail, as the
 * upgrader measures), after a sync so that delayed allocations are counted; -1 on failure. */
static long long free_bytes(const char* dir) {
  sync();
  struct statvfs vfs;
  if (statvfs(dir, &vfs) != 0) {
    return -1;
  }
  return (long long)vfs.f_bavail * (long long)vfs.f_frsize;
}

static int grow_to(int fd, long long from, long long to) {
  static const char zeros[64 * 1024];
  if (lseek(fd, from, SEEK_SET) < 0) {
    return -1;
  }
  while (from < to) {
    size_t n = to - from < (long long)sizeof zeros ? (size_t)(to - from) : sizeof zeros;
    if (write_all(fd, zeros, n) != 0) {
      return -1;
    }
    from += (long long)n;
  }
  return 0;
}

static int set_size(int fd, long long size) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return -1;
  }
  /* Written out, not sparse: the blocks must be taken from the filesystem. */
  int status = size > st.st_size ? grow_to(fd, st.st_size, size) : ftruncate(fd, size);
  while (status == 0 && fsync(fd) != 0) {
    if (errno != EINTR) {
      status = -1;
    }
  }
  return status;
}

static int fill(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    return 2;
  }
  char dir[256];
  snprintf(dir, sizeof dir, "%s", argv[1]);
  char* slash = strrchr(dir, '/');
  if (slash == NULL) {
    snprintf(dir, sizeof dir, ".");
  } else {
    slash[slash == dir ? 1 : 0] = '\0';
  }
  long long wanted = argc == 3 ? atoll(argv[2]) : -1;
  if (wanted >= 0) {
    int fd;
    do {
      fd = open(argv[1], O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      mark("fill-failed %s: %s", argv[1], strerror(errno));
      return 1;
    }
    for (int round = 0; round < kFillRounds; ++round) {
      long long available = free_bytes(dir);
      struct stat st;
      if (available < 0 || fstat(fd, &st) != 0) {
        mark("fill-failed %s: %s", dir, strerror(errno));
        close(fd);
        return 1;
      }
      long long size = (long long)st.st_size + available - wanted;
      if (available == wanted || size < 0) {
        break;
      }
      if (set_size(fd, size) != 0) {
        mark("fill-failed %s: %s", argv[1], strerror(errno));
        close(fd);
        return 1;
      }
    }
    close(fd);
  }
  long long available = free_bytes(dir);
  mark("free-space %lld", available);
  return wanted >= 0 && available != wanted ? 1 : 0;
}

static int switch_root(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  /* The files of the old root stay: the machine's own mount is a bind of a part of them. */
  if (chdir(argv[1]) != 0 || mount(".", "/", NULL, MS_MOVE, NULL) != 0 || chroot(".") != 0 ||
      chdir("/") != 0) {
    mark("switch-root-failed %s: %s", argv[1], strerror(errno));
    return 1;
  }
  execv(argv[2], argv + 2);
  mark("switch-root-failed %s: %s", argv[2], strerror(errno));
  return 1;
}

int main(int argc, char** argv) {
  const char* name = argc > 0 ? argv[0] : "";
  const char* slash = strrchr(name, '/');
  name = slash != NULL ? slash + 1 : name;
  if (strcmp(name, kFeederName) == 0) return feeder();
  if (strcmp(name, "watchdog") == 0) return arm(argc, argv);
  if (strcmp(name, "fs-validator") == 0) return validator(argc, argv);
  if (strcmp(name, "vm-logd") == 0) return logd();
  if (strcmp(name, "vm-insmod") == 0) return insmod(argc, argv);
  if (strcmp(name, "vm-watch") == 0) return watch(argc, argv);
  if (strcmp(name, "vm-stamp") == 0) return stamp();
  if (strcmp(name, "vm-poweroff") == 0) return poweroff();
  if (strcmp(name, "vm-fill") == 0) return fill(argc, argv);
  if (strcmp(name, "vm-switch-root") == 0) return switch_root(argc, argv);
  fprintf(stderr, "%s: unknown part\n", name);
  return 2;
}
