// SPDX-License-Identifier: MIT
// Request scheduling and reply order.
//
// Requests are carried out as if one at a time, yet reads and writes of file
// data run up to 8 at once where that cannot be told apart:
// - a command (anything not placed as data) starts only once every earlier
//   request is done, and runs on the submitting task itself;
// - a data request waits for every earlier one still running that it
//   conflicts with: a read for overlapping writes to the same file, a write
//   for overlapping reads and writes, and a write that lands at an end not
//   known in advance for everything on that file;
// - a data request then runs on the submitting task when it can finish
//   without waiting for storage, and otherwise on one of 8 workers, which
//   start on first use.
// Replies leave in arrival order: the task that completes the reply due next
// writes it and every consecutive one ready behind it, in one call of the
// writer. A reply whose data still are the file's own pages (piped) counts
// as running until it is written. At most kMaxUnanswered requests are submitted and not yet written,
// so a peer that stops reading replies stops the service taking input.
//
// Thread contract: Submit and Finish are called by one task (the reading
// task). The router is called by it alone; the handler by it and by the
// workers, the writer by whichever task completes the reply due next, one at
// a time. Finish returns once every request submitted is answered and every
// worker is joined.
#ifndef STDSFTP_SERVICE_SCHEDULING_H_
#define STDSFTP_SERVICE_SCHEDULING_H_

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "service/wire.h"

namespace stdsftp {

inline constexpr int kReadWriteWorkers = 8;
// Workers only move file data: a small stack is plenty, and a session's
// address space stays small where memory is reserved, not overcommitted.
// The sanitizers need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr size_t kWorkerStackSize = 4 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr size_t kWorkerStackSize = 4 << 20;
#else
inline constexpr size_t kWorkerStackSize = 128 << 10;
#endif
#else
inline constexpr size_t kWorkerStackSize = 128 << 10;
#endif

// Requests submitted whose replies are not yet written, at most.
inline constexpr uint32_t kMaxUnanswered = 32;

// Which file a data request touches, and where.
struct Placement {
  bool data = false;     // false: a command, which runs alone
  bool has_file = false; // false: touches no open file and conflicts with none
  uint64_t dev = 0, ino = 0;
  uint64_t begin = 0, end = 0;  // the byte range [begin, end)
  bool writes = false;
  bool whole_file = false;      // lands at an end not known in advance
};

class Scheduler {
 public:
  using Router = std::function<Placement(const Request&)>;
  // Carries out a request. With `may_wait` false it runs on the reading task
  // and returns nothing when it would have to wait for storage; it is then
  // carried out again, on a worker, with `may_wait` true.
  using Handler = std::function<std::optional<Reply>(Request&, bool may_wait)>;
  // Writes replies to the peer, whole and in the order given.
  using Writer = std::function<void(Reply* replies, size_t count)>;

  Scheduler(Router router, Handler handler, Writer writer);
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

 private:
  struct Running {
    uint32_t arrival;
    Placement at;
  };

  bool Conflicts(const Placement& p) const;  // mu_ held
  void Settle(uint32_t arrival);             // mu_ held: done with it
  void HandOver(Request r, const Placement& at, std::unique_lock<std::mutex>& lock);
  // Completes a data request carried out by the submitting task.
  void CompleteHere(uint32_t arrival, const Placement& at, Reply reply);
  void Complete(uint32_t arrival, Reply reply);
  void Work();
  static void* WorkerMain(void* self);

  const Router route_;
  const Handler handle_;
  const Writer write_;

  mutable std::mutex mu_;
  std::condition_variable settled_;  // a worker finished a request, or a reply left
  std::condition_variable work_;     // a request was queued for the workers, or stop
  std::deque<Request> queue_;        // for the workers; guarded by mu_
  std::vector<Running> running_;     // handed to workers, not yet done; guarded by mu_
  int idle_ = 0;                     // workers waiting for work; guarded by mu_
  int busy_ = 0;                     // workers carrying a request out; guarded by mu_
  bool stop_ = false;                // guarded by mu_
  bool started_ = false;             // an arrival was seen; guarded by mu_
  uint32_t next_arrival_ = 0;        // expected of the next Submit; guarded by mu_
  uint32_t next_write_ = 0;          // arrival of the reply due next; guarded by mu_
  bool writing_ = false;             // a task is writing replies; guarded by mu_
  std::optional<Reply> done_[kMaxUnanswered];  // by arrival; guarded by mu_
  std::vector<Reply> batch_;         // the writing task's only
  std::vector<uint32_t> pinned_;     // of batch_, those piped; the writing task's only
  bool finished_ = false;            // reading task only
  int started_workers_ = 0;          // guarded by mu_
  std::vector<pthread_t> workers_;   // guarded by mu_; joined by Finish
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SCHEDULING_H_
