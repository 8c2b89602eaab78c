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
#include <chrono>
#include <condition_variable>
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
// replies held back behind one that takes long (a blocked open, say).
inline constexpr uint32_t kMaxUnanswered = 128;

// Replies that are due at the same time leave in one gather write of at most
// this many pieces and (past the first piece) bytes.
inline constexpr size_t kGatherPieces = 64;
inline constexpr size_t kGatherBytes = 65536;

// How long an idle task spins for its next item before it sleeps, at most:
// about one round trip of a client that waits for each reply, so that serial
// requests find every stage awake.
inline constexpr uint32_t kMaxSpinMicros = 100;
// Consumers of one queue that spin at a time; the rest sleep at once.
inline constexpr int kMaxQueueSpinners = 1;

// Whether idle tasks may spin at all: only with processors to spare, since
// on one or two a spinning task keeps the one it waits for from running.
bool SpinningPays();

// Brief waiting without sleeping, for one hand-off point. A wait that ends
// in time makes the next one as long as the maximum again; one that runs out
// halves it, so where items come too slowly (or the machine is too busy for
// spinning to catch them) a task soon sleeps almost at once instead of
// burning the processor. At most `max_spinners` tasks spin at a time.
//
// A producer that sees spinning() cover its item may skip the wake-up call:
// a spinner re-checks under the hand-off's lock before it sleeps, and the
// count is sequentially consistent, so no item is missed. Safe for
// concurrent use; the budget is a hint.
class Spinner {
 public:
  explicit Spinner(int max_spinners = 1) : max_spinners_(max_spinners) {}

  // Waits for `ready` (the pause instruction only eases the processor's
  // pipeline). False when the budget ran out, spinning does not pay here, or
  // enough others spin already.
  template <typename Ready>
  bool Wait(Ready ready) {
    static const bool pays = SpinningPays();
    if (!pays) return ready();
    if (ready()) return true;
    if (spinning_.fetch_add(1) >= max_spinners_) {
      spinning_.fetch_sub(1);
      return ready();
    }
    bool got = Spin(ready);
    spinning_.fetch_sub(1);
    return got;
  }

  // Tasks spinning in Wait now.
  int spinning() const { return spinning_.load(); }

 private:
  template <typename Ready>
  bool Spin(Ready ready) {
    using Clock = std::chrono::steady_clock;
    // Now and then a full-length wait probes whether spinning pays again.
    const bool probe = waits_.fetch_add(1, std::memory_order_relaxed) % 64 == 0;
    const uint32_t budget = probe ? kMaxSpinMicros : budget_.load(std::memory_order_relaxed);
    const auto limit = Clock::now() + std::chrono::microseconds(budget);
    for (unsigned i = 1;; ++i) {
      if (ready()) {
        if (budget < kMaxSpinMicros) budget_.store(kMaxSpinMicros, std::memory_order_relaxed);
        return true;
      }
      if (i % 32 == 0 && Clock::now() > limit) {
        budget_.store(budget > 2 ? budget / 2 : 1, std::memory_order_relaxed);
        return false;
      }
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
      asm volatile("yield");
#endif
    }
  }

  const int max_spinners_;
  std::atomic<int> spinning_{0};
  std::atomic<uint32_t> budget_{kMaxSpinMicros};  // microseconds
  std::atomic<uint32_t> waits_{0};
};

// A hand-off between tasks. Push waits while full; Close wakes every waiter,
// after which Push fails and Pop drains what is left, then returns nothing.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  bool Push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    const size_t size = items_.size();
    size_.store(size, std::memory_order_relaxed);
    lock.unlock();
    // A consumer still spinning takes the item without a wake-up call.
    if (static_cast<size_t>(spinner_.spinning()) < size) not_empty_.notify_one();
    return true;
  }

  std::optional<T> Pop() {
    spinner_.Wait([&] { return size_.load(std::memory_order_relaxed) > 0 ||
                         closed_flag_.load(std::memory_order_relaxed); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;  // closed and drained
    T item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  void Close() {
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
      closed_flag_.store(true, std::memory_order_relaxed);
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
  // Unlocked hints for spinning; the decision is always made under mu_.
  std::atomic<size_t> size_{0};
  std::atomic<bool> closed_flag_{false};
  Spinner spinner_{kMaxQueueSpinners};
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
    std::condition_variable cv_;
    std::optional<Request> slot_;  // guarded by mu_
    bool closed_ = false;          // guarded by mu_
    // Unlocked hints: slot_ holds a request; the worker is waiting in Take.
    std::atomic<bool> full_{false};
    std::atomic<bool> taker_idle_{false};
    Spinner taker_spinner_, putter_spinner_;
  };

  // The reply orderer's two input queues, waited on together.
  class OrdererInput {
   public:
    void PushRequest(uint32_t arrival);
    void PushReply(ReplyRecord r);
    void Stop();
    // Moves whatever is queued into the two lists; false once stopped and
    // nothing was left.
    bool Take(std::vector<uint32_t>* requests, std::vector<ReplyRecord>* replies);

   private:
    std::mutex mu_;
    std::condition_variable cv_, requests_not_full_, replies_not_full_;
    std::deque<uint32_t> requests_;     // guarded by mu_
    std::deque<ReplyRecord> replies_;   // guarded by mu_
    bool stopped_ = false;              // guarded by mu_
    // Unlocked hint: something is queued that the orderer must act on.
    std::atomic<bool> pending_{false};
    Spinner spinner_;
  };

  void Dispatch();
  void ReadWriteWorker();
  void CommandWorker();
  void Complete(uint32_t arrival, Buffer reply);
  void Order();

  const Handler handler_;
  const Writer writer_;
  BoundedQueue<Request> dispatch_{kQueueCapacity};
  BoundedQueue<Request> read_write_{kQueueCapacity};
  Handoff command_;
  OrdererInput orderer_in_;
  std::atomic<uint32_t> outstanding_{0};
  std::atomic<uint32_t> unanswered_{0};  // registered, reply not yet written
  bool started_ = false;   // reading task only
  bool finished_ = false;  // reading task only
  // Last: joined before anything above is destroyed.
  std::thread orderer_;
  std::vector<std::thread> workers_;  // dispatcher and the nine workers
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SCHEDULING_H_
