// SPDX-License-Identifier: MIT
// stdsftp-slowfs: slow storage for the benchmarks, a FUSE file system that
// holds one read-only file, /slow.bin, whose bytes are the benchmark's test
// pattern, and answers every read only after a fixed delay. Beside it,
// files can be created in the root directory, and every write to them
// waits the delay too: each call the kernel passes costs the delay, like a
// disk or a network file system that is far away.
//
//   stdsftp-slowfs [--size N[KMG]] [--delay-ms MS] [--write-delay-ms MS]
//                  [--cache] MOUNTPOINT [FUSE options]
//
// Defaults: 64 MiB, 2 ms for reads and writes, direct_io. Runs until
// unmounted (fusermount3 -u MOUNTPOINT). Two modes:
//   direct_io (default)  no read or write goes through the page cache: every
//                        read(2) and write(2) of a server is one call here
//                        (cut at 1 MiB)
//   --cache              the page cache in front, as a FUSE disk mounted
//                        with default options: reads come as the kernel's
//                        readahead makes them, writes are passed through
//                        per write(2) call (no writeback cache). Each open
//                        drops the file's cached pages, so every run starts
//                        cold.
// Reads are served on many threads at once, so storage is slow but not
// serial: a server that keeps several reads going gains from it. Writes of
// one file are serial in both modes: the kernel holds the file's lock over
// a write, as with a FUSE disk (ntfs-3g, exfat) on a router. Written files
// live in memory until unlinked or unmounted. SIGUSR1 turns the delays off,
// and on again: storage that quickens, as a disk that has spun up.
//
// The calls it serves are counted: reading /.counts (not listed, not
// delayed, not counted) gives one line
//   reads N read_bytes N writes N write_bytes N
// of the totals since the mount, so a benchmark takes the difference over
// a run for the calls per request and the mean call size.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pattern.h"

namespace stdsftp::bench {
namespace {

constexpr char kFile[] = "/slow.bin";

struct Config {
  uint64_t size = uint64_t{64} << 20;
  long delay_ns = 2'000'000;
  long write_delay_ns = 2'000'000;
};

Config g_config;           // set before the file system starts
const Pattern* g_pattern;  // immutable: shared by all reading threads

bool g_cache = false;  // --cache: the page cache in front

// The calls served, read by /.counts: relaxed, as only totals matter.
std::atomic<uint64_t> g_reads{0}, g_read_bytes{0}, g_writes{0},
    g_write_bytes{0};
constexpr char kCounts[] = "/.counts";
constexpr off_t kCountsSize = 4096;  // more than the line ever takes

void Count(std::atomic<uint64_t>& calls, std::atomic<uint64_t>& bytes,
           size_t n) {
  calls.fetch_add(1, std::memory_order_relaxed);
  bytes.fetch_add(n, std::memory_order_relaxed);
}

// Set and cleared by SIGUSR1.
std::atomic<bool> g_quick{false};
static_assert(std::atomic<bool>::is_always_lock_free, "flipped in a signal handler");

void Delay(long ns) {
  if (g_quick.load(std::memory_order_relaxed)) return;
  timespec left = {ns / 1'000'000'000, ns % 1'000'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

// A file created on the mount. Its bytes are guarded by its own mutex; the
// table of files by g_files_mutex, taken first where both are held.
struct Stored {
  std::mutex mutex;
  std::vector<uint8_t> data;
  mode_t mode = 0644;
  ino_t ino = 0;
  timespec mtime{};
};

std::mutex g_files_mutex;
std::map<std::string, std::shared_ptr<Stored>> g_files;  // by path
ino_t g_next_ino = 3;  // 1 is the root, 2 slow.bin

std::shared_ptr<Stored> Find(const char* path) {
  std::lock_guard lock(g_files_mutex);
  auto it = g_files.find(path);
  return it == g_files.end() ? nullptr : it->second;
}

// Only names directly in the root: there are no subdirectories.
bool IsRootName(const char* path) {
  return path[0] == '/' && path[1] != '\0' &&
         std::strchr(path + 1, '/') == nullptr;
}

timespec Now() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  // direct_io: every read reaches Read, none the page cache.
  cfg->direct_io = g_cache ? 0 : 1;
  cfg->kernel_cache = 0;
  cfg->use_ino = 1;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  st->st_uid = getuid();
  st->st_gid = getgid();
  st->st_blksize = 32768;
  if (std::strcmp(path, "/") == 0) {
    st->st_ino = 1;
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (std::strcmp(path, kCounts) == 0) {
    st->st_ino = 0x7fffffff;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = kCountsSize;
  } else if (std::strcmp(path, kFile) == 0) {
    st->st_ino = 2;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(g_config.size);
    st->st_blocks = static_cast<blkcnt_t>((g_config.size + 511) / 512);
  } else if (std::shared_ptr<Stored> f = Find(path)) {
    std::lock_guard lock(f->mutex);
    st->st_ino = f->ino;
    st->st_mode = S_IFREG | f->mode;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(f->data.size());
    st->st_blocks = static_cast<blkcnt_t>((f->data.size() + 511) / 512);
    st->st_mtim = f->mtime;
    st->st_ctim = f->mtime;
  } else {
    return -ENOENT;
  }
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t,
            fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  auto flags = static_cast<fuse_fill_dir_flags>(0);
  fill(buf, ".", nullptr, 0, flags);
  fill(buf, "..", nullptr, 0, flags);
  fill(buf, kFile + 1, nullptr, 0, flags);
  std::lock_guard lock(g_files_mutex);
  for (const auto& [name, file] : g_files) {
    fill(buf, name.c_str() + 1, nullptr, 0, flags);
  }
  return 0;
}

// Without keep_cache the kernel drops the file's pages at every open.
void Uncached(fuse_file_info* fi) {
  fi->direct_io = g_cache ? 0 : 1;
  fi->keep_cache = 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kCounts) == 0) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    fi->direct_io = 1;  // fresh totals at every read
    return 0;
  }
  if (std::strcmp(path, kFile) == 0) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  } else if (std::shared_ptr<Stored> f = Find(path)) {
    if (fi->flags & O_TRUNC) {
      std::lock_guard lock(f->mutex);
      f->data.clear();
      f->mtime = Now();
    }
  } else {
    return -ENOENT;
  }
  Uncached(fi);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (std::strcmp(path, kFile) == 0 || std::strcmp(path, kCounts) == 0) {
    return -EACCES;
  }
  if (!IsRootName(path)) return -ENOENT;
  std::lock_guard lock(g_files_mutex);
  std::shared_ptr<Stored>& f = g_files[path];
  if (!f) {
    f = std::make_shared<Stored>();
    f->ino = g_next_ino++;
    f->mode = mode & 07777;
    f->mtime = Now();
  } else if (fi->flags & O_EXCL) {
    return -EEXIST;
  } else if (fi->flags & O_TRUNC) {
    std::lock_guard file_lock(f->mutex);
    f->data.clear();
  }
  Uncached(fi);
  return 0;
}

int Read(const char* path, char* buf, size_t n, off_t offset, fuse_file_info*) {
  if (offset < 0) return -EINVAL;
  uint64_t at = static_cast<uint64_t>(offset);
  if (std::strcmp(path, kCounts) == 0) {
    char line[160];
    int len = std::snprintf(
        line, sizeof line,
        "reads %llu read_bytes %llu writes %llu write_bytes %llu\n",
        static_cast<unsigned long long>(g_reads.load()),
        static_cast<unsigned long long>(g_read_bytes.load()),
        static_cast<unsigned long long>(g_writes.load()),
        static_cast<unsigned long long>(g_write_bytes.load()));
    if (at >= static_cast<uint64_t>(len)) return 0;
    n = std::min(n, static_cast<size_t>(len) - static_cast<size_t>(at));
    std::memcpy(buf, line + at, n);
    return static_cast<int>(n);
  }
  Count(g_reads, g_read_bytes, n);
  if (std::strcmp(path, kFile) == 0) {
    Delay(g_config.delay_ns);
    if (at >= g_config.size) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, g_config.size - at));
    g_pattern->Fill(at, reinterpret_cast<uint8_t*>(buf), n);
    return static_cast<int>(n);
  }
  std::shared_ptr<Stored> f = Find(path);
  if (!f) return -ENOENT;
  Delay(g_config.delay_ns);
  std::lock_guard lock(f->mutex);
  if (at >= f->data.size()) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, f->data.size() - at));
  std::memcpy(buf, f->data.data() + at, n);
  return static_cast<int>(n);
}

int Write(const char* path, const char* buf, size_t n, off_t offset,
          fuse_file_info*) {
  if (offset < 0) return -EINVAL;
  std::shared_ptr<Stored> f = Find(path);
  if (!f) return -EACCES;  // slow.bin
  uint64_t at = static_cast<uint64_t>(offset);
  if (at + n > (uint64_t{1} << 34)) return -EFBIG;  // it lives in memory
  Count(g_writes, g_write_bytes, n);
  Delay(g_config.write_delay_ns);
  std::lock_guard lock(f->mutex);
  if (f->data.size() < at + n) f->data.resize(static_cast<size_t>(at + n));
  std::memcpy(f->data.data() + at, buf, n);
  f->mtime = Now();
  return static_cast<int>(n);
}

int Truncate(const char* path, off_t size, fuse_file_info*) {
  if (size < 0) return -EINVAL;
  std::shared_ptr<Stored> f = Find(path);
  if (!f) return std::strcmp(path, kFile) == 0 ? -EACCES : -ENOENT;
  std::lock_guard lock(f->mutex);
  f->data.resize(static_cast<size_t>(size));
  f->mtime = Now();
  return 0;
}

int Unlink(const char* path) {
  std::lock_guard lock(g_files_mutex);
  if (g_files.erase(path)) return 0;
  return std::strcmp(path, kFile) == 0 ? -EACCES : -ENOENT;
}

int Chmod(const char* path, mode_t mode, fuse_file_info*) {
  std::shared_ptr<Stored> f = Find(path);
  if (!f) return std::strcmp(path, kFile) == 0 ? -EACCES : -ENOENT;
  std::lock_guard lock(f->mutex);
  f->mode = mode & 07777;
  return 0;
}

int Utimens(const char* path, const timespec tv[2], fuse_file_info*) {
  std::shared_ptr<Stored> f = Find(path);
  if (!f) return std::strcmp(path, kFile) == 0 ? -EACCES : -ENOENT;
  std::lock_guard lock(f->mutex);
  if (tv[1].tv_nsec == UTIME_NOW) {
    f->mtime = Now();
  } else if (tv[1].tv_nsec != UTIME_OMIT) {
    f->mtime = tv[1];
  }
  return 0;
}

constexpr char kUsage[] =
    "usage: stdsftp-slowfs [--size N[KMG]] [--delay-ms MS] "
    "[--write-delay-ms MS] [--cache] MOUNTPOINT [FUSE options]\n"
    "Serves /slow.bin, N bytes of the benchmark pattern (default 64M), and\n"
    "answers every read after MS milliseconds (default 2), with direct_io.\n"
    "Files created beside it are kept in memory; each write to one waits\n"
    "--write-delay-ms (default 2), one write of a file at a time.\n"
    "--cache puts the page cache in front (no direct_io): reads come as\n"
    "the kernel's readahead makes them, writes one call per write(2).\n"
    "/.counts reads the calls served so far: reads, read_bytes, writes,\n"
    "write_bytes.\n"
    "SIGUSR1 turns both delays off, and on again.\n"
    "-f keeps it in the foreground; fusermount3 -u MOUNTPOINT ends it.\n";


[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr, "stdsftp-slowfs: %s\n%s", why, kUsage);
  std::exit(2);
}

uint64_t ParseSize(const char* s) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  uint64_t unit = 1;
  if (*end == 'K' || *end == 'k') unit = 1 << 10;
  if (*end == 'M' || *end == 'm') unit = 1 << 20;
  if (*end == 'G' || *end == 'g') unit = 1 << 30;
  if (end == s || v <= 0 || (unit > 1 ? end[1] : end[0]) != '\0') {
    Usage("bad size");
  }
  return static_cast<uint64_t>(v * static_cast<double>(unit));
}

long ParseMs(const char* s, const char* what) {
  char* end = nullptr;
  double ms = std::strtod(s, &end);
  if (end == s || *end != '\0' || ms < 0) Usage(what);
  return static_cast<long>(ms * 1e6);
}

}  // namespace
}  // namespace stdsftp::bench

int main(int argc, char** argv) {
  using namespace stdsftp::bench;
  std::vector<char*> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--size" || a == "--delay-ms" || a == "--write-delay-ms") &&
        i + 1 >= argc) {
      Usage("an option needs a value");
    }
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--cache") {
      g_cache = true;
    } else if (a == "--size") {
      g_config.size = ParseSize(argv[++i]);
    } else if (a == "--delay-ms") {
      g_config.delay_ns = ParseMs(argv[++i], "bad --delay-ms");
    } else if (a == "--write-delay-ms") {
      g_config.write_delay_ns = ParseMs(argv[++i], "bad --write-delay-ms");
    } else {
      args.push_back(argv[i]);
    }
  }
  // Enough threads for every read a server keeps going at once.
  static char threads[] =
      "-omax_threads=128,max_idle_threads=128,"
      "fsname=stdsftp-slowfs,subtype=stdsftp-slowfs";
  args.push_back(threads);
  args.push_back(nullptr);
  struct sigaction quicken = {};
  quicken.sa_handler = [](int) { g_quick.store(!g_quick.load()); };
  sigaction(SIGUSR1, &quicken, nullptr);
  Pattern pattern;
  g_pattern = &pattern;
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.create = Create;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.unlink = Unlink;
  ops.chmod = Chmod;
  ops.utimens = Utimens;
  return fuse_main(static_cast<int>(args.size()) - 1, args.data(), &ops,
                   nullptr);
}
