// SPDX-License-Identifier: MIT
// Where reads and writes run: the timing rules driven by a scripted clock
// and scripted sleep counts.
#include "service/pacing.h"

#include <gtest/gtest.h>

#include <tuple>

#include "timed_calls.h"

namespace stdsftp {
namespace {

// A clock and a sleep count that move only when a scripted call says so.
class ScriptedMeter final : public Meter {
 public:
  int64_t Micros() override { return now_; }
  uint64_t Sleeps() override {
    ++asked_;
    return sleeps_;
  }
  // Times the sleeps were counted.
  int asked() const { return asked_; }
  // One call: `micros` long, during which the thread slept `sleeps` times.
  void Pass(int64_t micros, uint64_t sleeps) {
    now_ += micros;
    sleeps_ += sleeps;
  }

 private:
  int64_t now_ = 1'000'000;
  uint64_t sleeps_ = 0;
  int asked_ = 0;
};

using test::Call;
using test::kPreempted;
using test::kQuick;
using test::kWaited;
constexpr Call kQuickSleep = {200, 1};  // slept, briefly: the storage answered at once

using Verdict = Timing::Verdict;

// Times one call and notes it, on the reading task or on a worker.
Verdict Timed(Pace& pace, ScriptedMeter& m, Call c, bool on_worker) {
  Timing t(m, on_worker ? Timing::Judge::kByClock : pace.judge_here());
  m.Pass(c.micros, c.sleeps);
  const Verdict v = t.Result();
  pace.Note(on_worker, v);
  return v;
}

// Sends the file to the workers from where its calls are quick: the first
// slow call goes unjudged, then kWaitsToLeave waits.
void Leave(Pace& p, ScriptedMeter& m) {
  for (uint32_t i = 0; i <= Pace::kWaitsToLeave && !p.on_workers(); ++i) Timed(p, m, kWaited, false);
}

TEST(Timing, WaitedOnlyIfLongAndSlept) {
  struct Case {
    Call call;
    Verdict by_sleeps;
    const char* why;
  } cases[] = {
      {kWaited, Verdict::kWaited, "long, and slept in it"},
      {kPreempted, Verdict::kQuick, "long, but only preempted: no sleep"},
      {kQuickSleep, Verdict::kQuick, "slept, but answered within the limit"},
      {kQuick, Verdict::kQuick, "quick"},
      {{Timing::kSlowMicros, 1}, Verdict::kQuick, "exactly at the limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const bool slow = c.call.micros > Timing::kSlowMicros;
    for (auto [judge, want, how] :
         {std::tuple{Timing::Judge::kBySleeps, c.by_sleeps, "by its sleeps"},
          std::tuple{Timing::Judge::kByClock, slow ? Verdict::kWaited : Verdict::kQuick, "by the clock alone"},
          std::tuple{Timing::Judge::kUnknown, slow ? Verdict::kUnjudged : Verdict::kQuick, "sleeps not counted"}}) {
      ScriptedMeter m;
      Timing t(m, judge);
      m.Pass(c.call.micros, c.call.sleeps);
      EXPECT_EQ(t.Result(), want) << how;
      if (judge != Timing::Judge::kBySleeps) {
        EXPECT_EQ(m.asked(), 0) << how << ": sleeps counted";
      }
    }
  }
}

// The way to the workers: only calls that waited, several in a row; and
// sleeps are counted only once a call was slow.
TEST(Pace, LeavesAfterWaitsInARow) {
  ScriptedMeter m;
  Pace p;
  for (int i = 0; i < 50; ++i) Timed(p, m, kPreempted, false);
  EXPECT_FALSE(p.on_workers()) << "preempted calls sent the file to the workers";
  for (int i = 0; i < 50; ++i) Timed(p, m, kQuick, false);
  EXPECT_EQ(m.asked(), 50) << "sleeps counted over quick calls, or not after each slow one";
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(Timed(p, m, kWaited, false), Verdict::kUnjudged) << "sleeps counted after a call that did not wait";
    for (uint32_t i = 0; i + 1 < Pace::kWaitsToLeave; ++i) {
      EXPECT_EQ(Timed(p, m, kWaited, false), Verdict::kWaited) << "sleeps not counted after a slow call";
    }
    Timed(p, m, round % 2 ? kQuick : kPreempted, false);
  }
  EXPECT_FALSE(p.on_workers()) << "waits broken by a call that did not wait still counted";
  Timed(p, m, kWaited, false);
  for (uint32_t i = 0; i + 1 < Pace::kWaitsToLeave; ++i) Timed(p, m, kWaited, false);
  EXPECT_FALSE(p.on_workers()) << "left one wait early";
  Timed(p, m, kWaited, false);
  EXPECT_TRUE(p.on_workers()) << "several waits in a row did not send the file to the workers";
}

// The way back: calls on the workers that keep coming back without waiting.
TEST(Pace, ComesBackAfterQuickCallsInARow) {
  ScriptedMeter m;
  Pace p;
  Leave(p, m);
  ASSERT_TRUE(p.on_workers());
  // Waits on the workers keep it there, however long.
  for (int i = 0; i < 100; ++i) Timed(p, m, kWaited, true);
  EXPECT_TRUE(p.on_workers()) << "came back while its calls still waited";
  // A wait breaks the row of quick ones.
  for (uint32_t i = 0; i + 1 < Pace::kQuickToReturn; ++i) Timed(p, m, kQuick, true);
  Timed(p, m, kWaited, true);
  for (uint32_t i = 0; i + 1 < Pace::kQuickToReturn; ++i) Timed(p, m, kQuickSleep, true);
  EXPECT_TRUE(p.on_workers()) << "came back though a wait broke the row";
  // There the clock alone judges: a slow call, slept or not, keeps it.
  Timed(p, m, kPreempted, true);
  for (uint32_t i = 0; i + 1 < Pace::kQuickToReturn; ++i) Timed(p, m, kQuick, true);
  EXPECT_TRUE(p.on_workers()) << "came back though a slow call broke the row";
  Timed(p, m, kQuick, true);
  EXPECT_FALSE(p.on_workers()) << "quick calls in a row on the workers did not bring it back";
  // And it can leave again: nothing stays set for good.
  Leave(p, m);
  EXPECT_TRUE(p.on_workers()) << "could not leave a second time";
}

// A call from where the file's calls no longer run teaches nothing: a
// worker finishing late after the file came back, or the reverse.
TEST(Pace, CallsFromTheOtherSideTeachNothing) {
  ScriptedMeter m;
  Pace p;
  for (uint32_t i = 0; i < 100; ++i) Timed(p, m, kWaited, true);
  EXPECT_FALSE(p.on_workers()) << "waits of calls that were allowed to wait moved it";
  Leave(p, m);
  ASSERT_TRUE(p.on_workers());
  for (uint32_t i = 0; i < 100; ++i) Timed(p, m, kQuick, false);
  EXPECT_TRUE(p.on_workers()) << "quick calls on the reading task brought it back";
}

}  // namespace
}  // namespace stdsftp
