// SPDX-License-Identifier: MIT
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace stdsftp::bench {

namespace {

// Set by SIGALRM (the watchdog) or by a signal that stops the tool; blocked
// pipe calls then fail, and the failure unwinds to remove the scratch
// directory.
volatile sig_atomic_t g_stop_signal = 0;

void OnStopSignal(int sig) { g_stop_signal = sig; }

bool NeedsShell(const std::string& command) {
  return command.find_first_of("|&;<>()$`\\\"'*?[]#~=%{}\n") !=
         std::string::npos;
}

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

// VmHWM of `pid`, then of its children, found through every thread's
// children list.
long TreePeakRssKib(pid_t pid, int depth) {
  long peak = 0;
  std::string base = "/proc/" + std::to_string(pid);
  if (std::FILE* f = std::fopen((base + "/status").c_str(), "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) peak = std::atol(line + 6);
    }
    std::fclose(f);
  }
  if (depth > 8) return peak;
  DIR* tasks = opendir((base + "/task").c_str());
  if (!tasks) return peak;
  while (dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::FILE* f =
        std::fopen((base + "/task/" + t->d_name + "/children").c_str(), "re");
    if (!f) continue;
    long child;
    while (std::fscanf(f, "%ld", &child) == 1) {
      peak =
          std::max(peak, TreePeakRssKib(static_cast<pid_t>(child), depth + 1));
    }
    std::fclose(f);
  }
  closedir(tasks);
  return peak;
}

}  // namespace

void Fail(const std::string& what) { throw BenchError(what); }

void FailErrno(const std::string& what) {
  Fail(what + ": " + std::strerror(errno));
}

void CatchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;  // no SA_RESTART: blocked calls return EINTR
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGALRM, SIGINT, SIGTERM, SIGHUP})
    sigaction(sig, &sa, nullptr);
}

Watchdog::Watchdog(unsigned seconds) {
  if (g_stop_signal == SIGALRM) g_stop_signal = 0;
  alarm(seconds);
}

Watchdog::~Watchdog() {
  alarm(0);
  if (g_stop_signal == SIGALRM) g_stop_signal = 0;
}

void CheckWatchdog() {
  int sig = g_stop_signal;
  if (sig == SIGALRM)
    Fail("timed out: the process under test stopped answering");
  if (sig != 0) throw Interrupted("stopped by signal " + std::to_string(sig));
}

void WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0) {
      if (errno == EINTR) {
        CheckWatchdog();
        continue;
      }
      FailErrno("write to the process under test");
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
}

size_t ReadSome(int fd, void* p, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, p, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) {
      CheckWatchdog();
      continue;
    }
    FailErrno("read from the process under test");
  }
}

Process Process::Spawn(const std::function<void()>& child, int pipe_size) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    FailErrno("pipe");
  }
  if (pipe_size > 0) {
    for (int fd : {in[1], out[1]}) {
      if (fcntl(fd, F_SETPIPE_SZ, pipe_size) < 0) FailErrno("F_SETPIPE_SZ");
    }
  }
  pid_t pid = fork();
  if (pid < 0) FailErrno("fork");
  if (pid == 0) {
    // dup2 clears close-on-exec on 0 and 1. The originals go now, for a
    // forked child that never execs: holding its own input's write end, it
    // would never see the end of its input.
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(126);
    for (int fd : {in[0], in[1], out[0], out[1]}) {
      if (fd > 2) close(fd);
    }
    for (int sig : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP}) {
      signal(sig, SIG_DFL);
    }
    child();
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  Process p;
  p.pid_ = pid;
  p.to_child_ = in[1];
  p.from_child_ = out[0];
  return p;
}

Process Process::Start(const std::string& command, const std::string& dir,
                       int pipe_size) {
  // Everything the child needs is prepared here: after fork only
  // async-signal-safe calls.
  std::vector<std::string> words;
  if (NeedsShell(command)) {
    words = {"/bin/sh", "-c", command};
  } else {
    std::istringstream split(command);
    for (std::string w; split >> w;) words.push_back(w);
  }
  if (words.empty()) Fail("empty server command");
  // The server runs in the scratch directory: a relative program path
  // names a file from here.
  if (words[0].find('/') != std::string::npos && words[0][0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) words[0] = std::string(cwd) + "/" + words[0];
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::string pwd = "PWD=" + dir;
  return Spawn(
      [&] {
        if (chdir(dir.c_str()) != 0) _exit(126);
        putenv(pwd.data());
        execvp(argv[0], argv.data());
        const char msg[] = "stdsftp-bench: cannot run the server command\n";
        ssize_t ignored = write(2, msg, sizeof msg - 1);
        (void)ignored;
        _exit(127);
      },
      pipe_size);
}

Process Process::Fork(const std::function<void(int, int)>& body,
                      int pipe_size) {
  return Spawn(
      [&] {
        // The child is a copy of the tool: a failure must end it here, not
        // unwind into the parent's code.
        try {
          body(0, 1);
        } catch (...) {
          _exit(1);
        }
        _exit(0);
      },
      pipe_size);
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      to_child_(other.to_child_),
      from_child_(other.from_child_) {
  other.pid_ = -1;
  other.to_child_ = other.from_child_ = -1;
}

Process::~Process() {
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

void Process::CloseInput() {
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
}

long Process::PeakRssKib() const {
  return pid_ > 0 ? TreePeakRssKib(pid_, 0) : 0;
}

Usage Process::Wait() {
  // Read before the input ends: winding up is no part of the workload.
  long peak = PeakRssKib();
  CloseInput();
  if (from_child_ >= 0) close(from_child_);
  from_child_ = -1;
  int status = 0;
  struct rusage ru {};
  for (;;) {
    pid_t r = wait4(pid_, &status, 0, &ru);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) {
      CheckWatchdog();
      continue;
    }
    FailErrno("wait4");
  }
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(WIFSIGNALED(status) ? "the process under test died of signal " +
                                   std::to_string(WTERMSIG(status))
                             : "the process under test exited with status " +
                                   std::to_string(WEXITSTATUS(status)));
  }
  Usage u;
  u.user_s = Seconds(ru.ru_utime);
  u.sys_s = Seconds(ru.ru_stime);
  u.max_rss_kib = peak > 0 ? peak : ru.ru_maxrss;
  u.voluntary_switches = ru.ru_nvcsw;
  u.involuntary_switches = ru.ru_nivcsw;
  return u;
}

}  // namespace stdsftp::bench
