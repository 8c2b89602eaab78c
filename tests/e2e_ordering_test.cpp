// SPDX-License-Identifier: MIT
// Requests sent without waiting give the results they would give one at a
// time: what mounting clients (sshfs) depend on. Each round sends a burst of
// requests in one write, then checks the replies and the file system; some
// read the replies only after a pause, as a slow peer does. Races show only
// now and then, so rounds repeat.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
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

// ---------------------------------------------------------------------------
// Replies the peer has not taken up yet. Where standard output is a pipe or
// a socket, the data of a reply may still be on its way while later requests
// run; the peer must read what the file held when the READ was made, however
// late it reads and whatever this session does to the file meanwhile.

constexpr uint8_t kFsetstat = 10;
constexpr uint32_t kSizeAttr = 0x01;

// `keeps_data`: whether the data of a reply stay as they were read until the
// peer reads them. A peer that passes the output on with splice carries the
// file's pages along, out of the server's sight: a later change of those
// bytes, the session's own as well as any other writer's, may show in them
// (as the README says). Over such an output only the order of results is
// checked, and the DATA replies must hold the bytes before or after.
struct Output {
  const char* what;
  void (*set)(ServerOptions&);
  bool keeps_data = true;
};
const Output kOutputs[] = {
    {"standard output a pipe", [](ServerOptions&) {}},
    {"standard output a Unix socket", [](ServerOptions& o) { o.stdout_socket = true; }},
    {"standard output a TCP socket on loopback", [](ServerOptions& o) { o.stdout_tcp = true; }},
    {"standard output a pipe that a relay splices on", [](ServerOptions& o) { o.stdout_relay = true; },
     false},
    {"standard streams non-blocking pipes", [](ServerOptions& o) { o.nonblocking_stdio = true; }},
};

ServerOptions Through(const Output& out) {
  ServerOptions opts;
  out.set(opts);
  return opts;
}

std::string U64(uint64_t v) {
  return BigEndian32(static_cast<uint32_t>(v >> 32)) + BigEndian32(static_cast<uint32_t>(v));
}

// Whether `r` answers READ `id` as one at a time: DATA of exactly `want`, or
// EOF where `want` is nothing.
::testing::AssertionResult ReadGives(const std::optional<Reply>& r, uint32_t id,
                                     const std::optional<std::string>& want) {
  if (!r) return ::testing::AssertionFailure() << "no reply";
  if (r->id() != id) return ::testing::AssertionFailure() << "the reply to " << r->id() << ", not " << id;
  if (!want) {
    if (r->wire() == StatusWire(id, 1, "EOF")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (r->type == kData ? std::to_string(r->str().size()) + " bytes of DATA"
                                                              : "status " + r->message())
                                         << ", not EOF";
  }
  if (r->type != kData) {
    return ::testing::AssertionFailure() << "type " << int{r->type} << " (" << r->message() << "), not DATA";
  }
  return SameBytes(r->str(), *want);
}

// ReadGives of `before`; over an output that does not keep data apart, each
// byte may also be `after`'s, as the change may land while the peer reads.
::testing::AssertionResult ReadHolds(const Output& out, const std::optional<Reply>& r, uint32_t id,
                                     const std::string& before, const std::string& after) {
  ::testing::AssertionResult as_read = ReadGives(r, id, before);
  if (as_read || out.keeps_data || !r || r->type != kData) return as_read;
  const std::string got = r->str();
  if (got.size() != before.size()) return as_read;
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != before[i] && got[i] != after[i]) return as_read;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsOk(const std::optional<Reply>& r, uint32_t id) {
  if (!r) return ::testing::AssertionFailure() << "no reply";
  if (r->wire() == StatusWire(id, 0, "")) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "reply " << r->id() << " of type " << int{r->type} << ": " << r->message();
}

// A READ and a WRITE of the same cached bytes sent together, the replies
// read only after a pause: the DATA holds the bytes from before the WRITE.
TEST(AsIfOneAtATime, ADataReplyReadLateHoldsTheBytesBeforeAWriteBehindIt) {
  constexpr uint32_t kSize = 32768;
  const int rounds = 3;
  for (const Output& out : kOutputs) {
    SCOPED_TRACE(out.what);
    TempDir dir;
    dir.Write("g", std::string(kSize, 'a'));
    Client c(dir, Through(out));
    c.Init();
    const std::string h = c.OpenHandle("g", kRead | kWrite);
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      const std::string before(kSize, static_cast<char>('a' + round));
      const std::string after(kSize, static_cast<char>('b' + round));
      const uint32_t first = c.NextId();
      ASSERT_TRUE(ReadGives(c.server().Call(ReadPacket(first, h, 0, kSize)), first, before));
      const uint32_t id = c.NextId();
      c.NextId();
      ASSERT_TRUE(c.server().Send(ReadPacket(id, h, 0, kSize).Framed() +
                                  WritePacket(id + 1, h, 0, after).Framed()));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(ReadHolds(out, c.server().Receive(), id, before, after))
          << "the DATA reply holds bytes of the WRITE sent behind it";
      ASSERT_TRUE(IsOk(c.server().Receive(), id + 1));
    }
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
}

// READ, a change of the same file, READ, sent together: the first READ
// shows the file before the change and the second after it, for every way
// this session changes bytes or the size of a file. Half the rounds read the
// replies at once, half after a short pause.
TEST(AsIfOneAtATime, ChangesOfAFileWaitForTheDataRepliesBeforeThem) {
  constexpr uint32_t kSize = 32768;
  constexpr uint64_t kCut = 1000;  // within the data read
  const int rounds = UnderQemu() ? 8 : 16;
  struct Handles {
    std::string same, other, link;  // on g; a second on g; on l, a hard link to g
  };
  struct Change {
    const char* what;
    std::function<std::string(uint32_t id, const Handles& h, const std::string& next)> packet;
    // The second READ's result one at a time; nothing for EOF.
    std::function<std::optional<std::string>(const std::string& before, const std::string& next)> after;
    bool opens;  // answered with a handle, which the round closes
  };
  auto written = [](const std::string&, const std::string& next) { return std::optional(next); };
  auto cut = [](const std::string& before, const std::string&) { return std::optional(before.substr(0, kCut)); };
  const Change kChanges[] = {
      {"WRITE through the same handle",
       [](uint32_t id, const Handles& h, const std::string& next) { return WritePacket(id, h.same, 0, next).Framed(); },
       written, false},
      {"WRITE through a second handle on the file",
       [](uint32_t id, const Handles& h, const std::string& next) { return WritePacket(id, h.other, 0, next).Framed(); },
       written, false},
      {"WRITE through a handle on a hard link to the file",
       [](uint32_t id, const Handles& h, const std::string& next) { return WritePacket(id, h.link, 0, next).Framed(); },
       written, false},
      {"FSETSTAT of the size",
       [](uint32_t id, const Handles& h, const std::string&) {
         return Packet(kFsetstat).U32(id).String(h.same).U32(kSizeAttr).Raw(U64(kCut)).Framed();
       },
       cut, false},
      {"SETSTAT of the size",
       [](uint32_t id, const Handles&, const std::string&) {
         return Packet(kSetstat).U32(id).String("g").U32(kSizeAttr).Raw(U64(kCut)).Framed();
       },
       cut, false},
      {"SETSTAT of the size through the hard link",
       [](uint32_t id, const Handles&, const std::string&) {
         return Packet(kSetstat).U32(id).String("l").U32(kSizeAttr).Raw(U64(kCut)).Framed();
       },
       cut, false},
      {"OPEN with TRUNC",
       [](uint32_t id, const Handles&, const std::string&) {
         return OpenPacket(id, "g", kRead | kWrite | kTrunc).Framed();
       },
       [](const std::string&, const std::string&) { return std::optional<std::string>(); }, true},
  };
  for (const Output& out : kOutputs) {
    SCOPED_TRACE(out.what);
    for (const Change& change : kChanges) {
      SCOPED_TRACE(change.what);
      TempDir dir;
      dir.Write("g", std::string(kSize, '.'));
      ASSERT_EQ(link((dir / "g").c_str(), (dir / "l").c_str()), 0);
      Client c(dir, Through(out));
      c.Init();
      Handles h{c.OpenHandle("g", kRead | kWrite), c.OpenHandle("g", kRead | kWrite),
                c.OpenHandle("l", kRead | kWrite)};
      int showed = 0, missed = 0;
      std::string first_showed, first_missed;
      for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string before(kSize, static_cast<char>('a' + round % 13));
        const std::string next(kSize, static_cast<char>('n' + round % 13));
        const uint32_t reset = c.NextId();
        ASSERT_TRUE(IsOk(c.server().Call(WritePacket(reset, h.same, 0, before)), reset));
        const uint32_t id = c.NextId();
        c.NextId();
        c.NextId();
        ASSERT_TRUE(c.server().Send(ReadPacket(id, h.same, 0, kSize).Framed() +
                                    change.packet(id + 1, h, next) +
                                    ReadPacket(id + 2, h.same, 0, kSize).Framed()));
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::testing::AssertionResult r = ReadGives(c.server().Receive(), id, before); !r) {
          if (showed++ == 0) first_showed = r.message();
        }
        std::optional<Reply> changed = c.server().Receive();
        ASSERT_TRUE(changed);
        if (change.opens) {
          ASSERT_EQ(changed->type, kHandle) << changed->message();
        } else {
          ASSERT_TRUE(IsOk(changed, id + 1));
        }
        if (::testing::AssertionResult r = ReadGives(c.server().Receive(), id + 2, change.after(before, next)); !r) {
          if (missed++ == 0) first_missed = r.message();
        }
        if (change.opens) EXPECT_OK(c.Close(changed->str()));
      }
      if (out.keeps_data) {
        EXPECT_EQ(showed, 0) << "the READ before the " << change.what << " showed the change in "
                             << showed << " of " << rounds << " rounds; first: " << first_showed;
      }
      EXPECT_EQ(missed, 0) << "the READ after the " << change.what << " missed it in " << missed
                           << " of " << rounds << " rounds; first: " << first_missed;
      EXPECT_TRUE(ExitedWith(c.Finish(), 0));
    }
  }
}

// Writes dirty data back and drops the file from the page cache, so that
// reads of it must wait for storage (where nothing can be dropped, on a file
// system in memory, they simply do not).
void DropFromCache(int fd) {
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
}

// A WRITE that moves the end of file past a READ's start changes what the
// READ returns: sent behind it, it must wait. A 150-byte file that is not
// cached, READ(100, 100) and a WRITE at 8192 together: 50 bytes, as one at a
// time.
TEST(AsIfOneAtATime, AWriteThatMovesTheEndOfFileWaitsForAReadBeforeIt) {
  const int rounds = UnderQemu() ? 10 : 20;
  const std::string content = std::string(100, '-') + std::string(50, 'x');
  for (const Output& out : kOutputs) {
    SCOPED_TRACE(out.what);
    TempDir dir;
    dir.Write("e", content);
    int fd = open((dir / "e").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Client c(dir, Through(out));
    c.Init();
    const std::string h = c.OpenHandle("e", kRead | kWrite);
    int wrong = 0;
    std::string first;
    for (int round = 0; round < rounds; ++round) {
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
      DropFromCache(fd);
      const uint32_t id = c.NextId();
      c.NextId();
      ASSERT_TRUE(c.server().Send(ReadPacket(id, h, 100, 100).Framed() +
                                  WritePacket(id + 1, h, 8192, std::string(100, 'w')).Framed()));
      if (::testing::AssertionResult r = ReadGives(c.server().Receive(), id, content.substr(100)); !r) {
        if (wrong++ == 0) first = r.message();
      }
      ASSERT_TRUE(IsOk(c.server().Receive(), id + 1));
    }
    EXPECT_EQ(wrong, 0) << "the READ saw the end of file that the WRITE behind it moved, in " << wrong
                        << " of " << rounds << " rounds; first: " << first;
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
    close(fd);
  }
}

// The other way round: a WRITE past the end, then a READ of the hole it
// makes, sent together: the READ returns zeros, not EOF. The handle's writes
// are first made to look slow, as on slow storage, so that the server hands
// them to its workers: a WRITE meets a long write of the test's own that
// holds the file busy.
TEST(AsIfOneAtATime, AReadOfAHoleWaitsForTheWriteThatMakesIt) {
  const int rounds = UnderQemu() ? 20 : 50;
  const std::string content(150, 'x');
  for (const Output& out : kOutputs) {
    SCOPED_TRACE(out.what);
    TempDir dir;
    dir.Write("e", content);
    int fd = open((dir / "e").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Client c(dir, Through(out));
    c.Init();
    const std::string h = c.OpenHandle("e", kRead | kWrite);
    {
      const std::string busy(16 << 20, 'b');
      std::atomic<bool> stop{false};
      std::thread hold([&] {
        while (!stop) EXPECT_EQ(pwrite(fd, busy.data(), busy.size(), 1 << 20), static_cast<ssize_t>(busy.size()));
      });
      for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_OK(c.Write(h, 0, content));
      }
      stop = true;
      hold.join();
    }
    int wrong = 0;
    std::string first;
    for (int round = 0; round < rounds; ++round) {
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(content.size())), 0);
      const uint32_t id = c.NextId();
      c.NextId();
      ASSERT_TRUE(c.server().Send(WritePacket(id, h, 65536, std::string(100, 'w')).Framed() +
                                  ReadPacket(id + 1, h, 4096, 4096).Framed()));
      ASSERT_TRUE(IsOk(c.server().Receive(), id));
      if (::testing::AssertionResult r = ReadGives(c.server().Receive(), id + 1, std::string(4096, '\0')); !r) {
        if (wrong++ == 0) first = r.message();
      }
    }
    EXPECT_EQ(wrong, 0) << "the READ of the hole ran before the WRITE sent ahead of it that makes the hole, in "
                        << wrong << " of " << rounds << " rounds; first: " << first;
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
    close(fd);
  }
}

// The peer stops reading for a while with many DATA replies of one cached
// file on their way and WRITEs of the same bytes sent right behind them:
// every DATA reply holds the bytes from before the writes, and a READ after
// them the new bytes.
TEST(AsIfOneAtATime, WritesBehindDataRepliesThePeerHasNotTaken) {
  constexpr uint32_t kReads = 32, kLen = 32768;
  for (const Output& out : kOutputs) {
    SCOPED_TRACE(out.what);
    TempDir dir;
    dir.Write("f", std::string(kReads * kLen, 'a'));
    Client c(dir, Through(out));
    c.Init();
    const std::string h = c.OpenHandle("f", kRead | kWrite);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      const std::string before(kLen, static_cast<char>('a' + round)), after(kLen, static_cast<char>('b' + round));
      const uint32_t warm = c.NextId();
      ASSERT_TRUE(ReadGives(c.server().Call(ReadPacket(warm, h, 0, kLen)), warm, before));
      const uint32_t base = c.NextId();
      std::string burst;
      for (uint32_t i = 0; i < kReads; ++i) burst += ReadPacket(base + i, h, uint64_t{i} * kLen, kLen).Framed();
      // The last bytes read first: theirs are the replies most likely still
      // on their way when the writes come in.
      for (uint32_t i = 0; i < kReads; ++i) {
        burst += WritePacket(base + kReads + i, h, uint64_t{kReads - 1 - i} * kLen, after).Framed();
      }
      const uint32_t last = base + 2 * kReads;
      burst += ReadPacket(last, h, (kReads - 1) * uint64_t{kLen}, kLen).Framed();
      while (c.NextId() < last) {
      }
      Burst sending(c.server(), std::move(burst));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      int wrong = 0;
      std::string first;
      for (uint32_t i = 0; i < kReads; ++i) {
        if (::testing::AssertionResult r = ReadHolds(out, c.server().Receive(), base + i, before, after); !r) {
          if (wrong++ == 0) first = "reply " + std::to_string(i) + ": " + r.message();
        }
      }
      EXPECT_EQ(wrong, 0) << wrong << " of " << kReads
                          << " DATA replies hold bytes of the WRITEs sent behind them; first: " << first;
      for (uint32_t i = 0; i < kReads; ++i) ASSERT_TRUE(IsOk(c.server().Receive(), base + kReads + i));
      EXPECT_TRUE(ReadGives(c.server().Receive(), last, after)) << "the READ after the writes missed them";
      ASSERT_TRUE(sending.Join());
    }
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
}

// After INIT, a handle on `path` for reading and writing, its `content`
// read once so that it is cached; empty after a failure.
std::string OpenCached(Client& c, std::string_view path, const std::string& content) {
  c.Init();
  const std::string h = c.OpenHandle(path, kRead | kWrite);
  const uint32_t warm = c.NextId();
  const auto size = static_cast<uint32_t>(content.size());
  if (::testing::AssertionResult r = ReadGives(c.server().Call(ReadPacket(warm, h, 0, size)), warm, content); !r) {
    ADD_FAILURE() << "the first READ: " << r.message();
    return "";
  }
  return h;
}

// A peer that sends a READ of 32 KiB of a cached file, a change behind it,
// and an upload of 24 WRITEs, and reads replies only once all is sent (about
// 787 KB): a change of the bytes read waits for the DATA reply to be taken
// up, but the session reads on, or each would wait for the other for ever;
// a change of another file waits for nothing.
TEST(AsIfOneAtATime, AChangeWaitingForDeliveryLetsTheSessionReadOn) {
  constexpr uint32_t kLen = 32768, kMore = 24;
  const std::string a(kLen, 'a'), b(kLen, 'b'), c_bytes(kLen, 'c');
  struct Change {
    const char* what;
    std::function<std::string(uint32_t id, const std::string& h)> packet;
    bool opens;               // answered with a handle, which is closed after
    std::string upload;       // the file the 24 WRITEs go to, at 32 KiB on
    std::string after_read;   // what the file read holds in the end
    std::string after_other;  // and the file "o", from 'o' * 32 KiB
  };
  const std::string o(kLen, 'o');
  const std::string cut = a.substr(0, 1000);
  const Change kChanges[] = {
      {"WRITE over the bytes read",
       [&](uint32_t id, const std::string& h) { return WritePacket(id, h, 0, b).Framed(); }, false, "f",
       b + std::string(kMore * kLen, 'c'), o},
      {"SETSTAT of the size of another file",
       [](uint32_t id, const std::string&) {
         return Packet(kSetstat).U32(id).String("o").U32(kSizeAttr).Raw(U64(1000)).Framed();
       },
       false, "f", a + std::string(kMore * kLen, 'c'), o.substr(0, 1000)},
      {"OPEN with TRUNC of another file",
       [](uint32_t id, const std::string&) { return OpenPacket(id, "o", kRead | kWrite | kTrunc).Framed(); },
       true, "f", a + std::string(kMore * kLen, 'c'), ""},
      // The file read is cut behind its DATA reply: the reply still holds
      // every byte, the upload goes to another file meanwhile.
      {"SETSTAT of the size of the file read",
       [](uint32_t id, const std::string&) {
         return Packet(kSetstat).U32(id).String("f").U32(kSizeAttr).Raw(U64(1000)).Framed();
       },
       false, "o", cut, o + std::string(kMore * kLen, 'c')},
      {"OPEN with TRUNC of the file read",
       [](uint32_t id, const std::string&) { return OpenPacket(id, "f", kRead | kWrite | kTrunc).Framed(); },
       true, "o", "", o + std::string(kMore * kLen, 'c')},
  };
  for (const Output& out : kOutputs) {
    SCOPED_TRACE(out.what);
    for (const Change& change : kChanges) {
      SCOPED_TRACE(change.what);
      TempDir dir;
      dir.Write("f", a);
      dir.Write("o", o);
      Client c(dir, Through(out));
      const std::string h = OpenCached(c, "f", a);
      if (h.empty()) return;
      const std::string up = change.upload == "f" ? h : c.OpenHandle("o", kRead | kWrite);
      const uint32_t base = c.NextId();
      std::string batch = ReadPacket(base, h, 0, kLen).Framed() + change.packet(base + 1, h);
      for (uint32_t i = 0; i < kMore; ++i) {
        batch += WritePacket(base + 2 + i, up, uint64_t{i + 1} * kLen, c_bytes).Framed();
      }
      while (c.NextId() < base + 1 + kMore) {
      }
      std::atomic<bool> sent{false};
      std::thread sender([&] { sent = c.server().Send(batch); });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!sent && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(sent) << "the session stopped reading while a change waited for the peer";
      // A change of the bytes read must not show in the DATA reply: over a
      // relay that splices, the pages may change on their way (see Output).
      const std::string changed = change.upload == "f" ? b : cut + std::string(kLen - cut.size(), '\0');
      EXPECT_TRUE(ReadHolds(out, c.server().Receive(), base, a, changed))
          << "the DATA reply shows the change sent behind it";
      std::optional<Reply> r = c.server().Receive();
      ASSERT_TRUE(r);
      if (change.opens) {
        ASSERT_EQ(r->type, kHandle) << r->message();
      } else {
        EXPECT_TRUE(IsOk(r, base + 1));
      }
      for (uint32_t i = 1; i <= kMore; ++i) EXPECT_TRUE(IsOk(c.server().Receive(), base + 1 + i));
      sender.join();
      if (change.opens) EXPECT_OK(c.Close(r->str()));
      EXPECT_TRUE(ExitedWith(c.Finish(), 0));
      EXPECT_TRUE(dir.Read("f") == change.after_read) << "f holds " << dir.Read("f").size() << " bytes";
      EXPECT_TRUE(dir.Read("o") == change.after_other) << "o holds " << dir.Read("o").size() << " bytes";
    }
  }
}

// A peer that goes away with DATA replies unread, and a WRITE of their
// bytes waiting behind them: the output will never drain, and the session
// must not wait for it, but end as with any peer that has gone.
TEST(AsIfOneAtATime, APeerGoneWithDataRepliesUnreadEndsTheSession) {
  constexpr uint32_t kLen = 32768;
  for (const Output& out : kOutputs) {
    SCOPED_TRACE(out.what);
    TempDir dir;
    dir.Write("f", std::string(kLen, 'a'));
    Client c(dir, Through(out));
    const std::string h = OpenCached(c, "f", std::string(kLen, 'a'));
    if (h.empty()) return;
    const uint32_t read = c.NextId(), write = c.NextId();
    ASSERT_TRUE(c.server().Send(ReadPacket(read, h, 0, kLen).Framed() +
                                WritePacket(write, h, 0, std::string(kLen, 'b')).Framed()));
    // Time for the READ to be answered and the WRITE to wait behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.server().CloseOutput();
    c.server().CloseInput();
    const auto start = std::chrono::steady_clock::now();
    const int status = c.server().Wait(std::chrono::seconds(10));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "the server outlived its peer, waiting for output that nobody reads";
    (void)status;  // ended by SIGPIPE or with status 0: either is an end
  }
}

// A peer on a Unix socket that shuts its socket down, then reads what is
// queued for it, has taken nothing up: a WRITE over the bytes of a DATA
// reply still queued is never made, and the server ends as when its peer
// leaves, while its input is still open.
TEST(AsIfOneAtATime, APeerThatShutsItsSocketDownSeesNoLaterWrite) {
  constexpr uint32_t kLen = 32768;
  const std::string before(kLen, 'a');
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    dir.Write("f", before);
    ServerOptions opts;
    opts.stdout_socket = true;
    Client c(dir, opts);
    const std::string h = OpenCached(c, "f", before);
    if (h.empty()) return;
    const uint32_t read = c.NextId(), write = c.NextId();
    ASSERT_TRUE(c.server().Send(ReadPacket(read, h, 0, kLen).Framed() +
                                WritePacket(write, h, 0, std::string(kLen, 'b')).Framed()));
    // Time for the READ to be answered and the WRITE to wait behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(shutdown(c.server().output(), SHUT_RDWR), 0);
    // Time for the WRITE to go ahead, were it let.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ReadGives(c.server().Receive(std::chrono::seconds(10)), read, before))
        << "the DATA reply read after the shutdown shows a later WRITE";
    const int status = c.server().Wait(std::chrono::seconds(10));
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the server outlived its peer, waiting for output that nobody reads";
    EXPECT_TRUE(dir.Read("f") == before) << "the WRITE was made though the peer hung up";
  }
}

}  // namespace
}  // namespace stdsftp::test
