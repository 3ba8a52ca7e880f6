/* Runs a command and prints its peak resident memory in KiB (ru_maxrss) on stderr. Kept small
 * and in C: the child's figure also counts the memory it had before exec, a copy of this
 * program, which must stay well below what is measured. The command runs without address
 * randomisation, which otherwise moves the figure by a hundred KiB or so from run to run.
 * Usage: peak_rss COMMAND [ARGS...] */
#include <stdio.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: peak_rss COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) {
    perror("peak_rss: fork");
    return 1;
  }
  if (pid == 0) {
    if (personality(ADDR_NO_RANDOMIZE) == -1) {
      perror("peak_rss: personality");
    }
    execvp(argv[1], argv + 1);
    perror("peak_rss: exec");
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) {
    perror("peak_rss: wait4");
    return 1;
  }
  fprintf(stderr, "%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
