#include "service/scheduling.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace stdsftp {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t),
              "the futex word is the atomic's own storage");

namespace {

// A futex operation without a timeout on the atomic's own word.
void Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

}  // namespace

void WaitPoint::Sleep(uint32_t ticket) {
  // Returns at once if the ticket moved on since Prepare; a signal or a
  // wake-up meant for an earlier ticket only makes the caller look again.
  if (seq_.load() == ticket) Futex(&seq_, FUTEX_WAIT_PRIVATE, ticket);
  sleepers_.fetch_sub(1);
}

void WaitPoint::Wake(int n) {
  seq_.fetch_add(1);
  if (sleepers_.load() > 0) Futex(&seq_, FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(n));
}

bool Scheduler::Handoff::Put(Request r) {
  std::unique_lock lock(mu_);
  putter_.Await(lock, [&] { return closed_ || !slot_; });
  if (closed_) return false;
  slot_ = std::move(r);
  // A worker already waiting in Take has finished its previous request, and
  // this one is the next it takes: the hand-over is as good as done.
  const bool idle = taker_idle_;
  lock.unlock();
  taker_.Wake();
  if (idle) return true;
  // Otherwise wait until the worker, done with its request, takes this one.
  lock.lock();
  putter_.Await(lock, [&] { return closed_ || !slot_; });
  return true;
}

std::optional<Request> Scheduler::Handoff::Take() {
  std::unique_lock lock(mu_);
  taker_idle_ = true;
  taker_.Await(lock, [&] { return closed_ || slot_.has_value(); });
  taker_idle_ = false;
  if (!slot_) return std::nullopt;  // closed and nothing handed over
  std::optional<Request> r = std::move(slot_);
  slot_.reset();
  lock.unlock();
  putter_.Wake();
  return r;
}

void Scheduler::Handoff::Close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  taker_.WakeAll();
  putter_.WakeAll();
}

void Scheduler::OrdererInput::PushRequest(uint32_t arrival) {
  std::unique_lock lock(mu_);
  room_.Await(lock, [&] { return requests_.size() < kQueueCapacity; });
  requests_.push_back(arrival);
  queued_requests_.store(requests_.size(), std::memory_order_relaxed);
  // The orderer has nothing to write until a reply comes, and takes the
  // registrations along then; it is woken for them only once they fill up.
  if (requests_.size() < kQueueCapacity) return;
  lock.unlock();
  orderer_.Wake();
}

void Scheduler::OrdererInput::PushReply(ReplyRecord r) {
  std::unique_lock lock(mu_);
  room_.Await(lock, [&] { return replies_.size() < kQueueCapacity; });
  replies_.push_back(std::move(r));
  // The orderer sleeps only while no reply is queued: it was woken for the
  // first of those queued now.
  const bool first = replies_.size() == 1;
  lock.unlock();
  if (first) orderer_.Wake();
}

void Scheduler::OrdererInput::Stop() {
  {
    std::scoped_lock lock(mu_);
    stopped_ = true;
  }
  orderer_.Wake();
}

bool Scheduler::OrdererInput::Take(std::vector<uint32_t>* requests,
                                   std::vector<ReplyRecord>* replies) {
  std::unique_lock lock(mu_);
  orderer_.Await(lock, [&] {
    return stopped_ || !replies_.empty() || requests_.size() >= kQueueCapacity;
  });
  if (requests_.empty() && replies_.empty()) return false;  // stopped, drained
  const bool was_full =
      requests_.size() >= kQueueCapacity || replies_.size() >= kQueueCapacity;
  for (uint32_t a : requests_) requests->push_back(a);
  for (ReplyRecord& r : replies_) replies->push_back(std::move(r));
  requests_.clear();
  replies_.clear();
  queued_requests_.store(0, std::memory_order_relaxed);
  lock.unlock();
  if (was_full) room_.WakeAll();  // only a full queue has tasks waiting
  return true;
}

Scheduler::Scheduler(Handler handler, Writer writer)
    : handler_(std::move(handler)), writer_(std::move(writer)) {
  orderer_ = std::thread([this] { Order(); });
}

Scheduler::~Scheduler() { Finish(); }

int Scheduler::Start() {
  if (started_) return 0;
  started_ = true;
  try {
    workers_.emplace_back([this] { CommandWorker(); });
    for (int i = 0; i < kReadWriteWorkers; ++i) {
      workers_.emplace_back([this] { ReadWriteWorker(); });
    }
    workers_.emplace_back([this] { Dispatch(); });
  } catch (const std::system_error& e) {
    // Without a dispatcher nothing closes the lanes: close them here so the
    // workers already running stop, and Finish can join them.
    dispatch_.Close();
    read_write_.Close();
    command_.Close();
    orderer_in_.Stop();
    return e.code().value();
  }
  return 0;
}

void Scheduler::Submit(Request r) { dispatch_.Push(std::move(r)); }

void Scheduler::Finish() {
  if (finished_) return;
  finished_ = true;
  dispatch_.Close();
  if (!started_) orderer_in_.Stop();  // nothing was ever dispatched
  // Joins whatever was started, also after a failed Start.
  for (std::thread& t : workers_) t.join();
  orderer_.join();
}

void Scheduler::Dispatch() {
  // Reads and writes are queued lazily while more requests wait right
  // behind; before the dispatcher waits for anything, they get their workers.
  auto settle = [this] { read_write_.Nudge(); };
  auto wait_idle = [&] {
    settle();
    idle_.Await([this] { return outstanding_.load() == 0; });
  };
  for (;;) {
    if (dispatch_.Empty()) settle();
    std::optional<Request> r = dispatch_.Pop();
    if (!r) break;
    // CLOSE waits for everything before it, on any handle, in either lane.
    if (r->type == SSH_FXP_CLOSE) wait_idle();
    if (unanswered_.load() >= kMaxUnanswered) settle();
    answered_.Await([this] { return unanswered_.load() < kMaxUnanswered; });
    unanswered_.fetch_add(1);
    // Register before routing, so the orderer learns of requests in order.
    outstanding_.fetch_add(1);
    if (orderer_in_.RequestsFull()) settle();
    orderer_in_.PushRequest(r->arrival);
    if (r->type == SSH_FXP_READ || r->type == SSH_FXP_WRITE) {
      read_write_.Push(std::move(*r), /*lazy=*/!dispatch_.Empty());
    } else {
      settle();
      command_.Put(std::move(*r));
    }
  }
  read_write_.Close();
  command_.Close();
  wait_idle();
  orderer_in_.Stop();
}

void Scheduler::Complete(uint32_t arrival, Buffer reply) {
  orderer_in_.PushReply(ReplyRecord{arrival, std::move(reply)});
  if (outstanding_.fetch_sub(1) == 1) idle_.WakeAll();
}

void Scheduler::ReadWriteWorker() {
  while (std::optional<Request> r = read_write_.Pop()) {
    Buffer reply = handler_(*r);
    Complete(r->arrival, std::move(reply));
  }
}

void Scheduler::CommandWorker() {
  while (std::optional<Request> r = command_.Take()) {
    Buffer reply = handler_(*r);
    Complete(r->arrival, std::move(reply));
  }
}

void Scheduler::Order() {
  std::deque<uint32_t> pending;
  std::vector<ReplyRecord> ready;  // sorted by arrival
  std::vector<uint32_t> new_requests;
  std::vector<ReplyRecord> new_replies;
  std::vector<iovec> pieces;
  pieces.reserve(kGatherPieces);
  size_t bytes = 0;
  auto flush = [&] {
    if (pieces.empty()) return;
    writer_(pieces.data(), pieces.size());
    pieces.clear();
    bytes = 0;
  };
  while (orderer_in_.Take(&new_requests, &new_replies)) {
    // Registrations come in arrival order, so appending keeps `pending` sorted.
    for (uint32_t a : new_requests) pending.push_back(a);
    for (ReplyRecord& r : new_replies) {
      // Compared as serial numbers, so order survives the counter wrapping.
      auto at = std::upper_bound(ready.begin(), ready.end(), r.arrival,
                                 [](uint32_t a, const ReplyRecord& x) {
                                   return static_cast<int32_t>(a - x.arrival) < 0;
                                 });
      ready.insert(at, std::move(r));
    }
    new_requests.clear();
    new_replies.clear();
    size_t written = 0;
    while (!pending.empty() && written < ready.size() &&
           pending.front() == ready[written].arrival) {
      // Replies that are due together leave in one write, in order: the same
      // bytes for the peer, a fraction of the system calls and wake-ups.
      const Buffer& reply = ready[written].reply;
      if (!pieces.empty() && bytes + reply.size() > kGatherBytes) flush();
      pieces.push_back({const_cast<uint8_t*>(reply.data()), reply.size()});
      bytes += reply.size();
      if (pieces.size() == kGatherPieces) flush();
      ++written;
      pending.pop_front();
      if (unanswered_.fetch_sub(1) == kMaxUnanswered) answered_.WakeAll();
    }
    flush();  // before the replies it points into go
    ready.erase(ready.begin(), ready.begin() + static_cast<ptrdiff_t>(written));
  }
}

}  // namespace stdsftp
