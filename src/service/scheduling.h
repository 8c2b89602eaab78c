// SPDX-License-Identifier: MIT
// Request scheduling and reply order.
//
// Requests are carried out as if one at a time, yet reads and writes of file
// data run up to 8 at once where that cannot be told apart:
// - a command (anything not placed as data) starts only once every earlier
//   request is done, and runs on the submitting task itself;
// - a data request waits for every earlier one still running that it
//   conflicts with (see Conflict), then runs on the submitting task when it
//   can finish without waiting for storage, or when nothing else could go
//   on meanwhile, and otherwise on one of 8 workers, which start on first
//   use (pacing.h says how that is judged). Serial requests of one file run
//   one at a time, in arrival order: on the submitting task while nothing
//   else is in flight, else on the workers, where a worker goes on with
//   whatever is queued before it sleeps again.
// Each wake-up is for a task that can proceed: a worker only for a request
// that it may take, the reading task only once what it waits for holds.
// Replies leave in arrival order: the task that completes the reply due next
// writes it and every consecutive one ready behind it, in one call of the
// writer. At most kMaxUnanswered requests are submitted and not yet written,
// so a peer that stops reading replies stops the service taking input.
//
// Spliced replies: a reply whose data are still the file's own pages (piped)
// counts as running until written, and after that as a read of its bytes
// until the peer has taken them up, since the output holds the pages, not a
// copy; then it is retired. A write over those bytes, or a command that may
// change a file's size, waits for that, on a worker: it counts as running
// meanwhile, and the reading task goes on submitting what may run beside
// it. Nothing tells when the peer reads, so the wait asks the output again
// and again, less and less often while nothing moves.
//
// Thread contract: Submit and Finish are called by one task (the reading
// task). The handler's Place is called by it alone; Handle by it and by the
// workers; Write by whichever task completes the reply due next, one at a
// time; Taken by any of them. Finish returns once every request submitted is
// answered and every worker is joined.
#ifndef STDSFTP_SERVICE_SCHEDULING_H_
#define STDSFTP_SERVICE_SCHEDULING_H_

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "service/replies.h"
#include "service/sanitizers.h"
#include "service/wire.h"

namespace stdsftp {

inline constexpr int kReadWriteWorkers = 8;
// Workers only move file data: a small stack is plenty, and a session's
// address space stays small where memory is reserved, not overcommitted.
// The sanitizers need far more.
inline constexpr size_t kWorkerStackSize = kSanitized ? 4 << 20 : 128 << 10;

// Requests submitted whose replies are not yet written, at most.
inline constexpr uint32_t kMaxUnanswered = 32;
// Room the reading task waits for once out of it.
inline constexpr uint32_t kRoomToWake = 8;

// Spliced replies that may still wait in the output to be taken up, at most;
// beyond that the writer waits for the peer, as a full output would.
// They are retired only when that cap is met or something must wait for
// them: asking a pipe what it holds takes the pipe's lock, which its reader
// and writer contend for, and asking after every write halved the download
// through a bare pipe.
inline constexpr size_t kMaxDelivering = 2 * kMaxUnanswered;

// Which file a request touches, and where.
struct Placement {
  bool data = false;     // false: a command, which runs alone
  bool has_file = false; // false: touches no open file and conflicts with none
  uint64_t dev = 0, ino = 0;
  uint64_t begin = 0, end = 0;  // the byte range [begin, end)
  bool writes = false;
  bool whole_file = false;      // lands at an end not known in advance
  bool resizes = false;         // a command that may cut or extend any file
  // On the workers, runs after the serial requests of the file queued
  // before it, on one worker at a time.
  bool serial = false;
};

// Whether `later`, arriving after `earlier`, must wait for it on the same
// file: a write conflicts with overlapping reads and writes; with a read
// also when it ends past the read's start, since it may move the end of
// the file into or beyond the range read; a write that lands at an end not
// known in advance with everything.
bool Conflict(const Placement& earlier, const Placement& later);

// What the scheduler needs of the session.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // Where a request lands.
  virtual Placement Place(const Request& r) = 0;
  // Carries a request out. With `may_wait` false it runs on the reading task
  // and returns nothing when it would have to wait for storage; it is then
  // carried out again, on a worker, with `may_wait` true.
  virtual std::optional<Reply> Handle(Request& r, bool may_wait) = 0;
  // Writes replies to the peer, whole and in the order given, and sets each
  // piped reply's written_to.
  virtual void Write(Reply* replies, size_t count) = 0;
  // The count of output bytes the peer has taken up, or fewer.
  virtual uint64_t Taken() = 0;
  // Whether requests after the one submitted are already read in: called by
  // the reading task, in Submit.
  virtual bool MoreInput() { return true; }
};

class Scheduler {
 public:
  explicit Scheduler(RequestHandler& handler);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();  // Finish, if not called

  // Takes the next request; arrival numbers are consecutive. Returns once it
  // is carried out or handed to a worker.
  void Submit(Request r);
  // Returns once every request submitted is answered and the workers stopped.
  void Finish();

  // Workers started so far.
  int workers() const;
  // Spliced replies written and not yet retired.
  size_t delivering() const;

 private:
  struct Running {
    uint32_t arrival;
    Placement at;
    bool taken = false;  // by a worker, which is carrying it out
  };
  struct Delivering {
    Placement at;         // as a read of the reply's bytes
    uint64_t written_to;  // taken up once the peer has this many bytes
  };

  // mu_ held for these.
  bool Conflicts(const Placement& p) const;
  bool AwaitsDelivery(const Placement& p) const;
  // AwaitsDelivery, once replies taken up are retired. Takes the lock off
  // for the asking.
  bool MustAwait(const Placement& p, std::unique_lock<std::mutex>& lock);
  void Settle(uint32_t arrival);  // done with it
  // Retires the spliced replies the peer has taken up, and returns how far
  // it got. Takes the lock off for the asking.
  uint64_t Retire(std::unique_lock<std::mutex>& lock);
  // Waits until `done` holds, asking the output how far the peer got.
  template <typename Pred>
  void AwaitDelivery(std::unique_lock<std::mutex>& lock, Pred done);
  // Has a worker carry `r` out; with `awaits`, once AwaitsDelivery(at) no
  // longer holds. It counts as running from here.
  void HandOver(Request r, const Placement& at, bool awaits, std::unique_lock<std::mutex>& lock);
  // The reading task waits here until `ready` holds. WakeReader, called
  // wherever it may have come to hold, says whether it does: then, and only
  // then, the caller notifies reader_, once it has let go of the lock.
  template <typename Pred>
  void AwaitHere(std::unique_lock<std::mutex>& lock, Pred ready);
  bool WakeReader();
  // Whether a worker may take the queued request at `at` now; the index in
  // queue_ of the first it may, or kMaxUnanswered.
  bool MayTake(const Placement& at, size_t before) const;
  size_t NextToTake() const;
  // Whether everything running or queued is a serial request of the file
  // at `at`.
  bool OnlyItsLane(const Placement& at) const;
  // Wakes idle workers, or starts one, for the requests queued that they
  // may take and that no worker is about to (waking_).
  void WakeWorkers();
  // No worker is busy and none is queued; takes the lock.
  bool busy_quiet();
  // Completes a data request carried out by the submitting task.
  void CompleteHere(uint32_t arrival, const Placement& at, Reply reply);
  // `coming`: the caller is a worker counted in waking_, back for more.
  void Complete(uint32_t arrival, Reply reply, bool coming = false);
  void Work();
  static void* WorkerMain(void* self);

  RequestHandler& handler_;

  // Never held while the handler is called: Write and Taken take the reply
  // writer's locks, Handle the handle table's.
  mutable std::mutex mu_;
  std::condition_variable settled_;  // a reply left, for those awaiting delivery
  std::condition_variable reader_;   // what the reading task waits for holds
  std::condition_variable work_;     // a worker may take a request, or stop
  // What the reading task waits for, while it waits; guarded by mu_.
  bool (*reader_ready_)(const void*) = nullptr;
  const void* reader_pred_ = nullptr;
  // For the workers, queued_ requests in arrival order: order_ holds their
  // slots in queue_. Never more than are unanswered, so a push needs no
  // memory.
  std::optional<Request> queue_[kMaxUnanswered];  // guarded by mu_
  Placement queued_at_[kMaxUnanswered];           // guarded by mu_
  // Whether the request must first wait for delivery (AwaitsDelivery).
  bool queued_awaits_[kMaxUnanswered] = {};       // guarded by mu_
  uint8_t order_[kMaxUnanswered] = {};            // guarded by mu_
  size_t queued_ = 0;                             // guarded by mu_
  // Workers that look at the queue before they next sleep: woken, started,
  // or back from a request; guarded by mu_.
  int waking_ = 0;
  std::vector<Running> running_;     // not yet done, or piped and not written; guarded by mu_
  std::vector<Delivering> delivering_;  // written, perhaps not taken up; guarded by mu_
  int idle_ = 0;                     // workers waiting for work; guarded by mu_
  int busy_ = 0;                     // workers carrying a request out; guarded by mu_
  bool stop_ = false;                // guarded by mu_
  bool started_ = false;             // an arrival was seen; guarded by mu_
  uint32_t next_arrival_ = 0;        // expected of the next Submit; guarded by mu_
  uint32_t next_write_ = 0;          // arrival of the reply due next; guarded by mu_
  bool writing_ = false;             // a task is writing replies; guarded by mu_
  std::optional<Reply> done_[kMaxUnanswered];  // by arrival; guarded by mu_
  std::vector<Reply> batch_;         // the writing task's only
  struct Pinned {
    uint32_t arrival;
    size_t index;  // in batch_
  };
  std::vector<Pinned> pinned_;       // of batch_, those piped; the writing task's only
  bool finished_ = false;            // reading task only
  int started_workers_ = 0;          // guarded by mu_
  std::vector<pthread_t> workers_;   // guarded by mu_; joined by Finish
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SCHEDULING_H_
