// SPDX-License-Identifier: MIT
// Request scheduling: carrying a session's requests out as if one at a time,
// while reads and writes of file data run up to 8 at once where that cannot
// be told apart. It decides when each request may start (the conflict
// rules), where it runs (here, on the reading task, or on a worker), and
// that replies leave in arrival order.
//
// - A command (anything not placed as data) starts only once every earlier
//   request is done, and everything after it waits for it; but a command
//   that waits on a worker (below) holds back data only of its own file, or
//   naming no open file (the handle it may be opening), and what it held
//   back of those, or a command behind it, is placed again.
// - A data request waits for every earlier one still running that it
//   conflicts with (see Conflict), then runs on the submitting task when it
//   can finish without waiting for storage, or when nothing else could go
//   on meanwhile, and otherwise on one of 8 workers, which start on first
//   use (pacing.h says how that is judged).
// - Serial requests of one file run one at a time, in arrival order: on the
//   submitting task while nothing else is in flight, else on the workers,
//   where a worker goes on with whatever is queued before it sleeps again.
//   Once one of them is on a worker, those after it go there too: the
//   submitting task never waits behind a worker, nor for the peer.
// - A change of bytes that spliced replies may still be carrying to the
//   peer (deliveries.h), a write over them or a change of that file's size,
//   waits for the peer to take them up, on a worker: it counts as running
//   meanwhile, and the reading task goes on submitting what may run beside
//   it. Should the peer hang up first, the change is never made.
// Each wake-up is for a task that can proceed: a worker only for a request
// that it may take, the reading task only once what it waits for holds.
// - A worker that takes a serial write takes with it the writes of the same
//   handle queued behind it that go on where it ends, up to kMaxRunPieces
//   and kMaxRunPages, to carry them out as one call (RequestHandler::HandleRun):
//   queued, each is cleared to run already, and any other request of the
//   file queued between ends the run, as does a change that waits for the
//   peer. A serial write with nothing in flight that starts where the
//   file's last one ended goes to a worker for that if more input is
//   already read, so that those behind it can join; a lone one still runs
//   here.
// - Reads of a file whose reads wait (Placement::merges) are taken the same
//   way: the first queued of the file with the reads of the same handle
//   queued behind it that go on where it ends, carried out as one read; and
//   at most kMaxReadRuns such runs of one file at once, so that the rest
//   queue and join the next. Anything else of the file queued between ends
//   the run.
// Replies leave in arrival order: the task that completes the reply due next
// writes it and every consecutive one ready behind it, in one call of the
// writer. A small reply (no file data) that the reading task completes while
// whole requests after it are already read in is held, to leave with theirs,
// so that an SSH server reads and sends them as one packet: it goes out once
// the reading task has no whole request left, or before it waits for
// anything (room, a conflict, storage, the peer, Finish), so none is held
// while the service sleeps. At most kMaxUnanswered requests are submitted
// and not yet written, so a peer that stops reading replies stops the
// service taking input.
//
// Thread contract: Submit and Finish are called by one task (the reading
// task). The handler's Place is called by it alone; Handle by it and by the
// workers; Write by whichever task completes the reply due next, one at a
// time; Taken by any of them. Finish returns once every request submitted is
// answered and every worker is joined.
#ifndef STDSFTP_SERVICE_SCHEDULING_H_
#define STDSFTP_SERVICE_SCHEDULING_H_

#include <pthread.h>

#include <climits>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <vector>

#include "service/deliveries.h"
#include "service/locks.h"
#include "service/replies.h"
#include "service/sanitizers.h"
#include "service/wire.h"

namespace stdsftp {

inline constexpr int kReadWriteWorkers = 8;
// Workers only move file data: a small stack is plenty, and a session's
// address space stays small where memory is reserved, not overcommitted.
// The sanitizers need far more.
inline constexpr size_t kWorkerStackSize = kSanitized ? 4 << 20 : 128 << 10;

// Requests submitted whose replies are not yet written, at most: enough for
// runs of 32 KiB WRITEs of over half a MiB on average, one gathering while
// one is carried out, and few enough that the data they hold stay small.
inline constexpr uint32_t kMaxUnanswered = 40;
// Slots of the replies done, by arrival number: a power of two, so that the
// numbers keep their slots apart as they wrap around.
inline constexpr uint32_t kDoneSlots = 64;
static_assert((kDoneSlots & (kDoneSlots - 1)) == 0 && kDoneSlots >= kMaxUnanswered);
// Room the reading task waits for once out of it.
inline constexpr uint32_t kRoomToWake = 8;
static_assert(kMaxDelivering >= 2 * kMaxUnanswered,
              "two batches of spliced replies fit before the writer waits for the peer");

// The most bytes, and pieces, of a run carried out as one call:
// FUSE passes a call of up to 1 MiB whole, within 256 pages of memory,
// counted for each piece from the page it starts in: a run spans at most
// kMaxRunPages of 4 KiB as it lies in memory, or FUSE cuts it in two.
inline constexpr size_t kMaxRunBytes = 1 << 20;
inline constexpr size_t kRunPage = 4096;
inline constexpr size_t kMaxRunPages = kMaxRunBytes / kRunPage;
inline constexpr size_t kMaxRunPieces = kMaxUnanswered;
static_assert(kMaxRunPieces <= IOV_MAX, "a run fits one call");
// Runs of reads of one file carried out at once, at most: storage that pays
// per call serves a few large calls side by side faster than one.
inline constexpr int kMaxReadRuns = 2;

// The largest reply held to leave with those after it: a STATUS, a handle,
// attributes; never file data, whose memory would pile up.
inline constexpr size_t kMaxHeld = 1 << 10;

// Which file a request touches, and where.
struct Placement {
  bool data = false;     // false: a command, which runs alone
  bool has_file = false; // false: touches no open file and conflicts with none
  uint64_t dev = 0, ino = 0;
  uint64_t begin = 0, end = 0;  // the byte range [begin, end)
  bool writes = false;
  bool whole_file = false;      // lands at an end not known in advance
  // A command that may cut or extend the file (has_file), or a file not yet
  // there; placed as a write of the whole file.
  bool resizes = false;
  // On the workers, runs after the serial requests of the file queued
  // before it, on one worker at a time.
  bool serial = false;
  // A read of a file whose reads wait: carried out in runs (above).
  bool merges = false;
};

// Whether `later`, arriving after `earlier`, must wait for it on the same
// file: a write conflicts with overlapping reads and writes; with a read
// also when it ends past the read's start, since it may move the end of
// the file into or beyond the range read; a write that lands at an end not
// known in advance with everything.
bool Conflict(const Placement& earlier, const Placement& later);

// What the scheduler needs of the session; Taken (Uptake) tells how far the
// peer has read the output.
class RequestHandler : public Uptake {
 public:
  // Where a request lands.
  virtual Placement Place(const Request& r) = 0;
  // Carries a request out. With `may_wait` false it runs on the reading task
  // and returns nothing when it would have to wait for storage; it is then
  // carried out again, on a worker, with `may_wait` true.
  virtual std::optional<Reply> Handle(Request& r, bool may_wait) = 0;
  // Carries out a run of WRITEs, or of READs, of one handle (scheduling.h
  // says which), on a worker, answering each in `out` as if alone.
  virtual void HandleRun(const Request* rs, size_t n, Reply* out) = 0;
  // Writes replies to the peer, whole and in the order given, and sets each
  // piped reply's written_to.
  virtual void Write(Reply* replies, size_t count) = 0;
  // Whether requests after the one submitted are already read in: called by
  // the reading task, in Submit.
  virtual bool MoreInput() { return true; }
  // Whether whole ones are: replies the reading task completes meanwhile are
  // held for them.
  virtual bool MoreRequests() { return false; }
};

class Scheduler {
 public:
  explicit Scheduler(RequestHandler& handler);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();  // Finish, if not called

  // Takes the next request; arrival numbers are consecutive. Returns once it
  // is carried out or handed to a worker.
  void Submit(Request r) STDSFTP_EXCLUDES(mu_);
  // Returns once every request submitted is answered and the workers stopped.
  void Finish() STDSFTP_EXCLUDES(mu_);

  // Workers started so far.
  int workers() const STDSFTP_EXCLUDES(mu_);
  // Spliced replies written and not yet retired.
  size_t delivering() const { return deliveries_.size(); }

 private:
  struct Running {
    uint32_t arrival;
    Placement at;
    bool taken = false;  // by a worker, which is carrying it out
    bool leads = false;  // the first of the run it was taken in
  };

  void SubmitOne(Request r) STDSFTP_EXCLUDES(mu_);  // Submit but the flush
  // Writes the replies the reading task held (above).
  void Flush() STDSFTP_EXCLUDES(mu_);
  // Carries `r` out on the reading task, where it may wait: nothing held
  // meanwhile.
  Reply HandleHere(Request& r) STDSFTP_EXCLUDES(mu_);
  bool Conflicts(const Placement& p) const STDSFTP_REQUIRES(mu_);
  bool CommandRunning() const STDSFTP_REQUIRES(mu_);
  // Whether a serial request of the file at `at` is in flight.
  bool LaneBusy(const Placement& at) const STDSFTP_REQUIRES(mu_);
  void Settle(uint32_t arrival) STDSFTP_REQUIRES(mu_);  // done with it
  // Carries `r` out, once no spliced data on their way alias what it
  // changes if `awaits`; an empty reply, the change never made, if the peer
  // hangs up first.
  Reply Carry(Request& r, const Placement& at, bool awaits) STDSFTP_EXCLUDES(mu_);
  // Queues `r` for a worker, with `awaits` as for Carry; it counts as
  // running from here. Gives it back, no longer queued, if no worker could
  // be started: then the caller carries it out.
  std::optional<Request> HandOver(Request r, const Placement& at, bool awaits)
      STDSFTP_REQUIRES(mu_);
  // Carries out a request HandOver gave back.
  void RunHere(Request r, const Placement& at, bool awaits) STDSFTP_EXCLUDES(mu_);
  // The reading task waits here until `ready` holds. WakeReader, called
  // wherever it may have come to hold, says whether it does: then, and only
  // then, the caller notifies reader_, once it has let go of the lock.
  template <typename Pred>
  void AwaitHere(MutexLock& lock, Pred ready) STDSFTP_REQUIRES(mu_);
  bool WakeReader() STDSFTP_REQUIRES(mu_);
  // Whether a worker may take the queued request at `at` now; the index in
  // queue_ of the first it may, or kMaxUnanswered.
  bool MayTake(const Placement& at, size_t before) const STDSFTP_REQUIRES(mu_);
  size_t NextToTake() const STDSFTP_REQUIRES(mu_);
  // Wakes idle workers, or starts one, for the requests queued that they
  // may take and that no worker is about to (woken_ and coming_).
  void WakeWorkers() STDSFTP_REQUIRES(mu_);
  // No worker is busy and none is queued; takes the lock.
  bool busy_quiet() STDSFTP_EXCLUDES(mu_);
  // Completes a data request carried out by the submitting task.
  void CompleteHere(uint32_t arrival, const Placement& at, Reply reply) STDSFTP_EXCLUDES(mu_);
  // Completes a reply on the reading task, held if it may be (above).
  void Complete(uint32_t arrival, Reply reply) STDSFTP_EXCLUDES(mu_);
  // The same of `n` replies at once, which leave together if due and not
  // `held`. `coming`: the caller is a worker counted in coming_, back for
  // more; cleared once it no longer is.
  void Complete(const uint32_t* arrivals, Reply* replies, size_t n, bool* coming,
                bool held = false) STDSFTP_EXCLUDES(mu_);
  // Writes the replies ready in order, unless another task is writing them;
  // lets go of the lock while it writes.
  void WriteDue() STDSFTP_REQUIRES(mu_);
  // Takes out of the queue, into `run`, the requests that join `head` (above),
  // just taken from place `from` of order_; returns how many.
  size_t TakeRun(const Request& head, const Placement& at, size_t from, Request* run)
      STDSFTP_REQUIRES(mu_);
  void Work() noexcept STDSFTP_EXCLUDES(mu_);
  static void* WorkerMain(void* self);

  RequestHandler& handler_;
  // Spliced replies on their way, which changes of their bytes wait for.
  Deliveries deliveries_;

  // Never held while the handler is called: Write and Taken take the reply
  // writer's locks, Handle the handle table's. Taken before the deliveries'
  // lock, never after.
  mutable Mutex mu_;
  std::condition_variable reader_;   // what the reading task waits for holds
  std::condition_variable work_;     // a worker may take a request, or stop
  // What the reading task waits for, while it waits.
  bool (*reader_ready_)(const void*) STDSFTP_GUARDED_BY(mu_) = nullptr;
  const void* reader_pred_ STDSFTP_GUARDED_BY(mu_) = nullptr;
  // For the workers, queued_ requests in arrival order: order_ holds their
  // slots in queue_. Never more than are unanswered, so a push needs no
  // memory.
  std::optional<Request> queue_[kMaxUnanswered] STDSFTP_GUARDED_BY(mu_);
  Placement queued_at_[kMaxUnanswered] STDSFTP_GUARDED_BY(mu_);
  // Whether the request must first wait for delivery (Carry's `awaits`).
  bool queued_awaits_[kMaxUnanswered] STDSFTP_GUARDED_BY(mu_) = {};
  uint8_t order_[kMaxUnanswered] STDSFTP_GUARDED_BY(mu_) = {};
  size_t queued_ STDSFTP_GUARDED_BY(mu_) = 0;
  // Workers that look at the queue before they next sleep: idle ones
  // notified that have not yet woken (woken_), and those started or back
  // from a request (coming_). Only an idle worker not yet notified can be
  // woken: idle_ - woken_ of them.
  int woken_ STDSFTP_GUARDED_BY(mu_) = 0;
  int coming_ STDSFTP_GUARDED_BY(mu_) = 0;
  // Not yet done, or piped and not written.
  std::vector<Running> running_ STDSFTP_GUARDED_BY(mu_);
  int idle_ STDSFTP_GUARDED_BY(mu_) = 0;  // workers waiting for work
  int busy_ STDSFTP_GUARDED_BY(mu_) = 0;  // workers carrying a request out
  bool stop_ STDSFTP_GUARDED_BY(mu_) = false;
  bool started_ STDSFTP_GUARDED_BY(mu_) = false;        // an arrival was seen
  uint32_t next_arrival_ STDSFTP_GUARDED_BY(mu_) = 0;   // expected of the next Submit
  uint32_t next_write_ STDSFTP_GUARDED_BY(mu_) = 0;     // arrival of the reply due next
  bool writing_ STDSFTP_GUARDED_BY(mu_) = false;        // a task is writing replies
  std::optional<Reply> done_[kDoneSlots] STDSFTP_GUARDED_BY(mu_);  // by arrival
  std::vector<Reply> batch_;         // the writing task's only
  struct Pinned {
    uint32_t arrival;
    size_t index;  // in batch_
  };
  std::vector<Pinned> pinned_;       // of batch_, those piped; the writing task's only
  bool finished_ = false;            // reading task only
  Placement last_serial_;            // of the last serial request; reading task only
  int started_workers_ STDSFTP_GUARDED_BY(mu_) = 0;
  std::vector<pthread_t> workers_ STDSFTP_GUARDED_BY(mu_);  // joined by Finish
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SCHEDULING_H_
