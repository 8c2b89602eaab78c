// SPDX-License-Identifier: MIT
#include "service/scheduling.h"

#include <algorithm>
#include <utility>

namespace stdsftp {
namespace {

bool Overlap(const Placement& a, const Placement& b) {
  return a.begin < b.end && b.begin < a.end;
}

bool SameFile(const Placement& a, const Placement& b) {
  return a.has_file && b.has_file && a.dev == b.dev && a.ino == b.ino;
}

// Whether `p` changes bytes of a file, which spliced data on their way may
// alias: a write, or a change of the file's size.
bool Changes(const Placement& p) { return p.has_file && p.writes; }

FileBytes BytesOf(const Placement& p) {
  return {p.dev, p.ino, p.begin, p.end, p.whole_file};
}

// The pages of kRunPage a piece of a run spans in memory: a write's data
// where they were received. A read's, whose buffers are made later, by its
// bytes alone: through the page cache, read runs cut to fit whole pages
// went slower.
size_t PagesOf(const Request& r, const Placement& p) {
  const size_t lead = p.writes ? reinterpret_cast<uintptr_t>(r.data.data()) % kRunPage : 0;
  return (lead + (p.end - p.begin) + kRunPage - 1) / kRunPage;
}

}  // namespace

bool Conflict(const Placement& earlier, const Placement& later) {
  const Placement& p = earlier;
  const Placement& q = later;
  if (!SameFile(p, q)) return false;
  if (!p.writes && !q.writes) return false;  // reads never disturb each other
  if (p.whole_file || q.whole_file || Overlap(p, q)) return true;
  // A write that ends past a read's start may move the end of the file into
  // or beyond what the read returns, whichever comes first.
  if (p.writes != q.writes) {
    const Placement& w = p.writes ? p : q;
    const Placement& r = p.writes ? q : p;
    return w.end > r.begin;
  }
  return false;
}

Scheduler::Scheduler(RequestHandler& handler) : handler_(handler), deliveries_(handler) {
  // Each list holds at most the requests unanswered: taking their room now
  // means no worker allocates outside a handler, where a failure could not
  // be answered.
  MutexLock lock(mu_);
  running_.reserve(kMaxUnanswered);
  batch_.reserve(kMaxUnanswered);
  pinned_.reserve(kMaxUnanswered);
  workers_.reserve(kReadWriteWorkers);  // a thread started is always kept, to be joined
}

Scheduler::~Scheduler() { Finish(); }

int Scheduler::workers() const {
  MutexLock lock(mu_);
  return started_workers_;
}

bool Scheduler::Conflicts(const Placement& p) const {
  // A command running (on a worker, waiting for delivery) holds back all
  // but what touches other files than its own.
  return std::any_of(running_.begin(), running_.end(), [&](const Running& r) {
    return (!r.at.data && !r.at.has_file) || Conflict(r.at, p);
  });
}

bool Scheduler::CommandRunning() const {
  return std::any_of(running_.begin(), running_.end(), [](const Running& r) { return !r.at.data; });
}

bool Scheduler::LaneBusy(const Placement& at) const {
  return std::any_of(running_.begin(), running_.end(), [&](const Running& r) {
    return r.at.serial && SameFile(r.at, at);
  });
}

template <typename Pred>
void Scheduler::AwaitHere(MutexLock& lock, Pred ready) {
  while (!ready()) {
    // Nothing held while it sleeps: what it waits for may be the peer, or a
    // worker whose reply leaves only after the held ones.
    if (!writing_ && done_[next_write_ % kDoneSlots]) {
      WriteDue();
      continue;
    }
    // Called by WakeReader alone, under mu_.
    reader_ready_ = [](const void* pred) STDSFTP_NO_THREAD_SAFETY_ANALYSIS {
      return (*static_cast<const Pred*>(pred))();
    };
    reader_pred_ = &ready;
    reader_.wait(lock.native());
  }
  reader_ready_ = nullptr;
}

bool Scheduler::WakeReader() {
  if (reader_ready_ == nullptr || !reader_ready_(reader_pred_)) return false;
  reader_ready_ = nullptr;  // one wake-up is enough
  return true;
}

void Scheduler::Submit(Request r) {
  SubmitOne(std::move(r));
  // With no whole request left the reading task reads, and may wait: what
  // it held goes now, also ahead of a request it handed to a worker.
  if (!handler_.MoreRequests()) Flush();
}

void Scheduler::SubmitOne(Request r) {
  Placement at = handler_.Place(r);
  // Whether it starts where the last serial write ended, of the same file.
  const bool follows = at.serial && SameFile(last_serial_, at) && last_serial_.end == at.begin;
  if (at.serial) last_serial_ = at;
  MutexLock lock(mu_);
  if (!started_) {
    started_ = true;
    next_write_ = r.arrival;
  }
  next_arrival_ = r.arrival + 1;
  // Room for its reply: a peer that reads no replies gets no more served.
  // Once out of room, the reading task waits for room for several, so that
  // it is woken once for them, not for each.
  if (r.arrival - next_write_ >= kMaxUnanswered) {
    AwaitHere(lock, [&]() STDSFTP_REQUIRES(mu_) {
      return r.arrival - next_write_ < kMaxUnanswered - kRoomToWake;
    });
  }
  const uint32_t arrival = r.arrival;
  // As if one at a time: before a command everything is done; before data,
  // whatever they conflict with. Delivery is awaited only after that: a
  // reply still to be written would otherwise be awaited before it was sent.
  // A command on a worker may change what a request names: open the handle
  // it names, or put spliced data of another file behind the name. Then it
  // is placed again once that is done.
  if (!at.data) {
    if (!running_.empty()) {
      AwaitHere(lock, [&]() STDSFTP_REQUIRES(mu_) { return running_.empty(); });
      if (at.resizes) {
        lock.Unlock();
        at = handler_.Place(r);
        lock.Lock();
      }
    }
  } else {
    if (!at.has_file && CommandRunning()) {
      AwaitHere(lock, [&]() STDSFTP_REQUIRES(mu_) { return !CommandRunning(); });
      lock.Unlock();
      at = handler_.Place(r);
      lock.Lock();
    }
    AwaitHere(lock, [&]() STDSFTP_REQUIRES(mu_) { return !Conflicts(at); });
  }
  bool awaits = false;
  if (Changes(at)) {
    // Only this task adds to running_, so what conflicts stays as it was
    // while the lock is off.
    lock.Unlock();
    awaits = deliveries_.MustAwait(BytesOf(at));
    lock.Lock();
  }
  // A change that waits for the peer waits on a worker, so that the reading
  // task goes on with whatever may run beside it.
  if (awaits || (at.serial && LaneBusy(at))) {
    std::optional<Request> mine = HandOver(std::move(r), at, awaits);
    lock.Unlock();
    if (mine) RunHere(std::move(*mine), at, awaits);
    return;
  }
  if (!at.data) {
    lock.Unlock();
    // A command may wait too: an OPEN of a FIFO, storage that hangs.
    Complete(arrival, HandleHere(r));
    return;
  }
  if (static_cast<size_t>(busy_) + queued_ < static_cast<size_t>(kReadWriteWorkers)) {
    // Cached data is served at once, with no hand-over to another task.
    lock.Unlock();
    std::optional<Reply> reply = handler_.Handle(r, false);
    if (!reply && busy_quiet() && !handler_.MoreInput()) {
      // Nothing else could go on while it waits: a hand-over would only
      // cost two wake-ups.
      reply = HandleHere(r);
    }
    if (reply) {
      CompleteHere(arrival, at, std::move(*reply));
      return;
    }
    lock.Lock();
    if (at.serial && running_.empty() && !(follows && handler_.MoreInput())) {
      // Nothing in flight: this file's serial requests would run one at a
      // time anyway, so they run here, with no hand-over and its wake-ups;
      // unless it goes on a stream of writes and more are already read,
      // which may join it in one call on a worker.
      lock.Unlock();
      reply = HandleHere(r);
      CompleteHere(arrival, at, std::move(*reply));
      return;
    }
  }
  std::optional<Request> mine = HandOver(std::move(r), at, false);
  lock.Unlock();
  if (mine) RunHere(std::move(*mine), at, false);
}

Reply Scheduler::HandleHere(Request& r) {
  Flush();
  return std::move(*handler_.Handle(r, true));
}

bool Scheduler::busy_quiet() {
  MutexLock lock(mu_);
  return busy_ == 0 && queued_ == 0;
}

bool Scheduler::MayTake(const Placement& at, size_t before) const {
  if (at.merges) {
    // Not one that joins the run of a read queued before it; and one that
    // goes on where a run carried out ends waits while kMaxReadRuns of the
    // file's runs are, so that those behind it queue and join it. Reads
    // that go on no run, as in random order, are taken as they come.
    for (size_t i = 0; i < before; ++i) {
      const Placement& q = queued_at_[order_[i]];
      if (q.merges && SameFile(q, at) && q.end == at.begin) return false;
    }
    int runs = 0;
    bool goes_on = false;
    for (const Running& r : running_) {
      if (!r.taken || !r.at.merges || !SameFile(r.at, at)) continue;
      runs += r.leads;
      goes_on = goes_on || r.at.end == at.begin;
    }
    return runs < kMaxReadRuns || !goes_on;
  }
  if (!at.serial) return true;
  // After the serial requests of its file queued before it, and beside no
  // other carried out.
  for (size_t i = 0; i < before; ++i) {
    const Placement& q = queued_at_[order_[i]];
    if (q.serial && SameFile(q, at)) return false;
  }
  return std::none_of(running_.begin(), running_.end(), [&](const Running& r) {
    return r.taken && r.at.serial && SameFile(r.at, at);
  });
}

size_t Scheduler::NextToTake() const {
  for (size_t i = 0; i < queued_; ++i) {
    if (MayTake(queued_at_[order_[i]], i)) return i;
  }
  return kMaxUnanswered;
}

void Scheduler::WakeWorkers() {
  size_t takeable = 0;
  for (size_t i = 0; i < queued_; ++i) takeable += MayTake(queued_at_[order_[i]], i);
  size_t looking = static_cast<size_t>(woken_ + coming_);
  // A worker coming back takes a request all the same, but it is not idle:
  // the idle ones left to wake are those not yet notified.
  while (takeable > looking && idle_ > woken_) {
    ++woken_;
    ++looking;
    work_.notify_one();
  }
  if (takeable <= looking || workers_.size() >= static_cast<size_t>(kReadWriteWorkers)) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackSize);
  pthread_t t;
  const int err = pthread_create(&t, &attr, &Scheduler::WorkerMain, this);
  pthread_attr_destroy(&attr);
  if (err == 0) {
    workers_.push_back(t);
    ++started_workers_;
    ++coming_;  // it takes work before it first sleeps
  }
}

std::optional<Request> Scheduler::HandOver(Request r, const Placement& at, bool awaits) {
  // Neither push allocates: both lists have room for every request
  // unanswered.
  running_.push_back({r.arrival, at});
  size_t slot = 0;
  while (queue_[slot]) ++slot;
  queue_[slot] = std::move(r);
  queued_at_[slot] = at;
  queued_awaits_[slot] = awaits;
  order_[queued_++] = static_cast<uint8_t>(slot);
  WakeWorkers();
  if (!workers_.empty()) return std::nullopt;  // a worker takes it when free
  // No worker could be started, so none took it: the last queued.
  --queued_;
  std::optional<Request> mine = std::move(queue_[slot]);
  queue_[slot].reset();
  return mine;
}

void Scheduler::RunHere(Request r, const Placement& at, bool awaits) {
  const uint32_t arrival = r.arrival;
  Flush();  // it may wait for storage, or for the peer
  Reply reply = Carry(r, at, awaits);
  {
    MutexLock lock(mu_);
    Settle(arrival);
  }
  CompleteHere(arrival, at, std::move(reply));
}

Reply Scheduler::Carry(Request& r, const Placement& at, bool awaits) {
  // A peer that hung up has taken nothing up: a change of what it may
  // still read is never made, and the reply, which it cannot read, is none.
  if (awaits && !deliveries_.Await(BytesOf(at))) return Reply();
  return std::move(*handler_.Handle(r, true));
}

void Scheduler::CompleteHere(uint32_t arrival, const Placement& at, Reply reply) {
  if (reply.piped > 0) {
    // Its data are the file's own pages until written: later writes to them
    // wait until then.
    MutexLock lock(mu_);
    running_.push_back({arrival, at});
  }
  Complete(arrival, std::move(reply));
}

void* Scheduler::WorkerMain(void* self) {
  static_cast<Scheduler*>(self)->Work();
  return nullptr;
}

size_t Scheduler::TakeRun(const Request& head, const Placement& at, size_t from, Request* run) {
  if (!at.data || !(at.serial || at.merges) || at.whole_file || at.begin == at.end) return 0;
  size_t n = 0, kept = from;
  uint64_t end = at.end;
  size_t pages = PagesOf(head, at);
  size_t i = from;
  for (; i < queued_ && 1 + n < kMaxRunPieces; ++i) {
    const uint8_t slot = order_[i];
    const Placement& q = queued_at_[slot];
    if (SameFile(q, at)) {
      // Anything else of the file between them ends the run.
      if (!q.data || q.serial != at.serial || q.merges != at.merges || q.whole_file ||
          queued_awaits_[slot] || q.begin != end || q.end == q.begin ||
          queue_[slot]->handle != head.handle || pages + PagesOf(*queue_[slot], q) > kMaxRunPages) {
        break;
      }
      pages += PagesOf(*queue_[slot], q);
      end = q.end;
      run[n++] = std::move(*queue_[slot]);
      queue_[slot].reset();
      continue;
    }
    order_[kept++] = slot;
  }
  for (; i < queued_; ++i) order_[kept++] = order_[i];
  queued_ = kept;
  return n;
}

void Scheduler::Work() noexcept {
  // The run a worker carries out; a request alone is a run of one.
  Request run[kMaxRunPieces];
  Reply replies[kMaxRunPieces];
  uint32_t arrivals[kMaxRunPieces];
  MutexLock lock(mu_);
  bool coming = true;  // counted in coming_ once started
  for (;;) {
    if (coming) {
      coming = false;
      --coming_;
    }
    const size_t next = NextToTake();
    if (next == kMaxUnanswered) {
      if (stop_) return;
      ++idle_;
      work_.wait(lock.native());
      --idle_;
      if (woken_ > 0) --woken_;  // else woken by Finish, or for nothing
      continue;
    }
    const size_t slot = order_[next];
    run[0] = std::move(*queue_[slot]);
    queue_[slot].reset();
    const Placement at = queued_at_[slot];
    const bool awaits = queued_awaits_[slot];
    std::copy(order_ + next + 1, order_ + queued_, order_ + next);
    --queued_;
    const size_t n = awaits ? 1 : 1 + TakeRun(run[0], at, next, run + 1);
    for (size_t i = 0; i < n; ++i) {
      arrivals[i] = run[i].arrival;
      for (Running& running : running_) {
        if (running.arrival == arrivals[i]) {
          running.taken = true;
          running.leads = i == 0;
        }
      }
    }
    ++busy_;
    lock.Unlock();
    // Here, not on the reading task, which goes on meanwhile.
    if (n == 1) {
      replies[0] = Carry(run[0], at, awaits);
    } else {
      handler_.HandleRun(run, n, replies);
    }
    for (size_t i = 0; i < n; ++i) run[i] = Request();  // lets go of the input
    lock.Lock();
    --busy_;
    for (size_t i = 0; i < n; ++i) {
      if (replies[i].piped == 0) {
        Settle(arrivals[i]);
      } else {
        for (Running& running : running_) {
          if (running.arrival == arrivals[i]) running.taken = false;  // done, but not yet written
        }
      }
    }
    const bool wake_reader = WakeReader();
    // What it held back may be taken now: by this worker first, without a
    // sleep, and by others if more can be.
    coming = true;
    ++coming_;
    WakeWorkers();
    lock.Unlock();
    // Woken with the lock free, the reading task need not wait for it.
    if (wake_reader) reader_.notify_one();
    Complete(arrivals, replies, n, &coming);
    lock.Lock();
  }
}

void Scheduler::Settle(uint32_t arrival) {
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->arrival == arrival) {
      running_.erase(it);
      return;
    }
  }
}

void Scheduler::Complete(uint32_t arrival, Reply reply) {
  // Spliced data hold pipe pages, and each leaves in a call of its own
  // anyway: only a small reply is worth holding.
  const bool held = reply.piped == 0 && reply.size() <= kMaxHeld && handler_.MoreRequests();
  Complete(&arrival, &reply, 1, nullptr, held);
}

void Scheduler::Complete(const uint32_t* arrivals, Reply* replies, size_t n, bool* coming,
                         bool held) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < n; ++i) done_[arrivals[i] % kDoneSlots] = std::move(replies[i]);
  if (writing_ || held) return;  // the writing task, or Flush, takes it along
  if (coming != nullptr && *coming) {
    // A worker that writes may wait long for the peer, for room among the
    // spliced replies or in the output: what is queued meanwhile is for the
    // others.
    *coming = false;
    --coming_;
    WakeWorkers();
  }
  WriteDue();
  const bool wake_reader = WakeReader();
  lock.Unlock();
  if (wake_reader) reader_.notify_one();
}

void Scheduler::Flush() {
  MutexLock lock(mu_);
  WriteDue();
}

void Scheduler::WriteDue() {
  if (writing_) return;
  writing_ = true;
  while (done_[next_write_ % kDoneSlots]) {
    // Every reply ready in order leaves in one call: one gather write.
    uint32_t a = next_write_;
    do {
      std::optional<Reply>& slot = done_[a % kDoneSlots];
      if (slot->piped > 0) pinned_.push_back({a, batch_.size()});
      batch_.push_back(std::move(*slot));
      slot.reset();
      ++a;
    } while (a != next_arrival_ && done_[a % kDoneSlots]);
    mu_.unlock();
    // Room to remember the spliced replies of this batch, made by waiting
    // for the peer to take up older ones where needed. A peer that hung up
    // needs none: the write fails.
    if (!pinned_.empty()) (void)deliveries_.MakeRoom(pinned_.size());
    handler_.Write(batch_.data(), batch_.size());
    mu_.lock();
    for (const Pinned& p : pinned_) {
      auto it = std::find_if(running_.begin(), running_.end(),
                             [&](const Running& r) { return r.arrival == p.arrival; });
      if (it == running_.end()) continue;
      // From here on a read of the reply's bytes, until taken up.
      deliveries_.Add({it->at.dev, it->at.ino, it->at.begin, it->at.end, false},
                      batch_[p.index].written_to);
      running_.erase(it);
    }
    pinned_.clear();
    batch_.clear();
    next_write_ = a;
    deliveries_.Moved();
    if (WakeReader()) {
      mu_.unlock();
      reader_.notify_one();
      mu_.lock();
    }
  }
  writing_ = false;
}

void Scheduler::Finish() {
  if (finished_) return;
  finished_ = true;
  std::vector<pthread_t> workers;
  {
    MutexLock lock(mu_);
    AwaitHere(lock, [&]() STDSFTP_REQUIRES(mu_) {
      return running_.empty() && !writing_ && next_write_ == next_arrival_;
    });
    stop_ = true;
    workers.swap(workers_);
  }
  work_.notify_all();
  for (pthread_t t : workers) pthread_join(t, nullptr);
}

}  // namespace stdsftp
