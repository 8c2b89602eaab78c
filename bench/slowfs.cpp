// SPDX-License-Identifier: MIT
// stdsftp-slowfs: slow storage for the benchmarks, a FUSE file system that
// holds one read-only file, /slow.bin, whose bytes are the benchmark's test
// pattern, and answers every read only after a fixed delay. The file is
// opened with direct_io, so no read is served from the page cache: each
// request of a server costs the delay, like a disk or a network file system
// that is far away.
//
//   stdsftp-slowfs [--size N[KMG]] [--delay-ms MS] MOUNTPOINT [FUSE options]
//
// Defaults: 64 MiB, 2 ms. Runs until unmounted (fusermount3 -u MOUNTPOINT).
// Reads are served on many threads at once, so storage is slow but not
// serial: a server that keeps several reads going gains from it.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pattern.h"

namespace stdsftp::bench {
namespace {

constexpr char kFile[] = "/slow.bin";

struct Config {
  uint64_t size = uint64_t{64} << 20;
  long delay_ns = 2'000'000;
};

Config g_config;           // set before the file system starts
const Pattern* g_pattern;  // immutable: shared by all reading threads

void Delay() {
  timespec left = {g_config.delay_ns / 1'000'000'000,
                   g_config.delay_ns % 1'000'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  cfg->direct_io = 1;  // every read reaches Read, none the page cache
  cfg->kernel_cache = 0;
  cfg->use_ino = 1;
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info*) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_ino = 1;
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
  } else if (std::strcmp(path, kFile) == 0) {
    st->st_ino = 2;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(g_config.size);
    st->st_blksize = 32768;
    st->st_blocks = static_cast<blkcnt_t>((g_config.size + 511) / 512);
  } else {
    return -ENOENT;
  }
  return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t,
            fuse_file_info*, fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, kFile + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  if (std::strcmp(path, kFile) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  fi->direct_io = 1;
  fi->keep_cache = 0;
  return 0;
}

int Read(const char* path, char* buf, size_t n, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kFile) != 0) return -ENOENT;
  Delay();
  uint64_t at = static_cast<uint64_t>(offset);
  if (offset < 0 || at >= g_config.size) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, g_config.size - at));
  g_pattern->Fill(at, reinterpret_cast<uint8_t*>(buf), n);
  return static_cast<int>(n);
}

constexpr char kUsage[] =
    "usage: stdsftp-slowfs [--size N[KMG]] [--delay-ms MS] MOUNTPOINT "
    "[FUSE options]\n"
    "Serves /slow.bin, N bytes of the benchmark pattern (default 64M), and\n"
    "answers every read after MS milliseconds (default 2), with direct_io.\n"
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

}  // namespace
}  // namespace stdsftp::bench

int main(int argc, char** argv) {
  using namespace stdsftp::bench;
  std::vector<char*> args = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--size" || a == "--delay-ms") && i + 1 >= argc) {
      Usage("an option needs a value");
    }
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--size") {
      g_config.size = ParseSize(argv[++i]);
    } else if (a == "--delay-ms") {
      char* end = nullptr;
      double ms = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || ms < 0) Usage("bad --delay-ms");
      g_config.delay_ns = static_cast<long>(ms * 1e6);
    } else {
      args.push_back(argv[i]);
    }
  }
  // Enough threads for every read a server keeps going at once.
  static char threads[] =
      "-omax_threads=128,max_idle_threads=128,ro,"
      "fsname=stdsftp-slowfs,subtype=stdsftp-slowfs";
  args.push_back(threads);
  args.push_back(nullptr);
  Pattern pattern;
  g_pattern = &pattern;
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  return fuse_main(static_cast<int>(args.size()) - 1, args.data(), &ops,
                   nullptr);
}
