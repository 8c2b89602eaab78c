// SPDX-License-Identifier: MIT
// The list of spliced replies on their way, driven by a stand-in output
// whose reader takes up what the test says. Asserted are answers, counts of
// asks and orderings, never durations.
#include "service/deliveries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace stdsftp {
namespace {

using std::chrono::milliseconds;

class Peer final : public Uptake {
 public:
  std::atomic<uint32_t> taken{0};  // 32 bits: MIPS32 has no 64-bit atomics
  std::atomic<bool> hung_up{false};
  std::atomic<uint32_t> asks{0};
  std::optional<uint64_t> Taken() override {
    ++asks;
    if (hung_up) return std::nullopt;
    return taken.load();
  }
};

FileBytes Bytes(uint64_t ino, uint64_t begin, uint64_t end, bool whole = false) {
  return {1, ino, begin, end, whole};
}

// Which changes must wait for a reply of bytes [100, 200) of file 5 that the
// peer has not taken up; none once it has.
TEST(Deliveries, OnlyChangesOfTheBytesOnTheirWayWait) {
  struct Case {
    const char* what;
    FileBytes change;
    bool waits;
  };
  const Case kCases[] = {
      {"the same bytes", Bytes(5, 100, 200), true},
      {"overlapping the first byte", Bytes(5, 0, 101), true},
      {"overlapping the last byte", Bytes(5, 199, 300), true},
      {"the whole file", Bytes(5, 0, 0, true), true},
      {"the bytes before", Bytes(5, 0, 100), false},
      {"the bytes after", Bytes(5, 200, 300), false},
      {"the same bytes of another file", Bytes(6, 100, 200), false},
      {"the whole of another file", Bytes(6, 0, 0, true), false},
      {"the same inode on another device", {2, 5, 100, 200, false}, false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    Peer peer;
    Deliveries d(peer);
    d.Add(Bytes(5, 100, 200), 1000);
    peer.taken = 999;
    EXPECT_EQ(d.MustAwait(k.change), k.waits);
    EXPECT_EQ(d.size(), 1u);
    peer.taken = 1000;
    EXPECT_FALSE(d.MustAwait(k.change)) << "waits for data the peer has taken up";
    // Retired only where something had to ask.
    EXPECT_EQ(d.size(), k.waits ? 0u : 1u);
  }
}

// Nothing that could wait costs an ask of the output.
TEST(Deliveries, AChangeOfOtherBytesAsksNothing) {
  Peer peer;
  Deliveries d(peer);
  EXPECT_FALSE(d.MustAwait(Bytes(5, 0, 0, true)));
  d.Add(Bytes(5, 100, 200), 1000);
  EXPECT_FALSE(d.MustAwait(Bytes(6, 0, 0, true)));
  EXPECT_TRUE(d.Await(Bytes(5, 300, 400)));
  EXPECT_EQ(peer.asks.load(), 0u);
}

// A wait ends once the peer takes the data up, asking again and again
// meanwhile, less and less often while nothing moves.
TEST(Deliveries, AwaitEndsOnceThePeerTakesTheDataUp) {
  Peer peer;
  Deliveries d(peer);
  d.Add(Bytes(5, 100, 200), 1000);
  std::atomic<bool> over{false};
  std::thread waiter([&] {
    EXPECT_TRUE(d.Await(Bytes(5, 150, 160)));
    over = true;
  });
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_FALSE(over) << "ended before the peer took the data up";
  // About a dozen asks to reach the slowest pace, then ten a second.
  EXPECT_LE(peer.asks.load(), 40u) << "asks of a peer that has stopped reading";
  EXPECT_GE(peer.asks.load(), 2u) << "the output was not asked again";
  peer.taken = 1000;
  d.Moved();
  waiter.join();
  EXPECT_EQ(d.size(), 0u);
}

// Past the cap the writer waits for the peer; what it has taken up makes
// room.
TEST(Deliveries, MakeRoomWaitsAtTheCap) {
  Peer peer;
  Deliveries d(peer);
  for (size_t i = 0; i < kMaxDelivering; ++i) {
    ASSERT_TRUE(d.MakeRoom(1));
    d.Add(Bytes(5, i * 10, i * 10 + 10), (i + 1) * 100);
  }
  EXPECT_EQ(peer.asks.load(), 0u) << "asked with room left";
  std::atomic<bool> room{false};
  std::thread writer([&] {
    EXPECT_TRUE(d.MakeRoom(2));
    room = true;
  });
  peer.taken = 100;  // one taken up: not enough for two
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(room) << "room made past the cap";
  peer.taken = 200;
  writer.join();
  EXPECT_EQ(d.size(), kMaxDelivering - 2);
}

// A peer that hung up takes nothing more up: a change of its bytes must
// never be made, and a waiter learns it instead of waiting for ever.
TEST(Deliveries, APeerThatHungUpTakesNothingUp) {
  Peer peer;
  Deliveries d(peer);
  d.Add(Bytes(5, 100, 200), 1000);
  std::atomic<int> answer{-1};
  std::thread waiter([&] { answer = d.Await(Bytes(5, 100, 200)); });
  std::this_thread::sleep_for(milliseconds(20));
  peer.hung_up = true;
  waiter.join();
  EXPECT_EQ(answer.load(), 0) << "a change of bytes the peer may still read went ahead";
  EXPECT_TRUE(d.MustAwait(Bytes(5, 0, 0, true)));
  EXPECT_FALSE(d.Await(Bytes(5, 0, 0, true)));
  EXPECT_TRUE(d.Await(Bytes(6, 0, 0, true))) << "bytes nobody reads waited";
  EXPECT_FALSE(d.MakeRoom(kMaxDelivering)) << "the writer waited for a peer that is gone";
}

}  // namespace
}  // namespace stdsftp
