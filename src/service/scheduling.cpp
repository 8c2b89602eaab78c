// SPDX-License-Identifier: MIT
#include "service/scheduling.h"

#include <utility>

namespace stdsftp {
namespace {

bool Overlap(const Placement& a, const Placement& b) {
  return a.begin < b.end && b.begin < a.end;
}

}  // namespace

Scheduler::Scheduler(Router router, Handler handler, Writer writer)
    : route_(std::move(router)), handle_(std::move(handler)), write_(std::move(writer)) {
  // Each list holds at most the requests unanswered: taking their room now
  // means no worker allocates outside a handler, where a failure could not
  // be answered.
  running_.reserve(kMaxUnanswered);
  batch_.reserve(kMaxUnanswered);
  pinned_.reserve(kMaxUnanswered);
}

Scheduler::~Scheduler() { Finish(); }

int Scheduler::workers() const {
  std::scoped_lock lock(mu_);
  return started_workers_;
}

bool Scheduler::Conflicts(const Placement& p) const {
  if (!p.has_file) return false;
  for (const Running& r : running_) {
    const Placement& q = r.at;
    if (!q.has_file || q.dev != p.dev || q.ino != p.ino) continue;
    if (!p.writes && !q.writes) continue;  // reads never disturb each other
    if (p.whole_file || q.whole_file || Overlap(p, q)) return true;
  }
  return false;
}

void Scheduler::Submit(Request r) {
  const Placement at = route_(r);
  std::unique_lock lock(mu_);
  if (!started_) {
    started_ = true;
    next_write_ = r.arrival;
  }
  next_arrival_ = r.arrival + 1;
  // Room for its reply: a peer that reads no replies gets no more served.
  settled_.wait(lock, [&] { return r.arrival - next_write_ < kMaxUnanswered; });
  const uint32_t arrival = r.arrival;
  if (!at.data) {
    // As if one at a time: everything before it is done first.
    settled_.wait(lock, [&] { return running_.empty(); });
    lock.unlock();
    std::optional<Reply> reply = handle_(r, true);
    Complete(arrival, std::move(*reply));
    return;
  }
  settled_.wait(lock, [&] { return !Conflicts(at); });
  if (static_cast<size_t>(busy_) + queue_.size() < static_cast<size_t>(kReadWriteWorkers)) {
    // Cached data is served at once, with no hand-over to another task.
    lock.unlock();
    std::optional<Reply> reply = handle_(r, false);
    if (reply) {
      CompleteHere(arrival, at, std::move(*reply));
      return;
    }
    lock.lock();
  }
  HandOver(std::move(r), at, lock);
}

void Scheduler::HandOver(Request r, const Placement& at,
                         std::unique_lock<std::mutex>& lock) {
  const uint32_t arrival = r.arrival;
  running_.push_back({arrival, at});
  queue_.push_back(std::move(r));
  if (static_cast<size_t>(idle_) >= queue_.size()) {
    work_.notify_one();
    return;
  }
  if (workers_.size() < static_cast<size_t>(kReadWriteWorkers)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    pthread_t t;
    const int err = pthread_create(&t, &attr, &Scheduler::WorkerMain, this);
    pthread_attr_destroy(&attr);
    if (err == 0) {
      workers_.push_back(t);
      ++started_workers_;
      return;
    }
  }
  if (!workers_.empty()) return;  // a worker takes it when free
  // No worker could be started: carry it out here, waiting as it must.
  Request mine = std::move(queue_.back());
  queue_.pop_back();
  running_.pop_back();
  lock.unlock();
  std::optional<Reply> reply = handle_(mine, true);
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
    ++idle_;
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    Request r = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    std::optional<Reply> reply = handle_(r, true);
    lock.lock();
    --busy_;
    if (reply->piped == 0) Settle(r.arrival);  // else once written
    settled_.notify_all();
    lock.unlock();
    Complete(r.arrival, std::move(*reply));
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

void Scheduler::Complete(uint32_t arrival, Reply reply) {
  std::unique_lock lock(mu_);
  done_[arrival % kMaxUnanswered] = std::move(reply);
  if (writing_) return;  // the writing task takes it along
  writing_ = true;
  while (done_[next_write_ % kMaxUnanswered]) {
    // Every reply ready in order leaves in one call: one gather write.
    uint32_t a = next_write_;
    do {
      std::optional<Reply>& slot = done_[a % kMaxUnanswered];
      if (slot->piped > 0) pinned_.push_back(a);
      batch_.push_back(std::move(*slot));
      slot.reset();
      ++a;
    } while (a != next_arrival_ && done_[a % kMaxUnanswered]);
    lock.unlock();
    write_(batch_.data(), batch_.size());
    batch_.clear();
    lock.lock();
    for (uint32_t p : pinned_) Settle(p);
    pinned_.clear();
    next_write_ = a;
    settled_.notify_all();
  }
  writing_ = false;
  settled_.notify_all();
}

void Scheduler::Finish() {
  if (finished_) return;
  finished_ = true;
  std::vector<pthread_t> workers;
  {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [&] {
      return running_.empty() && !writing_ && next_write_ == next_arrival_;
    });
    stop_ = true;
    workers.swap(workers_);
  }
  work_.notify_all();
  for (pthread_t t : workers) pthread_join(t, nullptr);
}

}  // namespace stdsftp
