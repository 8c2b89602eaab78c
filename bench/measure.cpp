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
//   user_seconds system_seconds peak_rss_kib exit_status peer_seconds peer
// CPU times come from wait4, so they are the server's own (and of anything it
// waited for). Peak RSS is its VmHWM, read every 10 ms while it runs:
// wait4's ru_maxrss would also count this process's pages, which the forked
// child held before exec. The peer is the process at the other end of the
// server's streams: the nearest ancestor that is no shell (the SSH server's
// session process, or sftp -D's client); peer_seconds is the CPU time it
// used while the server ran, from /proc (its own threads only, not its
// children), and peer its name. Exits with the server's status.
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
#include <string>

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

// The fields of /proc/PID/stat after the name, which may hold blanks.
bool ReadStat(pid_t pid, pid_t* parent, double* cpu_s) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (!p) return false;
  // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt
  // utime stime
  char state;
  int ppid;
  unsigned long utime, stime;
  if (std::sscanf(p + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                  &state, &ppid, &utime, &stime) != 4) {
    return false;
  }
  *parent = ppid;
  *cpu_s = static_cast<double>(utime + stime) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
  return true;
}

bool IsShell(pid_t pid) {
  char path[64], exe[4096];
  std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
  ssize_t n = readlink(path, exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  const char* base = std::strrchr(exe, '/');
  base = base ? base + 1 : exe;
  for (const char* shell : {"sh", "dash", "bash", "busybox"}) {
    if (std::strcmp(base, shell) == 0) return true;
  }
  return false;
}

// The nearest ancestor that is no shell, or 0.
pid_t Peer() {
  pid_t pid = getppid();
  for (int depth = 0; pid > 1 && depth < 8 && IsShell(pid); ++depth) {
    double ignored;
    if (!ReadStat(pid, &pid, &ignored)) return 0;
  }
  return pid > 1 ? pid : 0;
}

std::string Name(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  std::string name = "-";
  if (std::FILE* f = std::fopen(path, "re")) {
    char line[64];
    if (std::fgets(line, sizeof line, f)) {
      name = line;
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
        name.pop_back();
      }
      for (char& c : name) {
        if (c == ' ' || c == '\t') c = '_';
      }
    }
    std::fclose(f);
  }
  return name.empty() ? "-" : name;
}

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
  const pid_t peer = Peer();
  pid_t ignored_parent;
  double peer_start = 0, peer_end = 0;
  bool peer_known = peer > 0 && ReadStat(peer, &ignored_parent, &peer_start);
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
  // The peer waits for this process: it is still there to be read.
  peer_known = peer_known && ReadStat(peer, &ignored_parent, &peer_end);
  if (peak == 0) peak = ru.ru_maxrss;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char line[256];
  int n = std::snprintf(line, sizeof line, "%.6f %.6f %ld %d %.3f %s\n",
                        Seconds(ru.ru_utime), Seconds(ru.ru_stime), peak, code,
                        peer_known ? peer_end - peer_start : -1.0,
                        peer_known ? Name(peer).c_str() : "-");
  if (write(out, line, static_cast<size_t>(n)) != n) {
    std::perror("stdsftp-measure: write");
    return 2;
  }
  return code;
}
