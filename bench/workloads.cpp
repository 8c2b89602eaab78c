// SPDX-License-Identifier: MIT
#include "workloads.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>

#include "client.h"
#include "process.h"

namespace stdsftp::bench {

namespace {

// Measures an SFTP server that runs as a child process on pipes, and returns each result as a list
// of named figures. A server workload prepares its files, starts a Run, reads the CPU time and the
// clock, sends requests through the Client while checking the replies, reads both again and calls
// Finish for the server's usage. ReadFile and WriteFile carry the file transfers and share
// Pipeline, which decides what each request slot covers. SlowWriter, PipeDown and PipeUp use no
// server and give figures for the storage or the pipes alone. File contents come from one shared
// pattern, so data can be checked at its offset without a reference copy.
constexpr char kDownloadFile[] = "download.bin";
constexpr char kUploadFile[] = "upload.bin";
constexpr char kStatFile[] = "stat.txt";
constexpr uint64_t kStatFileSize = 1234;
constexpr char kSmallDir[] = "small";
constexpr size_t kSmallFileSize = 4096;
constexpr char kListDir[] = "dir";
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

using Clock = std::chrono::steady_clock;

// The steady clock never runs backwards, so a change of the system time during a run cannot
// distort the result.
double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Adds user and system time of the whole process so far. Callers take the difference of two
// readings around the timed part.
double SelfCpu() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// Called by nftw for each entry. FTW_DP marks a directory whose contents were already visited, so
// rmdir finds it empty. An entry that has vanished in the meantime counts as removed; any other
// failure returns -1, which stops the walk.
int RemoveEntry(const char* path, const struct stat*, int type, FTW*) {
  int r = type == FTW_DP ? rmdir(path) : unlink(path);
  return r == 0 || errno == ENOENT ? 0 : -1;
}

// A path that does not exist is no error, so callers can use this to clear leftovers before
// creating a directory. FTW_DEPTH gives children before their directory, and FTW_PHYS keeps the
// walk from following symbolic links out of the tree.
void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (nftw(path.c_str(), RemoveEntry, 64, FTW_DEPTH | FTW_PHYS) != 0) {
    FailErrno("remove " + path);
  }
}

// Never returns a negative descriptor. O_CLOEXEC keeps the file from staying open in programs
// started with exec, such as the --disturb shell. The mode matters only when flags hold O_CREAT.
int OpenOrFail(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) FailErrno("open " + path);
  return fd;
}

// The figures every run of a server reports besides its own.
void AddUsage(Figures& f, const Usage& u, double client_cpu) {
  f.push_back({"server_cpu", "s", Better::kLower, u.cpu_s()});
  f.push_back({"server_user", "s", Better::kNone, u.user_s});
  f.push_back({"server_sys", "s", Better::kNone, u.sys_s});
  f.push_back(
      {"peak_rss", "KiB", Better::kLower, static_cast<double>(u.max_rss_kib)});
  f.push_back({"client_cpu", "s", Better::kNone, client_cpu});
}

// bytes and seconds must not be zero, as both end up as divisors. For example, 256 MiB moved with
// 0.5 s of server CPU gives 0.5 / 0.25 = 2 s/GiB.
Figures TransferFigures(uint64_t bytes, double seconds, const Usage& u,
                        double client_cpu) {
  Figures f;
  f.push_back({"throughput", "MiB/s", Better::kHigher, bytes / kMiB / seconds});
  f.push_back(
      {"cpu_per_gib", "s/GiB", Better::kLower, u.cpu_s() / (bytes / kGiB)});
  AddUsage(f, u, client_cpu);
  // Every thread's switches, from wait4: what the CPU figures come from.
  const double requests = static_cast<double>((bytes + kChunk - 1) / kChunk);
  // requests is the chunk count rounded up: 100000 bytes in chunks of 32768 count as 4. Reads that
  // were answered short and asked again do not raise it.
  f.push_back({"vcsw_per_req", "1/req", Better::kNone,
               static_cast<double>(u.voluntary_switches) / requests});
  f.push_back({"ivcsw_per_req", "1/req", Better::kNone,
               static_cast<double>(u.involuntary_switches) / requests});
  return f;
}

// The calls served by stdsftp-slowfs, from the /.counts file of the mount
// that holds `path`; none for other storage.
struct FuseCounts {
  uint64_t reads = 0, read_bytes = 0, writes = 0, write_bytes = 0;
};

// Looks for .counts in the directory that directly holds the file, so the file must lie at the top
// of the mount. A relative path gives no counts, which is the case for the download file, passed
// by its bare name. A missing or unreadable file, or a line without all four numbers, also gives
// none.
std::optional<FuseCounts> ReadFuseCounts(const std::string& path) {
  size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) {
    return std::nullopt;
  }
  std::string counts = path.substr(0, slash) + "/.counts";
  int fd = open(counts.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char line[256];
  // One byte is held back for the terminator that sscanf needs, since read adds none.
  ssize_t n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  line[n] = '\0';
  FuseCounts c;
  unsigned long long v[4];
  if (std::sscanf(line, "reads %llu read_bytes %llu writes %llu write_bytes %llu",
                  &v[0], &v[1], &v[2], &v[3]) != 4) {
    return std::nullopt;
  }
  c = {v[0], v[1], v[2], v[3]};
  return c;
}

// The FUSE calls of one run in one direction, per 32 KiB moved, and their
// mean size: how much of the storage's per-call cost a request paid.
void AddFuseCounts(Figures& f, const std::optional<FuseCounts>& before,
                   const std::optional<FuseCounts>& after, uint64_t bytes,
                   bool writes) {
  // The counters are running totals, so only the difference of two readings belongs to the run.
  // With 1 MiB moved in 8 calls, the 32 chunks give 0.25 calls per request and a mean size of 128
  // KiB. Without both readings the figures are left out instead of being shown as zero.
  if (!before || !after) return;
  const double requests = static_cast<double>((bytes + kChunk - 1) / kChunk);
  uint64_t calls = writes ? after->writes - before->writes
                          : after->reads - before->reads;
  uint64_t moved = writes ? after->write_bytes - before->write_bytes
                          : after->read_bytes - before->read_bytes;
  const char* what = writes ? "fuse_writes_per_req" : "fuse_reads_per_req";
  const char* size = writes ? "fuse_write_kib" : "fuse_read_kib";
  f.push_back({what, "1/req", Better::kNone, static_cast<double>(calls) / requests});
  f.push_back({size, "KiB", Better::kNone,
               calls ? static_cast<double>(moved) / 1024.0 / static_cast<double>(calls)
                     : 0.0});
}

std::string SmallName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "%s/f%05d", kSmallDir, i);
  return name;
}

// Readdir accepts only names of exactly seven characters, so indexes must stay at or below 999999;
// a larger one would widen the name.
std::string EntryName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "e%06d", i);
  return name;
}

// The --disturb command of one transfer, from construction to destruction,
// in a process group of its own so that its children stop with it.
class Disturbance {
 public:
  explicit Disturbance(const std::string& command) {
    // With no command pid_ stays -1, and the destructor then has nothing to stop.
    if (command.empty()) return;
    pid_ = fork();
    if (pid_ < 0) FailErrno("fork");
    if (pid_ == 0) {
      setpgid(0, 0);
      int null = open("/dev/null", O_RDONLY);
      // The command reads nothing from the tool's input, and its output goes to stderr, apart from
      // what the tool prints on stdout. The child leaves by _exit on failure, so it runs none of
      // the exit handlers and flushes none of the buffers it inherited from the parent.
      if (null < 0 || dup2(null, 0) < 0 || dup2(2, 1) < 0) _exit(126);
      // Ignored signals stay ignored across exec, so they are set back to their defaults.
      // Otherwise the command could, for example, miss the SIGTERM that is meant to stop it.
      for (int sig : {SIGPIPE, SIGALRM, SIGINT, SIGTERM, SIGHUP}) {
        signal(sig, SIG_DFL);
      }
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);  // also here, so the kill below never misses it
  }
  ~Disturbance() {
    if (pid_ <= 0) return;
    // The negative id addresses the whole process group, so programs started by the shell get the
    // signal too. The wait then reaps the shell itself and is repeated when a signal interrupts
    // it.
    kill(-pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Disturbance(const Disturbance&) = delete;
  Disturbance& operator=(const Disturbance&) = delete;

 private:
  pid_t pid_ = -1;
};

// The one run that is in progress: a watchdog and the server on pipes.
class Run {
 public:
  // Members are built in the order they are declared: the watchdog runs before the server starts,
  // and the client gets the pipe ends of a process that already exists. Init runs here, so it
  // falls outside the time the workloads measure.
  Run(const std::string& command, const Scratch& scratch,
      const Settings& settings)
      : watchdog_(settings.timeout_s),
        process_(Process::Start(command, scratch.path(), settings.pipe_size)),
        client_(process_.to_child(), process_.from_child()) {
    client_.Init();
  }
  Client& client() { return client_; }
  // Call this once the last reply is in and the clocks are read; the usage it returns covers the
  // whole life of the server, including start and warm-up.
  Usage Finish() { return process_.Wait(); }

 private:
  Watchdog watchdog_;  // first: disarmed only once the server is reaped
  Process process_;
  Client client_;
};

// Keeps `outstanding` requests of up to 32 KiB in flight over [0, size),
// chunk by chunk in file order or in the order given.
// Slot s carries request id s, so a reply finds its request without a map.
class Pipeline {
 public:
  struct Slot {
    uint64_t offset;
    uint32_t length;
  };

  // The order is borrowed, not copied, so the vector must outlive the pipeline. An empty one means
  // file order, which lets ReadFile pass its argument on unchanged.
  Pipeline(uint64_t size, int outstanding,
           const std::vector<uint32_t>* order = nullptr)
      : size_(size),
        order_(order && !order->empty() ? order : nullptr),
        slots_(static_cast<size_t>(outstanding)) {}

  size_t slots() const { return slots_.size(); }
  // The id comes from the server's reply, so it is checked before it serves as an index. The
  // reference stays valid for the life of the pipeline because slots_ is never resized.
  Slot& slot(uint32_t id) {
    if (id >= slots_.size()) Fail("reply with an unknown request id");
    return slots_[id];
  }
  // Gives slot `id` the next range; false when the file is covered.
  bool Next(uint32_t id) {
    uint64_t at;
    if (order_) {
      if (taken_ >= order_->size()) return false;
      at = uint64_t{(*order_)[taken_++]} * kChunk;
    } else {
      if (next_ >= size_) return false;
      at = next_;
      next_ += std::min<uint64_t>(kChunk, size_ - next_);
    }
    uint64_t len = std::min<uint64_t>(kChunk, size_ - at);
    slots_[id] = {at, static_cast<uint32_t>(len)};
    return true;
  }

 private:
  uint64_t size_;
  const std::vector<uint32_t>* order_;  // chunk numbers; null: file order
  uint64_t next_ = 0;
  size_t taken_ = 0;
  std::vector<Slot> slots_;
};

}  // namespace

Scratch::Scratch(const std::string& parent, bool keep) : keep_(keep) {
  std::string tmpl = parent + "/stdsftp-bench.XXXXXX";
  // mkdtemp writes the generated name over the X's in place, so tmpl holds the real path
  // afterwards.
  if (!mkdtemp(tmpl.data())) FailErrno("mkdtemp in " + parent);
  path_ = tmpl;
}

Scratch::~Scratch() {
  if (keep_) return;
  // An exception that leaves a destructor ends the program, so a failed removal is only printed.
  try {
    RemoveTree(path_);
  } catch (const BenchError& e) {
    std::fprintf(stderr, "stdsftp-bench: %s\n", e.what());
  }
}

Workloads::Workloads(const Settings& settings, Scratch& scratch)
    : settings_(settings), scratch_(scratch) {}

void Workloads::EnsureDownloadFile() {
  // The file is shared by all later downloads. The flag is set only at the end, so an attempt that
  // failed halfway is started over, with O_TRUNC dropping what it left.
  if (have_download_file_) return;
  std::string path = scratch_ / kDownloadFile;
  int fd = OpenOrFail(path, O_RDWR | O_CREAT | O_TRUNC);
  std::vector<uint8_t> buf(1 << 20);
  for (uint64_t off = 0; off < settings_.size; off += buf.size()) {
    size_t n = static_cast<size_t>(
        std::min<uint64_t>(buf.size(), settings_.size - off));
    pattern_.Fill(off, buf.data(), n);
    if (pwrite(fd, buf.data(), n, static_cast<off_t>(off)) !=
        static_cast<ssize_t>(n)) {
      FailErrno("write " + path);
    }
  }
  // Read once before the rounds: the first read of freshly written pages
  // costs the reader more (as much as half the speed, whichever server
  // runs first), so without it round 1 of the first server stood apart.
  for (uint64_t off = 0; off < settings_.size; off += buf.size()) {
    if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)) < 0) {
      FailErrno("read " + path);
    }
  }
  close(fd);
  have_download_file_ = true;
}

void Workloads::EnsureStatFile() {
  if (have_stat_file_) return;
  std::string path = scratch_ / kStatFile;
  int fd = OpenOrFail(path, O_WRONLY | O_CREAT | O_TRUNC);
  std::vector<uint8_t> buf(kStatFileSize);
  pattern_.Fill(0, buf.data(), buf.size());
  if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
    FailErrno("write " + path);
  }
  close(fd);
  have_stat_file_ = true;
}

void Workloads::EnsureDirectory() {
  if (have_directory_) return;
  std::string dir = scratch_ / kListDir;
  // Clears what a failed earlier attempt may have left, since mkdir and the O_EXCL below would
  // both stop at an existing name.
  RemoveTree(dir);
  if (mkdir(dir.c_str(), 0755) != 0) FailErrno("mkdir " + dir);
  for (int i = 0; i < settings_.entries; ++i) {
    // Creating many entries can take long, so the watchdog is looked at from time to time, though
    // not for every file.
    if (i % 1024 == 0) CheckWatchdog();
    close(OpenOrFail(dir + "/" + EntryName(i), O_WRONLY | O_CREAT | O_EXCL));
  }
  have_directory_ = true;
}

// base is the place in the pattern where the file's first byte lies: 0 for whole transfers, a
// different chunk for each small file. The size is compared first, so a truncated or overlong file
// is reported as such and not as wrong content.
void Workloads::VerifyFile(const std::string& path, uint64_t base,
                           uint64_t size) {
  int fd = OpenOrFail(path, O_RDONLY);
  struct stat st;
  if (fstat(fd, &st) != 0) FailErrno("fstat " + path);
  if (static_cast<uint64_t>(st.st_size) != size) {
    close(fd);
    Fail(path + ": size " + std::to_string(st.st_size) + ", expected " +
         std::to_string(size));
  }
  std::vector<uint8_t> buf(std::min<uint64_t>(size, 1 << 20) + 1);
  for (uint64_t off = 0; off < size;) {
    CheckWatchdog();
    ssize_t n = pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n <= 0) FailErrno("read " + path);
    if (!pattern_.Matches(base + off, buf.data(), static_cast<size_t>(n))) {
      close(fd);
      Fail(path + ": wrong content near offset " + std::to_string(off));
    }
    off += static_cast<uint64_t>(n);
  }
  close(fd);
}

Figures Workloads::Download(const std::string& command, int outstanding) {
  EnsureDownloadFile();
  return ReadFile(command, outstanding, kDownloadFile, settings_.size, {});
}

// The slow file must already hold the shared pattern from offset 0, because ReadFile checks each
// reply against it. Its size comes from the file itself and not from settings_.size.
Figures Workloads::SlowRead(const std::string& command, int outstanding,
                            bool random) {
  const std::string& path = settings_.slow_file;
  if (path.empty()) Fail("no --slow-file for the slow-storage workloads");
  struct stat st;
  if (stat(path.c_str(), &st) != 0) FailErrno("stat " + path);
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) Fail(path + " is empty");
  std::vector<uint32_t> order;
  if (random) {
    // One number per chunk, the last possibly partial: 100000 bytes give the numbers 0 to 3.
    // Shuffling them changes only the order, so each chunk is still read once.
    order.resize((size + kChunk - 1) / kChunk);
    for (size_t i = 0; i < order.size(); ++i) {
      order[i] = static_cast<uint32_t>(i);
    }
    // A fixed seed: every server reads the chunks in the same order.
    std::mt19937 shuffle(20260614);
    std::shuffle(order.begin(), order.end(), shuffle);
  }
  return ReadFile(command, outstanding, path, size, order);
}

Figures Workloads::ReadFile(const std::string& command, int outstanding,
                            const std::string& path, uint64_t size,
                            const std::vector<uint32_t>& order) {
  Run run(command, scratch_, settings_);
  Client& c = run.client();
  // The slots use ids 0 to outstanding - 1. The next id serves the open, the end-of-file read and
  // the close, so these can't be mistaken for a slot.
  const uint32_t end_id = static_cast<uint32_t>(outstanding);
  std::string h = c.Open(end_id, path, SSH_FXF_READ);
  Pipeline pipe(size, outstanding, &order);

  std::optional<FuseCounts> calls0 = ReadFuseCounts(path);
  // Started before the clock and stopped after it, so the load covers the whole timed part while
  // the cost of starting and stopping it stays out.
  std::optional<Disturbance> load(std::in_place, settings_.disturb);
  double cpu0 = SelfCpu();
  Clock::time_point t0 = Clock::now();
  size_t busy = 0;
  // busy counts the slots with a request in flight. A file of 4 chunks fills only 4 slots even
  // when 64 are allowed, and the loop below waits only for those.
  for (uint32_t s = 0; s < pipe.slots() && pipe.Next(s); ++s, ++busy) {
    c.PutRead(s, h, pipe.slot(s).offset, pipe.slot(s).length);
  }
  c.Flush();
  while (busy > 0) {
    Reply r = c.Next();
    Pipeline::Slot& s = pipe.slot(r.id);
    if (r.type != SSH_FXP_DATA) {
      Fail("READ at " + std::to_string(s.offset) + ": " + r.Describe());
    }
    std::string_view d = r.fields().String();
    // Empty data would make no progress and the rest would be asked for forever; more than was
    // asked for would run past the slot's range.
    if (d.empty() || d.size() > s.length) Fail("READ: data of wrong length");
    if (!pattern_.Matches(s.offset, reinterpret_cast<const uint8_t*>(d.data()),
                          d.size())) {
      Fail("READ at " + std::to_string(s.offset) + ": wrong data");
    }
    if (d.size() < s.length) {
      // A short read is allowed: ask for the rest.
      s.offset += d.size();
      s.length -= static_cast<uint32_t>(d.size());
      c.PutRead(r.id, h, s.offset, s.length);
    } else if (pipe.Next(r.id)) {
      // Next has rewritten this same slot in place, so s already describes the new range.
      c.PutRead(r.id, h, s.offset, s.length);
    } else {
      --busy;
    }
    // Replacements for every reply already here go out in one write.
    if (!c.HasReply() && c.HasQueued()) c.Flush();
  }
  // No slot is in flight any more, so the next reply must belong to this read. It checks that the
  // server reports the end of the file as a status, and it falls within the timed part.
  c.PutRead(end_id, h, size, kChunk);
  c.Call().ExpectStatus(SSH_FX_EOF, "READ at the end of the file");
  c.Close(end_id, h);
  double seconds = Since(t0);
  double client_cpu = SelfCpu() - cpu0;
  load.reset();
  std::optional<FuseCounts> calls1 = ReadFuseCounts(path);
  Figures f = TransferFigures(size, seconds, run.Finish(), client_cpu);
  AddFuseCounts(f, calls0, calls1, size, false);
  return f;
}

Figures Workloads::Upload(const std::string& command, int outstanding) {
  return WriteFile(command, outstanding, scratch_ / kUploadFile,
                   settings_.size);
}

Figures Workloads::SlowUpload(const std::string& command, int outstanding) {
  uint64_t size;
  std::string path = SlowUploadFile(&size);
  return WriteFile(command, outstanding, path, size);
}

// Puts the upload next to the slow file so that both lie on the same storage: /mnt/data.bin gives
// /mnt/upload.bin. A slow_upload_size of 0 means the size of the slow file.
std::string Workloads::SlowUploadFile(uint64_t* size) const {
  const std::string& slow = settings_.slow_file;
  if (slow.empty()) Fail("no --slow-file for the slow-storage workloads");
  struct stat st;
  if (stat(slow.c_str(), &st) != 0) FailErrno("stat " + slow);
  if (st.st_size == 0) Fail(slow + " is empty");
  *size = settings_.slow_upload_size ? settings_.slow_upload_size
                                     : static_cast<uint64_t>(st.st_size);
  return slow.substr(0, slow.rfind('/') + 1) + kUploadFile;
}

Figures Workloads::SlowWriter() {
  uint64_t size;
  std::string path = SlowUploadFile(&size);
  unlink(path.c_str());
  // Made before the clock starts: only the calls are timed. Page-aligned,
  // so that direct_io passes each call whole instead of cutting it where
  // the buffer crosses one page too many.
  constexpr size_t kPage = 4096;
  // The extra page leaves room to move the start up to a boundary. A buffer at 16 past a page
  // skips 4080 bytes; one already on a boundary skips none, thanks to the outer remainder.
  std::vector<uint8_t> buffer(static_cast<size_t>(size) + kPage);
  uint8_t* data = buffer.data() +
      (kPage - reinterpret_cast<uintptr_t>(buffer.data()) % kPage) % kPage;
  pattern_.Fill(0, data, static_cast<size_t>(size));
  std::optional<FuseCounts> calls0 = ReadFuseCounts(path);
  Clock::time_point t0 = Clock::now();
  int fd = OpenOrFail(path, O_WRONLY | O_CREAT | O_TRUNC);
  constexpr size_t kCall = 1 << 20;
  for (uint64_t off = 0; off < size;) {
    CheckWatchdog();
    size_t n = static_cast<size_t>(std::min<uint64_t>(kCall, size - off));
    ssize_t put = pwrite(fd, data + off, n, static_cast<off_t>(off));
    if (put <= 0) {
      close(fd);
      FailErrno("write " + path);
    }
    off += static_cast<uint64_t>(put);
  }
  // The close is timed and its result checked, since a file system may finish writes, or report
  // that they failed, only then.
  if (close(fd) != 0) FailErrno("close " + path);
  double seconds = Since(t0);
  std::optional<FuseCounts> calls1 = ReadFuseCounts(path);
  VerifyFile(path, 0, size);
  unlink(path.c_str());
  Figures f;
  f.push_back({"throughput", "MiB/s", Better::kHigher, size / kMiB / seconds});
  AddFuseCounts(f, calls0, calls1, size, true);
  return f;
}

Figures Workloads::WriteFile(const std::string& command, int outstanding,
                             const std::string& path, uint64_t size) {
  // Removes an older upload so that the server creates the file anew and the check below can't
  // pass on old data. A missing file is no error here.
  unlink(path.c_str());
  Usage usage;
  double seconds, client_cpu;
  std::optional<FuseCounts> calls0 = ReadFuseCounts(path), calls1;
  {
    Run run(command, scratch_, settings_);
    Client& c = run.client();
    const uint32_t end_id = static_cast<uint32_t>(outstanding);
    std::string h =
        c.Open(end_id, path, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
    c.set_max_write(settings_.max_write);
    Pipeline pipe(size, outstanding);
    auto put = [&](uint32_t id) {
      const Pipeline::Slot& s = pipe.slot(id);
      // Offsets are whole chunks, so the data is one slice of the pattern.
      c.PutWrite(id, h, s.offset, pattern_.At(s.offset), s.length);
    };

    std::optional<Disturbance> load(std::in_place, settings_.disturb);
    double cpu0 = SelfCpu();
    Clock::time_point t0 = Clock::now();
    size_t busy = 0;
    for (uint32_t s = 0; s < pipe.slots() && pipe.Next(s); ++s, ++busy) put(s);
    c.Flush();
    while (busy > 0) {
      Reply r = c.Next();
      Pipeline::Slot& s = pipe.slot(r.id);
      // The offset for the message must be taken before Next gives the slot its new range.
      r.ExpectStatus(SSH_FX_OK, "WRITE at " + std::to_string(s.offset));
      if (pipe.Next(r.id)) {
        put(r.id);
      } else {
        --busy;
      }
      if (!c.HasReply() && c.HasQueued()) c.Flush();
    }
    c.Close(end_id, h);
    seconds = Since(t0);
    client_cpu = SelfCpu() - cpu0;
    load.reset();
    usage = run.Finish();
    calls1 = ReadFuseCounts(path);  // before the check reads it back
  }
  VerifyFile(path, 0, size);
  unlink(path.c_str());
  Figures f = TransferFigures(size, seconds, usage, client_cpu);
  AddFuseCounts(f, calls0, calls1, size, true);
  return f;
}

namespace {

void CheckStatReply(const Reply& r) {
  if (r.type != SSH_FXP_ATTRS) Fail("STAT: " + r.Describe());
  Fields f = r.fields();
  // In an ATTRS reply the size follows the flags only if its bit is set. The short-circuit keeps
  // U64 from reading some other field as the size.
  if (!(f.U32() & SSH_FILEXFER_ATTR_SIZE) || f.U64() != kStatFileSize) {
    Fail("STAT: wrong size");
  }
}

// The first requests fault in the server's code and data: not measured.
void WarmUpStats(Client& c) {
  for (uint32_t i = 0; i < 200; ++i) {
    c.PutStat(i, kStatFile);
    CheckStatReply(c.Call());
  }
}

}  // namespace

// Only one request is in flight at a time, so this measures the round trip, not the rate: 20000
// requests in 0.5 s give 25 us.
Figures Workloads::Stat(const std::string& command) {
  EnsureStatFile();
  Run run(command, scratch_, settings_);
  Client& c = run.client();
  WarmUpStats(c);
  double cpu0 = SelfCpu();
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < settings_.stats; ++i) {
    c.PutStat(static_cast<uint32_t>(i), kStatFile);
    CheckStatReply(c.Call());
  }
  double seconds = Since(t0);
  double client_cpu = SelfCpu() - cpu0;
  Figures f;
  f.push_back(
      {"stat_rtt", "us", Better::kLower, seconds / settings_.stats * 1e6});
  AddUsage(f, run.Finish(), client_cpu);
  return f;
}

Figures Workloads::StatPipelined(const std::string& command, int outstanding) {
  EnsureStatFile();
  Run run(command, scratch_, settings_);
  Client& c = run.client();
  WarmUpStats(c);
  const uint32_t total = static_cast<uint32_t>(settings_.stats);
  double cpu0 = SelfCpu();
  Clock::time_point t0 = Clock::now();
  uint32_t sent = 0, answered = 0;
  // Fills the window with ids that simply count up. With 64 outstanding, ids 0 to 63 go out first
  // and the reply to id 0 lets id 64 follow, so the window stays full until total is reached.
  for (; sent < total && sent < static_cast<uint32_t>(outstanding); ++sent) {
    c.PutStat(sent, kStatFile);
  }
  c.Flush();
  while (answered < total) {
    Reply r = c.Next();
    // Replies come in request order.
    if (r.id != answered) Fail("STAT: reply out of order");
    CheckStatReply(r);
    ++answered;
    if (sent < total) c.PutStat(sent++, kStatFile);
    if (!c.HasReply() && c.HasQueued()) c.Flush();
  }
  double seconds = Since(t0);
  double client_cpu = SelfCpu() - cpu0;
  Figures f;
  f.push_back({"stats_per_s", "STAT/s", Better::kHigher, total / seconds});
  f.push_back({"per_stat", "us", Better::kLower, seconds / total * 1e6});
  AddUsage(f, run.Finish(), client_cpu);
  return f;
}

// Each file is opened, written and closed in turn, with one reply awaited before the next step.
// Creating the directory, checking the contents and removing the tree all stay outside the clock.
Figures Workloads::SmallFiles(const std::string& command) {
  std::string dir = scratch_ / kSmallDir;
  RemoveTree(dir);
  if (mkdir(dir.c_str(), 0755) != 0) FailErrno("mkdir " + dir);
  std::vector<std::string> names;
  for (int i = 0; i < settings_.files; ++i) names.push_back(SmallName(i));
  Usage usage;
  double seconds, client_cpu;
  {
    Run run(command, scratch_, settings_);
    Client& c = run.client();
    double cpu0 = SelfCpu();
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < settings_.files; ++i) {
      // Each file takes three ids, for open, write and close: file 2 uses 6, 7 and 8.
      uint32_t id = static_cast<uint32_t>(3 * i);
      std::string h =
          c.Open(id, names[i], SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
      // Each file starts at its own chunk of the pattern, so data that landed in the wrong file
      // can be noticed. VerifyFile below must use the same base.
      uint64_t base = uint64_t(i) * kChunk;
      c.PutWrite(id + 1, h, 0, pattern_.At(base), kSmallFileSize);
      c.Call().ExpectStatus(SSH_FX_OK, "WRITE " + names[i]);
      c.Close(id + 2, h);
    }
    seconds = Since(t0);
    client_cpu = SelfCpu() - cpu0;
    usage = run.Finish();
  }
  for (int i = 0; i < settings_.files; ++i) {
    VerifyFile(scratch_ / names[i], uint64_t(i) * kChunk, kSmallFileSize);
  }
  RemoveTree(dir);
  Figures f;
  f.push_back(
      {"files_per_s", "files/s", Better::kHigher, settings_.files / seconds});
  f.push_back(
      {"per_file", "us", Better::kLower, seconds / settings_.files * 1e6});
  AddUsage(f, usage, client_cpu);
  return f;
}

Figures Workloads::Readdir(const std::string& command) {
  EnsureDirectory();
  Run run(command, scratch_, settings_);
  Client& c = run.client();
  // One mark per entry index. It exposes an entry that is listed twice, while the count at the end
  // exposes one that is missing.
  std::vector<bool> seen(static_cast<size_t>(settings_.entries));
  int found = 0;
  double cpu0 = SelfCpu();
  Clock::time_point t0 = Clock::now();
  std::string h = c.Opendir(0, kListDir);
  // The server decides how many names fit in a reply, so the number of requests is not known
  // beforehand. The listing ends with an EOF status; any other status is a failure.
  for (uint32_t id = 1;; ++id) {
    c.PutReaddir(id, h);
    Reply r = c.Call();
    if (r.type == SSH_FXP_STATUS) {
      r.ExpectStatus(SSH_FX_EOF, "READDIR");
      break;
    }
    if (r.type != SSH_FXP_NAME) Fail("READDIR: " + r.Describe());
    Fields f = r.fields();
    for (uint32_t n = f.U32(); n > 0; --n) {
      std::string_view name = f.String();
      f.String();  // long name
      // The attributes are not used, but they must be skipped for the next name to be read from
      // the right place.
      f.SkipAttrs();
      if (name == "." || name == "..") continue;
      char* end = nullptr;
      std::string digits(name.substr(1));
      // Turns e000042 into index 42. The check below also needs the exact length, the leading e,
      // no characters left over and an index in range, and it tests the range before looking into
      // seen.
      long i = std::strtol(digits.c_str(), &end, 10);
      if (name.size() != 7 || name[0] != 'e' || *end != '\0' || i < 0 ||
          i >= settings_.entries || seen[static_cast<size_t>(i)]) {
        Fail("READDIR: unexpected entry " + std::string(name));
      }
      seen[static_cast<size_t>(i)] = true;
      ++found;
    }
  }
  c.Close(0, h);
  double seconds = Since(t0);
  double client_cpu = SelfCpu() - cpu0;
  if (found != settings_.entries) {
    Fail("READDIR: " + std::to_string(found) + " entries of " +
         std::to_string(settings_.entries));
  }
  Figures f;
  f.push_back({"entries_per_s", "entries/s", Better::kHigher, found / seconds});
  f.push_back({"listing", "ms", Better::kLower, seconds * 1e3});
  AddUsage(f, run.Finish(), client_cpu);
  return f;
}

// Shows what the pipe and the tool's own checking cost without a server, in the same figures as a
// download.
Figures Workloads::PipeDown() {
  const uint64_t size = settings_.size;
  const Pattern& pattern = pattern_;
  Watchdog watchdog(settings_.timeout_s);
  // The child writes the file's bytes in 32 KiB writes, straight from the
  // pattern: the one copy into the pipe, as a server's write of a reply.
  Process p = Process::Fork(
      [&](int in, int out) {
        char go;
        // The child waits for one byte, so no data enters the pipe before the parent has started
        // its clock.
        if (read(in, &go, 1) != 1) _exit(1);
        for (uint64_t off = 0; off < size; off += kChunk) {
          size_t n =
              static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
          WriteAll(out, pattern.At(off), n);
        }
      },
      settings_.pipe_size);
  std::vector<uint8_t> buf(4 << 20);
  double cpu0 = SelfCpu();
  Clock::time_point t0 = Clock::now();
  WriteAll(p.to_child(), "g", 1);
  uint64_t got = 0;
  // Reads may end anywhere, not only at chunk borders, so the data is matched at the running total
  // got.
  while (got < size) {
    size_t n = ReadSome(p.from_child(), buf.data(), buf.size());
    if (n == 0) Fail("pipe: early end");
    if (!pattern.Matches(got, buf.data(), n)) Fail("pipe: wrong data");
    got += n;
  }
  double seconds = Since(t0);
  double client_cpu = SelfCpu() - cpu0;
  Usage u = p.Wait();
  return TransferFigures(size, seconds, u, client_cpu);
}

Figures Workloads::PipeUp() {
  const uint64_t size = settings_.size;
  Watchdog watchdog(settings_.timeout_s);
  // The child reads everything in 256 KiB reads, then answers one byte.
  Process p = Process::Fork(
      [&](int in, int out) {
        std::vector<uint8_t> buf(256 << 10);
        uint64_t got = 0;
        for (;;) {
          size_t n = ReadSome(in, buf.data(), buf.size());
          if (n == 0) break;
          got += n;
        }
        // The exit status tells the parent that bytes were lost or added; the answer byte is sent
        // only when the count is exact.
        if (got != size) _exit(1);
        WriteAll(out, "d", 1);
      },
      settings_.pipe_size);
  double cpu0 = SelfCpu();
  Clock::time_point t0 = Clock::now();
  // The tool writes 32 KiB slices of the pattern, as many to a writev as
  // the upload client puts WRITE requests in one.
  std::vector<iovec> iov;
  for (uint64_t off = 0; off < size;) {
    iov.clear();
    // The first slice is taken whatever max_write is, so the loop makes progress even with a limit
    // below one chunk. With a limit of 100000, three slices of 32768 fit.
    for (size_t bytes = 0;
         iov.empty() ||
         (off < size && bytes + kChunk <= settings_.max_write);) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
      bytes += n;
      iov.push_back({const_cast<uint8_t*>(pattern_.At(off)), n});
      off += n;
    }
    size_t at = 0;
    while (at < iov.size()) {
      ssize_t w =
          writev(p.to_child(), &iov[at], static_cast<int>(iov.size() - at));
      if (w < 0) {
        if (errno == EINTR) {
          // A signal may have interrupted the write because time ran out, so the watchdog is
          // checked before trying again.
          CheckWatchdog();
          continue;
        }
        FailErrno("pipe: write");
      }
      size_t left = static_cast<size_t>(w);
      // writev may stop in the middle of a slice. If 40000 bytes of two 32768-byte slices were
      // taken, the first is passed over and the second goes on 7232 bytes in, with 25536 left.
      while (at < iov.size() && left >= iov[at].iov_len)
        left -= iov[at++].iov_len;
      if (left > 0) {
        iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
    }
  }
  // The child reads until end of file, so its input must be closed before waiting for the answer;
  // otherwise each side would wait for the other.
  p.CloseInput();
  char done;
  // The clock stops only after this byte, so the time includes the child draining the pipe and not
  // just the parent filling it.
  if (ReadSome(p.from_child(), &done, 1) != 1) Fail("pipe: no answer");
  double seconds = Since(t0);
  double client_cpu = SelfCpu() - cpu0;
  Usage u = p.Wait();
  return TransferFigures(size, seconds, u, client_cpu);
}

}  // namespace stdsftp::bench
