/* Probe of the sandbox's kernel floor: run as the "upgrader", it makes the calls named on its
 * command line (after the feeder path, which it ignores) and prints one line each:
 * "NAME ok [DETAIL]" or "NAME ERRNO". It starts no shell, so it runs under the floor without
 * the device's busybox. Built statically for x86-64, i386 and ARM. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0x1000
#endif
#ifndef AT_NO_AUTOMOUNT
#define AT_NO_AUTOMOUNT 0x800
#endif
#ifdef SYS_newfstatat
#define FSTATAT SYS_newfstatat
#else
#define FSTATAT SYS_fstatat64
#endif

static const char* errno_name(int e) {
  switch (e) {
    case ENOSYS:
      return "ENOSYS";
    case EINVAL:
      return "EINVAL";
    case EIO:
      return "EIO";
    case EPERM:
      return "EPERM";
    case ENOENT:
      return "ENOENT";
    case EEXIST:
      return "EEXIST";
    default: {
      static char text[16];
      snprintf(text, sizeof text, "errno%d", e);
      return text;
    }
  }
}

static void result(const char* name, long r) {
  if (r < 0)
    printf("%s %s\n", name, errno_name(errno));
  else
    printf("%s ok\n", name);
}

/* A file to link and chown through its descriptor, as the *at calls with AT_EMPTY_PATH do. */
static int scratch(void) { return open("/tmp/floor-probe", O_RDWR | O_CREAT, 0644); }

static void run(const char* name) {
  /* A buffer larger than any struct stat or struct statx. */
  static char buffer[512];
  if (strcmp(name, "statx") == 0) {
    result(name, syscall(SYS_statx, AT_FDCWD, "/", 0, 0x7ff, buffer));
  } else if (strcmp(name, "getrandom") == 0) {
    result(name, syscall(SYS_getrandom, buffer, 8, 0));
  } else if (strcmp(name, "clock_gettime64") == 0) {
#ifdef SYS_clock_gettime64
    result(name, syscall(SYS_clock_gettime64, CLOCK_REALTIME, buffer));
#else
    printf("%s none\n", name);
#endif
  } else if (strcmp(name, "opendir") == 0) {
    DIR* d = opendir("/");
    result(name, d ? 0 : -1);
    if (d) closedir(d);
  } else if (strcmp(name, "stat") == 0) {
    struct stat st;
    result(name, stat("/", &st));
  } else if (strcmp(name, "statfs") == 0) {
    struct statfs st;
    result(name, statfs("/", &st));
  } else if (strcmp(name, "fstatat-nofollow") == 0) {
    result(name, syscall(FSTATAT, AT_FDCWD, "/", buffer, AT_SYMLINK_NOFOLLOW));
  } else if (strcmp(name, "fstatat-empty-path") == 0) {
    result(name, syscall(FSTATAT, 1, "", buffer, AT_EMPTY_PATH));
  } else if (strcmp(name, "fstatat-no-automount") == 0) {
    result(name, syscall(FSTATAT, AT_FDCWD, "/", buffer, AT_NO_AUTOMOUNT));
  } else if (strcmp(name, "fchownat-empty-path") == 0) {
    result(name, syscall(SYS_fchownat, scratch(), "", 0, 0, AT_EMPTY_PATH));
  } else if (strcmp(name, "linkat-empty-path") == 0) {
    unlink("/tmp/floor-probe-link");
    result(name,
           syscall(SYS_linkat, scratch(), "", AT_FDCWD, "/tmp/floor-probe-link", AT_EMPTY_PATH));
  } else if (strcmp(name, "clock") == 0) {
    /* The C library's clock: the vDSO when there is one, else the system call. */
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
      printf("%s %s\n", name, errno_name(errno));
    else
      printf("%s ok %lld\n", name, (long long)ts.tv_sec);
  } else if (strcmp(name, "vdso") == 0) {
    printf("%s %s\n", name, getauxval(AT_SYSINFO_EHDR) ? "present" : "absent");
  } else if (strcmp(name, "syscall-entry") == 0) {
#ifdef AT_SYSINFO
    printf("%s %s\n", name, getauxval(AT_SYSINFO) ? "present" : "absent");
#else
    printf("%s none\n", name);
#endif
  } else if (strcmp(name, "x32") == 0) {
#ifdef __x86_64__
    result(name, syscall(0x40000000 | SYS_getpid));
#else
    printf("%s none\n", name);
#endif
  } else if (strcmp(name, "child") == 0) {
    /* A forked child of another name makes a call; its status tells what it got. */
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, "probe-child", 0, 0, 0);
      long r = syscall(SYS_getrandom, buffer, 8, 0);
      _exit(r >= 0 ? 0 : errno == ENOSYS ? 38 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    printf("%s %s\n", name, code == 0 ? "ok" : code == 38 ? "ENOSYS" : "failed");
  } else if (strcmp(name, "comm") == 0) {
    char comm[32] = "";
    FILE* f = fopen("/proc/self/comm", "r");
    if (f && fgets(comm, sizeof comm, f)) comm[strcspn(comm, "\n")] = 0;
    if (f) fclose(f);
    printf("%s %s\n", name, comm);
  } else {
    printf("%s unknown\n", name);
  }
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  for (int i = 2; i < argc; ++i) run(argv[i]);
  return 0;
}
