/* kavel-leash PARENT_PID PROGRAM [ARGUMENTS...]: replaces itself with PROGRAM, which then ends
 * when its parent, the process PARENT_PID, ends in any way, SIGKILL included: the kernel sends
 * it SIGTERM then. kavel-run starts Kavel through it, so that no Kavel outlives its launcher.
 *
 * - If the parent has already ended when the request is made, PROGRAM is not started (status 1).
 * - SIGINT and SIGQUIT get their default action back: a background job of a shell script starts
 *   with both ignored, and a signal meant for Kavel before it installs its handlers would be lost.
 *   Other dispositions are kept (a SIGHUP ignored by nohup stays ignored).
 *
 * Linux only (prctl); installed beside the library, not in the programs' folder.
 * Exit status 2: bad arguments or the request refused; 127: PROGRAM cannot be run. */
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: kavel-leash PARENT_PID PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  char* end = NULL;
  errno = 0;
  long parent = strtol(argv[1], &end, 10);
  if (errno != 0 || end == argv[1] || *end != '\0' || parent <= 1 || parent > INT_MAX) {
    fprintf(stderr, "kavel-leash: '%s' is not the process number of a parent\n", argv[1]);
    return 2;
  }
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    fprintf(stderr, "kavel-leash: cannot ask to end with the parent: %s\n", strerror(errno));
    return 2;
  }
  /* Asked after the parent had ended, the request would never fire: this process has another
   * parent by now. */
  if (getppid() != (pid_t)parent) return 1;
  signal(SIGINT, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
  execv(argv[2], argv + 2);
  fprintf(stderr, "kavel-leash: cannot run %s: %s\n", argv[2], strerror(errno));
  return 127;
}
