// SPDX-License-Identifier: MIT
#include "service/deliveries.h"

#include <chrono>

namespace stdsftp {
namespace {

// The peer takes up output as it reads: asked again soon, then, while
// nothing moves, less and less often, down to once in kLastAsk, so that a
// peer that has stopped reading costs about 10 wake-ups a second.
constexpr auto kFirstAsk = std::chrono::microseconds(20);
constexpr auto kLastAsk = std::chrono::milliseconds(100);

// Waits on `cv` for at most `pause` with `mu` held, as its caller holds it.
template <typename Duration>
void WaitHeld(std::condition_variable& cv, Mutex& mu, Duration pause) STDSFTP_REQUIRES(mu) {
  std::unique_lock<std::mutex> held(mu.native(), std::adopt_lock);
  cv.wait_for(held, pause);
  (void)held.release();  // still the caller's
}

}  // namespace

Deliveries::Deliveries(Uptake& uptake) : uptake_(uptake) {}

void Deliveries::Add(const FileBytes& bytes, uint64_t written_to) {
  MutexLock lock(mu_);
  // Past a hang-up nobody reads them; past the cap only then, as room is
  // made first.
  if (hung_up_ || count_ >= kMaxDelivering) return;
  delivering_[count_++] = {bytes, written_to};
}

size_t Deliveries::size() const {
  MutexLock lock(mu_);
  return count_;
}

void Deliveries::Moved() {
  // Under the lock: a waiter between its ask and its sleep would miss it.
  MutexLock lock(mu_);
  settled_.notify_all();
}

bool Deliveries::Aliased(const FileBytes& b) const {
  // Data on their way are fixed but for the pages they alias: only a change
  // of those bytes can change them.
  for (size_t i = 0; i < count_; ++i) {
    const FileBytes& d = delivering_[i].bytes;
    if (d.dev == b.dev && d.ino == b.ino && (b.whole || (d.begin < b.end && b.begin < d.end))) {
      return true;
    }
  }
  return false;
}

std::optional<uint64_t> Deliveries::Retire() {
  mu_.unlock();
  const std::optional<uint64_t> taken = uptake_.Taken();
  mu_.lock();
  const size_t before = count_;
  if (!taken) {
    hung_up_ = true;
  } else {
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
      if (delivering_[i].written_to > *taken) delivering_[kept++] = delivering_[i];
    }
    count_ = kept;
  }
  // Whoever else waits need not wait for its own next ask.
  if (hung_up_ || count_ != before) settled_.notify_all();
  return taken;
}

bool Deliveries::Wait(const FileBytes* bytes, size_t more) {
  const auto done = [&]() STDSFTP_REQUIRES(mu_) {
    return bytes != nullptr ? !Aliased(*bytes) : count_ + more <= kMaxDelivering;
  };
  auto pause = std::chrono::duration_cast<std::chrono::microseconds>(kFirstAsk);
  uint64_t seen = 0;
  while (!done()) {
    if (hung_up_) return false;
    const std::optional<uint64_t> taken = Retire();
    if (done()) return true;
    if (!taken) return false;
    // Nothing tells when a pipe or socket is drained: ask again in a while,
    // soon while the peer is taking data up, or at once when a reply leaves.
    if (*taken != seen) {
      seen = *taken;
      pause = kFirstAsk;
    } else {
      pause = std::min<std::chrono::microseconds>(pause * 2, kLastAsk);
    }
    WaitHeld(settled_, mu_, pause);
  }
  return true;
}

bool Deliveries::MakeRoom(size_t more) {
  MutexLock lock(mu_);
  return Wait(nullptr, more);
}

bool Deliveries::MustAwait(const FileBytes& bytes) {
  MutexLock lock(mu_);
  if (!Aliased(bytes)) return false;
  // Perhaps taken up already.
  (void)Retire();
  return Aliased(bytes);
}

bool Deliveries::Await(const FileBytes& bytes) {
  MutexLock lock(mu_);
  return Wait(&bytes, 0);
}

}  // namespace stdsftp
