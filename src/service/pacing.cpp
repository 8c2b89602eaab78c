// SPDX-License-Identifier: MIT
#include "service/pacing.h"

#include <cstdint>

#include "service/sys.h"

namespace stdsftp {
namespace {

class SystemMeter final : public Meter {
 public:
  int64_t Micros() override { return sys::MonotonicMicros(); }
  uint64_t Sleeps() override { return sys::ThreadSleeps(); }
};

}  // namespace

Meter& ThreadMeter() {
  static SystemMeter meter;
  return meter;
}

void Pace::Note(bool may_wait, Timing::Verdict v) {
  uint32_t s = state_.load(std::memory_order_relaxed);
  for (;;) {
    uint32_t next = (s & ~kLastSlow) | (v == Timing::Verdict::kQuick ? 0 : kLastSlow);
    const bool away = (s & kOnWorkers) != 0;
    // An unjudged call neither counts nor breaks a row.
    if (away == may_wait && v != Timing::Verdict::kUnjudged) {
      // What counts towards a move: on the reading task a call that waited,
      // on the workers one that did not. Any other breaks the row.
      const bool waited = v == Timing::Verdict::kWaited;
      const bool towards = away ? !waited : waited;
      next &= ~kRow;
      if (towards) {
        const uint32_t row = (s & kRow) + 1;
        if (row < (away ? kQuickToReturn : kWaitsToLeave)) {
          next |= row;
        } else {
          next ^= kOnWorkers;  // moves, and a new row begins
        }
      }
    }
    if (next == s || state_.compare_exchange_weak(s, next, std::memory_order_relaxed)) return;
  }
}

}  // namespace stdsftp
