// SPDX-License-Identifier: MIT
// A process under test on two pipes: a server started from a command line,
// or a forked function standing in for one (the pipe ceiling). Its CPU time
// comes from wait4, so it counts the process and everything it waited for (a
// wrapping shell included). Its peak RSS is the largest VmHWM in its process
// tree, read while it still runs: wait4's ru_maxrss would also count the
// pages of this tool that the forked child held before exec.
//
// Thread contract: one thread owns a Process. A process still running when
// its owner goes away is killed and reaped.
#ifndef STDSFTP_BENCH_PROCESS_H_
#define STDSFTP_BENCH_PROCESS_H_

#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace stdsftp::bench {

// Every failure of the tool: the run stops, the scratch directory is removed.
class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A signal stopped the tool: no run goes on after it.
class Interrupted : public BenchError {
 public:
  using BenchError::BenchError;
};
[[noreturn]] void Fail(const std::string& what);
[[noreturn]] void FailErrno(const std::string& what);

struct Usage {
  double user_s = 0;
  double sys_s = 0;
  long max_rss_kib = 0;
  long voluntary_switches = 0;    // summed over its threads
  long involuntary_switches = 0;
  double cpu_s() const { return user_s + sys_s; }
};

class Process {
 public:
  // Runs `command` with `dir` as its working directory, standard input and
  // output on pipes. A command without shell syntax is run directly (split
  // on blanks), so wait4 sees the server itself; anything else by /bin/sh.
  // `pipe_size` > 0 sets both pipes' capacity.
  static Process Start(const std::string& command, const std::string& dir,
                       int pipe_size);
  // Forks and runs body(input, output) in the child, which then exits.
  static Process Fork(const std::function<void(int in, int out)>& body,
                      int pipe_size);

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  Process(const Process&) = delete;
  ~Process();

  int to_child() const { return to_child_; }
  int from_child() const { return from_child_; }
  pid_t pid() const { return pid_; }

  // Ends the child's input: a server winds up and exits.
  void CloseInput();
  // Closes both pipes and waits; fails unless the child exited with 0.
  Usage Wait();
  // The largest VmHWM of the child and its descendants, 0 once it is gone.
  long PeakRssKib() const;

 private:
  Process() = default;
  static Process Spawn(const std::function<void()>& child, int pipe_size);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// Full writes and reads on a pipe, retrying signals unless the run's
// watchdog fired.
void WriteAll(int fd, const void* p, size_t n);
// One read of up to n bytes; 0 at the end of input.
size_t ReadSome(int fd, void* p, size_t n);

// Installs the handlers behind the watchdog and Interrupted: SIGALRM, and
// SIGINT, SIGTERM and SIGHUP, which stop the tool cleanly.
void CatchStopSignals();
// Fails the run when the watchdog has fired, and stops the tool when a stop
// signal came: call it wherever a run may loop without blocking on a pipe.
void CheckWatchdog();

// The watchdog of one run, armed while it lives: past the deadline, blocked
// pipe calls fail.
class Watchdog {
 public:
  explicit Watchdog(unsigned seconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

}  // namespace stdsftp::bench

#endif  // STDSFTP_BENCH_PROCESS_H_
