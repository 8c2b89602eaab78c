// SPDX-License-Identifier: MIT
// READ and WRITE: where each runs and what it answers, on real files as the
// running kernel answers, and through a scripted kernel as every kernel the
// server meets answers (5.10's 0 for data not at hand, no cachestat before
// 6.5, file systems without RWF_NOWAIT), whatever kernel runs the tests.
#include "service/data.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service/files.h"
#include "test_util.h"
#include "timed_calls.h"

namespace stdsftp {
namespace {

using test::Call;
using test::kPreempted;
using test::kQuick;
using test::kWaited;

// Makes every call the data path times look like `next`.
class EveryCall final : public Meter {
 public:
  Call next = kWaited;
  int64_t Micros() override { return now_ += next.micros / 2; }
  uint64_t Sleeps() override { return sleeps_ += next.sleeps; }

 private:
  int64_t now_ = 0;
  uint64_t sleeps_ = 0;
};

// Whether the file is on a file system held in memory, where nothing is
// timed or asked of the page cache.
bool OnMemory(const OpenFile& f) {
  uint64_t type = 0;
  return sys::FstatfsType(f.fd(), &type) == 0 && (type == TMPFS_MAGIC || type == RAMFS_MAGIC);
}

// The data path on real files: what it learns of their storage, and that a
// read or write the rules send away comes back as nothing on the reading
// task and is carried out where it may wait.
class DataPath : public ::testing::Test {
 protected:
  std::shared_ptr<OpenFile> Open(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    auto f = std::make_shared<OpenFile>(sys::Fd(fd), path, st, false);
    handle_ = table_.Register(f);
    return f;
  }
  Request Read(uint64_t offset, uint32_t length) {
    Request r;
    r.type = SSH_FXP_READ;
    r.id = 7;
    r.handle = handle_;
    r.offset = offset;
    r.length = length;
    return r;
  }
  Request Write(uint64_t offset, std::string_view data) {
    Request r;
    r.type = SSH_FXP_WRITE;
    r.id = 8;
    r.handle = handle_;
    r.offset = offset;
    r.data = data;
    return r;
  }

  HandleTable table_;
  std::string handle_;
};

TEST_F(DataPath, MemoryFileSystemsNeverWait) {
  const std::string dir = "/dev/shm";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) GTEST_SKIP() << "no /dev/shm";
  test::TempDir t(dir);
  t.Write("f", std::string(100000, 'x'));
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0 || static_cast<uint32_t>(fs.f_type) != TMPFS_MAGIC) {
    GTEST_SKIP() << "/dev/shm is not tmpfs here";
  }
  std::shared_ptr<OpenFile> f = Open(t / "f", O_RDWR);
  EveryCall m;
  // Every call as slow as storage: none is timed, so none moves the file.
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(HandleRead(Read(0, 32768), table_, false, nullptr, m));
    EXPECT_TRUE(HandleWrite(Write(0, "abc"), table_, false, m));
  }
  EXPECT_FALSE(f->pacing().reads.on_workers());
  EXPECT_FALSE(f->pacing().writes.on_workers());
}

// Writes are timed on any other storage; slow ones in a row send the
// file's writes to the workers, and quick ones there bring them back.
TEST_F(DataPath, WritesGoAwayAndComeBack) {
  test::TempDir t;
  std::shared_ptr<OpenFile> f = Open(t / "f", O_RDWR | O_CREAT);
  if (OnMemory(*f)) GTEST_SKIP() << "the temporary directory is in memory";
  EveryCall m;
  // The first slow write goes unjudged.
  const uint32_t kToLeave = Pace::kWaitsToLeave + 1;
  for (uint32_t i = 0; i < kToLeave; ++i) {
    ASSERT_TRUE(HandleWrite(Write(i, "a"), table_, false, m)) << "sent away too soon";
  }
  EXPECT_FALSE(HandleWrite(Write(9, "b"), table_, false, m)) << "slow writes kept on the reading task";
  // On the workers the clock alone judges: slow ones keep it there, slept
  // or not.
  m.next = kPreempted;
  for (uint32_t i = 0; i < Pace::kQuickToReturn; ++i) ASSERT_TRUE(HandleWrite(Write(9, "b"), table_, true, m));
  EXPECT_FALSE(HandleWrite(Write(9, "b"), table_, false, m)) << "slow writes on the workers brought it back";
  m.next = kQuick;
  for (uint32_t i = 0; i < Pace::kQuickToReturn; ++i) {
    std::optional<Buffer> b = HandleWrite(Write(10 + i, "c"), table_, true, m);
    ASSERT_TRUE(b);
  }
  EXPECT_TRUE(HandleWrite(Write(40, "d"), table_, false, m)) << "quick writes did not come back";
  std::string want(41, '\0');
  want.replace(0, kToLeave, std::string(kToLeave, 'a'));
  want[9] = 'b';
  want.replace(10, Pace::kQuickToReturn, std::string(Pace::kQuickToReturn, 'c'));
  want[40] = 'd';
  EXPECT_EQ(t.Read("f"), want);
}

// A run of WRITEs carried out as one call answers each as if alone: every
// status and every byte, where the call writes it all and where it stops
// short mid-run (a file-size limit, a full file system), compared with the
// same WRITEs carried out one by one.
TEST_F(DataPath, WriteRunsAnswerEachAsIfAlone) {
  test::TempDir t;
  const std::string mnt = t / "mnt";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  const bool small_fs = mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") == 0;
  const std::string data(5 * 32768, 'r');
  struct Case {
    const char* what;
    std::string dir;
    uint64_t at;
    uint64_t fsize_limit;  // 0: none
    size_t fill;           // bytes taken from the file system beforehand
  };
  const Case cases[] = {
      {"adjacent, all written", t.path(), 4096, 0, 0},
      {"the file-size limit crossed mid-run", t.path(), 0, 100000, 0},
      {"the limit at a WRITE's start", t.path(), 0, 65536, 0},
      {"a full file system mid-run", mnt, 0, 0, 256 * 1024 - 70000},
  };
  signal(SIGXFSZ, SIG_IGN);  // as the server: EFBIG, not a signal
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.dir == mnt && !small_fs) continue;  // a small tmpfs can be mounted only as root
    if (c.fill > 0) {
      std::ofstream(c.dir + "/fill", std::ios::binary) << std::string(c.fill, 'f');
    }
    std::string bytes_alone;
    std::vector<std::string> statuses[2];
    for (int merged = 0; merged < 2; ++merged) {
      const std::string path = c.dir + "/f";
      unlink(path.c_str());
      Open(path, O_RDWR | O_CREAT);
      Request rs[5];
      for (size_t i = 0; i < 5; ++i) {
        rs[i] = Write(c.at + i * 32768, std::string_view(data).substr(i * 32768, 32768));
        rs[i].id = static_cast<uint32_t>(i + 1);
      }
      struct rlimit old {};
      getrlimit(RLIMIT_FSIZE, &old);
      if (c.fsize_limit > 0) {
        struct rlimit rl = old;
        rl.rlim_cur = c.fsize_limit;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
      }
      Reply out[5];
      if (merged) {
        HandleWriteRun(rs, 5, table_, out);
      } else {
        for (size_t i = 0; i < 5; ++i) out[i].packet = *HandleWrite(rs[i], table_, true);
      }
      setrlimit(RLIMIT_FSIZE, &old);
      for (const Reply& r : out) {
        statuses[merged].emplace_back(reinterpret_cast<const char*>(r.packet.data()), r.packet.size());
      }
      std::ostringstream read;
      read << std::ifstream(path, std::ios::binary).rdbuf();
      const std::string content = read.str();
      if (merged) {
        EXPECT_TRUE(content == bytes_alone) << "the bytes differ from one at a time";
      } else {
        bytes_alone = content;
      }
      table_.CloseAll();
    }
    EXPECT_EQ(statuses[1], statuses[0]) << "a status differs from one at a time";
  }
  signal(SIGXFSZ, SIG_DFL);
  if (!small_fs) GTEST_SKIP() << "no small tmpfs mounted here (not root): its case skipped";
  umount2(mnt.c_str(), MNT_DETACH);
}

// Reads ask the page cache, where the kernel can tell: cached data is read
// at once however slow the clock says it was, data dropped from the cache
// is sent away. Asked by a one-byte read that fails rather than wait, and
// by cachestat alone, as for a file system that cannot answer the former.
TEST_F(DataPath, ReadsAskThePageCache) {
  for (bool cachestat_alone : {false, true}) {
    SCOPED_TRACE(cachestat_alone ? "cachestat alone" : "as the system is");
    test::TempDir t;
    const size_t kSize = 1 << 20;
    t.Write("f", std::string(kSize, 'y'));
    std::shared_ptr<OpenFile> f = Open(t / "f", O_RDONLY);
    if (OnMemory(*f)) GTEST_SKIP() << "the temporary directory is in memory";
    sys::CacheState cs;
    const bool cachestat = sys::Cachestat(f->fd(), 0, 1, &cs) == 0;
    uint8_t byte;
    size_t done;
    const bool nowait = sys::PreadNowait(f->fd(), &byte, 1, 0, &done) == 0;
    // As under an emulator that knows neither call.
    if (!cachestat && (cachestat_alone || !nowait)) GTEST_SKIP() << "the page cache cannot be asked here";
    if (cachestat_alone) f->pacing().SetNowaitUnsupported();
    PipePool pipes;
    EveryCall m;  // were anything timed, it would look like a wait
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(HandleRead(Read(0, 32768), table_, false, &pipes, m)) << "cached data sent away";
    }
    ASSERT_EQ(fdatasync(f->fd()), 0);
    ASSERT_EQ(posix_fadvise(f->fd(), 0, 0, POSIX_FADV_DONTNEED), 0);
    uint8_t resident = 0;
    void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, f->fd(), kSize / 2);
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mincore(map, 4096, &resident), 0);
    munmap(map, 4096);
    if (resident & 1) GTEST_SKIP() << "the page cache kept the file";
    EXPECT_FALSE(HandleRead(Read(kSize / 2, 32768), table_, false, &pipes, m))
        << "data dropped from the cache read on the reading task";
    // Where it may wait it is read, whole.
    std::optional<Reply> there = HandleRead(Read(kSize / 2, 32768), table_, true, &pipes, m);
    ASSERT_TRUE(there);
    EXPECT_EQ(there->size(), 13u + 32768u) << "not the whole DATA reply";
    // At and past the end nothing is to be waited for.
    EXPECT_TRUE(HandleRead(Read(kSize, 100), table_, false, &pipes, m));
    EXPECT_TRUE(HandleRead(Read(kSize + 5 * 32768, 100), table_, false, &pipes, m));
    EXPECT_FALSE(f->pacing().reads.on_workers()) << "reads the cache answered for were timed";
  }
}

// A READ of more than its pipe holds: the pipe takes what fits, the rest is
// copied behind it, and together they are the bytes the header announces.
TEST(Reads, DataPastTheirPipeAreCopiedBehindIt) {
  char path[] = "/tmp/stdsftp-files-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; i < 40000; ++i) content += static_cast<char>('a' + i % 23);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  HandleTable table;
  const std::string h = table.Register(std::make_shared<OpenFile>(sys::Fd(fd), path, st, false));
  unlink(path);
  PipePool small(4096);
  for (uint64_t offset : {uint64_t{0}, uint64_t{1}, uint64_t{4095}}) {
    SCOPED_TRACE(offset);
    Request r;
    r.type = SSH_FXP_READ;
    r.id = 9;
    r.handle = h;
    r.offset = offset;
    r.length = 32768;
    std::optional<Reply> reply = HandleRead(r, table, true, &small);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->head_size, 13u);
    EXPECT_EQ(LoadU32(reply->head + 9), 32768u) << "the count the header announces";
    ASSERT_GT(reply->piped, 0u) << "nothing went through the pipe";
    ASSERT_GT(reply->tail.size(), 0u) << "the pipe took it all: no tail copied";
    ASSERT_EQ(reply->piped + reply->tail.size(), 32768u);
    std::string data(reply->piped, '\0');
    size_t got = 0;
    ASSERT_EQ(sys::Read(reply->pipe.read.get(), data.data(), data.size(), &got), 0);
    ASSERT_EQ(got, reply->piped);
    data += std::string(reply->tail.view());
    EXPECT_TRUE(data == content.substr(offset, 32768)) << "the spliced and copied bytes differ from the file";
  }
}

// A kernel as scripted, over the real calls on a real file: the bytes below
// `cached` are in the page cache, the rest of the file is not.
class ScriptedKernel final : public Kernel {
 public:
  enum class Nowait {
    kEagain,   // 6.1 and later: EAGAIN for a page not cached
    kZero,     // 5.10: 0 for the first page not cached, after a short count,
               // and EAGAIN at or past the end
    kRefused,  // a file system or emulator without RWF_NOWAIT: EOPNOTSUPP
  };
  Nowait nowait = Nowait::kEagain;
  bool cachestat = true;      // else ENOSYS, as before 6.5
  bool splice_stops = false;  // a splice answers 0 at the first byte not cached
  uint64_t cached = 0;
  int cachestat_calls = 0;

  int PreadNowait(int fd, void* buf, size_t n, off_t offset, size_t* done) override {
    *done = 0;
    if (nowait == Nowait::kRefused) return EOPNOTSUPP;
    const auto at = static_cast<uint64_t>(offset);
    if (at < cached) return sys::Pread(fd, buf, std::min<uint64_t>(n, cached - at), offset, done);
    if (at < Size(fd)) return nowait == Nowait::kZero ? 0 : EAGAIN;
    if (nowait == Nowait::kZero) return EAGAIN;
    return sys::Pread(fd, buf, n, offset, done);  // at or past the end
  }
  int Cachestat(int fd, uint64_t offset, uint64_t n, sys::CacheState* out) override {
    ++cachestat_calls;
    if (!cachestat) return ENOSYS;
    const uint64_t page = sys::PageSize();
    const auto pages = [&](uint64_t bytes) { return (bytes + page - 1) / page; };
    const uint64_t first = offset / page, end = pages(offset + n);
    const uint64_t in_cache = pages(cached), in_file = pages(Size(fd));
    const auto overlap = [&](uint64_t lo, uint64_t hi) {
      return std::min(end, hi) > std::max(first, lo) ? std::min(end, hi) - std::max(first, lo) : 0;
    };
    // Pages not cached were read once and dropped; none past the end count.
    *out = {overlap(0, in_cache), overlap(in_cache, in_file)};
    return 0;
  }
  int SpliceToPipe(int fd, off_t* offset, int pipe, size_t n, size_t* done) override {
    if (pipe == run_pipe) {
      if (++run_calls == run_fails) return EIO;
      if (run_most > 0) n = std::min(n, run_most);
    }
    if (splice_refused) return EINVAL;
    const auto at = static_cast<uint64_t>(*offset);
    if (splice_stops && at < Size(fd)) {
      if (at >= cached) {
        *done = 0;
        return 0;
      }
      n = std::min<uint64_t>(n, cached - at);
    }
    return sys::Splice(fd, offset, pipe, n, done, /*nonblock=*/true);
  }
  int FstatfsType(int, uint64_t* type) override {
    *type = EXT4_SUPER_MAGIC;  // storage that may wait, wherever the test's files are
    return 0;
  }
  // A run's read, copied or spliced into the run's pipe: at most run_most
  // bytes a call (0: as asked), and the call numbered run_fails (from 1)
  // fails with EIO.
  size_t run_most = 0;
  int run_fails = 0;
  int run_calls = 0;
  int Preadv(int fd, const struct iovec* v, int count, off_t offset, size_t* done) override {
    if (++run_calls == run_fails) return EIO;
    struct iovec cut[kMaxRunPieces];
    size_t left = run_most > 0 ? run_most : SIZE_MAX;
    int n = 0;
    for (; n < count && left > 0; ++n) {
      cut[n] = {v[n].iov_base, std::min(v[n].iov_len, left)};
      left -= cut[n].iov_len;
    }
    return sys::Preadv(fd, cut, n, offset, done);
  }
  // Splices refused by the file system (EINVAL); a run's pipe grown to at
  // most pipe_room bytes (0: as the system grows it), as for a user past
  // the pipe allowance.
  bool splice_refused = false;
  size_t pipe_room = 0;
  int run_pipe = -1;
  int GrowPipe(int fd, size_t want, size_t* got) override {
    run_pipe = fd;
    return sys::SetPipeSize(fd, pipe_room > 0 ? std::min(want, pipe_room) : want, got);
  }

 private:
  static uint64_t Size(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }
};

// What a READ's reply says: its data, or none for SSH_FX_EOF. Any other
// reply fails the test.
std::optional<std::string> DataOf(Reply& reply) {
  if (reply.head_size > 0) {  // spliced: the pipe's bytes, then the copied tail
    EXPECT_EQ(reply.head_size, 13u);
    EXPECT_EQ(LoadU32(reply.head + 9), reply.piped + reply.tail.size()) << "the count announced";
    std::string data(reply.piped, '\0');
    for (size_t at = 0, got = 0; at < data.size(); at += got) {
      EXPECT_EQ(sys::Read(reply.pipe.read.get(), data.data() + at, data.size() - at, &got), 0);
      if (got == 0) break;
    }
    return data + std::string(reply.tail.view());
  }
  const std::string_view p = reply.packet.view();
  const auto* u = reinterpret_cast<const uint8_t*>(p.data());
  if (p.size() >= 13 && u[4] == SSH_FXP_DATA) {
    EXPECT_EQ(LoadU32(u + 9), p.size() - 13) << "the count announced";
    return std::string(p.substr(13));
  }
  if (p.size() >= 13 && u[4] == SSH_FXP_STATUS && LoadU32(u + 9) == SSH_FX_EOF) return std::nullopt;
  ADD_FAILURE() << "neither DATA nor EOF";
  return std::string();
}

class ScriptedKernels : public DataPath {
 protected:
  static constexpr size_t kSize = 96 << 10;

  void SetUp() override {
    content_ = std::string(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) content_[i] = static_cast<char>((i * 7) ^ (i >> 8));
    dir_.Write("f", content_);
  }
  // The file opened afresh: nothing learnt of it yet.
  void Reopen() { Open(dir_ / "f", O_RDONLY); }

  test::TempDir dir_;
  std::string content_;
};

// Every READ short of the end returns all its bytes, whatever the kernel
// answers to a read that may not wait; a READ whose data are not all cached
// goes to a worker where the kernel can tell, and only there.
TEST_F(ScriptedKernels, ReadsShortOfTheEndReturnAllTheirBytes) {
  using Nowait = ScriptedKernel::Nowait;
  struct KernelCase {
    const char* name;
    Nowait nowait;
    bool cachestat, splice_stops;
    bool tells;  // whether the cache can be asked
  } kernels[] = {
      {"6.6: EAGAIN, cachestat", Nowait::kEagain, true, false, true},
      {"6.1: EAGAIN, no cachestat", Nowait::kEagain, false, false, true},
      {"5.10: 0 where not cached, no cachestat", Nowait::kZero, false, false, true},
      {"5.10, and splices that stop where the cache does", Nowait::kZero, false, true, true},
      {"no RWF_NOWAIT on the file system, cachestat", Nowait::kRefused, true, false, true},
      {"neither: only timing tells", Nowait::kRefused, false, false, false},
  };
  struct ReadCase {
    uint64_t offset;
    uint32_t length;
  } reads[] = {
      {0, 512},
      {0, 17248},  // as a client read it on 5.10: DATA of 4096 bytes
      {4096, 8192},  // and then: EOF
      {4095, 2},
      {1, 4095},
      {40000, 32768},
      {90000, 32768},  // short at the end
      {kSize, 100},  // at the end
      {kSize + 5 * 32768, 10},  // past it
  };
  const uint64_t page = sys::PageSize();
  for (const KernelCase& kc : kernels) {
    for (uint64_t cached : {page, uint64_t{kSize}}) {
      for (bool spliced : {false, true}) {
        SCOPED_TRACE(std::string(kc.name) + (spliced ? ", spliced" : ", copied") + ", " +
                     std::to_string(cached) + " bytes cached");
        ScriptedKernel k;
        k.nowait = kc.nowait;
        k.cachestat = kc.cachestat;
        k.splice_stops = kc.splice_stops;
        k.cached = cached;
        EveryCall m;
        m.next = kQuick;  // nothing timed sends a read away
        PipePool pool;
        PipePool* pipes = spliced ? &pool : nullptr;
        Reopen();
        // The first read teaches the file what the kernel can do.
        std::optional<Reply> first = HandleRead(Read(0, 1), table_, false, pipes, m, k);
        if (!first) first = HandleRead(Read(0, 1), table_, true, pipes, m, k);
        ASSERT_TRUE(first);
        EXPECT_EQ(DataOf(*first), content_.substr(0, 1));
        for (const ReadCase& rc : reads) {
          SCOPED_TRACE("READ " + std::to_string(rc.length) + " at " + std::to_string(rc.offset));
          const Request rq = Read(rc.offset, rc.length);
          std::optional<Reply> reply = HandleRead(rq, table_, false, pipes, m, k);
          const bool away = !reply;
          if (away) reply = HandleRead(rq, table_, true, pipes, m, k);
          ASSERT_TRUE(reply) << "no reply where it may wait";
          std::optional<std::string> data = DataOf(*reply);
          const uint64_t end = std::min<uint64_t>(rc.offset + rc.length, kSize);
          if (rc.offset >= kSize) {
            EXPECT_FALSE(data) << "no EOF at the end";
          } else {
            ASSERT_TRUE(data) << "EOF short of the end";
            EXPECT_EQ(data->size(), end - rc.offset) << "answered short of the end";
            EXPECT_TRUE(*data == content_.substr(rc.offset, rc.length)) << "not the file's bytes";
          }
          const bool at_hand = rc.offset >= kSize || end <= cached;
          if (kc.tells) {
            EXPECT_EQ(away, !at_hand) << (at_hand ? "cached data, or the end, sent to a worker"
                                                  : "data not cached read on the reading task");
          } else {
            EXPECT_FALSE(away) << "reads that were quick sent to a worker";
          }
        }
        if (!kc.cachestat) {
          EXPECT_LE(k.cachestat_calls, 1) << "cachestat asked again after ENOSYS";
        }
      }
    }
  }
}

// A run of READs read with one call answers each as if alone, copied or
// spliced: all its bytes short of the end, short at the end, EOF past it; a
// short count is read on from where it ended; after a failed call, those it
// did not read whole are carried out alone. Spliced, the READs from the
// first not spliced whole (past what the run's pipe holds, at the end, after
// a failure) are read by a copying run, and so is a run the file will not
// splice.
TEST_F(ScriptedKernels, ReadRunsAnswerEachAsIfAlone) {
  struct Case {
    const char* what;
    size_t size;  // of the file
    uint64_t at;  // of the first READ; each of 32 KiB
    size_t reads;
    size_t most = 0;  // bytes a call reads at most
    int fails = 0;    // the call that fails (from 1)
    int calls;        // of the run's read, copied
    int spliced_calls;  // and spliced, with the copying read after it
    size_t piped;     // replies spliced, in the spliced form
    bool refused = false;
    size_t room = 0;  // of the run's pipe
  };
  const Case cases[] = {
      {"within the file", kSize, 0, 3, 0, 0, 1, 1, 3},
      {"across the end", kSize, 16384, 5, 0, 0, 2, 4, 2},
      {"the first past the end", kSize, kSize + 10, 3, 0, 0, 1, 2, 0},
      {"a short file", 1000, 0, 4, 0, 0, 2, 4, 0},
      {"short counts, read on", kSize, 100, 4, 20000, 0, 6, 9, 2},
      {"the call fails", kSize, 0, 3, 0, 1, 1, 2, 0},
      {"fails after a short count", kSize, 0, 3, 40000, 2, 2, 4, 1},
      {"splices refused: copied", kSize, 0, 3, 0, 0, 1, 2, 0, true},
      {"a run pipe of 2 pages: copied", kSize, 0, 3, 0, 0, 1, 1, 0, false, 8192},
      {"a run pipe that holds two: the third copied", kSize, 0, 3, 0, 0, 1, 2, 2, false, 65536},
      {"not aligned: the pipe holds one", kSize, 100, 3, 0, 0, 2, 3, 1, false, 65536},
  };
  for (const Case& c : cases) {
    for (bool spliced : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (spliced ? ", spliced" : ", copied"));
      dir_.Write("f", content_.substr(0, c.size));
      Reopen();
      ScriptedKernel k;
      EveryCall m;
      PipePool pool;
      Request rs[8];
      Reply merged[8];
      for (size_t i = 0; i < c.reads; ++i) {
        rs[i] = Read(c.at + i * 32768, 32768);
        rs[i].id = static_cast<uint32_t>(i + 1);
      }
      k.run_most = c.most;
      k.run_fails = c.fails;
      k.splice_refused = c.refused;
      k.pipe_room = c.room;
      HandleReadRun(rs, c.reads, table_, merged, spliced ? &pool : nullptr, m, k);
      EXPECT_EQ(k.run_calls, spliced ? c.spliced_calls : c.calls) << "the run's read calls";
      size_t piped = 0;
      for (size_t i = 0; i < c.reads; ++i) {
        SCOPED_TRACE("READ " + std::to_string(i + 1));
        const uint8_t* fixed = merged[i].head_size > 0 ? merged[i].head : merged[i].packet.data();
        EXPECT_EQ(LoadU32(fixed + 5), i + 1) << "the id answered";
        if (merged[i].piped > 0) ++piped;
        std::optional<Reply> alone = HandleRead(rs[i], table_, true, nullptr, m, k);
        ASSERT_TRUE(alone);
        EXPECT_EQ(DataOf(merged[i]), DataOf(*alone)) << "the data or EOF differ from alone";
      }
      EXPECT_EQ(piped, spliced ? c.piped : 0) << "replies whose data were spliced";
      // The pipes it kept hold nothing of it: a run after it reads the file.
      ScriptedKernel after;
      HandleReadRun(rs, c.reads, table_, merged, spliced ? &pool : nullptr, m, after);
      size_t piped_after = 0;
      for (size_t i = 0; i < c.reads; ++i) {
        if (merged[i].piped > 0) ++piped_after;
        std::optional<Reply> alone = HandleRead(rs[i], table_, true, nullptr, m, k);
        ASSERT_TRUE(alone);
        EXPECT_EQ(DataOf(merged[i]), DataOf(*alone)) << "READ " << i + 1 << " of a run after it";
      }
      if (c.refused) {
        EXPECT_EQ(piped_after, 0u) << "a file that refused splices spliced again";
      }
    }
  }
}

// Where neither the cache nor a read that fails rather than wait can be
// asked, reads are timed: five slow ones on the reading task (the first
// unjudged, then four that waited) send them to the workers, and sixteen
// quick ones there bring them back.
TEST_F(ScriptedKernels, WithNeitherReadsAreTimed) {
  for (bool spliced : {false, true}) {
    SCOPED_TRACE(spliced ? "spliced" : "copied");
    ScriptedKernel k;
    k.nowait = ScriptedKernel::Nowait::kRefused;
    k.cachestat = false;
    EveryCall m;
    PipePool pool;
    PipePool* pipes = spliced ? &pool : nullptr;
    Reopen();
    m.next = kQuick;
    ASSERT_TRUE(HandleRead(Read(0, 4096), table_, false, pipes, m, k));
    m.next = kWaited;
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(HandleRead(Read(0, 4096), table_, false, pipes, m, k))
          << "slow read " << i << " of 5 sent away";
    }
    EXPECT_FALSE(HandleRead(Read(0, 4096), table_, false, pipes, m, k))
        << "five slow reads, four of them judged as waits, kept reads on the reading task";
    // On the workers the clock alone judges: slow ones keep them there.
    m.next = kPreempted;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(HandleRead(Read(0, 4096), table_, true, pipes, m, k));
    EXPECT_FALSE(HandleRead(Read(0, 4096), table_, false, pipes, m, k))
        << "slow reads brought them back";
    m.next = kQuick;
    for (int i = 1; i <= 15; ++i) ASSERT_TRUE(HandleRead(Read(0, 4096), table_, true, pipes, m, k));
    EXPECT_FALSE(HandleRead(Read(0, 4096), table_, false, pipes, m, k))
        << "15 quick reads brought them back";
    ASSERT_TRUE(HandleRead(Read(0, 4096), table_, true, pipes, m, k));
    EXPECT_TRUE(HandleRead(Read(0, 4096), table_, false, pipes, m, k))
        << "16 quick reads on the workers did not bring them back";
  }
}
}  // namespace
}  // namespace stdsftp
