// SPDX-License-Identifier: MIT
// stdsftp-busy: load beside a server under test.
//
//   stdsftp-busy --cpus LIST
//       one busy loop pinned to each CPU of LIST, until SIGTERM or SIGINT:
//       what an SSH server's encryption does to a small device.
//   stdsftp-busy --cpus LIST --burst-ms B --every-ms P [--fifo PRIO]
//                [--for-ms T]
//       one loop that spins B ms on the next CPU of LIST every P ms (so
//       each CPU gets a burst every P * count ms), sleeping in between,
//       for T ms (default: until stopped). With --fifo it runs SCHED_FIFO
//       at PRIO and preempts whatever runs on that CPU; needs root or
//       CAP_SYS_NICE, and exits 3 without them.
//
// LIST is as taskset -c takes it: 0,1 or 0-3. Exits 0 when stopped.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: stdsftp-busy --cpus LIST [--burst-ms B --every-ms P] "
    "[--fifo PRIO] [--for-ms T]\n";

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "stdsftp-busy: %s\n%s", why, kUsage);
  std::exit(2);
}

std::vector<int> ParseCpus(const std::string& list) {
  std::vector<int> cpus;
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? comma : comma - at);
    char* end = nullptr;
    long lo = std::strtol(item.c_str(), &end, 10);
    long hi = lo;
    if (*end == '-') hi = std::strtol(end + 1, &end, 10);
    if (item.empty() || *end != '\0' || lo < 0 || hi < lo || hi >= CPU_SETSIZE) {
      Usage("bad --cpus");
    }
    for (long c = lo; c <= hi; ++c) cpus.push_back(static_cast<int>(c));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (cpus.empty()) Usage("bad --cpus");
  return cpus;
}

double ParseMs(const char* s) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || v < 0) Usage("bad milliseconds");
  return v;
}

int64_t NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void Pin(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  int e = pthread_setaffinity_np(thread, sizeof set, &set);
  if (e != 0) {
    std::fprintf(stderr, "stdsftp-busy: CPU %d: %s\n", cpu, std::strerror(e));
    std::exit(1);
  }
}

std::atomic<bool> g_stop{false};

void Stop(int) { g_stop.store(true, std::memory_order_relaxed); }

void Spin(int cpu) {
  Pin(pthread_self(), cpu);
  volatile uint64_t n = 0;
  while (!g_stop.load(std::memory_order_relaxed)) n = n + 1;
}

void SleepUntil(int64_t ns) {
  timespec t = {static_cast<time_t>(ns / 1'000'000'000),
                static_cast<long>(ns % 1'000'000'000)};
  while (!g_stop.load(std::memory_order_relaxed) &&
         clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> cpus;
  double burst_ms = 0, every_ms = 0, for_ms = 0;
  int fifo = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) Usage("an option needs a value");
    const char* v = argv[++i];
    if (a == "--cpus") {
      cpus = ParseCpus(v);
    } else if (a == "--burst-ms") {
      burst_ms = ParseMs(v);
    } else if (a == "--every-ms") {
      every_ms = ParseMs(v);
    } else if (a == "--for-ms") {
      for_ms = ParseMs(v);
    } else if (a == "--fifo") {
      fifo = std::atoi(v);
      if (fifo < 1 || fifo > 99) Usage("bad --fifo: 1 to 99");
    } else {
      Usage("unknown option");
    }
  }
  if (cpus.empty()) Usage("--cpus is required");
  if ((burst_ms > 0) != (every_ms > 0) || burst_ms > every_ms) {
    Usage("--burst-ms and --every-ms go together, the burst the shorter");
  }
  struct sigaction sa {};
  sa.sa_handler = Stop;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);

  if (burst_ms == 0) {
    std::vector<std::thread> loops;
    for (int cpu : cpus) loops.emplace_back(Spin, cpu);
    for (std::thread& t : loops) t.join();
    return 0;
  }
  if (fifo > 0) {
    sched_param p{};
    p.sched_priority = fifo;
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) {
      std::fprintf(stderr, "stdsftp-busy: SCHED_FIFO: %s\n", std::strerror(errno));
      return 3;
    }
  }
  const int64_t start = NowNs();
  const int64_t end = for_ms > 0 ? start + static_cast<int64_t>(for_ms * 1e6) : INT64_MAX;
  const auto burst = static_cast<int64_t>(burst_ms * 1e6);
  const auto every = static_cast<int64_t>(every_ms * 1e6);
  for (size_t n = 0; !g_stop.load(std::memory_order_relaxed); ++n) {
    int64_t at = start + static_cast<int64_t>(n) * every;
    if (at >= end) break;
    SleepUntil(at);
    // Moving there is the preemption: a real-time task runs at once.
    Pin(pthread_self(), cpus[n % cpus.size()]);
    while (NowNs() < at + burst && !g_stop.load(std::memory_order_relaxed)) {
    }
  }
  return 0;
}
