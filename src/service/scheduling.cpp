// SPDX-License-Identifier: MIT
#include "service/scheduling.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace stdsftp {
namespace {

bool Overlap(const Placement& a, const Placement& b) {
  return a.begin < b.end && b.begin < a.end;
}

bool SameFile(const Placement& a, const Placement& b) {
  return a.has_file && b.has_file && a.dev == b.dev && a.ino == b.ino;
}

// The peer takes up output as it reads: asked again soon, then, while
// nothing moves, less and less often, down to once in kLastAsk, so that a
// peer that has stopped reading costs about 10 wake-ups a second.
constexpr auto kFirstAsk = std::chrono::microseconds(20);
constexpr auto kLastAsk = std::chrono::milliseconds(100);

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

Scheduler::Scheduler(RequestHandler& handler) : handler_(handler) {
  // Each list holds at most the requests unanswered, or the spliced replies
  // kept: taking their room now means no worker allocates outside a
  // handler, where a failure could not be answered.
  running_.reserve(kMaxUnanswered);
  delivering_.reserve(kMaxDelivering);
  batch_.reserve(kMaxUnanswered);
  pinned_.reserve(kMaxUnanswered);
  workers_.reserve(kReadWriteWorkers);  // a thread started is always kept, to be joined
}

Scheduler::~Scheduler() { Finish(); }

int Scheduler::workers() const {
  std::scoped_lock lock(mu_);
  return started_workers_;
}

size_t Scheduler::delivering() const {
  std::scoped_lock lock(mu_);
  return delivering_.size();
}

bool Scheduler::Conflicts(const Placement& p) const {
  // A command running (on a worker, waiting for delivery) holds back all.
  return std::any_of(running_.begin(), running_.end(),
                     [&](const Running& r) { return !r.at.data || Conflict(r.at, p); });
}

bool Scheduler::AwaitsDelivery(const Placement& p) const {
  if (p.resizes) return !delivering_.empty();
  if (!p.writes) return false;
  // Data on their way are fixed but for the pages they alias: only a write
  // over those bytes can change them.
  return std::any_of(delivering_.begin(), delivering_.end(), [&](const Delivering& d) {
    return SameFile(d.at, p) && (p.whole_file || Overlap(d.at, p));
  });
}

uint64_t Scheduler::Retire(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  const uint64_t taken = handler_.Taken();
  lock.lock();
  const size_t before = delivering_.size();
  std::erase_if(delivering_, [&](const Delivering& d) { return d.written_to <= taken; });
  // Whoever else waits for delivery need not wait for its own next ask.
  if (delivering_.size() != before) settled_.notify_all();
  return taken;
}

template <typename Pred>
void Scheduler::AwaitDelivery(std::unique_lock<std::mutex>& lock, Pred done) {
  auto pause = std::chrono::duration_cast<std::chrono::microseconds>(kFirstAsk);
  uint64_t seen = 0;
  while (!done()) {
    const uint64_t taken = Retire(lock);
    if (done()) return;
    // Nothing tells when a pipe or socket is drained: ask again in a while,
    // soon while the peer is taking data up, or at once when a reply leaves.
    if (taken != seen) {
      seen = taken;
      pause = kFirstAsk;
    } else {
      pause = std::min<std::chrono::microseconds>(pause * 2, kLastAsk);
    }
    settled_.wait_for(lock, pause);
  }
}

bool Scheduler::MustAwait(const Placement& p, std::unique_lock<std::mutex>& lock) {
  if (!AwaitsDelivery(p)) return false;
  // Perhaps taken up already. Only this task adds to running_, so what
  // conflicts stays as it was while the lock is off.
  (void)Retire(lock);
  return AwaitsDelivery(p);
}

template <typename Pred>
void Scheduler::AwaitHere(std::unique_lock<std::mutex>& lock, Pred ready) {
  while (!ready()) {
    reader_ready_ = [](const void* pred) { return (*static_cast<const Pred*>(pred))(); };
    reader_pred_ = &ready;
    reader_.wait(lock);
  }
  reader_ready_ = nullptr;
}

bool Scheduler::WakeReader() {
  if (reader_ready_ == nullptr || !reader_ready_(reader_pred_)) return false;
  reader_ready_ = nullptr;  // one wake-up is enough
  return true;
}

void Scheduler::Submit(Request r) {
  const Placement at = handler_.Place(r);
  std::unique_lock lock(mu_);
  if (!started_) {
    started_ = true;
    next_write_ = r.arrival;
  }
  next_arrival_ = r.arrival + 1;
  // Room for its reply: a peer that reads no replies gets no more served.
  // Once out of room, the reading task waits for room for several, so that
  // it is woken once for them, not for each.
  if (r.arrival - next_write_ >= kMaxUnanswered) {
    AwaitHere(lock, [&] { return r.arrival - next_write_ < kMaxUnanswered - kRoomToWake; });
  }
  const uint32_t arrival = r.arrival;
  if (!at.data) {
    // As if one at a time: everything before it is done first. A change of
    // size waits on a worker until no spliced data of any file are in the
    // output, holding back all after it as a running command.
    AwaitHere(lock, [&] { return running_.empty(); });
    if (at.resizes && MustAwait(at, lock)) return HandOver(std::move(r), at, true, lock);
    lock.unlock();
    std::optional<Reply> reply = handler_.Handle(r, true);
    Complete(arrival, std::move(*reply));
    return;
  }
  // Delivery is awaited only once nothing running conflicts: a reply still
  // to be written would otherwise be awaited before it was sent.
  AwaitHere(lock, [&] { return !Conflicts(at); });
  if (MustAwait(at, lock)) return HandOver(std::move(r), at, true, lock);
  if (static_cast<size_t>(busy_) + queued_ < static_cast<size_t>(kReadWriteWorkers)) {
    // Cached data is served at once, with no hand-over to another task.
    lock.unlock();
    std::optional<Reply> reply = handler_.Handle(r, false);
    if (!reply && busy_quiet() && !handler_.MoreInput()) {
      // Nothing else could go on while it waits: a hand-over would only
      // cost two wake-ups.
      reply = handler_.Handle(r, true);
    }
    if (reply) {
      CompleteHere(arrival, at, std::move(*reply));
      return;
    }
    lock.lock();
    if (at.serial && OnlyItsLane(at)) {
      // Nothing but this file's serial requests, which would run one at a
      // time anyway: they run here, once those before it are done, with no
      // hand-over and its wake-ups.
      AwaitHere(lock, [&] { return running_.empty(); });
      lock.unlock();
      reply = handler_.Handle(r, true);
      CompleteHere(arrival, at, std::move(*reply));
      return;
    }
  }
  HandOver(std::move(r), at, false, lock);
}

bool Scheduler::busy_quiet() {
  std::scoped_lock lock(mu_);
  return busy_ == 0 && queued_ == 0;
}

bool Scheduler::MayTake(const Placement& at, size_t before) const {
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

bool Scheduler::OnlyItsLane(const Placement& at) const {
  return std::all_of(running_.begin(), running_.end(), [&](const Running& r) {
    return r.at.serial && SameFile(r.at, at);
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
  size_t coming = static_cast<size_t>(waking_);
  while (takeable > coming && idle_ > waking_) {
    ++waking_;
    ++coming;
    work_.notify_one();
  }
  if (takeable <= coming || workers_.size() >= static_cast<size_t>(kReadWriteWorkers)) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStackSize);
  pthread_t t;
  const int err = pthread_create(&t, &attr, &Scheduler::WorkerMain, this);
  pthread_attr_destroy(&attr);
  if (err == 0) {
    workers_.push_back(t);
    ++started_workers_;
    ++waking_;  // it takes work before it first sleeps
  }
}

void Scheduler::HandOver(Request r, const Placement& at, bool awaits,
                         std::unique_lock<std::mutex>& lock) {
  const uint32_t arrival = r.arrival;
  // Neither push allocates: both lists have room for every request
  // unanswered.
  running_.push_back({arrival, at});
  size_t slot = 0;
  while (queue_[slot]) ++slot;
  queue_[slot] = std::move(r);
  queued_at_[slot] = at;
  queued_awaits_[slot] = awaits;
  order_[queued_++] = static_cast<uint8_t>(slot);
  WakeWorkers();
  if (!workers_.empty()) return;  // a worker takes it when free
  // No worker could be started: carry it out here, waiting as it must.
  --queued_;
  Request mine = std::move(*queue_[slot]);
  queue_[slot].reset();
  if (awaits) AwaitDelivery(lock, [&] { return !AwaitsDelivery(at); });
  Settle(arrival);
  lock.unlock();
  std::optional<Reply> reply = handler_.Handle(mine, true);
  CompleteHere(arrival, at, std::move(*reply));
}

void Scheduler::CompleteHere(uint32_t arrival, const Placement& at, Reply reply) {
  if (reply.piped > 0) {
    // Its data are the file's own pages until written: later writes to them
    // wait until then.
    std::scoped_lock lock(mu_);
    running_.push_back({arrival, at});
  }
  Complete(arrival, std::move(reply));
}

void* Scheduler::WorkerMain(void* self) {
  static_cast<Scheduler*>(self)->Work();
  return nullptr;
}

void Scheduler::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    size_t next = NextToTake();
    if (next == kMaxUnanswered) {
      if (waking_ > 0) --waking_;  // woken for work another took
      if (stop_) return;
      ++idle_;
      work_.wait(lock);
      --idle_;
      continue;
    }
    if (waking_ > 0) --waking_;
    const size_t slot = order_[next];
    Request r = std::move(*queue_[slot]);
    queue_[slot].reset();
    const Placement at = queued_at_[slot];
    const bool awaits = queued_awaits_[slot];
    std::copy(order_ + next + 1, order_ + queued_, order_ + next);
    --queued_;
    for (Running& run : running_) {
      if (run.arrival == r.arrival) run.taken = true;
    }
    ++busy_;
    // Here, not on the reading task, which goes on meanwhile.
    if (awaits) AwaitDelivery(lock, [&] { return !AwaitsDelivery(at); });
    lock.unlock();
    std::optional<Reply> reply = handler_.Handle(r, true);
    lock.lock();
    --busy_;
    if (reply->piped == 0) {
      Settle(r.arrival);
    } else {
      for (Running& run : running_) {
        if (run.arrival == r.arrival) run.taken = false;  // done, but not yet written
      }
    }
    const bool wake_reader = WakeReader();
    // What it held back may be taken now: by this worker first, without a
    // sleep, and by others if more can be.
    ++waking_;
    WakeWorkers();
    lock.unlock();
    // Woken with the lock free, the reading task need not wait for it.
    if (wake_reader) reader_.notify_one();
    Complete(r.arrival, std::move(*reply), /*coming=*/true);
    lock.lock();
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

void Scheduler::Complete(uint32_t arrival, Reply reply, bool coming) {
  std::unique_lock lock(mu_);
  done_[arrival % kMaxUnanswered] = std::move(reply);
  if (writing_) return;  // the writing task takes it along
  writing_ = true;
  while (done_[next_write_ % kMaxUnanswered]) {
    // Every reply ready in order leaves in one call: one gather write.
    uint32_t a = next_write_;
    do {
      std::optional<Reply>& slot = done_[a % kMaxUnanswered];
      if (slot->piped > 0) pinned_.push_back({a, batch_.size()});
      batch_.push_back(std::move(*slot));
      slot.reset();
      ++a;
    } while (a != next_arrival_ && done_[a % kMaxUnanswered]);
    // Room to remember the spliced replies of this batch, made by waiting
    // for the peer to take up older ones where needed.
    AwaitDelivery(lock, [&] { return delivering_.size() + pinned_.size() <= kMaxDelivering; });
    if (coming) {
      // A worker that writes may wait long for the peer: what is queued
      // meanwhile is for the others. (An undercount of waking_ costs a
      // spare wake-up at most.)
      coming = false;
      if (waking_ > 0) --waking_;
      WakeWorkers();
    }
    lock.unlock();
    handler_.Write(batch_.data(), batch_.size());
    lock.lock();
    for (const Pinned& p : pinned_) {
      auto it = std::find_if(running_.begin(), running_.end(),
                             [&](const Running& r) { return r.arrival == p.arrival; });
      if (it == running_.end()) continue;
      Placement as_read = it->at;
      as_read.writes = false;
      as_read.whole_file = false;
      delivering_.push_back({as_read, batch_[p.index].written_to});
      running_.erase(it);
    }
    pinned_.clear();
    batch_.clear();
    next_write_ = a;
    settled_.notify_all();
    if (WakeReader()) {
      lock.unlock();
      reader_.notify_one();
      lock.lock();
    }
  }
  writing_ = false;
  const bool wake_reader = WakeReader();
  lock.unlock();
  if (wake_reader) reader_.notify_one();
}

void Scheduler::Finish() {
  if (finished_) return;
  finished_ = true;
  std::vector<pthread_t> workers;
  {
    std::unique_lock lock(mu_);
    AwaitHere(lock, [&] { return running_.empty() && !writing_ && next_write_ == next_arrival_; });
    stop_ = true;
    workers.swap(workers_);
  }
  work_.notify_all();
  for (pthread_t t : workers) pthread_join(t, nullptr);
}

}  // namespace stdsftp
