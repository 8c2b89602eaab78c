// SPDX-License-Identifier: MIT
// The whole engine in process: the input is the byte stream a peer sends.
// Every run serves one Session over a memory stream and checks what it wrote
// (engine_check.h), then that no descriptor and no allocation outlived it.
//
// The requests reach the file system, so a process that runs inputs first
// locks itself into a scratch tree with chroot(2) (it must run as root) and
// never leaves it. There is no /proc and no device inside. libFuzzer opens
// its corpus and artifact paths only after LLVMFuzzerInitialize, so those
// arguments are rewritten to paths inside the tree: the corpus directories
// are bound in where the process has a mount namespace of its own (so what
// it finds lands in the first one at once), and copied in where it has not.
//
// With -jobs, the process that libFuzzer makes the supervisor runs no input:
// it only starts the jobs, each a run of this program with the same
// arguments, so it stays outside the tree, where it can find the program.
// Each job locks itself in as above, on a file system of its own, and the
// jobs share the corpus. -fork and -merge, whose children take paths of
// libFuzzer's own making, are refused.
//
// STDSFTP_FUZZ_ROOT names the scratch tree (default: a new /tmp/stdsftp-fuzz-*);
// crash inputs land in its artifacts/ directory. LeakSanitizer needs /proc,
// so it is off; allocations are counted instead, and with
// STDSFTP_FUZZ_TRACE_ALLOC=1 the stacks of those that outlive a session are
// printed.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_check.h"
#include "service/scheduling.h"

namespace {

namespace fs = std::filesystem;
using stdsftp::fuzz::StreamPlan;

// Exit status when the fuzzer cannot lock itself in (not 77, libFuzzer's own
// status for a failed input).
constexpr int kSkip = 5;

// Marks a directory as a scratch tree: every run empties it, so a directory
// without the mark is never taken for one.
constexpr const char* kMark = ".stdsftp-fuzz-root";
// The top-level names of the tree that belong to the fuzzer, not the fixture.
constexpr const char* kKept[] = {"artifacts", "corpus", "inputs", kMark};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "engine_fuzzer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void WriteFile(const char* path, const std::string& content, mode_t mode) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) Die(std::string("create ") + path);
  if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    Die(std::string("write ") + path);
  }
  close(fd);
}

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) return rmdir(path) == 0 || errno == ENOENT ? 0 : -1;
  return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

// What a run may change of the tree, entry by entry: an entry made, removed,
// renamed, written or changed in any way shows in its inode, its change time
// or its size.
struct EntryState {
  std::string path;
  ino_t ino;
  struct timespec ctime;
  off_t size;
  bool operator==(const EntryState& o) const {
    return path == o.path && ino == o.ino && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec && size == o.size;
  }
};

std::vector<EntryState>* g_walk = nullptr;
int Record(const char* path, const struct stat* st, int, struct FTW* at) {
  std::string_view p(path);
  if (at->level == 1) {
    // The fuzzer's own directories are neither the fixture's nor walked.
    for (const char* k : kKept) {
      if (p.substr(1) == k) return FTW_SKIP_SUBTREE;
    }
  }
  g_walk->push_back({std::string(p), st->st_ino, st->st_ctim, st->st_size});
  return FTW_CONTINUE;
}

std::vector<EntryState> TreeState() {
  std::vector<EntryState> out;
  g_walk = &out;
  if (nftw("/", Record, 16, FTW_PHYS | FTW_ACTIONRETVAL) != 0) Die("walk /");
  g_walk = nullptr;
  return out;
}

// Inside the tree: removes everything a run may have made, lays the fixture
// out again in /w and makes it the working directory. A tree the last run
// left as it was is kept: most of a run's time would go to rebuilding it.
void ResetTree() {
  static std::vector<EntryState> fresh;
  if (!fresh.empty() && TreeState() == fresh) {
    if (chdir("/w") != 0) Die("chdir /w");
    return;
  }
  DIR* d = opendir("/");
  if (d == nullptr) Die("opendir /");
  std::vector<std::string> doomed;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool kept = false;
    for (const char* k : kKept) kept |= name == k;
    if (!kept) doomed.push_back("/" + name);
  }
  closedir(d);
  for (const std::string& p : doomed) {
    if (nftw(p.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) Die("remove " + p);
  }
  for (const char* k : kKept) mkdir((std::string("/") + k).c_str(), 0755);
  // A root made unusable by a request is made usable again.
  chmod("/", 0755);

  static const std::string big = [] {
    std::string b(40000, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
    return b;
  }();
  mkdir("/w", 0755);
  WriteFile("/w/a", "hello world\n", 0644);
  WriteFile("/w/big", big, 0644);
  WriteFile("/w/ro", "read only\n", 0444);
  WriteFile("/w/x", "#!/bin/sh\n", 04755);
  mkdir("/w/d", 0755);
  mkdir("/w/d/sub", 0700);
  mkdir("/w/e", 01777);
  WriteFile("/w/d/one", "1", 0600);
  WriteFile("/w/d/two", "22", 0640);
  if (symlink("a", "/w/l") != 0 || symlink("d", "/w/ld") != 0 ||
      symlink("missing", "/w/dangling") != 0) {
    Die("symlink");
  }
  if (chdir("/w") != 0) Die("chdir /w");
  fresh = TreeState();
}

void CopyFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    errno = ec.value();
    Die("copy " + from.string());
  }
}

// Makes `to` show the directory `from`, read-only unless `writable`.
void Bind(const fs::path& from, const fs::path& to, bool writable) {
  fs::create_directories(to);
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) Die("bind " + from.string());
  if (!writable &&
      mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    Die("remount read-only " + to.string());
  }
}

// The value of libFuzzer flag `name` (as -name=N), or 0.
long FlagValue(int argc, char** argv, std::string_view name) {
  const std::string prefix = "-" + std::string(name) + "=";
  long v = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).rfind(prefix, 0) == 0) v = std::atol(argv[i] + prefix.size());
  }
  return v;
}

// Rewrites libFuzzer's path arguments to paths inside the tree that is laid
// out at `tree` and is `root` from outside (the same unless `bound`). With
// `bound`, the corpus directories are bound in, the first writable, as
// libFuzzer writes new inputs there alone; else they are copied.
std::vector<std::string> RewriteArgs(int argc, char** argv, const fs::path& root,
                                     const fs::path& tree, bool bound) {
  std::vector<std::string> out{argv[0]};
  bool have_prefix = false;
  int corpora = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string_view flag) { return a.substr(flag.size()); };
    if (a.rfind("-artifact_prefix=", 0) == 0) {
      have_prefix = true;
      std::string v = value("-artifact_prefix=");
      std::string inside = (root / "artifacts").string();
      a = "-artifact_prefix=/artifacts/" +
          (v.rfind(inside, 0) == 0 ? v.substr(std::min(v.size(), inside.size() + 1)) : "");
    } else if (a.rfind("-exact_artifact_path=", 0) == 0) {
      a = "-exact_artifact_path=/artifacts/" +
          fs::path(value("-exact_artifact_path=")).filename().string();
    } else if (a.rfind("-dict=", 0) == 0) {
      CopyFile(value("-dict="), tree / "inputs/dict");
      a = "-dict=/inputs/dict";
    } else if (!a.empty() && a[0] != '-') {
      fs::path p = a;
      if (fs::is_directory(p)) {
        fs::path to = tree / "corpus" / std::to_string(corpora);
        if (bound) {
          Bind(p, to, corpora == 0);
        } else {
          // A copy: new inputs go to the copy, the seed corpus stays as it is.
          fs::remove_all(to);
          fs::create_directories(to);
          for (const auto& e : fs::directory_iterator(p)) {
            if (e.is_regular_file()) CopyFile(e.path(), to / e.path().filename());
          }
        }
        a = "/corpus/" + std::to_string(corpora++);
      } else {
        CopyFile(p, tree / "inputs" / p.filename());
        a = "/inputs/" + p.filename().string();
      }
    }
    out.push_back(a);
  }
  if (!have_prefix) out.push_back("-artifact_prefix=/artifacts/");
  return out;
}

std::atomic<int64_t> g_live{0};  // allocations not yet freed

// With STDSFTP_FUZZ_TRACE_ALLOC set, every allocation of a run is kept in an
// open-addressing table (1 marks a freed slot), so the allocation stacks of
// what outlived the session can be printed.
const bool g_trace = std::getenv("STDSFTP_FUZZ_TRACE_ALLOC") != nullptr;
std::atomic<bool> g_tracing{false};
constexpr size_t kTraceSlots = 1 << 16;
std::atomic<uintptr_t> g_traced[kTraceSlots];

void Trace(const volatile void* p, bool alloc) {
  auto v = reinterpret_cast<uintptr_t>(p);
  for (size_t i = (v >> 4) % kTraceSlots, k = 0; k < kTraceSlots; i = (i + 1) % kTraceSlots, ++k) {
    uintptr_t want = alloc ? 0 : v;
    if (g_traced[i].compare_exchange_strong(want, alloc ? v : 1)) return;
  }
}

void PrintTraced() {
  for (std::atomic<uintptr_t>& slot : g_traced) {
    auto* p = reinterpret_cast<void*>(slot.exchange(0));
    if (reinterpret_cast<uintptr_t>(p) <= 1) continue;
    void* stack[16];
    int thread;
    size_t n = __asan_get_alloc_stack(p, stack, 16, &thread);
    std::fprintf(stderr, "still allocated: %zu bytes at %p, from\n",
                 __sanitizer_get_allocated_size(p), p);
    for (size_t i = 0; i < n; ++i) {
      char line[512];
      __sanitizer_symbolize_pc(stack[i], "%p %F %L", line, sizeof line);
      std::fprintf(stderr, "    %s\n", line);
    }
  }
}

void OnMalloc(const volatile void* p, size_t n) {
  if (p == nullptr) return;
  (void)n;
  g_live.fetch_add(1, std::memory_order_relaxed);
  if (g_tracing.load(std::memory_order_relaxed)) Trace(p, true);
}
void OnFree(const volatile void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  if (g_tracing.load(std::memory_order_relaxed)) Trace(p, false);
}

// Descriptors 0 to 255 that are open now.
std::vector<int> OpenFds() {
  // One poll asks after all of them: a closed one comes back POLLNVAL.
  struct pollfd p[256];
  for (int fd = 0; fd < 256; ++fd) p[fd] = {fd, 0, 0};
  if (poll(p, 256, 0) < 0) Die("poll");
  std::vector<int> fds;
  for (int fd = 0; fd < 256; ++fd) {
    if (!(p[fd].revents & POLLNVAL)) fds.push_back(fd);
  }
  return fds;
}

uint64_t Hash(const uint8_t* data, size_t size) {
  uint64_t h = 1469598103934665603u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
  return h;
}

// How the stream serves this input, picked from the input's own hash so a
// saved input replays the same way.
StreamPlan PlanFor(const uint8_t* data, size_t size) {
  uint64_t h = Hash(data, size);
  StreamPlan p;
  static constexpr size_t kChunks[] = {0, 0, 0, 7, 4093, 1};
  p.chunk = kChunks[h % 6];
  if (p.chunk == 1 && size > 4096) p.chunk = 3;
  p.eof_with_data = (h >> 8) & 1;
  p.read_fails = ((h >> 9) & 7) == 0;
  if (((h >> 12) & 7) == 0) p.fail_writes_after = 1 + (h >> 16) % 6;
  return p;
}

}  // namespace

// LeakSanitizer lists threads through /proc, which the tree does not have.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

// Every input rebuilds the fixture and requests churn files: on a tmpfs that
// is a fraction of a disk file system's work. The tmpfs is mounted in a
// mount namespace of the process's own, so it goes with the process, and
// jobs that share the tree each have their own; the artifacts and the mark
// are bound in from the tree, the corpus directories by RewriteArgs. Where
// no namespace can be made, the tree itself serves (empty if not).
std::string FastJail(const std::string& root) {
  if (unshare(CLONE_NEWNS) != 0) return {};
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return {};
  const std::string fast = root + "/.tmpfs";
  mkdir(fast.c_str(), 0755);
  if (mount("tmpfs", fast.c_str(), "tmpfs", 0, "mode=0755") != 0) return {};
  for (const char* k : kKept) {
    const std::string from = root + "/" + k, to = fast + "/" + k;
    mkdir(to.c_str(), 0755);
    if (k == std::string_view("artifacts") || k == std::string_view(kMark)) {
      if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) Die("bind " + from);
    }
  }
  return fast;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  if (FlagValue(*argc, *argv, "fork") > 0 || FlagValue(*argc, *argv, "merge") > 0) {
    std::fprintf(stderr, "engine_fuzzer: -fork and -merge cannot reach their paths from the "
                         "scratch tree; use -jobs and -workers\n");
    std::exit(1);
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "engine_fuzzer: must run as root, to chroot into a scratch tree\n");
    std::exit(kSkip);
  }
  const char* env = std::getenv("STDSFTP_FUZZ_ROOT");
  std::string root;
  if (env != nullptr && *env != '\0') {
    root = fs::absolute(env).lexically_normal().string();
    if (!root.empty() && root.back() == '/') root.pop_back();
    fs::create_directories(root);
    if (!fs::is_empty(root) && !fs::exists(fs::path(root) / kMark)) {
      std::fprintf(stderr, "engine_fuzzer: %s is not empty and not a scratch tree\n",
                   root.c_str());
      std::exit(1);
    }
  } else {
    std::string tmpl = "/tmp/stdsftp-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    root = tmpl;
  }
  if (root == "/" || root.empty()) {
    std::fprintf(stderr, "engine_fuzzer: refusing the root directory as scratch tree\n");
    std::exit(1);
  }
  for (const char* k : kKept) fs::create_directories(fs::path(root) / k);
  // The supervisor of -jobs runs no input and starts the jobs by the
  // program's path: it must not lock itself in. It lays the tree out before
  // them, so none takes another's half-made tree for a foreign one.
  if (FlagValue(*argc, *argv, "jobs") > 0) {
    setenv("STDSFTP_FUZZ_ROOT", root.c_str(), 1);
    setenv("STDSFTP_FUZZ_JOB", "1", 1);
    std::fprintf(stderr, "engine_fuzzer: jobs serve inside %s, each on a file system of its own\n",
                 root.c_str());
    return 0;
  }

  // Jobs that share a tree share it only through their own namespaces.
  std::string tree = FastJail(root);
  const bool bound = !tree.empty();
  if (!bound) {
    if (std::getenv("STDSFTP_FUZZ_JOB") != nullptr) {
      Die("a job needs a mount namespace of its own (unshare)");
    }
    tree = root;
  }
  static std::vector<std::string> args = RewriteArgs(*argc, *argv, root, tree, bound);
  static std::vector<char*> ptrs;
  for (std::string& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  *argc = static_cast<int>(args.size());
  *argv = ptrs.data();

  // Start the symbolizer while its program is still reachable: a report
  // made inside the tree then still names functions and lines.
  char sym[256];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&LLVMFuzzerInitialize), "%F", sym,
                           sizeof sym);
  setenv("TZ", "UTC", 1);
  tzset();
  if (chroot(tree.c_str()) != 0) Die("chroot " + tree);
  if (chdir("/") != 0) Die("chdir /");
  umask(022);
  setenv("PWD", "/w", 1);
  ResetTree();
  // A session starts its workers only when reads or writes wait, which
  // depends on timing. Start as many threads as it may, with the same
  // stacks, once: the C library keeps their stacks and TLS blocks for the
  // sessions' workers, instead of allocating for whichever input first
  // makes one.
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stdsftp::kWorkerStackSize);
    std::vector<pthread_t> threads(stdsftp::kReadWriteWorkers);
    for (pthread_t& t : threads) {
      if (pthread_create(&t, &attr, [](void*) -> void* { return nullptr; }, nullptr) != 0) {
        Die("pthread_create");
      }
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
  }
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  std::fprintf(stderr, "engine_fuzzer: serving inside %s; crash inputs go to %s/artifacts/\n",
               root.c_str(), root.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ResetTree();
  // One session first, so what the process sets up once (thread stacks,
  // libFuzzer's own threads having taken theirs, the checker's statics) is
  // not counted against the first input.
  static const bool warm = [] {
    // A packet big enough to take a reply of the largest size.
    std::string name(5000, 'x');
    std::string ext = std::string("\0\0\0\5\1\0\0\0\3", 9) +
                      stdsftp::fuzz::Frame(std::string("\xC8\0\0\0\1", 5) +
                                           stdsftp::fuzz::Frame(name));
    stdsftp::fuzz::RunAndCheck(ext, StreamPlan{});
    return true;
  }();
  (void)warm;
  static const std::vector<int> fds_before = OpenFds();
  if (g_trace) {
    for (std::atomic<uintptr_t>& slot : g_traced) slot = 0;
    g_tracing = true;
  }
  int64_t live_before = g_live.load();
  stdsftp::fuzz::RunAndCheck(std::string_view(reinterpret_cast<const char*>(data), size),
                             PlanFor(data, size));
  int64_t live_after = g_live.load();
  g_tracing = false;
  if (live_after != live_before) {
    if (g_trace) PrintTraced();
    stdsftp::fuzz::Broken(std::to_string(live_after - live_before) +
                          " allocations outlived the session");
  }
  if (OpenFds() != fds_before) stdsftp::fuzz::Broken("a descriptor outlived the session");
  return 0;
}
