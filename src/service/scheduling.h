// Request scheduling and reply order.
//
// The dispatcher takes requests in arrival order, registers each with the
// reply orderer and routes it: READ and WRITE to the read/write lane (8
// workers sharing one queue), everything else to the single command worker,
// handed over directly. CLOSE is routed only once every earlier request has
// been carried out. The reply orderer writes replies in arrival order,
// whatever order the workers finish in. Every queue holds at most 8, so a peer
// that stops reading replies stops the service taking input.
//
// Thread contract: Submit and Finish are called by one task (the reading
// task). The handler is called from the workers, up to 9 at once; the writer
// only from the reply orderer. All threads are joined by Finish.
#ifndef STDSFTP_SERVICE_SCHEDULING_H_
#define STDSFTP_SERVICE_SCHEDULING_H_

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "service/wire.h"

namespace stdsftp {

inline constexpr size_t kQueueCapacity = 8;
inline constexpr int kReadWriteWorkers = 8;
// Requests registered whose replies are not yet written, at most. Bounds the
// replies held back behind one that takes long (a blocked open, or a read
// whose worker the system left waiting): about what the read/write queue,
// its workers and the reply queue hold, so the lane still runs in full.
inline constexpr uint32_t kMaxUnanswered = 32;

// Replies that are due at the same time leave in one gather write of at most
// this many pieces and (past the first piece) bytes.
inline constexpr size_t kGatherPieces = 64;
inline constexpr size_t kGatherBytes = 65536;

// Where tasks sleep until another changes what they wait for. The state
// waited on is guarded by its owner (a mutex, or atomics); the futex word
// here only orders sleeping against waking. A wake-up is a system call only
// while some task really sleeps here, and a woken task takes the mutex as
// any other does: a condition variable's woken waiter retakes it marked as
// contended, so that the unlock after it makes a wake-up call for nobody.
class WaitPoint {
 public:
  // Sleeps until `ready()`, checked under `lock` (which holds the state's
  // mutex). The state changes under that mutex, and Wake follows.
  template <typename Ready>
  void Await(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
      const uint32_t ticket = Prepare();
      lock.unlock();
      Sleep(ticket);
      lock.lock();
    }
  }
  // The same for state kept in atomics: it changes before Wake.
  template <typename Ready>
  void Await(Ready ready) {
    while (!ready()) {
      const uint32_t ticket = Prepare();
      if (ready()) {
        sleepers_.fetch_sub(1);
        return;
      }
      Sleep(ticket);
    }
  }

  // After the state changed: wakes one sleeping task, up to n, or all.
  void Wake() { Wake(1); }
  void Wake(int n);
  void WakeAll() { Wake(INT32_MAX); }

 private:
  // Counts this task among the sleepers before it reads the ticket, and a
  // waker bumps the ticket before it counts them (both sequentially
  // consistent): either the waker sees the sleeper, or the sleeper's futex
  // wait sees a new ticket and returns at once.
  uint32_t Prepare() {
    sleepers_.fetch_add(1);
    return seq_.load();
  }
  void Sleep(uint32_t ticket);

  std::atomic<uint32_t> seq_{0};  // the futex word: one more per Wake
  std::atomic<int> sleepers_{0};
};

// Items a lazy producer leaves queued per consumer it wakes.
inline constexpr size_t kItemsPerWake = 4;

// A hand-off between tasks. Push waits while full; Close wakes every waiter,
// after which Push fails and Pop drains what is left, then returns nothing.
//
// A producer with more items right behind may push lazily: it then wakes a
// consumer only for every kItemsPerWake items, and one that is awake already
// may take the rest, so a burst costs fewer wake-ups than items. It calls
// Nudge before it waits for anything else: no item waits on a sleeping
// producer.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity, int consumers = 1)
      : capacity_(capacity), consumers_(consumers) {}

  bool Push(T item, bool lazy = false) {
    std::unique_lock lock(mu_);
    if (!closed_ && items_.size() >= capacity_ && owed_) {
      // Full of items nobody was woken for: wake before waiting for room.
      lock.unlock();
      Nudge();
      lock.lock();
    }
    not_full_.Await(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    const size_t n = items_.size();
    size_.store(n, std::memory_order_relaxed);
    // A lone consumer sleeps only on an empty queue: unless items are owed
    // a wake-up, it was woken when the first of these came.
    const bool wake = (!lazy || n >= kItemsPerWake) &&
                      (consumers_ > 1 || n == 1 || lazy || owed_);
    owed_ = lazy && !wake;
    lock.unlock();
    if (wake) not_empty_.Wake(static_cast<int>((n + kItemsPerWake - 1) / kItemsPerWake));
    return true;
  }

  // After lazy pushes: wakes a consumer for every item still queued, so
  // that none waits behind a busy consumer while others sleep.
  void Nudge() {
    std::unique_lock lock(mu_);
    if (!owed_) return;
    owed_ = false;
    const size_t n = items_.size();
    lock.unlock();
    if (n > 0) not_empty_.Wake(static_cast<int>(n));
  }

  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.Await(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;  // closed and drained
    const bool was_full = items_.size() == capacity_;
    T item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    lock.unlock();
    // Producers sleep only on a full queue: wake them as it stops being full,
    // not again at each item taken while they are still on their way.
    if (was_full) not_full_.WakeAll();
    return item;
  }

  // Exact for the only consumer: what it sees queued stays until it pops.
  bool Empty() const { return size_.load(std::memory_order_relaxed) == 0; }

  void Close() {
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
    }
    not_empty_.WakeAll();
    not_full_.WakeAll();
  }

 private:
  const size_t capacity_;
  const int consumers_;
  std::mutex mu_;
  WaitPoint not_empty_, not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  bool owed_ = false;    // items were pushed lazily since the last wake-up; guarded by mu_
  std::atomic<size_t> size_{0};
};

class Scheduler {
 public:
  // Carries out one request and returns its encoded reply packet.
  using Handler = std::function<Buffer(Request&)>;
  // Writes reply packets to the peer, whole and in order: one, or several
  // that are due together, as the pieces of one gather write.
  using Writer = std::function<void(const struct iovec* pieces, size_t count)>;

  // Starts the reply orderer, idle until Start.
  Scheduler(Handler handler, Writer writer);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Runs down and joins, if Finish was not called.
  ~Scheduler();

  // Starts the dispatcher and the workers. Returns 0, or the errno of a
  // failure to create a thread, after winding down what was started.
  int Start();
  // Queues a request with its arrival number set; waits while the dispatch
  // queue is full.
  void Submit(Request r);
  // Closes the dispatch queue and returns once every request submitted has
  // been carried out and answered and every task has stopped.
  void Finish();

 private:
  struct ReplyRecord {
    uint32_t arrival;
    Buffer reply;
  };

  // The command lane: the dispatcher waits until the worker takes each
  // request, which it does only once its previous request is done.
  class Handoff {
   public:
    bool Put(Request r);
    std::optional<Request> Take();
    void Close();

   private:
    std::mutex mu_;
    WaitPoint taker_, putter_;
    std::optional<Request> slot_;  // guarded by mu_
    bool closed_ = false;          // guarded by mu_
    bool taker_idle_ = false;      // the worker waits in Take; guarded by mu_
  };

  // The reply orderer's two input queues, waited on together.
  class OrdererInput {
   public:
    void PushRequest(uint32_t arrival);
    // Whether PushRequest would wait for room now; exact for the one task
    // that pushes requests.
    bool RequestsFull() const { return queued_requests_.load(std::memory_order_relaxed) >= kQueueCapacity; }
    void PushReply(ReplyRecord r);
    void Stop();
    // Moves whatever is queued into the two lists; false once stopped and
    // nothing was left.
    bool Take(std::vector<uint32_t>* requests, std::vector<ReplyRecord>* replies);

   private:
    std::mutex mu_;
    WaitPoint orderer_, room_;
    std::deque<uint32_t> requests_;     // guarded by mu_
    std::atomic<size_t> queued_requests_{0};  // requests_.size()
    std::deque<ReplyRecord> replies_;   // guarded by mu_
    bool stopped_ = false;              // guarded by mu_
  };

  void Dispatch();
  void ReadWriteWorker();
  void CommandWorker();
  void Complete(uint32_t arrival, Buffer reply);
  void Order();

  const Handler handler_;
  const Writer writer_;
  BoundedQueue<Request> dispatch_{kQueueCapacity};
  BoundedQueue<Request> read_write_{kQueueCapacity, kReadWriteWorkers};
  Handoff command_;
  OrdererInput orderer_in_;
  std::atomic<uint32_t> outstanding_{0};
  std::atomic<uint32_t> unanswered_{0};  // registered, reply not yet written
  WaitPoint idle_;                       // outstanding_ fell to 0
  WaitPoint answered_;                   // unanswered_ fell below the limit
  bool started_ = false;   // reading task only
  bool finished_ = false;  // reading task only
  // Last: joined before anything above is destroyed.
  std::thread orderer_;
  std::vector<std::thread> workers_;  // dispatcher and the nine workers
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SCHEDULING_H_
