// The scheduler driven by stand-in handlers that wait for chosen events or
// sleep for a few milliseconds. Everything asserted is an ordering or a
// maximum, never a duration, so a slow or loaded machine only makes it slower.
#include "service/scheduling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace stdsftp {
namespace {

using std::chrono::milliseconds;

// Long enough never to pass on a working scheduler, short enough that a
// broken one fails instead of hanging.
constexpr milliseconds kPatience{5000};

Request MakeRequest(uint8_t type, uint32_t arrival) {
  Request r;
  r.type = type;
  r.arrival = arrival;
  r.id = arrival;
  return r;
}

// Reply bytes that name the request they answer.
Buffer ReplyFor(const Request& r) {
  Buffer b;
  b.U32(r.arrival);
  return b;
}

// Records what the handlers and the writer see. `body` runs inside each
// handler call.
class Harness {
 public:
  std::function<void(const Request&)> body = [](const Request&) {};

  Scheduler::Handler handler() {
    return [this](Request& r) {
      Enter(r);
      body(r);
      Leave(r);
      return ReplyFor(r);
    };
  }
  Scheduler::Writer writer() {
    // Small replies due together may come in one call, in order.
    return [this](const struct iovec* pieces, size_t count) {
      std::scoped_lock lock(mu_);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(pieces[i].iov_len, 4u);
        written_.push_back(LoadU32(static_cast<const uint8_t*>(pieces[i].iov_base)));
      }
    };
  }

  // Blocks until `pred` holds over the set of finished arrivals, or patience
  // runs out; returns whether it held.
  bool AwaitFinished(
      const std::function<bool(const std::set<uint32_t>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(finished_); });
  }
  bool AwaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience,
                        [&] { return read_write_running_ >= n; });
  }

  std::vector<uint32_t> written() {
    std::scoped_lock lock(mu_);
    return written_;
  }
  std::vector<uint32_t> finish_order() {
    std::scoped_lock lock(mu_);
    return finish_order_;
  }
  std::vector<uint32_t> start_order() {
    std::scoped_lock lock(mu_);
    return start_order_;
  }
  int max_read_write() {
    std::scoped_lock lock(mu_);
    return max_read_write_;
  }
  int max_commands() {
    std::scoped_lock lock(mu_);
    return max_commands_;
  }
  // Arrivals that had finished when the given one started.
  std::set<uint32_t> finished_before(uint32_t arrival) {
    std::scoped_lock lock(mu_);
    return finished_at_start_[arrival];
  }

 private:
  static bool IsReadWrite(const Request& r) {
    return r.type == SSH_FXP_READ || r.type == SSH_FXP_WRITE;
  }

  void Enter(const Request& r) {
    std::scoped_lock lock(mu_);
    start_order_.push_back(r.arrival);
    finished_at_start_[r.arrival] = finished_;
    if (IsReadWrite(r)) {
      max_read_write_ = std::max(max_read_write_, ++read_write_running_);
    } else {
      max_commands_ = std::max(max_commands_, ++commands_running_);
    }
    cv_.notify_all();
  }
  void Leave(const Request& r) {
    std::scoped_lock lock(mu_);
    (IsReadWrite(r) ? read_write_running_ : commands_running_)--;
    finished_.insert(r.arrival);
    finish_order_.push_back(r.arrival);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> written_;                             // guarded by mu_
  std::vector<uint32_t> start_order_, finish_order_;          // guarded by mu_
  std::set<uint32_t> finished_;                               // guarded by mu_
  std::map<uint32_t, std::set<uint32_t>> finished_at_start_;  // guarded by mu_
  int read_write_running_ = 0, commands_running_ = 0;         // guarded by mu_
  int max_read_write_ = 0, max_commands_ = 0;                 // guarded by mu_
};

std::vector<uint32_t> OneTo(uint32_t n) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

// Reads hold on until eight run at once, then linger so that a ninth, were
// there one, would get in: the maximum is exactly 8.
TEST(Scheduler, EightReadsAndWritesAtOnce) {
  Harness h;
  std::atomic<bool> eight{false}, gave_up{false};
  h.body = [&](const Request&) {
    if (!eight && !gave_up) (h.AwaitRunning(8) ? eight : gave_up) = true;
    std::this_thread::sleep_for(milliseconds(3));
  };
  {
    Scheduler s(h.handler(), h.writer());
    s.Start();
    for (uint32_t a = 1; a <= 40; ++a)
      s.Submit(MakeRequest(a % 3 ? SSH_FXP_READ : SSH_FXP_WRITE, a));
    s.Finish();
  }
  EXPECT_TRUE(eight) << "never eight reads and writes at once";
  EXPECT_EQ(h.max_read_write(), 8);
  EXPECT_EQ(h.written(), OneTo(40));
}

// Commands run one at a time, in arrival order, each finished before the next
// starts, however many reads run beside them.
TEST(Scheduler, OneCommandAtATime) {
  Harness h;
  h.body = [](const Request& r) {
    std::this_thread::sleep_for(milliseconds(r.arrival % 3));
  };
  const uint8_t kMix[] = {SSH_FXP_STAT,    SSH_FXP_READ,     SSH_FXP_OPEN,
                          SSH_FXP_INIT,    SSH_FXP_WRITE,    SSH_FXP_FSTAT,
                          SSH_FXP_READDIR, SSH_FXP_EXTENDED, SSH_FXP_READ,
                          SSH_FXP_SETSTAT};
  std::vector<uint32_t> commands;
  {
    Scheduler s(h.handler(), h.writer());
    s.Start();
    for (uint32_t a = 1; a <= 60; ++a) {
      uint8_t type = kMix[a % std::size(kMix)];
      if (type != SSH_FXP_READ && type != SSH_FXP_WRITE) commands.push_back(a);
      s.Submit(MakeRequest(type, a));
    }
    s.Finish();
  }
  EXPECT_EQ(h.max_commands(), 1);
  std::vector<uint32_t> started, finished;
  for (uint32_t a : h.start_order()) {
    if (std::count(commands.begin(), commands.end(), a)) started.push_back(a);
  }
  for (uint32_t a : h.finish_order()) {
    if (std::count(commands.begin(), commands.end(), a)) finished.push_back(a);
  }
  EXPECT_EQ(started, commands);
  EXPECT_EQ(finished, commands);
  for (size_t i = 1; i < commands.size(); ++i) {
    EXPECT_TRUE(h.finished_before(commands[i]).count(commands[i - 1]))
        << commands[i];
  }
  EXPECT_EQ(h.written(), OneTo(60));
}

// A CLOSE starts only once every earlier request, in either lane, has
// finished, and nothing after it starts before that.
TEST(Scheduler, CloseWaitsForEverythingBefore) {
  Harness h;
  // Early requests are the slow ones, so a CLOSE that did not wait would
  // overtake them.
  h.body = [](const Request& r) {
    if (r.type != SSH_FXP_CLOSE)
      std::this_thread::sleep_for(milliseconds(8 - r.arrival % 8));
  };
  std::vector<uint32_t> closes;
  const uint32_t kTotal = 48;
  {
    Scheduler s(h.handler(), h.writer());
    s.Start();
    for (uint32_t a = 1; a <= kTotal; ++a) {
      uint8_t type = a % 12 == 0  ? SSH_FXP_CLOSE
                     : a % 5 == 0 ? SSH_FXP_FSTAT
                                  : SSH_FXP_WRITE;
      if (type == SSH_FXP_CLOSE) closes.push_back(a);
      s.Submit(MakeRequest(type, a));
    }
    s.Finish();
  }
  for (uint32_t c : closes) {
    SCOPED_TRACE("CLOSE " + std::to_string(c));
    std::set<uint32_t> done = h.finished_before(c);
    for (uint32_t a = 1; a < c; ++a)
      EXPECT_TRUE(done.count(a)) << "request " << a << " still running";
  }
  // Anything later started only once everything before the CLOSE was done.
  for (uint32_t a = 1; a <= kTotal; ++a) {
    for (uint32_t c : closes) {
      if (a <= c) continue;
      std::set<uint32_t> done = h.finished_before(a);
      for (uint32_t b = 1; b < c; ++b)
        EXPECT_TRUE(done.count(b))
            << a << " started before " << b << " finished";
    }
  }
  EXPECT_EQ(h.written(), OneTo(kTotal));
}

// The first eight reads finish in reverse order (each waits for the one after
// it); the next eight, once those are done, sleep less the later they come.
// Replies still leave in arrival order.
TEST(Scheduler, RepliesInArrivalOrder) {
  Harness h;
  std::atomic<bool> chained{true};
  auto await = [&](uint32_t arrival) {
    if (chained && !h.AwaitFinished([=](const std::set<uint32_t>& f) {
          return f.count(arrival) > 0;
        })) {
      chained = false;  // the others need not wait too
    }
  };
  h.body = [&](const Request& r) {
    uint32_t a = r.arrival;
    if (a < 8) {
      await(a + 1);
      std::this_thread::sleep_for(
          milliseconds(2));  // replies reach the orderer one by one
    }
    if (a > 8) {
      await(1);
      std::this_thread::sleep_for(milliseconds(17 - a));
    }
  };
  {
    Scheduler s(h.handler(), h.writer());
    s.Start();
    for (uint32_t a = 1; a <= 16; ++a) s.Submit(MakeRequest(SSH_FXP_READ, a));
    s.Finish();
  }
  EXPECT_TRUE(chained);
  std::vector<uint32_t> finished = h.finish_order();
  ASSERT_GE(finished.size(), 8u);
  EXPECT_EQ(std::vector<uint32_t>(finished.begin(), finished.begin() + 8),
            (std::vector<uint32_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(h.written(), OneTo(16));
}

// A READ that is still running when a later STAT finishes: the STAT runs
// beside it, but its reply waits for the READ's.
TEST(Scheduler, SlowReadHoldsBackLaterReply) {
  Harness h;
  std::atomic<bool> stat_first{false};
  h.body = [&](const Request& r) {
    if (r.type == SSH_FXP_READ) {
      stat_first = h.AwaitFinished(
          [](const std::set<uint32_t>& f) { return f.count(2) > 0; });
      // Time for the STAT's reply to reach the orderer before this one.
      std::this_thread::sleep_for(milliseconds(20));
    }
  };
  {
    Scheduler s(h.handler(), h.writer());
    s.Start();
    s.Submit(MakeRequest(SSH_FXP_READ, 1));
    s.Submit(MakeRequest(SSH_FXP_STAT, 2));
    s.Finish();
  }
  EXPECT_TRUE(stat_first) << "the STAT waited for the READ";
  EXPECT_EQ(h.finish_order(), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(h.written(), (std::vector<uint32_t>{1, 2}));
}

// Finish right after the last Submit: every request is carried out once and
// answered, in order, before Finish returns.
TEST(Scheduler, FinishAnswersEverythingSubmitted) {
  const uint8_t kMix[] = {SSH_FXP_READ,  SSH_FXP_WRITE, SSH_FXP_STAT,
                          SSH_FXP_CLOSE, SSH_FXP_READ,  SSH_FXP_OPEN};
  for (uint32_t total : {0u, 1u, 7u, 200u}) {
    SCOPED_TRACE(total);
    Harness h;
    h.body = [](const Request& r) {
      if (r.arrival % 7 == 0) std::this_thread::sleep_for(milliseconds(1));
    };
    {
      Scheduler s(h.handler(), h.writer());
      s.Start();
      for (uint32_t a = 1; a <= total; ++a)
        s.Submit(MakeRequest(kMix[a % std::size(kMix)], a));
      s.Finish();
      EXPECT_EQ(h.written(), OneTo(total));
    }
    std::vector<uint32_t> started = h.start_order();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, OneTo(total));
  }
}

// A writer that blocks (a peer that stops reading) stops the scheduler taking
// requests after a bounded number; once it writes again, everything is
// answered in order.
TEST(Scheduler, BlockedWriterBoundsWhatIsTaken) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = true;  // guarded by mu
  Scheduler::Writer record = h.writer();
  auto writer = [&](const struct iovec* pieces, size_t count) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !blocked; });
    }
    record(pieces, count);
  };
  std::atomic<uint32_t> submitted{0};
  const uint32_t kTotal = 200;
  Scheduler s(h.handler(), writer);
  s.Start();
  std::thread reader([&] {
    for (uint32_t a = 1; a <= kTotal; ++a) {
      s.Submit(MakeRequest(a % 4 ? SSH_FXP_READ : SSH_FXP_STAT, a));
      submitted = a;
    }
    s.Finish();
  });
  // Let it run ahead as far as it will.
  for (uint32_t last = 0, same = 0; same < 20;
       std::this_thread::sleep_for(milliseconds(5))) {
    uint32_t now = submitted;
    same = now == last ? same + 1 : 0;
    last = now;
  }
  // Queues of 8, nine workers, the dispatcher and the orderer: a few dozen.
  EXPECT_LE(submitted.load(), 64u);
  EXPECT_LE(h.start_order().size(), 64u);
  EXPECT_TRUE(h.written().empty());
  {
    std::scoped_lock lock(mu);
    blocked = false;
  }
  cv.notify_all();
  reader.join();
  EXPECT_EQ(h.written(), OneTo(kTotal));
}

// A scheduler that was never started, or started and given nothing, winds
// down without hanging.
TEST(Scheduler, IdleWindDown) {
  Harness h;
  { Scheduler s(h.handler(), h.writer()); }
  {
    Scheduler s(h.handler(), h.writer());
    s.Start();
  }
  EXPECT_TRUE(h.written().empty());
}

}  // namespace
}  // namespace stdsftp

namespace stdsftp {
namespace {

// Arrival numbers that wrap past 2^32 - 1 still leave in arrival order, also
// when the last one before the wrap finishes last.
TEST(Scheduler, OrderSurvivesArrivalWrap) {
  Harness h;
  const std::vector<uint32_t> arrivals = {0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u};
  h.body = [&](const Request& r) {
    if (r.arrival == 0xFFFFFFFFu) {
      h.AwaitFinished([](const std::set<uint32_t>& f) { return f.count(1) > 0; });
      std::this_thread::sleep_for(milliseconds(10));
    }
  };
  {
    Scheduler s(h.handler(), h.writer());
    s.Start();
    for (uint32_t a : arrivals) s.Submit(MakeRequest(SSH_FXP_READ, a));
    s.Finish();
  }
  EXPECT_EQ(h.written(), arrivals);
}

// A command that never finishes (an open that blocks) holds back every later
// reply; the scheduler then stops taking requests after a bounded number
// instead of piling their replies up, and answers all of them in order once
// the command returns.
TEST(Scheduler, StuckCommandBoundsHeldReplies) {
  Harness h;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  h.body = [&](const Request& r) {
    if (r.arrival == 1) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, kPatience, [&] { return release; });
    }
  };
  constexpr uint32_t kTotal = 1000;
  std::atomic<uint32_t> submitted{0};
  {
    Scheduler s(h.handler(), h.writer());
    s.Start();
    std::thread feeder([&] {
      s.Submit(MakeRequest(SSH_FXP_OPEN, 1));
      for (uint32_t a = 2; a <= kTotal; ++a) {
        s.Submit(MakeRequest(SSH_FXP_READ, a));
        submitted = a;
      }
    });
    // Give the feeder time to run as far as it can.
    uint32_t last = 0;
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
      if (submitted == last && last > 0) break;
      last = submitted;
    }
    EXPECT_LT(submitted.load(), 200u) << "requests taken behind a stuck command";
    EXPECT_TRUE(h.written().empty());
    {
      std::scoped_lock lock(mu);
      release = true;
    }
    cv.notify_all();
    feeder.join();
    s.Finish();
  }
  EXPECT_EQ(h.written(), OneTo(kTotal));
}

// Many hand-offs through a queue of one, between two producers and three
// consumers, so that every task keeps falling asleep and being woken: a lost
// wake-up hangs (the watchdog fails the test), a doubled or dropped item
// shows in the sum.
TEST(BoundedQueue, NoWakeUpLost) {
  constexpr int kPerProducer = 20000;
  BoundedQueue<int> q(1);
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    auto until = std::chrono::steady_clock::now() + 4 * kPatience;
    while (!done && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    if (!done) {
      ADD_FAILURE() << "hand-offs stalled after " << taken.load();
      q.Close();  // lets every task out, so the test ends
    }
  });
  std::vector<std::thread> tasks;
  for (int c = 0; c < 3; ++c) {
    tasks.emplace_back([&] {
      while (std::optional<int> v = q.Pop()) {
        sum += *v;
        ++taken;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) q.Push(i);
    });
  }
  for (std::thread& t : producers) t.join();
  q.Close();
  for (std::thread& t : tasks) t.join();
  done = true;
  watchdog.join();
  EXPECT_EQ(taken.load(), 2 * kPerProducer);
  EXPECT_EQ(sum.load(), 2L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace stdsftp
