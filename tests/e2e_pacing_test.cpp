// SPDX-License-Identifier: MIT
// Where reads and writes run, seen from outside: a server that only loses
// its processor keeps serving from the reading task, and one whose storage
// sleeps in every call moves to the workers, one for a file's writes and
// several for its reads. The server's threads tell: workers start on first
// use.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace stdsftp::test {
namespace {

constexpr uint32_t kRead = 0x01, kWrite = 0x02, kCreat = 0x08, kTrunc = 0x10;
constexpr uint8_t kData = 103;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13) ^ (i >> 9) ^ (i >> 17));
  return s;
}

bool UnderEmulator() {
  for (const std::string& w : ServerCommand()) {
    if (w.find("qemu") != std::string::npos) return true;
  }
  return false;
}

// The /proc directories of the threads of `pid`.
std::vector<std::filesystem::path> Tasks(pid_t pid) {
  std::vector<std::filesystem::path> tasks;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    tasks.push_back(it->path());
  }
  return tasks;
}

size_t Threads(pid_t pid) { return Tasks(pid).size(); }

// Times the threads of `pid` other than its first have slept so far.
uint64_t WorkerSleeps(pid_t pid) {
  uint64_t n = 0;
  const std::string first = std::to_string(pid);
  for (const std::filesystem::path& task : Tasks(pid)) {
    if (task.filename() == first) continue;
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n += std::stoull(line.substr(24));
    }
  }
  return n;
}

// Sends `chunks` requests made by `packet(id, chunk)`, `outstanding` in
// flight, and hands each reply in order to `take(reply, chunk)`, which says
// whether to go on. False if a send failed or `take` stopped it.
template <typename Packet, typename Take>
bool Pipelined(Client& c, uint32_t chunks, uint32_t outstanding, Packet packet, Take take) {
  const uint32_t base = c.NextId();
  for (uint32_t i = 1; i < chunks; ++i) c.NextId();
  uint32_t sent = 0, got = 0;
  while (got < chunks) {
    std::string burst;
    for (; sent < chunks && sent - got < outstanding; ++sent) burst += packet(base + sent, sent).Framed();
    if (!burst.empty() && !c.server().Send(burst)) return false;
    std::optional<Reply> r = c.server().Receive();
    if (!take(r, base + got, got)) return false;
    ++got;
  }
  return true;
}

// Reads [0, size) of `h` in 32 KiB requests, `outstanding` in flight, and
// returns the bytes. `backwards`, from the last chunk to the first: no
// read-ahead then brings a chunk in before it is asked for.
std::string Download(Client& c, const std::string& h, size_t size, uint32_t outstanding,
                     bool backwards = false) {
  const uint32_t chunks = static_cast<uint32_t>((size + 32767) / 32768);
  const auto at = [&](uint32_t i) { return backwards ? chunks - 1 - i : i; };
  std::string out(size, '\0');
  const bool whole = Pipelined(
      c, chunks, outstanding,
      [&](uint32_t id, uint32_t i) { return ReadPacket(id, h, uint64_t{at(i)} * 32768, 32768); },
      [&](const std::optional<Reply>& r, uint32_t id, uint32_t i) {
        const uint32_t chunk = at(i);
        if (!r || r->id() != id || r->type != kData) {
          ADD_FAILURE() << "no DATA reply for chunk " << chunk;
          return false;
        }
        const std::string data = r->str();
        std::memcpy(out.data() + uint64_t{chunk} * 32768, data.data(), data.size());
        return true;
      });
  return whole ? out : "";
}

// Writes `data` to `h` in 32 KiB requests, `outstanding` in flight.
void Upload(Client& c, const std::string& h, std::string_view data, uint32_t outstanding) {
  const uint32_t chunks = static_cast<uint32_t>((data.size() + 32767) / 32768);
  bool answered = true;
  const bool sent = Pipelined(
      c, chunks, outstanding,
      [&](uint32_t id, uint32_t chunk) {
        return WritePacket(id, h, uint64_t{chunk} * 32768, data.substr(uint64_t{chunk} * 32768, 32768));
      },
      [&](const std::optional<Reply>& r, uint32_t id, uint32_t) {
        answered = r && r->id() == id && r->code() == 0u;
        EXPECT_TRUE(r) << "no reply";
        if (r) {
          EXPECT_EQ(r->id(), id);
          EXPECT_EQ(r->code(), 0u) << r->message();
        }
        return answered;
      });
  ASSERT_TRUE(answered);
  ASSERT_TRUE(sent);
}

// Pins the calling thread to `cpu` at real-time `priority`; false where
// that is refused.
bool RealTimeOn(int cpu, int priority) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  struct sched_param sp = {};
  sp.sched_priority = priority;
  return sched_setaffinity(0, sizeof set, &set) == 0 && sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
}

// A real-time busy loop on one CPU, in bursts longer than a slow call with
// gaps of a few tens of microseconds between them, without a rest: a task
// of lower real-time priority there runs only in the gaps, so that call
// after call of it spans a burst, and it never sleeps for it. (A task of the
// ordinary class would not: the kernel keeps a share of each CPU for those,
// in slices far shorter than a read takes.)
class Bursts {
 public:
  // Whether real-time scheduling was granted.
  bool Start(int cpu) {
    std::atomic<int> ok{-1};
    thread_ = std::thread([this, cpu, &ok] {
      if (!RealTimeOn(cpu, 10)) {
        ok = 0;
        return;
      }
      ok = 1;
      while (!stop_) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1500);
        while (std::chrono::steady_clock::now() < until) {
        }
        struct timespec gap = {0, 20'000};
        nanosleep(&gap, nullptr);
      }
    });
    while (ok < 0) std::this_thread::yield();
    if (ok == 0) Stop();
    return ok == 1;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Bursts() { Stop(); }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts the server; with `cpu`, pinned to it at the lowest real-time
// priority. With `old_kernel`, under a seccomp filter that fails cachestat
// and fstatfs with ENOSYS: as on a kernel before cachestat, with a file
// system that cannot be told, so that only the timing of reads judges them
// wherever a read cannot fail rather than wait (tmpfs, FUSE). Leaves `c`
// empty where that is refused.
void StartServer(const TempDir& dir, std::optional<int> cpu, bool old_kernel, std::optional<Client>& c) {
  // From a thread of its own: the pinning and the filter stay with it and
  // the process it starts.
  std::thread starter([&] {
    if (cpu && !RealTimeOn(*cpu, 1)) return;
    if (old_kernel) {
#if defined(__NR_futex_waitv)
      const struct sock_filter filter[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_futex_waitv + 2, 1, 0),  // cachestat
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fstatfs, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)),
                                   const_cast<sock_filter*>(filter)};
      if (prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0 ||
          prctl(PR_SET_SECCOMP, static_cast<unsigned long>(SECCOMP_MODE_FILTER), &program) != 0) {
        return;
      }
#else
      return;
#endif
    }
    c.emplace(dir);
  });
  starter.join();
}

// Reads that were only preempted, however long they took, keep the file on
// the reading task: no worker is ever started for them. Also where the
// cache cannot be asked and the file system is unknown, so that only the
// timing of each read can tell.
TEST(Pacing, PreemptedReadsStayOnTheReadingTask) {
  if (UnderEmulator()) GTEST_SKIP() << "timing and threads under an emulator are its own";
  struct stat st;
  if (stat("/dev/shm", &st) != 0) GTEST_SKIP() << "no /dev/shm";
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &mine)) cpus.push_back(i);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs: one for the server, one for the client";
  // The bursts of two test runs at once on one CPU would starve the
  // server: one run at a time on the machine.
  const int lock = open("/tmp/stdsftp-test-realtime.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock >= 0) flock(lock, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) close(fd);
    }
  } unlock{lock};
  const size_t kSize = 8 << 20;
  TempDir dir("/dev/shm");
  const std::string content = Pattern(kSize);
  dir.Write("f", content);
  // The client keeps off the server's CPU, so that the server is never
  // starved of requests.
  const int server_cpu = cpus.back();
  cpu_set_t others = mine;
  CPU_CLR(server_cpu, &others);
  ASSERT_EQ(sched_setaffinity(0, sizeof others, &others), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{mine};
  for (bool old_kernel : {false, true}) {
    SCOPED_TRACE(old_kernel ? "only timing tells" : "as the system is");
    std::optional<Client> c;
    StartServer(dir, server_cpu, old_kernel, c);
    if (!c) GTEST_SKIP() << "SCHED_FIFO or the filter refused";
    c->Init();
    const std::string h = c->OpenHandle("f", kRead);
    Bursts bursts;
    if (!bursts.Start(server_cpu)) GTEST_SKIP() << "SCHED_FIFO refused";
    const std::string got = Download(*c, h, kSize, 64);
    bursts.Stop();
    EXPECT_TRUE(got == content) << "the data differ";
    EXPECT_EQ(Threads(c->server().pid()), 1u) << "reads that only lost their processor, never sleeping, counted as waits: the file went to the workers";
    EXPECT_TRUE(ExitedWith(c->Finish(), 0));
  }
}

// The slow storage of the benchmarks, mounted for one test.
class SlowFs {
 public:
  explicit SlowFs(const std::string& point) : point_(point) {}
  // Empty, or why it cannot be mounted here.
  std::string Mount() {
#ifndef STDSFTP_SLOWFS
    return "built without the slow storage";
#else
    if (access(STDSFTP_SLOWFS, X_OK) != 0) return "no " STDSFTP_SLOWFS " (built with libfuse3-dev)";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(STDSFTP_SLOWFS, STDSFTP_SLOWFS, "--size", "4M", "--delay-ms", "2", "--write-delay-ms",
            "2", point_.c_str(), "-f", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      if (access((point_ + "/slow.bin").c_str(), R_OK) == 0) return "";
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "the slow storage did not mount (" + DescribeStatus(status) + ")";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "the slow storage did not come up";
#endif
  }
  // Turns its delays off.
  void Quicken() { kill(pid_, SIGUSR1); }
  // The calls of one kind ("reads", "writes") it has served so far.
  uint64_t Calls(const std::string& kind) const {
    std::ifstream in(point_ + "/.counts");
    std::string word;
    uint64_t n = 0;
    while (in >> word && word != kind) {
    }
    in >> n;
    return n;
  }
  ~SlowFs() {
    if (pid_ <= 0) return;
    if (system(("fusermount3 -u " + point_ + " 2>/dev/null").c_str()) != 0) kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  std::string point_;
  pid_t pid_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Storage that sleeps 2 ms in every call, as a far disk or a FUSE disk on a
// router. An upload's WRITEs, and a download's READs, already read behind
// one another, go to it in runs of one call each, the reads on two workers
// at once; and writes
// beside reads keep to one worker, in order, the bytes of both right.
TEST(Pacing, SlowStorageMovesToTheWorkers) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "slow").c_str(), 0755), 0);
  SlowFs fs(dir / "slow");
  if (std::string why = fs.Mount(); !why.empty()) GTEST_SKIP() << why;
  const bool count = !UnderEmulator();
  const std::string content = Pattern(2 << 20);
  {
    Client c(dir);
    c.Init();
    const std::string h = c.OpenHandle("slow/up", kWrite | kCreat | kTrunc);
    const uint64_t before = fs.Calls("writes");
    Upload(c, h, content, 64);
    // 64 WRITEs of 32 KiB, already read behind one another: merged runs.
    EXPECT_LE(fs.Calls("writes") - before, 64u / 4) << "runs of writes not merged into one call";
    EXPECT_OK(c.Close(h));
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
  EXPECT_TRUE(ReadFile(dir / "slow/up") == content) << "the upload differs";
  const std::string slow = ReadFile(dir / "slow/slow.bin");
  {
    Client c(dir);
    c.Init();
    const std::string h = c.OpenHandle("slow/slow.bin", kRead);
    const uint64_t reads_before = fs.Calls("reads");
    const std::string got = Download(c, h, 4 << 20, 64);
    if (count) {
      EXPECT_GT(Threads(c.server().pid()), 2u) << "slow reads lost their concurrency";
    }
    EXPECT_TRUE(got == slow) << "the download differs";
    // 128 READs of 32 KiB, in file order: merged runs (alone, spliced
    // through the page cache's readahead, 33 to 49 calls). Under an
    // emulator the reading task is so slow that few READs queue behind a
    // run: what is merged is only what is already read.
    if (count) {
      EXPECT_LE(fs.Calls("reads") - reads_before, 128u / 8) << "runs of reads not merged into one call";
    }
    // Reads and writes interleaved, all sent at once.
    const std::string w = c.OpenHandle("slow/beside", kWrite | kCreat | kTrunc);
    const uint32_t base = c.NextId();
    const uint32_t kChunks = 64;
    for (uint32_t i = 1; i < 2 * kChunks; ++i) c.NextId();
    std::string burst;
    for (uint32_t i = 0; i < kChunks; ++i) {
      burst += ReadPacket(base + 2 * i, h, uint64_t{i} * 32768, 32768).Framed();
      burst += WritePacket(base + 2 * i + 1, w, uint64_t{i} * 32768,
                           std::string_view(content).substr(uint64_t{i} * 32768, 32768))
                   .Framed();
    }
    std::thread sender([&] { EXPECT_TRUE(c.server().Send(burst)); });
    for (uint32_t i = 0; i < kChunks; ++i) {
      std::optional<Reply> data = c.server().Receive();
      ASSERT_TRUE(data);
      ASSERT_EQ(data->id(), base + 2 * i);
      ASSERT_EQ(data->type, kData) << data->message();
      EXPECT_TRUE(data->str() == slow.substr(uint64_t{i} * 32768, 32768)) << "chunk " << i;
      std::optional<Reply> status = c.server().Receive();
      ASSERT_TRUE(status);
      ASSERT_EQ(status->id(), base + 2 * i + 1);
      EXPECT_EQ(status->code(), 0u) << status->message();
    }
    sender.join();
    EXPECT_OK(c.Close(w));
    EXPECT_OK(c.Close(h));
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
  EXPECT_TRUE(ReadFile(dir / "slow/beside") == content.substr(0, 64 * 32768)) << "the writes beside reads differ";
}

// On that storage a file's WRITEs queue for one worker, which carries the
// runs among them out as one call each: a burst of writes, adjacent, with
// gaps, overlapping, through two handles, with a READ and a change of size
// between, answers every request and leaves every byte as if one at a
// time. Its READs, which wait, likewise: a burst of reads in file order
// across the end and past it, with a write of bytes read between and reads
// through the other handle, sees every byte as if one at a time.
TEST(Pacing, MergedRunsAreAsIfOneAtATime) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "slow").c_str(), 0755), 0);
  SlowFs fs(dir / "slow");
  if (std::string why = fs.Mount(); !why.empty()) GTEST_SKIP() << why;
  // Output to a socket, as sshd gives: data are copied, each READ alone
  // one call of the storage.
  ServerOptions opts;
  opts.stdout_socket = true;
  Client c(dir, opts);
  c.Init();
  const std::string a = c.OpenHandle("slow/f", kRead | kWrite | kCreat | kTrunc);
  const std::string b = c.OpenHandle("slow/f", kRead | kWrite);
  std::string model = Pattern(1 << 20);
  Upload(c, a, model, 64);  // the file's writes learn to wait on a worker
  const std::string pattern = Pattern(1 << 21).substr(1 << 20);
  std::string first = a;  // the handle of the requests not through b
  struct Op {
    char what;  // W a write, R a read, S a change of size
    bool second;  // through handle b
    uint64_t at;
    uint32_t n;
  };
  // Sends the burst, checks every reply against the model, which it
  // updates; returns the storage's calls of `kind` meanwhile.
  const auto burst = [&](const std::vector<Op>& ops, const char* kind) {
    const uint32_t base = c.NextId();
    for (size_t i = 1; i < ops.size(); ++i) c.NextId();
    std::string sent;
    std::vector<std::string> reads;  // what each READ sees, one at a time
    for (size_t i = 0; i < ops.size(); ++i) {
      const Op& op = ops[i];
      const uint32_t id = base + static_cast<uint32_t>(i);
      const std::string& h = op.second ? b : first;
      if (op.what == 'W') {
        const std::string_view data = std::string_view(pattern).substr(i * op.n, op.n);
        sent += WritePacket(id, h, op.at, data).Framed();
        if (model.size() < op.at + op.n) model.resize(op.at + op.n, '\0');
        model.replace(op.at, op.n, data);
      } else if (op.what == 'R') {
        sent += ReadPacket(id, h, op.at, op.n).Framed();
        reads.push_back(op.at < model.size() ? model.substr(op.at, op.n) : "EOF");
      } else {
        sent += Packet(10).U32(id).String(h).U32(1).U64(op.at).Framed();  // FSETSTAT, size
        model.resize(op.at, '\0');
      }
    }
    const uint64_t before = fs.Calls(kind);
    std::thread sender([&] { EXPECT_TRUE(c.server().Send(sent)); });
    size_t read = 0;
    for (size_t i = 0; i < ops.size(); ++i) {
      std::optional<Reply> r = c.server().Receive();
      if (!r) {
        sender.join();
        ADD_FAILURE() << "no reply to request " << i << ": " << DescribeStatus(c.Finish()) << " " << c.server().err();
        return uint64_t{0};
      }
      EXPECT_EQ(r->id(), base + i);
      if (ops[i].what == 'R') {
        const std::string& seen = reads[read++];
        if (seen == "EOF") {
          EXPECT_EQ(r->code(), 1u) << "not EOF past the end, request " << i;
        } else {
          EXPECT_EQ(r->type, kData) << r->message();
          EXPECT_TRUE(r->str() == seen) << "the READ saw other bytes, request " << i;
        }
      } else {
        EXPECT_EQ(r->code(), 0u) << r->message() << ", request " << i;
      }
    }
    sender.join();
    return fs.Calls(kind) - before;
  };
  constexpr uint32_t K = 1024;
  const uint64_t writes = burst(
      {
          {'W', false, 0, 32 * K},       {'W', false, 32 * K, 32 * K}, {'W', false, 64 * K, 32 * K},
          {'W', false, 200 * K, 32 * K}, {'W', true, 232 * K, 32 * K}, {'W', true, 264 * K, 32 * K},
          {'W', false, 96 * K, 32 * K},  {'W', false, 112 * K, 32 * K}, {'R', true, 16 * K, 32 * K},
          {'W', false, 32 * K, 32 * K},  {'W', false, 64 * K, 32 * K}, {'S', false, 300 * K, 0},
          {'W', false, 300 * K, 32 * K}, {'W', false, 332 * K, 32 * K}, {'W', false, 364 * K, 32 * K},
      },
      "writes");
  // How many join depends on how far input is read ahead; one run at least.
  EXPECT_LT(writes, 13u) << "no run of writes merged, of 13";
  // The file, 396 KiB now, read in file order through a handle opened now,
  // as the storage drops its cached pages at each open.
  first = c.OpenHandle("slow/f", kRead | kWrite);
  std::vector<Op> reads;
  for (uint32_t i = 0; i < 14; ++i) reads.push_back({'R', false, i * 32 * K, 32 * K});
  for (uint32_t i = 0; i < 4; ++i) reads.push_back({'R', true, (14 + i) * 32 * K, 32 * K});
  reads.push_back({'R', false, 0, 32 * K});
  reads.push_back({'W', false, 0, 32 * K});
  reads.push_back({'R', false, 0, 32 * K});
  reads.push_back({'R', false, 32 * K, 32 * K});
  // How many of them join depends on what the page cache holds meanwhile:
  // SlowStorageMovesToTheWorkers counts the calls of a longer download.
  burst(reads, "reads");
  EXPECT_OK(c.Close(first));
  EXPECT_OK(c.Close(b));
  EXPECT_OK(c.Close(a));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_TRUE(ReadFile(dir / "slow/f") == model) << "the bytes differ from one at a time";
}

// Where only the timing of reads tells, reads of storage that sleeps in
// each go to the workers, and come back to the reading task once the
// storage answers at once: no sample keeps them away for good.
TEST(Pacing, ReadsComeBackWhenTheStorageQuickens) {
  if (UnderEmulator()) GTEST_SKIP() << "timing and threads under an emulator are its own";
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "slow").c_str(), 0755), 0);
  SlowFs fs(dir / "slow");
  if (std::string why = fs.Mount(); !why.empty()) GTEST_SKIP() << why;
  std::optional<Client> c;
  StartServer(dir, std::nullopt, /*old_kernel=*/true, c);
  if (!c) GTEST_SKIP() << "the filter was refused";
  c->Init();
  const std::string h = c->OpenHandle("slow/slow.bin", kRead);
  const size_t kSlowPart = 1 << 20, kSize = 4 << 20;
  // Backwards, so that each read waits for the storage.
  const std::string before = Download(*c, h, kSlowPart, 64, /*backwards=*/true);
  ASSERT_GT(Threads(c->server().pid()), 2u) << "reads that slept in the storage stayed on the reading task";
  fs.Quicken();
  // Quick on the workers, they come back...
  const std::string quick = Download(*c, h, kSlowPart, 64, /*backwards=*/true);
  // ...and then the workers get none, though every read goes to the
  // storage and sleeps there a little.
  const std::string want = ReadFile(dir / "slow/slow.bin");
  {
    int fd = open((dir / "slow/slow.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(fd);
  }
  const uint64_t slept = WorkerSleeps(c->server().pid());
  const std::string got = Download(*c, h, kSize, 64, /*backwards=*/true);
  const uint64_t reads = kSize / 32768;
  EXPECT_LT(WorkerSleeps(c->server().pid()) - slept, reads / 4)
      << "quick reads on the workers did not bring the file back to the reading task";
  EXPECT_TRUE(before == want.substr(0, kSlowPart) && quick == before) << "the data differ";
  EXPECT_TRUE(got == want) << "the data differ";
  EXPECT_OK(c->Close(h));
  EXPECT_TRUE(ExitedWith(c->Finish(), 0));
}

}  // namespace
}  // namespace stdsftp::test
