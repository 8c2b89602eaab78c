// SPDX-License-Identifier: MIT
// Where reads and writes run: the timing rules driven by a scripted clock
// and scripted sleep counts, then the data path's judgement of real files.
#include "service/pacing.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "service/files.h"
#include "test_util.h"

namespace stdsftp {
namespace {

// A clock and a sleep count that move only when a scripted call says so.
class ScriptedMeter final : public Meter {
 public:
  int64_t Micros() override { return now_; }
  uint64_t Sleeps() override {
    ++asked_;
    return sleeps_;
  }
  // Times the sleeps were counted.
  int asked() const { return asked_; }
  // One call: `micros` long, during which the thread slept `sleeps` times.
  void Pass(int64_t micros, uint64_t sleeps) {
    now_ += micros;
    sleeps_ += sleeps;
  }

 private:
  int64_t now_ = 1'000'000;
  uint64_t sleeps_ = 0;
  int asked_ = 0;
};

struct Call {
  int64_t micros;
  uint64_t sleeps;
};
constexpr Call kWaited = {5000, 1};     // slept for storage
constexpr Call kPreempted = {5000, 0};  // as long, but lost its processor
constexpr Call kQuick = {50, 0};
constexpr Call kQuickSleep = {200, 1};  // slept, briefly: the storage answered at once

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

using Verdict = Timing::Verdict;

// Times one call and notes it, on the reading task or on a worker.
Verdict Timed(Pace& pace, ScriptedMeter& m, Call c, bool on_worker) {
  Timing t(m, on_worker ? Timing::Judge::kByClock : pace.judge_here());
  m.Pass(c.micros, c.sleeps);
  const Verdict v = t.Result();
  pace.Note(on_worker, v);
  return v;
}

// Sends the file to the workers from where its calls are quick: the first
// slow call goes unjudged, then kWaitsToLeave waits.
void Leave(Pace& p, ScriptedMeter& m) {
  for (uint32_t i = 0; i <= Pace::kWaitsToLeave && !p.on_workers(); ++i) Timed(p, m, kWaited, false);
}

TEST(Timing, WaitedOnlyIfLongAndSlept) {
  struct Case {
    Call call;
    Verdict by_sleeps;
    const char* why;
  } cases[] = {
      {kWaited, Verdict::kWaited, "long, and slept in it"},
      {kPreempted, Verdict::kQuick, "long, but only preempted: no sleep"},
      {kQuickSleep, Verdict::kQuick, "slept, but answered within the limit"},
      {kQuick, Verdict::kQuick, "quick"},
      {{Timing::kSlowMicros, 1}, Verdict::kQuick, "exactly at the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const bool slow = c.call.micros > Timing::kSlowMicros;
    for (auto [judge, want, how] :
         {std::tuple{Timing::Judge::kBySleeps, c.by_sleeps, "by its sleeps"},
          std::tuple{Timing::Judge::kByClock, slow ? Verdict::kWaited : Verdict::kQuick, "by the clock alone"},
          std::tuple{Timing::Judge::kUnknown, slow ? Verdict::kUnjudged : Verdict::kQuick, "sleeps not counted"}}) {
      ScriptedMeter m;
      Timing t(m, judge);
      m.Pass(c.call.micros, c.call.sleeps);
      EXPECT_EQ(t.Result(), want) << how;
      if (judge != Timing::Judge::kBySleeps) {
        EXPECT_EQ(m.asked(), 0) << how << ": sleeps counted";
      }
    }
  }
}

// The way to the workers: only calls that waited, several in a row; and
// sleeps are counted only once a call was slow.
TEST(Pace, LeavesAfterWaitsInARow) {
  ScriptedMeter m;
  Pace p;
  for (int i = 0; i < 50; ++i) Timed(p, m, kPreempted, false);
  EXPECT_FALSE(p.on_workers()) << "preempted calls sent the file to the workers";
  for (int i = 0; i < 50; ++i) Timed(p, m, kQuick, false);
  EXPECT_EQ(m.asked(), 50) << "sleeps counted over quick calls, or not after each slow one";
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(Timed(p, m, kWaited, false), Verdict::kUnjudged) << "sleeps counted after a call that did not wait";
    for (uint32_t i = 0; i + 1 < Pace::kWaitsToLeave; ++i) {
      EXPECT_EQ(Timed(p, m, kWaited, false), Verdict::kWaited) << "sleeps not counted after a slow call";
    }
    Timed(p, m, round % 2 ? kQuick : kPreempted, false);
  }
  EXPECT_FALSE(p.on_workers()) << "waits broken by a call that did not wait still counted";
  Timed(p, m, kWaited, false);
  for (uint32_t i = 0; i + 1 < Pace::kWaitsToLeave; ++i) Timed(p, m, kWaited, false);
  EXPECT_FALSE(p.on_workers()) << "left one wait early";
  Timed(p, m, kWaited, false);
  EXPECT_TRUE(p.on_workers()) << "several waits in a row did not send the file to the workers";
}

// The way back: calls on the workers that keep coming back without waiting.
TEST(Pace, ComesBackAfterQuickCallsInARow) {
  ScriptedMeter m;
  Pace p;
  Leave(p, m);
  ASSERT_TRUE(p.on_workers());
  // Waits on the workers keep it there, however long.
  for (int i = 0; i < 100; ++i) Timed(p, m, kWaited, true);
  EXPECT_TRUE(p.on_workers()) << "came back while its calls still waited";
  // A wait breaks the row of quick ones.
  for (uint32_t i = 0; i + 1 < Pace::kQuickToReturn; ++i) Timed(p, m, kQuick, true);
  Timed(p, m, kWaited, true);
  for (uint32_t i = 0; i + 1 < Pace::kQuickToReturn; ++i) Timed(p, m, kQuickSleep, true);
  EXPECT_TRUE(p.on_workers()) << "came back though a wait broke the row";
  // There the clock alone judges: a slow call, slept or not, keeps it.
  Timed(p, m, kPreempted, true);
  for (uint32_t i = 0; i + 1 < Pace::kQuickToReturn; ++i) Timed(p, m, kQuick, true);
  EXPECT_TRUE(p.on_workers()) << "came back though a slow call broke the row";
  Timed(p, m, kQuick, true);
  EXPECT_FALSE(p.on_workers()) << "quick calls in a row on the workers did not bring it back";
  // And it can leave again: nothing stays set for good.
  Leave(p, m);
  EXPECT_TRUE(p.on_workers()) << "could not leave a second time";
}

// A call from where the file's calls no longer run teaches nothing: a
// worker finishing late after the file came back, or the reverse.
TEST(Pace, CallsFromTheOtherSideTeachNothing) {
  ScriptedMeter m;
  Pace p;
  for (uint32_t i = 0; i < 100; ++i) Timed(p, m, kWaited, true);
  EXPECT_FALSE(p.on_workers()) << "waits of calls that were allowed to wait moved it";
  Leave(p, m);
  ASSERT_TRUE(p.on_workers());
  for (uint32_t i = 0; i < 100; ++i) Timed(p, m, kQuick, false);
  EXPECT_TRUE(p.on_workers()) << "quick calls on the reading task brought it back";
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
  if (f->pacing().InMemory(f->fd())) GTEST_SKIP() << "the temporary directory is in memory";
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
    if (f->pacing().InMemory(f->fd())) GTEST_SKIP() << "the temporary directory is in memory";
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

}  // namespace
}  // namespace stdsftp
