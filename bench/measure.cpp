// SPDX-License-Identifier: MIT
// stdsftp-measure: runs a server as its parent would and records what the
// server itself cost, for sessions this tool does not start (an sshd's
// subsystem).
//
//   stdsftp-measure FILE COMMAND [ARG...]
//
// COMMAND runs on this process's standard streams, which this process then
// lets go of, so the other end sees their end when the server closes them.
// When it has exited, one line is appended to FILE:
//   user_seconds system_seconds peak_rss_kib exit_status
// CPU times come from wait4, so they are the server's own (and of anything it
// waited for). Peak RSS is its VmHWM, read every 10 ms while it runs:
// wait4's ru_maxrss would also count this process's pages, which the forked
// child held before exec. Exits with the server's status.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long PeakRssKib(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  long peak = 0;
  if (std::FILE* f = std::fopen(path, "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
    }
    std::fclose(f);
  }
  return peak;
}

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: stdsftp-measure FILE COMMAND [ARG...]\n", stderr);
    return 2;
  }
  int out = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) {
    std::fprintf(stderr, "stdsftp-measure: %s: %s\n", argv[1],
                 std::strerror(errno));
    return 2;
  }
  // Blocked, so the wait below wakes at the child's exit, not a tick later.
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("stdsftp-measure: fork");
    return 2;
  }
  if (pid == 0) {
    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "stdsftp-measure: %s: %s\n", argv[2],
                 std::strerror(errno));
    _exit(127);
  }
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    close(null);
  }
  long peak = 0;
  int status = 0;
  struct rusage ru {};
  for (;;) {
    long now = PeakRssKib(pid);
    if (now > peak) peak = now;
    pid_t r = wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      std::perror("stdsftp-measure: wait4");
      return 2;
    }
    const timespec tick = {0, 10 * 1000 * 1000};
    sigtimedwait(&chld, nullptr, &tick);
  }
  if (peak == 0) peak = ru.ru_maxrss;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char line[128];
  int n = std::snprintf(line, sizeof line, "%.6f %.6f %ld %d\n",
                        Seconds(ru.ru_utime), Seconds(ru.ru_stime), peak, code);
  if (write(out, line, static_cast<size_t>(n)) != n) {
    std::perror("stdsftp-measure: write");
    return 2;
  }
  return code;
}
