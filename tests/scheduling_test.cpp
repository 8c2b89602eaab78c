// SPDX-License-Identifier: MIT
// The scheduler driven by stand-in handlers that wait for chosen events or
// sleep for a few milliseconds. Everything asserted is an ordering or a
// maximum, never a duration, so a slow or loaded machine only makes it slower.
#include "service/scheduling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace stdsftp {
namespace {

using std::chrono::milliseconds;

// Long enough never to pass on a working scheduler, short enough that a
// broken one fails instead of hanging.
constexpr milliseconds kPatience{5000};

// Every test here ends within a second or two on a working scheduler, also
// under the sanitizers and emulators. One that waits for ever (in Submit or
// Finish, where a wake-up is missed) fails by name once this has passed,
// rather than hang until ctest's timeout.
constexpr std::chrono::seconds kWatchdog{15};

class Watchdog final : public ::testing::EmptyTestEventListener {
 public:
  Watchdog() : thread_([this] { Watch(); }) {}
  ~Watchdog() override {
    {
      std::scoped_lock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void OnTestStart(const ::testing::TestInfo& t) override {
    std::scoped_lock lock(mu_);
    name_ = std::string(t.test_suite_name()) + "." + t.name();
    deadline_ = std::chrono::steady_clock::now() + kWatchdog;
    armed_ = true;
    cv_.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::scoped_lock lock(mu_);
    armed_ = false;
  }

 private:
  void Watch() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
          std::chrono::steady_clock::now() >= deadline_) {
        std::fprintf(stderr, "[  FAILED  ] %s: still waiting after %lld s (Submit or Finish never returned)\n",
                     name_.c_str(), static_cast<long long>(kWatchdog.count()));
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;                                // guarded by mu_
  std::chrono::steady_clock::time_point deadline_;  // guarded by mu_
  bool armed_ = false, done_ = false;               // guarded by mu_
  std::thread thread_;
};

// Registered before main runs; GoogleTest owns it from here.
const bool kWatched = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

// A request of the stand-in protocol: READ and WRITE are data on file
// `file`, bytes [offset, offset + length); an APPEND write lands anywhere.
struct Spec {
  uint8_t type;
  uint64_t file = 1;
  uint64_t offset = 0;
  uint32_t length = 10;
  bool append = false;
};

Request MakeRequest(const Spec& s, uint32_t arrival) {
  Request r;
  r.type = s.type;
  r.arrival = arrival;
  r.id = arrival;
  r.offset = s.offset;
  r.length = s.length;
  r.pflags = s.append ? 1 : 0;
  r.attr_flags = static_cast<uint32_t>(s.file);
  return r;
}

Request MakeRequest(uint8_t type, uint32_t arrival) {
  // Data requests of their own, so that none conflicts with another: reads
  // and writes on files of their own, since a write may move the end of
  // file under a read.
  return MakeRequest(Spec{type, type == SSH_FXP_WRITE ? 2u : 1u, uint64_t{arrival} * 100}, arrival);
}

bool IsData(const Request& r) {
  return r.type == SSH_FXP_READ || r.type == SSH_FXP_WRITE;
}

Placement PlaceOf(const Request& r) {
  Placement p;
  if (!IsData(r)) return p;
  p.data = true;
  p.has_file = r.attr_flags != 0;  // file 0: a handle not (yet) open
  p.ino = r.attr_flags;
  p.begin = r.offset;
  p.end = r.offset + r.length;
  p.writes = r.type == SSH_FXP_WRITE;
  p.whole_file = p.writes && r.pflags == 1;
  return p;
}

// In the stand-in protocol SETSTAT changes the size of file `file`, STAT
// nothing.
Placement PlaceOrResize(const Request& r) {
  Placement p = PlaceOf(r);
  if (r.type != SSH_FXP_SETSTAT) return p;
  p.resizes = p.has_file = p.writes = p.whole_file = true;
  p.ino = r.attr_flags;
  return p;
}

// Reply bytes that name the request they answer.
Reply ReplyFor(const Request& r) {
  Reply reply;
  reply.packet.U32(r.arrival);
  return reply;
}

// Records what the handlers and the writer see. `body` runs inside each
// handler call; `inline_ok` says whether a data request may be served on the
// submitting task (by default none is, so they all run on workers).
class Harness final : public RequestHandler {
 public:
  std::function<void(const Request&)> body = [](const Request&) {};
  std::function<bool(const Request&)> inline_ok = [](const Request&) { return false; };
  // Takes the writing over, when set.
  std::function<void(Reply*, size_t)> write;
  // Whose replies are piped: written, they count as taken up by the peer
  // once `taken` reaches their arrival number.
  std::function<bool(const Request&)> piped = [](const Request&) { return false; };
  // Whose replies carry 2 KiB of file data, copied.
  std::function<bool(const Request&)> copied = [](const Request&) { return false; };
  std::atomic<uint32_t> taken{UINT32_MAX};  // 32 bits: MIPS32 has no 64-bit atomics
  std::atomic<bool> hung_up{false};         // the peer has gone: nothing more is taken up
  // Whether writes are serial requests of their file, as the session's are.
  bool serial_writes = false;
  // Whether reads are of files whose reads wait, carried out in runs.
  bool merging_reads = false;
  std::atomic<bool> more_input{true};
  // Whether whole requests are read in behind the one submitted.
  std::atomic<bool> more_requests{false};

  Placement Place(const Request& r) override {
    {
      std::scoped_lock lock(mu_);
      ++placed_[r.arrival];
    }
    Placement p = PlaceOrResize(r);
    p.serial = serial_writes && p.writes;
    p.merges = merging_reads && p.data && !p.writes;
    return p;
  }
  bool MoreInput() override { return more_input; }
  bool MoreRequests() override { return more_requests; }
  std::optional<Reply> Handle(Request& r, bool may_wait) override {
    if (!may_wait && !inline_ok(r)) return std::nullopt;
    Enter(r);
    body(r);
    Leave(r);
    Reply reply = ReplyFor(r);
    if (piped(r)) reply.piped = 1;
    if (copied(r)) reply.tail.Append(std::string(2048, 'd'));
    return reply;
  }
  void HandleRun(const Request* rs, size_t n, Reply* out) override {
    {
      std::scoped_lock lock(mu_);
      std::vector<uint32_t>& run = runs_.emplace_back();
      for (size_t i = 0; i < n; ++i) run.push_back(rs[i].arrival);
    }
    for (size_t i = 0; i < n; ++i) {
      Request r = rs[i];
      out[i] = *Handle(r, true);
    }
  }
  // The runs carried out as one call, by arrival.
  std::vector<std::vector<uint32_t>> runs() {
    std::scoped_lock lock(mu_);
    return runs_;
  }
  void Write(Reply* replies, size_t count) override {
    if (write) return write(replies, count);
    std::scoped_lock lock(mu_);
    writes_.push_back(count);
    for (size_t i = 0; i < count; ++i) {
      if (replies[i].size() == 0) continue;  // a change never made: no reply
      ASSERT_EQ(replies[i].packet.size(), 4u);
      const uint32_t arrival = LoadU32(replies[i].packet.data());
      written_.push_back(arrival);
      if (replies[i].piped > 0) replies[i].written_to = arrival;
    }
    cv_.notify_all();
  }
  std::optional<uint64_t> Taken() override {
    ++asks_;
    if (hung_up) return std::nullopt;
    return taken;
  }
  size_t asks() const { return asks_; }
  Scheduler Make() { return Scheduler(*this); }

  // Blocks until `pred` holds over the set of started or finished arrivals,
  // or patience runs out; returns whether it held.
  bool AwaitFinished(const std::function<bool(const std::set<uint32_t>&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return pred(finished_); });
  }
  bool AwaitStarted(uint32_t arrival) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return started_.count(arrival) > 0; });
  }
  bool AwaitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return data_running_ >= n; });
  }

  std::vector<uint32_t> written() {
    std::scoped_lock lock(mu_);
    return written_;
  }
  // The replies of each call of Write, in turn.
  std::vector<size_t> writes() {
    std::scoped_lock lock(mu_);
    return writes_;
  }
  bool AwaitWritten(uint32_t arrival) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      return std::find(written_.begin(), written_.end(), arrival) != written_.end();
    });
  }
  bool IsWritten(uint32_t arrival) {
    std::scoped_lock lock(mu_);
    return std::find(written_.begin(), written_.end(), arrival) != written_.end();
  }
  std::set<uint32_t> started() {
    std::scoped_lock lock(mu_);
    return started_;
  }
  std::vector<uint32_t> start_order() {
    std::scoped_lock lock(mu_);
    return start_order_;
  }
  int max_data() {
    std::scoped_lock lock(mu_);
    return max_data_;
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
  int placed(uint32_t arrival) {
    std::scoped_lock lock(mu_);
    return placed_[arrival];
  }
  std::thread::id thread_of(uint32_t arrival) {
    std::scoped_lock lock(mu_);
    return thread_[arrival];
  }

 private:
  void Enter(const Request& r) {
    std::scoped_lock lock(mu_);
    start_order_.push_back(r.arrival);
    started_.insert(r.arrival);
    finished_at_start_[r.arrival] = finished_;
    thread_[r.arrival] = std::this_thread::get_id();
    if (IsData(r)) {
      max_data_ = std::max(max_data_, ++data_running_);
    } else {
      max_commands_ = std::max(max_commands_, ++commands_running_);
    }
    cv_.notify_all();
  }
  void Leave(const Request& r) {
    std::scoped_lock lock(mu_);
    (IsData(r) ? data_running_ : commands_running_)--;
    finished_.insert(r.arrival);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> written_;                             // guarded by mu_
  std::vector<size_t> writes_;                                // guarded by mu_
  std::vector<std::vector<uint32_t>> runs_;                   // guarded by mu_
  std::vector<uint32_t> start_order_;                         // guarded by mu_
  std::set<uint32_t> started_, finished_;                     // guarded by mu_
  std::map<uint32_t, std::set<uint32_t>> finished_at_start_;  // guarded by mu_
  std::map<uint32_t, std::thread::id> thread_;                // guarded by mu_
  std::map<uint32_t, int> placed_;                            // guarded by mu_: calls of Place
  int data_running_ = 0, commands_running_ = 0;               // guarded by mu_
  int max_data_ = 0, max_commands_ = 0;                       // guarded by mu_
  std::atomic<size_t> asks_{0};                               // calls of Taken
};

std::vector<uint32_t> OneTo(uint32_t n) {
  std::vector<uint32_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

// Reads and writes hold on until eight run at once, then linger so that a
// ninth, were there one, would get in: the maximum is exactly 8, also when
// the submitting task may serve some itself.
TEST(Scheduler, EightReadsAndWritesAtOnce) {
  for (bool some_inline : {false, true}) {
    SCOPED_TRACE(some_inline);
    Harness h;
    std::atomic<bool> eight{false}, gave_up{false};
    // Those served by the submitting task are quick, as such data is.
    auto quick = [some_inline](const Request& r) { return some_inline && r.arrival % 4 == 0; };
    h.body = [&](const Request& r) {
      if (quick(r)) return;
      if (!eight && !gave_up) (h.AwaitRunning(8) ? eight : gave_up) = true;
      std::this_thread::sleep_for(milliseconds(3));
    };
    h.inline_ok = quick;
    {
      Scheduler s = h.Make();
      for (uint32_t a = 1; a <= 40; ++a) {
        s.Submit(MakeRequest(a % 3 ? SSH_FXP_READ : SSH_FXP_WRITE, a));
      }
      s.Finish();
      EXPECT_EQ(s.workers(), 8);
    }
    EXPECT_TRUE(eight) << "never eight reads and writes at once";
    EXPECT_EQ(h.max_data(), 8);
    EXPECT_EQ(h.written(), OneTo(40));
  }
}

// A command starts only once every earlier request has finished, and nothing
// after it starts before it is done: commands never overlap anything.
TEST(Scheduler, CommandsWaitForEverythingBefore) {
  Harness h;
  // Early requests are the slow ones, so a command that did not wait would
  // overtake them.
  h.body = [](const Request& r) {
    std::this_thread::sleep_for(milliseconds(IsData(r) ? 6 - r.arrival % 6 : 1));
  };
  const uint8_t kMix[] = {SSH_FXP_WRITE, SSH_FXP_READ,  SSH_FXP_WRITE, SSH_FXP_FSTAT,
                          SSH_FXP_READ,  SSH_FXP_CLOSE, SSH_FXP_WRITE, SSH_FXP_SETSTAT,
                          SSH_FXP_STAT,  SSH_FXP_READ};
  const uint32_t kTotal = 60;
  std::vector<bool> is_command(kTotal + 1);
  {
    Scheduler s = h.Make();
    for (uint32_t a = 1; a <= kTotal; ++a) {
      const uint8_t type = kMix[a % std::size(kMix)];
      is_command[a] = type != SSH_FXP_READ && type != SSH_FXP_WRITE;
      s.Submit(MakeRequest(type, a));
    }
    s.Finish();
  }
  EXPECT_EQ(h.max_commands(), 1);
  for (uint32_t a = 1; a <= kTotal; ++a) {
    const std::set<uint32_t> done = h.finished_before(a);
    for (uint32_t b = 1; b < a; ++b) {
      // Before a command everything; after one, that command and all before.
      if (is_command[a] || is_command[b]) {
        EXPECT_TRUE(done.count(b)) << a << " started before " << b << " finished";
      }
    }
  }
  EXPECT_EQ(h.written(), OneTo(kTotal));
}

// Which data requests wait for an earlier one still running: the earlier one
// lingers until the later starts or patience runs out.
TEST(Scheduler, ConflictingDataWaits) {
  struct Case {
    const char* what;
    Spec first, second;
    bool waits;
  };
  const Case kCases[] = {
      {"write, then read of the same bytes", {SSH_FXP_WRITE, 1, 0, 10}, {SSH_FXP_READ, 1, 0, 10}, true},
      {"write, then read overlapping by one", {SSH_FXP_WRITE, 1, 0, 10}, {SSH_FXP_READ, 1, 9, 10}, true},
      {"read, then write overlapping", {SSH_FXP_READ, 1, 5, 10}, {SSH_FXP_WRITE, 1, 0, 10}, true},
      {"write, then write overlapping", {SSH_FXP_WRITE, 1, 0, 10}, {SSH_FXP_WRITE, 1, 5, 10}, true},
      {"append write, then read elsewhere", {SSH_FXP_WRITE, 1, 0, 10, true}, {SSH_FXP_READ, 1, 500, 10}, true},
      {"read, then append write elsewhere", {SSH_FXP_READ, 1, 500, 10}, {SSH_FXP_WRITE, 1, 0, 10, true}, true},
      // A write may move the end of the file into or beyond a read's range.
      {"read, then write past its end", {SSH_FXP_READ, 1, 0, 10}, {SSH_FXP_WRITE, 1, 500, 10}, true},
      {"write past the end, then read before it", {SSH_FXP_WRITE, 1, 500, 10}, {SSH_FXP_READ, 1, 0, 10}, true},
      {"read, then write ending where it starts", {SSH_FXP_READ, 1, 10, 10}, {SSH_FXP_WRITE, 1, 0, 10}, false},
      {"two reads of the same bytes", {SSH_FXP_READ, 1, 0, 10}, {SSH_FXP_READ, 1, 0, 10}, false},
      {"writes side by side", {SSH_FXP_WRITE, 1, 0, 10}, {SSH_FXP_WRITE, 1, 10, 10}, false},
      {"write, then read of the bytes after", {SSH_FXP_WRITE, 1, 0, 10}, {SSH_FXP_READ, 1, 10, 10}, false},
      {"the same bytes of other files", {SSH_FXP_WRITE, 1, 0, 10}, {SSH_FXP_WRITE, 2, 0, 10}, false},
      {"append write, then read of another file", {SSH_FXP_WRITE, 1, 0, 10, true}, {SSH_FXP_READ, 2, 0, 10}, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Harness h;
    std::atomic<bool> overlapped{false};
    h.body = [&](const Request& r) {
      if (r.arrival != 1) return;
      if (k.waits) {
        // Long enough for the second to start, were it let.
        std::this_thread::sleep_for(milliseconds(50));
      } else {
        overlapped = h.AwaitStarted(2);
      }
    };
    {
      Scheduler s = h.Make();
      s.Submit(MakeRequest(k.first, 1));
      s.Submit(MakeRequest(k.second, 2));
      s.Finish();
    }
    if (k.waits) {
      EXPECT_TRUE(h.finished_before(2).count(1)) << "ran beside the earlier one";
    } else {
      EXPECT_TRUE(overlapped) << "waited for a request it does not conflict with";
    }
    EXPECT_EQ(h.written(), OneTo(2));
  }
}

// A piped reply, once written, still holds the file's pages until the peer
// takes it up: what would change those bytes, or that file's size, waits
// for that, on a worker; the rest goes ahead, data of other files beside it.
TEST(Scheduler, SplicedDataHoldBackChangesUntilTakenUp) {
  struct Case {
    const char* what;
    Spec later;
    bool waits;
  };
  const Spec read{SSH_FXP_READ, 1, 100, 10};
  const Case kCases[] = {
      {"a write over the bytes", {SSH_FXP_WRITE, 1, 105, 10}, true},
      {"an appending write", {SSH_FXP_WRITE, 1, 5000, 10, true}, true},
      {"a change of the file's size", {SSH_FXP_SETSTAT, 1}, true},
      {"a change of another file's size", {SSH_FXP_SETSTAT, 7}, false},
      {"a write past the bytes", {SSH_FXP_WRITE, 1, 500, 10}, false},
      {"a write over the same bytes of another file", {SSH_FXP_WRITE, 2, 100, 10}, false},
      {"a read of the bytes", {SSH_FXP_READ, 1, 100, 10}, false},
      {"a command that changes no size", {SSH_FXP_STAT, 7}, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Harness h;
    h.taken = 0;
    h.inline_ok = [](const Request&) { return true; };
    h.piped = [](const Request& r) { return r.arrival == 1; };
    Scheduler s = h.Make();
    std::atomic<uint32_t> submitted{0};
    std::thread reader([&] {
      s.Submit(MakeRequest(read, 1));
      s.Submit(MakeRequest(k.later, 2));
      submitted = 2;
      // Data of another file: free to run beside a waiting write.
      s.Submit(MakeRequest(Spec{SSH_FXP_READ, 9, 0, 10}, 3));
      submitted = 3;
    });
    ASSERT_TRUE(h.AwaitFinished([](const std::set<uint32_t>& f) { return f.count(1) > 0; }));
    if (k.waits) {
      // The wait is not the reading task's: it goes on submitting.
      for (auto start = std::chrono::steady_clock::now();
           submitted < 2 && std::chrono::steady_clock::now() - start < kPatience;) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      EXPECT_GE(submitted.load(), 2u) << "the reading task waited for the peer to take data up";
      EXPECT_TRUE(h.AwaitStarted(3)) << "a request free to run waited behind the waiting change";
      // Long enough for it to start, were it let.
      std::this_thread::sleep_for(milliseconds(50));
      EXPECT_EQ(h.started().count(2), 0u) << "started before the data were taken up";
      h.taken = 1;
    }
    EXPECT_TRUE(h.AwaitStarted(2)) << "never started, or the wait did not stop when the peer took the data up";
    h.taken = UINT32_MAX;  // so that a failure above still ends
    reader.join();
    s.Finish();
    EXPECT_EQ(h.written(), OneTo(3));
  }
}

// A command waiting on a worker may be opening the handle that a request
// behind it names (an OPEN with TRUNC), or change what a name stands for:
// what names no open file waits for it and is placed again, as is a command
// behind it.
TEST(Scheduler, WhatACommandOnAWorkerMayOpenWaitsAndIsPlacedAgain) {
  for (const Spec& later : {Spec{SSH_FXP_READ, 0}, Spec{SSH_FXP_WRITE, 0}, Spec{SSH_FXP_SETSTAT, 7}}) {
    SCOPED_TRACE(int{later.type});
    Harness h;
    h.taken = 0;
    h.inline_ok = [](const Request&) { return true; };
    h.piped = [](const Request& r) { return r.arrival == 1; };
    Scheduler s = h.Make();
    std::thread reader([&] {
      s.Submit(MakeRequest(Spec{SSH_FXP_READ, 1, 0, 10}, 1));
      s.Submit(MakeRequest(Spec{SSH_FXP_SETSTAT, 1}, 2));  // waits for the peer, on a worker
      s.Submit(MakeRequest(later, 3));
    });
    ASSERT_TRUE(h.AwaitFinished([](const std::set<uint32_t>& f) { return f.count(1) > 0; }));
    // Long enough for it to start, were it let.
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(h.started().count(3), 0u) << "ran before the command on the worker was done";
    h.taken = UINT32_MAX;
    reader.join();
    s.Finish();
    EXPECT_TRUE(h.finished_before(3).count(2)) << "ran beside the command";
    EXPECT_EQ(h.placed(3), 2) << "placed only before the command was done";
    EXPECT_EQ(h.written(), OneTo(3));
  }
}

// A peer that hangs up with a piped reply unread has taken nothing up: the
// change of its bytes waiting for that is never made, and the rest is.
TEST(Scheduler, AChangeWaitingForAPeerThatHungUpIsNeverMade) {
  for (const Spec& change : {Spec{SSH_FXP_WRITE, 1, 105, 10}, Spec{SSH_FXP_SETSTAT, 1}}) {
    SCOPED_TRACE(int{change.type});
    Harness h;
    h.taken = 0;
    h.inline_ok = [](const Request&) { return true; };
    h.piped = [](const Request& r) { return r.arrival == 1; };
    {
      Scheduler s = h.Make();
      s.Submit(MakeRequest(Spec{SSH_FXP_READ, 1, 100, 10}, 1));
      s.Submit(MakeRequest(change, 2));
      s.Submit(MakeRequest(Spec{SSH_FXP_READ, 9, 0, 10}, 3));
      EXPECT_TRUE(h.AwaitStarted(3)) << "a request free to run waited behind the waiting change";
      h.hung_up = true;
      s.Finish();
    }
    EXPECT_EQ(h.started().count(2), 0u) << "a change made though the peer hung up with its bytes unread";
    EXPECT_EQ(h.written(), (std::vector<uint32_t>{1, 3}));
  }
}

// Spliced replies on their way are remembered up to a cap. Once it is met,
// one ask of the output retires those the peer has taken up, and writing
// goes on: the list never grows past the cap, and a peer that keeps up costs
// one ask per cap's worth of replies, not a wait.
TEST(Scheduler, DeliveredRepliesAreRetiredAtTheCap) {
  Harness h;
  h.inline_ok = [](const Request&) { return true; };
  h.piped = [](const Request&) { return true; };
  Scheduler s = h.Make();
  size_t most = 0;
  const uint32_t n = 4 * kMaxDelivering;
  for (uint32_t a = 1; a <= n; ++a) {
    s.Submit(MakeRequest(Spec{SSH_FXP_READ, 1, uint64_t{a} * 10, 10}, a));
    most = std::max(most, s.delivering());
  }
  s.Finish();
  EXPECT_LE(most, kMaxDelivering) << "the list grew past its cap";
  EXPECT_GE(most, kMaxDelivering - 1) << "replies were retired before the cap, at the cost of asks";
  EXPECT_LE(h.asks(), n / kMaxDelivering + 1) << "asks of the output";
  EXPECT_EQ(h.written(), OneTo(n));
}

// Replies leave in arrival order whatever order requests finish in and
// wherever they run: on workers, on the submitting task, or first tried
// there and then handed to a worker.
TEST(Scheduler, RepliesInArrivalOrder) {
  Harness h;
  h.body = [](const Request& r) {
    if (IsData(r)) std::this_thread::sleep_for(milliseconds((r.arrival * 7) % 5));
  };
  h.inline_ok = [](const Request& r) { return r.arrival % 3 == 0; };
  const uint32_t kTotal = 200;
  {
    Scheduler s = h.Make();
    for (uint32_t a = 1; a <= kTotal; ++a) {
      s.Submit(MakeRequest(a % 17 == 0 ? SSH_FXP_STAT : a % 2 ? SSH_FXP_READ : SSH_FXP_WRITE, a));
    }
    s.Finish();
  }
  EXPECT_EQ(h.written(), OneTo(kTotal));
}

// Replies the reading task completes while whole requests behind them are
// read in leave with the last of them, in one write; file data, spliced or
// copied, and any reply with nothing read in behind it, leave at once.
TEST(Scheduler, RepliesReadyTogetherLeaveInOneWrite) {
  struct Case {
    const char* what;
    bool read_in;  // whole requests behind each but the last
    bool piped, copied;
    std::vector<size_t> writes;
  };
  const Case kCases[] = {
      {"whole requests read in behind them", true, false, false, {6}},
      {"nothing read in behind each", false, false, false, {1, 1, 1, 1, 1, 1}},
      {"spliced data", true, true, false, {1, 1, 1, 1, 1, 1}},
      {"file data copied", true, false, true, {1, 1, 1, 1, 1, 1}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Harness h;
    h.inline_ok = [](const Request&) { return true; };
    h.piped = [&](const Request&) { return k.piped; };
    h.copied = [&](const Request&) { return k.copied; };
    Scheduler s = h.Make();
    for (uint32_t a = 1; a <= 6; ++a) {
      h.more_requests = k.read_in && a < 6;
      s.Submit(MakeRequest(a % 2 ? SSH_FXP_WRITE : SSH_FXP_READ, a));
      if (k.writes.size() > 1) {
        EXPECT_TRUE(h.IsWritten(a)) << "reply " << a << " was held";
      }
    }
    s.Finish();
    EXPECT_EQ(h.written(), OneTo(6));
    EXPECT_EQ(h.writes(), k.writes) << "replies ready together did not leave together";
  }
}

// A held reply leaves before the reading task waits for anything: a
// conflict, room, storage (a command, or a request carried out here that
// may wait), a worker's request once no whole request is left, or Finish.
// Each case holds reply 1, then does what waits; a worker's request there
// waits for reply 1 to be written, which never comes if it is still held.
TEST(Scheduler, AHeldReplyLeavesBeforeTheReadingTaskWaits) {
  struct Case {
    const char* what;
    // Submits arrivals 2 onwards; returns whether reply 1 was written in
    // time.
    std::function<bool(Harness&, Scheduler&)> then;
  };
  const Case kCases[] = {
      {"a conflict with a request on a worker",
       [](Harness& h, Scheduler& s) {
         std::atomic<bool> saw{false};
         h.inline_ok = [](const Request& r) { return r.arrival == 1; };
         h.body = [&](const Request& r) {
           if (r.arrival == 2) saw = h.AwaitWritten(1);
         };
         s.Submit(MakeRequest(Spec{SSH_FXP_READ, 1, 0}, 2));
         s.Submit(MakeRequest(Spec{SSH_FXP_WRITE, 1, 0}, 3));  // waits for 2
         s.Finish();
         return saw.load();
       }},
      {"a command",
       [](Harness& h, Scheduler& s) {
         bool saw = false;
         h.body = [&](const Request& r) {
           if (r.arrival == 2) saw = h.IsWritten(1);
         };
         s.Submit(MakeRequest(SSH_FXP_STAT, 2));
         return saw;
       }},
      {"a request carried out here that may wait",
       [](Harness& h, Scheduler& s) {
         bool saw = false;
         h.inline_ok = [](const Request& r) { return r.arrival == 1; };
         h.more_input = false;  // nothing else could go on: it runs here
         h.body = [&](const Request& r) {
           if (r.arrival == 2) saw = h.IsWritten(1);
         };
         s.Submit(MakeRequest(Spec{SSH_FXP_READ, 1, 0}, 2));
         return saw;
       }},
      {"a serial write carried out here",
       [](Harness& h, Scheduler& s) {
         bool saw = false;
         h.inline_ok = [](const Request& r) { return r.arrival == 1; };
         h.serial_writes = true;
         h.body = [&](const Request& r) {
           if (r.arrival == 2) saw = h.IsWritten(1);
         };
         s.Submit(MakeRequest(Spec{SSH_FXP_WRITE, 1, 0}, 2));
         return saw;
       }},
      {"a request on a worker, no whole one left",
       [](Harness& h, Scheduler& s) {
         // Back from Submit, the reading task would read: reply 1 goes
         // while request 2 is still carried out.
         std::atomic<bool> release{false};
         h.inline_ok = [](const Request& r) { return r.arrival == 1; };
         h.body = [&](const Request& r) {
           for (int i = 0; r.arrival == 2 && !release && i < 5000; ++i) {
             std::this_thread::sleep_for(milliseconds(1));
           }
         };
         h.more_requests = false;
         s.Submit(MakeRequest(Spec{SSH_FXP_READ, 1, 0}, 2));
         const bool saw = h.AwaitWritten(1);
         release = true;
         s.Finish();
         return saw;
       }},
      {"room for more replies",
       [](Harness& h, Scheduler& s) {
         // Every one held: the last waits for room, which only writing the
         // held ones makes.
         for (uint32_t a = 2; a <= kMaxUnanswered + 1; ++a) s.Submit(MakeRequest(SSH_FXP_READ, a));
         return h.IsWritten(1);
       }},
      {"Finish",
       [](Harness& h, Scheduler& s) {
         s.Finish();
         return h.IsWritten(1);
       }},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Harness h;
    h.inline_ok = [](const Request&) { return true; };
    h.more_requests = true;
    Scheduler s = h.Make();
    s.Submit(MakeRequest(Spec{SSH_FXP_WRITE, 2, 0}, 1));
    ASSERT_FALSE(h.IsWritten(1)) << "held while whole requests are read in behind it";
    EXPECT_TRUE(k.then(h, s)) << "a held reply waited behind " << k.what;
    h.more_requests = false;
    s.Finish();
    EXPECT_EQ(h.written(), OneTo(static_cast<uint32_t>(h.written().size())));
  }
}

// A read that cannot be served at once runs on a worker; a later one served
// at once by the submitting task still waits for it to be answered first.
TEST(Scheduler, ReadOnWorkerKeepsItsPlace) {
  Harness h;
  std::atomic<bool> release{false};
  h.inline_ok = [](const Request& r) { return r.arrival != 1; };
  h.body = [&](const Request& r) {
    if (r.arrival != 1) return;
    // Holds on until the later read has been served.
    h.AwaitFinished([](const std::set<uint32_t>& f) { return f.count(2) > 0; });
    while (!release) std::this_thread::sleep_for(milliseconds(1));
  };
  Scheduler s = h.Make();
  std::thread reader([&] {
    s.Submit(MakeRequest(SSH_FXP_READ, 1));
    s.Submit(MakeRequest(SSH_FXP_READ, 2));
  });
  ASSERT_TRUE(h.AwaitFinished([](const std::set<uint32_t>& f) { return f.count(2) > 0; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(h.written().empty()) << "a reply overtook an earlier one";
  release = true;
  reader.join();
  s.Finish();
  EXPECT_EQ(h.written(), OneTo(2));
  EXPECT_NE(h.thread_of(1), h.thread_of(2));
  EXPECT_EQ(s.workers(), 1);
}

// Serial writes of one file run on the workers one at a time, in arrival
// order, and start one worker only; writes of other files, and reads, run
// beside them all the same.
TEST(Scheduler, SerialWritesOfAFileTakeOneWorkerInOrder) {
  Harness h;
  h.serial_writes = true;
  std::mutex mu;
  std::map<uint64_t, int> running;  // guarded by mu: data requests per file
  // Files 1 and 2 take only writes, file 3 only reads.
  int most_on_one_file = 0, most_files = 0;
  std::vector<uint32_t> order_of_file1;
  int pause_ms = 2;  // set before each scheduler starts
  h.body = [&](const Request& r) {
    const uint64_t file = r.attr_flags;
    {
      std::scoped_lock lock(mu);
      ++running[file];
      if (r.type == SSH_FXP_WRITE) {
        most_on_one_file = std::max(most_on_one_file, running[file]);
        if (file == 1) order_of_file1.push_back(r.arrival);
      }
      int files = 0;
      for (auto& [f, n] : running) files += n > 0;
      most_files = std::max(most_files, files);
    }
    std::this_thread::sleep_for(milliseconds(pause_ms));
    std::scoped_lock lock(mu);
    --running[file];
  };
  {
    Scheduler s = h.Make();
    for (uint32_t a = 1; a <= 20; ++a) s.Submit(MakeRequest(Spec{SSH_FXP_WRITE, 1, a * 100u}, a));
    s.Finish();
    EXPECT_EQ(s.workers(), 0) << "a hand-over for writes with nothing else in flight";
  }
  for (uint32_t a = 1; a <= 20; ++a) EXPECT_EQ(h.thread_of(a), std::this_thread::get_id());
  EXPECT_EQ(order_of_file1, OneTo(20)) << "serial writes out of order";
  EXPECT_EQ(h.written(), OneTo(20));

  // Behind a read on a worker, a file's writes take one worker, in order.
  Harness h1;
  h1.serial_writes = true;
  h1.body = h.body;
  order_of_file1.clear();
  {
    Scheduler s = h1.Make();
    s.Submit(MakeRequest(Spec{SSH_FXP_READ, 3, 0}, 1));
    for (uint32_t a = 2; a <= 21; ++a) s.Submit(MakeRequest(Spec{SSH_FXP_WRITE, 1, a * 100u}, a));
    s.Finish();
    // One for the read and one for the lane; one more where the read's
    // worker went on to write the replies and so left the queue to others.
    EXPECT_LE(s.workers(), 3) << "workers started for writes that none could take";
  }
  EXPECT_EQ(most_on_one_file, 1) << "two writes of one file at once";
  std::vector<uint32_t> from2(20);
  for (uint32_t i = 0; i < 20; ++i) from2[i] = i + 2;
  EXPECT_EQ(order_of_file1, from2) << "serial writes out of order";
  EXPECT_EQ(h1.written(), OneTo(21));

  Harness h2;
  h2.serial_writes = true;
  h2.body = h.body;
  order_of_file1.clear();
  most_on_one_file = most_files = 0;
  // Long enough that the three files' requests meet even on a slow emulator.
  pause_ms = 20;
  {
    Scheduler s = h2.Make();
    // Writes of files 1 and 2 and reads of file 3, interleaved.
    for (uint32_t a = 1; a <= 30; ++a) {
      const uint64_t file = a % 3 + 1;
      s.Submit(MakeRequest(Spec{file == 3 ? SSH_FXP_READ : SSH_FXP_WRITE, file, a * 100u}, a));
    }
    s.Finish();
  }
  EXPECT_EQ(most_on_one_file, 1) << "two writes of one file at once";
  EXPECT_EQ(most_files, 3) << "writes of other files, or reads, waited for a serial lane";
  EXPECT_GT(h2.max_data(), 3) << "reads lost their concurrency";
  EXPECT_EQ(h2.written(), OneTo(30));
}

// Once a serial write of a file is on a worker, waiting for the peer to take
// up the bytes it changes or carried out there, the file's next serial write
// goes to the workers too, whether it would wait for storage or not: the
// reading task never waits behind it, nor runs it beside it, and submits on.
TEST(Scheduler, ALaneBehindAWorkerStaysOffTheReadingTask) {
  for (int row = 0; row < 4; ++row) {
    const bool peer = row < 2, quick = row % 2 == 1;
    SCOPED_TRACE(peer ? "the first write waits for the peer" : "the first write runs on a worker");
    SCOPED_TRACE(quick ? "the next could be served at once" : "the next would wait for storage");
    Harness h;
    h.serial_writes = true;
    // With the peer: a spliced read of the bytes the first write changes,
    // served here. Else a read of another file on a worker, which sends the
    // write there too and is done before the lane's next comes.
    h.taken = peer ? 0 : UINT32_MAX;
    h.inline_ok = [=](const Request& r) {
      return (r.type == SSH_FXP_READ && (peer || r.arrival != 1)) || (quick && r.arrival == 3);
    };
    h.piped = [=](const Request& r) { return peer && r.arrival == 1; };
    std::atomic<bool> release{false};
    h.body = [&](const Request& r) {
      if (r.arrival == 1 && !peer) std::this_thread::sleep_for(milliseconds(20));
      while (r.arrival == 2 && !release) std::this_thread::sleep_for(milliseconds(1));
    };
    {
      Scheduler s = h.Make();
      std::thread reader([&] {
        s.Submit(MakeRequest(Spec{SSH_FXP_READ, peer ? 1u : 8u, 0, 10}, 1));
        s.Submit(MakeRequest(Spec{SSH_FXP_WRITE, 1, 0, 10}, 2));
        h.AwaitFinished([](const std::set<uint32_t>& f) { return f.count(1) > 0; });
        s.Submit(MakeRequest(Spec{SSH_FXP_WRITE, 1, 100, 10}, 3));  // the lane's next
        s.Submit(MakeRequest(Spec{SSH_FXP_READ, 9, 0, 10}, 4));
      });
      EXPECT_TRUE(h.AwaitStarted(4)) << "the reading task waited behind its file's write on a worker";
      EXPECT_EQ(h.started().count(3), 0u) << "a serial write ran beside the one before it";
      h.taken = UINT32_MAX;
      release = true;
      reader.join();
      s.Finish();
    }
    const std::vector<uint32_t> order = h.start_order();
    EXPECT_LT(std::find(order.begin(), order.end(), 2u), std::find(order.begin(), order.end(), 3u))
        << "serial writes out of order";
    EXPECT_EQ(h.written(), OneTo(4));
  }
}

// A worker that writes replies and waits for the peer to take spliced ones
// up, the cap being met, is not coming back soon: a request queued meanwhile
// goes to an idle worker, woken, or a new one, and so does the next.
TEST(Scheduler, AWriterWaitingForThePeerLeavesTheQueueToTheIdle) {
  Harness h;
  h.taken = 0;
  const uint32_t full = kMaxDelivering;  // arrivals 1..full: served here, piped
  const uint32_t slow = full + 1, quick = full + 2, first = full + 3, second = full + 4;
  h.inline_ok = [=](const Request& r) { return r.arrival <= full; };
  h.piped = [=](const Request& r) { return r.arrival <= slow; };
  std::atomic<bool> release{false};
  h.body = [&](const Request& r) {
    if (r.arrival == slow) {
      // Done after `quick`, whose worker then goes idle, so that this one
      // writes both replies and waits for room for its own.
      h.AwaitFinished([=](const std::set<uint32_t>& f) { return f.count(quick) > 0; });
      std::this_thread::sleep_for(milliseconds(50));
    }
    while (r.arrival == first && !release) std::this_thread::sleep_for(milliseconds(1));
  };
  {
    Scheduler s = h.Make();
    for (uint32_t a = 1; a <= full; ++a) s.Submit(MakeRequest(Spec{SSH_FXP_READ, 1, uint64_t{a} * 10, 10}, a));
    s.Submit(MakeRequest(Spec{SSH_FXP_READ, 2, 0, 10}, slow));
    s.Submit(MakeRequest(Spec{SSH_FXP_READ, 3, 0, 10}, quick));
    ASSERT_TRUE(h.AwaitFinished([=](const std::set<uint32_t>& f) { return f.count(slow) > 0; }));
    // Time for its worker to meet the cap.
    std::this_thread::sleep_for(milliseconds(50));
    s.Submit(MakeRequest(Spec{SSH_FXP_READ, 4, 0, 10}, first));
    s.Submit(MakeRequest(Spec{SSH_FXP_READ, 5, 0, 10}, second));
    EXPECT_TRUE(h.AwaitStarted(first)) << "a request waited for the worker that waits for the peer";
    EXPECT_TRUE(h.AwaitStarted(second)) << "an idle worker was left asleep while a request waited";
    release = true;
    h.taken = UINT32_MAX;
    s.Finish();
  }
  EXPECT_EQ(h.written(), OneTo(second));
}

// A request that would wait runs on the submitting task all the same when
// nothing else could go on meanwhile: nothing running, no more input.
TEST(Scheduler, WaitingWorkRunsHereWhenNothingElseCould) {
  Harness h;
  h.more_input = false;
  {
    Scheduler s = h.Make();
    for (uint32_t a = 1; a <= 10; ++a) s.Submit(MakeRequest(a % 2 ? SSH_FXP_READ : SSH_FXP_WRITE, a));
    s.Finish();
    EXPECT_EQ(s.workers(), 0) << "handed over with nothing else to do";
  }
  for (uint32_t a = 1; a <= 10; ++a) EXPECT_EQ(h.thread_of(a), std::this_thread::get_id());
  // With more input read, it goes to a worker, so that the rest is served.
  Harness more;
  {
    Scheduler s = more.Make();
    s.Submit(MakeRequest(SSH_FXP_READ, 1));
    s.Finish();
    EXPECT_EQ(s.workers(), 1) << "waited on the submitting task with more input read";
  }
}

// A session of commands, and of data served at once, starts no thread: all
// runs on the submitting task.
TEST(Scheduler, SerialWorkStartsNoThread) {
  Harness h;
  h.inline_ok = [](const Request&) { return true; };
  Scheduler s = h.Make();
  for (uint32_t a = 1; a <= 100; ++a) {
    s.Submit(MakeRequest(a % 2 ? SSH_FXP_STAT : SSH_FXP_READ, a));
  }
  s.Finish();
  EXPECT_EQ(s.workers(), 0);
  EXPECT_EQ(h.written(), OneTo(100));
  for (uint32_t a = 1; a <= 100; ++a) EXPECT_EQ(h.thread_of(a), std::this_thread::get_id());
}

// Finish returns only once every request submitted has been carried out and
// answered, even if it comes right after the last Submit.
// Serial writes queued behind a write on a worker go with the next as one
// call where they join it: one handle, each where the one before ends, up
// to kMaxRunPages as they lie in memory, nothing else of the file between;
// and everything is still carried out as if one at a time. Reads of a
// file whose reads wait likewise, behind two runs of its reads held on
// workers: those that go on where a run ends wait for one, and join;
// others are taken at once.
TEST(Scheduler, QueuedWritesThatJoinAreCarriedOutAsOneCall) {
  struct Step {
    Spec spec;
    const char* handle = "a";
    size_t misaligned = 0;  // the data start this far into a page (0: none)
  };
  // Room for a write's data at any place in a page.
  static std::vector<char> memory(2 * kMaxRunBytes);
  const uintptr_t page_start = (reinterpret_cast<uintptr_t>(memory.data()) + kRunPage - 1) & ~(kRunPage - 1);
  constexpr uint8_t W = SSH_FXP_WRITE, R = SSH_FXP_READ, SET = SSH_FXP_SETSTAT;
  constexpr uint32_t kBig = 400 << 10;
  struct Case {
    const char* what;
    std::vector<Step> steps;  // from arrival 3, behind the held write [10, 20)
    std::vector<std::vector<uint32_t>> runs;
    size_t waits = 0;  // the step whose Submit waits for the held write (from 1), if any
    bool reads = false;  // held: the reads [0, 10) and [10, 20), not the writes
    std::vector<uint32_t> started = {};  // before the held ones go on
  };
  const Case cases[] = {
      {"adjacent", {{{W, 1, 20}}, {{W, 1, 30}}, {{W, 1, 40}}}, {{3, 4, 5}}},
      {"a gap", {{{W, 1, 20}}, {{W, 1, 35}}, {{W, 1, 45}}}, {{4, 5}}},
      // The file's writes stay in arrival order.
      {"a write elsewhere in the file between", {{{W, 1, 20}}, {{W, 1, 50}}, {{W, 1, 30}}}, {}},
      {"overlap", {{{W, 1, 20}}, {{W, 1, 25}}}, {}, 2},
      {"two handles of one file", {{{W, 1, 20}, "a"}, {{W, 1, 30}, "b"}, {{W, 1, 40}, "b"}}, {{4, 5}}},
      {"a READ of the bytes between", {{{W, 1, 20}}, {{R, 1, 20}}, {{W, 1, 30}}}, {}, 2},
      {"a SETSTAT with a size between", {{{W, 1, 20}}, {{SET, 1}}, {{W, 1, 30}}}, {}, 2},
      {"APPEND", {{{W, 1, 20, 10, true}}, {{W, 1, 30, 10, true}}}, {}, 1},
      {"a write of another file between", {{{W, 1, 20}}, {{W, 2, 0}}, {{W, 1, 30}}}, {{3, 5}}},
      {"at most kMaxRunBytes",
       {{{W, 1, 20, kBig}}, {{W, 1, 20 + kBig, kBig}}, {{W, 1, 20 + 2 * kBig, kBig}}},
       {{3, 4}}},
      // Four of 64 pages each, as they lie in memory 65: three fit a call.
      {"at most kMaxRunPages as the data lie in memory",
       {{{W, 1, 20, 256 << 10}, "a", 100},
        {{W, 1, 20 + (256 << 10), 256 << 10}, "a", 100},
        {{W, 1, 20 + (512 << 10), 256 << 10}, "a", 100},
        {{W, 1, 20 + (768 << 10), 256 << 10}, "a", 100}},
       {{3, 4, 5}}},
      {"reads that go on a run", {{{R, 1, 20}}, {{R, 1, 30}}, {{R, 1, 40}}}, {{3, 4, 5}}, 0, true},
      {"reads of a second handle between",
       {{{R, 1, 20}}, {{R, 1, 30}, "b"}, {{R, 1, 40}}}, {}, 0, true},
      // Alone, one of no bytes answers DATA even past the end.
      {"a READ of no bytes between", {{{R, 1, 20}}, {{R, 1, 30, 0}}, {{R, 1, 30}}}, {}, 0, true},
      {"reads that go on no run", {{{R, 1, 100}}, {{R, 1, 200}}}, {}, 0, true, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.serial_writes = true;
    h.merging_reads = c.reads;
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;  // guarded by mu: the held write may go on
    h.body = [&](const Request& r) {
      if (r.arrival != 2 && !(c.reads && r.arrival == 1)) return;
      std::unique_lock lock(mu);
      // Past the patience of a check that others start meanwhile.
      cv.wait_for(lock, 2 * kPatience, [&] { return open; });
    };
    std::atomic<size_t> submitting{0};
    {
      Scheduler s = h.Make();
      const uint8_t held = c.reads ? R : W;
      s.Submit(MakeRequest(Spec{held, 1, 0}, 1));  // writes: here
      // Reads: on a worker, held, before the next can join it.
      if (c.reads) {
        ASSERT_TRUE(h.AwaitStarted(1));
      }
      s.Submit(MakeRequest(Spec{held, 1, 10}, 2));  // goes on: to a worker, held
      ASSERT_TRUE(h.AwaitStarted(2));
      std::thread submitter([&] {
        for (size_t i = 0; i < c.steps.size(); ++i) {
          submitting = i + 1;
          Request r = MakeRequest(c.steps[i].spec, static_cast<uint32_t>(i + 3));
          r.handle = c.steps[i].handle;
          if (c.steps[i].misaligned > 0) {
            r.data = std::string_view(reinterpret_cast<const char*>(page_start) + c.steps[i].misaligned,
                                      c.steps[i].spec.length);
          }
          s.Submit(std::move(r));
          // Time for a worker free to take a read alone, were it allowed.
          if (c.reads) std::this_thread::sleep_for(milliseconds(10));
        }
        submitting = c.steps.size() + 1;
      });
      // Until the submitter is done, or in the Submit that waits for the
      // held write: all before it are queued.
      const size_t blocks = c.waits > 0 ? c.waits : c.steps.size() + 1;
      while (submitting < blocks) std::this_thread::sleep_for(milliseconds(1));
      for (uint32_t a : c.started) {
        EXPECT_TRUE(h.AwaitStarted(a)) << "read " << a << " waited for the runs held";
      }
      {
        std::scoped_lock lock(mu);
        open = true;
      }
      cv.notify_all();
      submitter.join();
      s.Finish();
    }
    EXPECT_EQ(h.runs(), c.runs) << "not the runs that join";
    EXPECT_EQ(h.written(), OneTo(static_cast<uint32_t>(c.steps.size() + 2))) << "replies out of order";
  }
}

TEST(Scheduler, FinishAnswersEverythingSubmitted) {
  for (int round = 0; round < 20; ++round) {
    Harness h;
    h.body = [](const Request& r) { std::this_thread::sleep_for(milliseconds(r.arrival % 2)); };
    {
      Scheduler s = h.Make();
      for (uint32_t a = 1; a <= 10; ++a) {
        s.Submit(MakeRequest(a == 5 ? SSH_FXP_STAT : SSH_FXP_READ, a));
      }
      s.Finish();
      EXPECT_EQ(h.written(), OneTo(10));
    }
  }
}

// With the writer stuck (a peer that reads no replies), Submit stops taking
// requests once kMaxUnanswered are waiting to be written.
TEST(Scheduler, BlockedWriterBoundsWhatIsTaken) {
  std::mutex mu;
  std::condition_variable cv;
  bool unblocked = false;
  std::vector<uint32_t> written;
  Harness h;
  h.write = [&](Reply* replies, size_t count) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return unblocked; });
    for (size_t i = 0; i < count; ++i) written.push_back(LoadU32(replies[i].packet.data()));
  };
  std::atomic<uint32_t> taken{0};
  Scheduler s(h);
  std::thread reader([&] {
    for (uint32_t a = 1; a <= 100; ++a) {
      s.Submit(MakeRequest(a % 4 ? SSH_FXP_READ : SSH_FXP_STAT, a));
      taken = a;
    }
  });
  // Let it run as far as it can.
  uint32_t seen = 0;
  for (int still = 0; still < 20;) {
    std::this_thread::sleep_for(milliseconds(10));
    const uint32_t now = taken;
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
  EXPECT_LE(seen, kMaxUnanswered + 1);
  EXPECT_GE(seen, kMaxUnanswered - 8);
  {
    std::scoped_lock lock(mu);
    unblocked = true;
  }
  cv.notify_all();
  reader.join();
  s.Finish();
  EXPECT_EQ(written, OneTo(100));
}

// A worker that writes replies may wait long for the peer: a request queued
// meanwhile is taken by another worker, not left for it.
TEST(Scheduler, WritingWorkerLeavesTheQueueToOthers) {
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false, unblocked = false;
  Harness h;
  h.write = [&](Reply*, size_t) {
    std::unique_lock lock(mu);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return unblocked; });
  };
  Scheduler s(h);
  s.Submit(MakeRequest(SSH_FXP_READ, 1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return writing; }));
  }
  s.Submit(MakeRequest(SSH_FXP_READ, 2));
  EXPECT_TRUE(h.AwaitFinished([](const std::set<uint32_t>& f) { return f.count(2) > 0; }))
      << "a request waited for the worker that was writing";
  {
    std::scoped_lock lock(mu);
    unblocked = true;
  }
  cv.notify_all();
  s.Finish();
}

TEST(Scheduler, IdleWindDown) {
  Harness h;
  { Scheduler s = h.Make(); }
  Scheduler s = h.Make();
  s.Finish();
  s.Finish();
  EXPECT_EQ(s.workers(), 0);
  EXPECT_TRUE(h.written().empty());
}

// Arrival numbers wrap past 2^32 - 1 without upsetting the order, also
// with every reply across the wrap done and waiting behind the first.
TEST(Scheduler, OrderSurvivesArrivalWrap) {
  Harness h;
  h.body = [](const Request& r) {
    std::this_thread::sleep_for(milliseconds(r.arrival == UINT32_MAX - 29 ? 50 : r.arrival % 3));
  };
  std::vector<uint32_t> want;
  {
    Scheduler s = h.Make();
    for (uint32_t i = 0; i < 60; ++i) {
      const uint32_t a = UINT32_MAX - 29 + i;  // wraps to 0 after 30
      want.push_back(a);
      // Reads across the wrap, which need not wait for the first; then
      // commands among them, which do.
      Request r = MakeRequest(i < 45 || i % 5 ? SSH_FXP_READ : SSH_FXP_STAT, a);
      r.offset = uint64_t{i} * 100;
      s.Submit(std::move(r));
    }
    s.Finish();
  }
  EXPECT_EQ(h.written(), want);
}

}  // namespace
}  // namespace stdsftp
