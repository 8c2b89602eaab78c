// SPDX-License-Identifier: MIT
// A thousand sessions in a row, in process, over memory streams: each one
// is checked reply by reply by the fuzzers' engine check, and afterwards the
// process holds no more descriptors, threads or memory than before. In the
// asan build LeakSanitizer checks at exit that nothing was lost.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/engine_check.h"
#include "service/sanitizers.h"
#include "test_util.h"

namespace stdsftp::test {
namespace {

using fuzz::StreamPlan;

constexpr uint32_t kRead = 0x01, kWrite = 0x02, kCreat = 0x08, kTrunc = 0x10;

// ThreadSanitizer makes each of the eleven threads of a session costly; it
// looks for races, which a few hundred sessions show as well as a thousand.
constexpr int kSessions = kThreadSanitizer ? 300 : 1000;

size_t OpenFds() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

long Threads() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

std::string Stream(const std::vector<Packet>& packets) {
  std::string s;
  for (const Packet& p : packets) s += p.Framed();
  return s;
}

// Sessions that touch every kind of request and every way a session ends,
// leaving handles open for the wind-up to close.
std::vector<std::string> Scripts() {
  Packet init = std::move(Packet(1).U32(3));
  std::string big(100000, 'b');
  std::vector<Packet> upload{init, OpenPacket(1, "up", kWrite | kCreat | kTrunc)};
  for (uint32_t i = 0; i < 12; ++i) {
    upload.push_back(WritePacket(10 + i, "1", i * 8192, big.substr(0, 8192)));
  }
  upload.push_back(Packet(8).U32(30).String("1"));
  upload.push_back(Packet(10).U32(31).String("1").U32(0x1).U32(0).U32(5000));
  std::vector<Packet> download{init, OpenPacket(1, "data", kRead)};
  for (uint32_t i = 0; i < 12; ++i) download.push_back(ReadPacket(10 + i, "1", i * 32768, 32768));
  download.push_back(ClosePacket(40, "1"));
  std::vector<Packet> listing{init, StatPacket(11, 1, "."), Packet(12).U32(2).String("1"),
                              Packet(12).U32(3).String("1"), StatPacket(11, 4, "dir"),
                              Packet(12).U32(5).String("2"), StatPacket(16, 6, "../x/./y"),
                              StatPacket(17, 7, "data"), StatPacket(7, 8, "missing")};
  std::vector<Packet> paths{init, Packet(14).U32(1).String("m").U32(0),
                            Packet(20).U32(2).String("data").String("m/l"),
                            StatPacket(19, 3, "m/l"), Packet(18).U32(4).String("m/l").String("m/k"),
                            StatPacket(13, 5, "m/k"), StatPacket(15, 6, "m"),
                            Packet(200).U32(7).String("statvfs@openssh.com").String("."),
                            Packet(200).U32(8).String("nothing@example.com")};
  std::vector<std::string> out{Stream(upload), Stream(download), Stream(listing), Stream(paths)};
  // The same, ending badly: too long, a bad packet, cut inside a body.
  out.push_back(Stream(download) + BigEndian32(262145));
  out.push_back(Stream(upload) + Packet(3).U32(50).String("up").U32(kRead).Framed());
  out.push_back(Stream(listing) + Packet(21).U32(1).Framed());
  out.push_back(Stream(paths) + BigEndian32(20) + "\x11\0\0");
  return out;
}

// How each session's stream behaves: whole reads, tiny reads, the end
// reported with the last bytes, a failed read, and a peer that stops taking
// replies.
std::vector<StreamPlan> Plans() {
  std::vector<StreamPlan> plans(6);
  plans[1].chunk = 7;
  plans[2].eof_with_data = true;
  plans[3].read_fails = true;
  plans[4].fail_writes_after = 3;
  plans[5].chunk = 4093;
  plans[5].fail_writes_after = 1;
  return plans;
}

TEST(ManySessions, ThousandInARowReleaseEverything) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  dir.Write("data", std::string(300000, 'd'));
  std::filesystem::create_directory(dir / "dir");
  for (int i = 0; i < 200; ++i) dir.Write("dir/e" + std::to_string(i), "e");

  const std::vector<std::string> scripts = Scripts();
  const std::vector<StreamPlan> plans = Plans();
  auto run = [&](int i) {
    fuzz::RunAndCheck(scripts[i % scripts.size()], plans[(i / scripts.size()) % plans.size()]);
  };
  // The first sessions fill what the process keeps for later ones: thread
  // stacks, the input blocks.
  for (int i = 0; i < 100; ++i) run(i);
  // A session starts workers only when reads or writes wait, which depends
  // on timing; ThreadSanitizer starts a thread of its own with the first
  // thread made. Make one here, so that it does not count as a session's.
  std::thread([] {}).join();
  size_t fds = OpenFds();
  // A joined thread may still be counted for a moment while the kernel
  // finishes its exit: counts are taken once they have settled.
  auto settled_threads = [] {
    long now = Threads();
    for (int still = 0; still < 20; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      const long next = Threads();
      still = next == now ? still + 1 : 0;
      now = next;
    }
    return now;
  };
  const long threads = settled_threads();
  size_t in_use = mallinfo2().uordblks;
  for (int i = 100; i < kSessions; ++i) run(i);
  EXPECT_EQ(OpenFds(), fds) << "descriptors left after the later sessions";
  EXPECT_EQ(settled_threads(), threads) << "threads left after the later sessions";
  if (!kSanitized) {
    // Sessions whose reads or writes waited start workers, whose stacks
    // the C library keeps; a cost per session would pass 2 MiB over 900
    // sessions. LeakSanitizer, in the asan build, checks to the byte.
    EXPECT_LE(mallinfo2().uordblks, in_use + (2 << 20)) << "bytes in use, against " << in_use;
  }
  ASSERT_EQ(chdir("/"), 0);
}

}  // namespace
}  // namespace stdsftp::test
