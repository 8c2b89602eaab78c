// Requests sent without waiting give the results they would give one at a
// time: what mounting clients (sshfs) depend on. Each round sends a burst of
// WRITEs and a follow-up request in one write, then checks the follow-up's
// reply and the file system. Races show only now and then, so rounds repeat.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "test_util.h"

namespace stdsftp::test {
namespace {

constexpr uint32_t kRead = 0x01, kWrite = 0x02, kAppend = 0x04, kCreat = 0x08,
                   kTrunc = 0x10;
constexpr uint8_t kHandle = 102, kData = 103, kAttrs = 105;
constexpr uint8_t kFstat = 8, kSetstat = 9, kRename = 18, kStat = 17;
constexpr size_t kWrites = 64, kChunk = 4096;

int Rounds() { return UnderQemu() ? 40 : 200; }

// Sends a burst from a thread of its own while the test reads replies, as a
// real client does: a burst larger than the pipes would otherwise stall both
// ends.
class Burst {
 public:
  Burst(Server& s, std::string bytes)
      : bytes_(std::move(bytes)), thread_([this, &s] { ok_ = s.Send(bytes_); }) {}
  ~Burst() { Join(); }
  bool Join() {
    if (thread_.joinable()) thread_.join();
    return ok_;
  }

 private:
  std::string bytes_;
  bool ok_ = false;
  std::thread thread_;
};

std::string Chunk(size_t round, size_t i) {
  return std::string(kChunk, static_cast<char>('a' + (round + i) % 26));
}

// What the follow-up request checks, given the round, the handle and the
// id to send it with.
struct FollowUp {
  const char* what;
  std::function<std::string(size_t round, const std::string& handle, uint32_t id)> packets;
  std::function<void(Server& s, const TempDir& dir, size_t round, uint32_t id)> check;
};

uint64_t SizeIn(const Reply& r) {
  EXPECT_EQ(r.type, kAttrs) << r.message();
  return ParseFileStatus(std::string_view(r.body).substr(4)).size;
}

TEST(AsIfOneAtATime, WritesThenAFollowUp) {
  const uint32_t kMtime = 1234567890;
  const FollowUp kCases[] = {
      {"SETSTAT of the times: later writes must not move them",
       [&](size_t, const std::string&, uint32_t id) {
         return Packet(kSetstat).U32(id).String("f").U32(0x08).U32(kMtime).U32(kMtime).Framed();
       },
       [&](Server& s, const TempDir& dir, size_t, uint32_t id) {
         std::optional<Reply> r = s.Receive();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->wire(), StatusWire(id, 0, ""));
         struct stat st;
         ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
         EXPECT_EQ(st.st_mtime, kMtime);
       }},
      {"READ of every byte written",
       [&](size_t, const std::string& h, uint32_t id) {
         std::string out;
         for (size_t i = 0; i < kWrites; i += 8) {
           out += ReadPacket(id + static_cast<uint32_t>(i / 8), h, i * kChunk, 8 * kChunk).Framed();
         }
         return out;
       },
       [&](Server& s, const TempDir&, size_t round, uint32_t id) {
         for (size_t i = 0; i < kWrites; i += 8) {
           std::optional<Reply> r = s.Receive();
           ASSERT_TRUE(r);
           ASSERT_EQ(r->id(), id + i / 8);
           ASSERT_EQ(r->type, kData) << r->message();
           std::string want;
           for (size_t j = i; j < i + 8; ++j) want += Chunk(round, j);
           ASSERT_TRUE(r->str() == want) << "read at chunk " << i << " missed a write";
         }
       }},
      {"FSTAT: the size includes every write",
       [&](size_t, const std::string& h, uint32_t id) {
         return Packet(kFstat).U32(id).String(h).Framed();
       },
       [&](Server& s, const TempDir&, size_t, uint32_t) {
         std::optional<Reply> r = s.Receive();
         ASSERT_TRUE(r);
         EXPECT_EQ(SizeIn(*r), kWrites * kChunk);
       }},
      {"RENAME, then STAT of the new name",
       [&](size_t, const std::string&, uint32_t id) {
         return Packet(kRename).U32(id).String("f").String("g").Framed() +
                Packet(kStat).U32(id + 1).String("g").Framed() +
                Packet(kRename).U32(id + 2).String("g").String("f").Framed();
       },
       [&](Server& s, const TempDir&, size_t, uint32_t id) {
         std::optional<Reply> r = s.Receive();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->wire(), StatusWire(id, 0, ""));
         r = s.Receive();
         ASSERT_TRUE(r);
         EXPECT_EQ(SizeIn(*r), kWrites * kChunk);
         r = s.Receive();
         ASSERT_TRUE(r);
         EXPECT_EQ(r->wire(), StatusWire(id + 2, 0, ""));
       }},
  };
  for (const FollowUp& k : kCases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    Client c(dir);
    for (size_t round = 0; round < static_cast<size_t>(Rounds()); ++round) {
      SCOPED_TRACE(round);
      Reply opened = c.Open("f", kRead | kWrite | kCreat | kTrunc);
      ASSERT_EQ(opened.type, kHandle) << opened.message();
      const std::string h = opened.str();
      const uint32_t base = c.NextId();
      std::string burst;
      for (size_t i = 0; i < kWrites; ++i) {
        burst += WritePacket(base + static_cast<uint32_t>(i), h, i * kChunk, Chunk(round, i)).Framed();
      }
      for (size_t i = 1; i < kWrites; ++i) c.NextId();
      const uint32_t follow = c.NextId();
      for (int i = 0; i < 8; ++i) c.NextId();
      Burst sending(c.server(), burst + k.packets(round, h, follow));
      for (size_t i = 0; i < kWrites; ++i) {
        std::optional<Reply> r = c.server().Receive();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->wire(), StatusWire(base + static_cast<uint32_t>(i), 0, ""));
      }
      k.check(c.server(), dir, round, follow);
      ASSERT_TRUE(sending.Join());
      if (::testing::Test::HasFailure()) break;
      EXPECT_OK(c.Close(h));
    }
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
}

// The rule is per file, not per handle: a READ through a second handle sees
// the WRITE sent right before it through the first.
TEST(AsIfOneAtATime, TwoHandlesOnOneFile) {
  TempDir dir;
  dir.Write("f", std::string(kWrites * kChunk, '.'));
  Client c(dir);
  const std::string w = c.OpenHandle("f", kWrite);
  const std::string r = c.OpenHandle("f", kRead);
  for (size_t round = 0; round < static_cast<size_t>(Rounds()); ++round) {
    SCOPED_TRACE(round);
    const uint32_t base = c.NextId();
    std::string burst;
    for (size_t i = 0; i < kWrites; ++i) {
      burst += WritePacket(base + 2 * static_cast<uint32_t>(i), w, i * kChunk, Chunk(round, i)).Framed();
      burst += ReadPacket(base + 2 * static_cast<uint32_t>(i) + 1, r, i * kChunk, kChunk).Framed();
      c.NextId();
      c.NextId();
    }
    Burst sending(c.server(), std::move(burst));
    for (size_t i = 0; i < kWrites; ++i) {
      std::optional<Reply> ack = c.server().Receive();
      ASSERT_TRUE(ack);
      ASSERT_EQ(ack->wire(), StatusWire(base + 2 * static_cast<uint32_t>(i), 0, ""));
      std::optional<Reply> data = c.server().Receive();
      ASSERT_TRUE(data);
      ASSERT_EQ(data->type, kData) << data->message();
      ASSERT_TRUE(data->str() == Chunk(round, i)) << "chunk " << i << " read before its write";
    }
    ASSERT_TRUE(sending.Join());
  }
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// With APPEND every write lands at the end, whatever offset it names, and
// writes sent together land in the order sent.
TEST(Append, WritesGoToTheEnd) {
  TempDir dir;
  dir.Write("f", "0123456789");
  Client c(dir);
  const std::string h = c.OpenHandle("f", kWrite | kAppend);
  EXPECT_OK(c.Write(h, 0, "xy"));
  EXPECT_EQ(dir.Read("f"), "0123456789xy");
  // A burst of appends at offset 0, each of its own letter.
  const uint32_t base = c.NextId();
  std::string burst, want = "0123456789xy";
  for (uint32_t i = 0; i < 26; ++i) {
    const std::string piece(100, static_cast<char>('a' + i));
    burst += WritePacket(base + i, h, 0, piece).Framed();
    want += piece;
    if (i > 0) c.NextId();
  }
  ASSERT_TRUE(c.server().Send(burst));
  for (uint32_t i = 0; i < 26; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->wire(), StatusWire(base + i, 0, ""));
  }
  EXPECT_OK(c.Close(h));
  EXPECT_EQ(dir.Read("f"), want);
  // Without APPEND the offset holds again.
  const std::string plain = c.OpenHandle("f", kWrite);
  EXPECT_OK(c.Write(plain, 2, "ZZ"));
  EXPECT_EQ(dir.Read("f").substr(0, 5), "01ZZ4");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

}  // namespace
}  // namespace stdsftp::test
