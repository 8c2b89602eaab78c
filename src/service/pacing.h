// SPDX-License-Identifier: MIT
// Where a READ or WRITE runs: the policy, learnt per file from its calls.
//
// A data request runs on the reading task when it will not wait for storage:
// cached data then go out with no hand-over to another task. One that would
// wait runs on a worker (scheduling.h), where waiting holds up no other
// request. Whether it would wait is judged per file and per direction, in
// this order (data.h asks the system):
// 1. a file on a file system held in memory (tmpfs, ramfs) never waits;
// 2. a read asks the page cache: with a read that fails rather than wait
//    (RWF_NOWAIT) when the data are copied, else with cachestat(2), else
//    with a one-byte such read;
// 3. a write, and a read where the cache cannot tell, is timed. It waited
//    if it took longer than kSlowMicros and its thread slept in it: a call
//    that merely lost its processor to another task did not wait. Sleeps
//    are counted only after a slow call (counting costs two system calls),
//    so the first slow one after quick ones goes unjudged. Then
//    kWaitsToLeave calls in a row that waited send the file's requests of
//    that direction to the workers; there each call is timed by the clock
//    alone (a preempted one only keeps them there a little longer), and
//    kQuickToReturn quick ones in a row bring them back.
// The scheduler adds rules of its own: a request that would wait runs on
// the reading task all the same when nothing else could go on meanwhile (no
// request running or queued, no more input read); and writes of one file
// that would wait run one at a time, in order (PlaceData in data.h), since
// the kernel takes a file's inode lock for each write on nearly every file
// system: on the reading task while nothing else is in flight, else on one
// worker. Reads of a file whose last read asked here would have waited are
// carried out in runs, one call for those queued in file order, since such
// storage pays per call.
//
// Thread contract: a file's Pacing is shared by the reading task and the
// workers; every member is atomic. The meter is called on the thread whose
// call it times.
#ifndef STDSFTP_SERVICE_PACING_H_
#define STDSFTP_SERVICE_PACING_H_

#include <atomic>
#include <cstdint>
#include <optional>

namespace stdsftp {

// The clocks a timed call is judged by.
class Meter {
 public:
  virtual ~Meter() = default;
  // Microseconds of a clock that never goes back.
  virtual int64_t Micros() = 0;
  // Times the calling thread has slept so far (voluntary context switches).
  virtual uint64_t Sleeps() = 0;
};

// The system's clocks, for the calling thread.
Meter& ThreadMeter();

// One timed call.
class Timing {
 public:
  // A call longer than this may have waited for storage.
  static constexpr int64_t kSlowMicros = 1000;
  enum class Judge {
    kBySleeps,  // a slow call waited only if its thread slept in it
    kByClock,   // the clock alone, which costs no system call: a slow call
                // that only lost its processor counts as one that waited
    kUnknown,   // the sleeps are not counted: a slow call cannot be judged
  };
  enum class Verdict { kQuick, kWaited, kUnjudged };
  Timing(Meter& meter, Judge judge)
      : meter_(meter), start_(meter.Micros()),
        sleeps_(judge == Judge::kBySleeps ? meter.Sleeps() : 0), judge_(judge) {}
  // The call, now over.
  Verdict Result() const {
    if (meter_.Micros() - start_ <= kSlowMicros) return Verdict::kQuick;
    switch (judge_) {
      case Judge::kBySleeps: return meter_.Sleeps() != sleeps_ ? Verdict::kWaited : Verdict::kQuick;
      case Judge::kByClock: return Verdict::kWaited;
      case Judge::kUnknown: break;
    }
    return Verdict::kUnjudged;
  }

 private:
  Meter& meter_;
  const int64_t start_;
  const uint64_t sleeps_;
  const Judge judge_;
};

// Where the timed calls of one direction of one file run, learnt from them.
class Pace {
 public:
  static constexpr uint32_t kWaitsToLeave = 4;
  static constexpr uint32_t kQuickToReturn = 16;

  bool on_workers() const { return state_.load(std::memory_order_relaxed) & kOnWorkers; }
  // How a call on the reading task is judged. Its sleeps are counted only
  // after a slow call: counting costs a system call before and after, and
  // most calls are quick. So the first slow call after quick ones goes
  // unjudged, and leaving takes kWaitsToLeave waits after it.
  Timing::Judge judge_here() const {
    return state_.load(std::memory_order_relaxed) & kLastSlow ? Timing::Judge::kBySleeps
                                                              : Timing::Judge::kUnknown;
  }
  // A timed call is over. `may_wait`: it ran where it was allowed to wait
  // (a worker); a call from where the file's calls no longer run teaches
  // nothing of where they run.
  void Note(bool may_wait, Timing::Verdict v);

 private:
  static constexpr uint32_t kOnWorkers = 1u << 31;
  static constexpr uint32_t kLastSlow = 1u << 30;
  static constexpr uint32_t kRow = kLastSlow - 1;
  // kOnWorkers | kLastSlow | calls in a row that count towards a move. A
  // whole word: GCC leaves narrower atomics on RISC-V to libatomic.
  std::atomic<uint32_t> state_{0};
};

// What the data path has learnt of one open file.
class Pacing {
 public:
  Pace reads, writes;

  // Whether the file's storage is memory; none until learnt, which is once.
  std::optional<bool> in_memory() const {
    const uint32_t bits = bits_.load(std::memory_order_relaxed);
    if (!(bits & kKnown)) return std::nullopt;
    return (bits & kMemory) != 0;
  }
  void SetInMemory(bool memory) { set(kKnown | (memory ? kMemory : 0)); }
  bool nowait_unsupported() const { return has(kNoNowait); }
  void SetNowaitUnsupported() { set(kNoNowait); }
  bool cachestat_unsupported() const { return has(kNoCachestat); }
  void SetCachestatUnsupported() { set(kNoCachestat); }
  bool splice_unsupported() const { return has(kNoSplice); }
  void SetSpliceUnsupported() { set(kNoSplice); }
  // Whether the last read asked where it may not wait would have had to:
  // the file's reads then go to the workers in runs (scheduling.h).
  bool reads_wait() const { return has(kReadsWait); }
  void SetReadsWait(bool wait) {
    if (wait == reads_wait()) return;  // most reads: no write to the shared word
    if (wait) {
      set(kReadsWait);
    } else {
      bits_.fetch_and(~kReadsWait, std::memory_order_relaxed);
    }
  }

 private:
  static constexpr uint32_t kKnown = 1, kMemory = 2, kNoNowait = 4, kNoCachestat = 8,
                            kNoSplice = 16, kReadsWait = 32;
  bool has(uint32_t bit) const { return bits_.load(std::memory_order_relaxed) & bit; }
  void set(uint32_t bit) { bits_.fetch_or(bit, std::memory_order_relaxed); }

  std::atomic<uint32_t> bits_{0};
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_PACING_H_
