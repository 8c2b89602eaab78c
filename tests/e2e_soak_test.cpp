// SPDX-License-Identifier: MIT
// A soak: many sessions in a row against the server binary, each a random
// pipelined mix of READ, WRITE, FSTAT, FSETSTAT and SETSTAT of the size,
// CLOSE and OPEN (some with TRUNC) over a few files, every reply compared
// exactly with what the same mix gives carried out one request at a time,
// and after every session the files byte by byte with the model's.
//
// The mixes go where pipelining is hard to get right: reads and writes of
// the same bytes, writes that move the end of file under reads, size changes
// by handle and by path, two handles on one file and a hard link to it; and
// in one round in four the replies are read only after a pause, while the
// data of earlier replies may still be on their way; every other round
// starts with the files out of the page cache.
//
// STDSFTP_SOAK_SEED picks another seed; STDSFTP_SOAK_SECONDS the time budget.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "test_util.h"

namespace stdsftp::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRead = 0x01, kWrite = 0x02, kTrunc = 0x10;
constexpr uint32_t kSizeAttr = 0x01;
constexpr uint8_t kFstat = 8, kSetstat = 9, kFsetstat = 10, kHandle = 102, kAttrs = 105;
constexpr uint32_t kMaxReadData = 32768;  // the most one DATA reply carries
constexpr int kMaxSessions = 40;
constexpr int kMinSessions = 20;
constexpr uint64_t kSpan = 192 * 1024;  // writes and sizes set start below this

// Three files; the first also has the name "l0", a hard link.
constexpr int kFiles = 3;
constexpr const char* kNames[] = {"f0", "f1", "f2", "l0"};
constexpr int kNameFile[] = {0, 1, 2, 0};
// Handles kept open: one per name, and a second on f1.
constexpr int kSlots = 5;
constexpr int kSlotName[kSlots] = {0, 1, 2, 3, 1};

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string Uint64(uint64_t v) {
  return BigEndian32(static_cast<uint32_t>(v >> 32)) + BigEndian32(static_cast<uint32_t>(v));
}

// Writes a file back and drops it from the page cache (where it can be: not
// on a file system in memory).
void DropFromCache(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_EQ(fdatasync(fd), 0);
  EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  close(fd);
}

// One request and its reply one at a time.
struct Op {
  std::string what;     // for messages
  std::string packet;   // framed
  std::string reply;    // framed; for FSTAT only the size counts
  bool fstat = false;
  uint64_t size = 0;    // FSTAT: the size it must see
  std::optional<std::string> data;  // READ answered with DATA: its bytes
};

class Soak {
 public:
  Soak(uint64_t seed, const TempDir& dir) : rng_(seed), dir_(dir) {
    for (int f = 0; f < kFiles; ++f) dir_.Write(kNames[f], "");
    EXPECT_EQ(link((dir_ / kNames[0]).c_str(), (dir_ / kNames[3]).c_str()), 0);
  }

  // Runs one session; returns the number of requests it checked.
  size_t RunSession() {
    Client c(dir_);
    EXPECT_EQ(c.Init().type, 2);
    for (int s = 0; s < kSlots; ++s) handles_[s] = c.OpenHandle(kNames[kSlotName[s]], kRead | kWrite);
    counter_ = kSlots;
    size_t requests = 0;
    const int rounds = 1 + static_cast<int>(rng_() % 6);
    for (int r = 0; r < rounds && mismatches_ == 0; ++r) requests += Round(c);
    for (const std::string& h : handles_) EXPECT_OK(c.Close(h));
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
    EXPECT_EQ(c.server().err(), "");
    for (int n = 0; n < 4; ++n) {
      if (dir_.Read(kNames[n]) != model_[kNameFile[n]]) {
        ++mismatches_;
        ADD_FAILURE() << kNames[n] << " differs from the model after the session";
      }
    }
    return requests + 2 * kSlots + 1;
  }

  int mismatches() const { return mismatches_; }
  uint64_t bytes_written() const { return bytes_written_; }
  int paused() const { return paused_; }

 private:
  uint64_t Pick(uint64_t lo, uint64_t hi) {  // [lo, hi]
    return lo + rng_() % (hi - lo + 1);
  }

  std::string RandomBytes(size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng_());
    return s;
  }

  // An offset in a file of `size` bytes: often near its end, where writes
  // move the end under reads; for a READ often just before the end, for a
  // WRITE often past it.
  uint64_t Offset(uint64_t size, bool write) {
    switch (rng_() % 3) {
      case 0: return write ? Pick(size, size + 8000) : Pick(size > 3000 ? size - 3000 : 0, size);
      case 1: return Pick(size > 8000 ? size - 8000 : 0, size + 4000);
      default: return Pick(0, size + 4000);
    }
  }

  static std::string Describe(const char* op, int slot, uint64_t a, uint64_t b) {
    return std::string(op) + " through handle " + std::to_string(slot) + " (" +
           kNames[kSlotName[slot]] + ") " + std::to_string(a) + " " + std::to_string(b);
  }

  // The next request of a round, carried out on the model.
  Op Next(uint32_t id) {
    Op op;
    const int slot = static_cast<int>(rng_() % kSlots);
    const std::string& h = handles_[slot];
    std::string& file = model_[kNameFile[kSlotName[slot]]];
    const uint64_t pick = rng_() % 100;
    if (pick < 32) {
      const uint64_t off = std::min(Offset(file.size(), true), kSpan);
      const size_t n = static_cast<size_t>(Pick(1, rng_() % 4 == 0 ? 40000 : 4000));
      const std::string data = RandomBytes(n);
      op.what = Describe("WRITE", slot, off, n);
      op.packet = WritePacket(id, h, off, data).Framed();
      op.reply = StatusWire(id, 0, "");
      if (file.size() < off + n) file.resize(off + n, '\0');
      file.replace(off, n, data);
      bytes_written_ += n;
    } else if (pick < 70) {
      const uint64_t off = Offset(file.size(), false);
      const auto len = static_cast<uint32_t>(Pick(0, rng_() % 4 == 0 ? 40000 : 4000));
      op.what = Describe("READ", slot, off, len);
      op.packet = ReadPacket(id, h, off, len).Framed();
      if (len > 0 && off >= file.size()) {
        op.reply = StatusWire(id, 1, "EOF");
      } else {
        const std::string data = len == 0 ? "" : file.substr(off, std::min(len, kMaxReadData));
        op.reply = Packet(103).U32(id).String(data).Framed();
        op.data = data;
      }
    } else if (pick < 80) {
      op.what = Describe("FSTAT", slot, 0, 0);
      op.packet = Packet(kFstat).U32(id).String(h).Framed();
      op.fstat = true;
      op.size = file.size();
    } else if (pick < 86) {
      const uint64_t size = Pick(0, kSpan + 48 * 1024);
      op.what = Describe("FSETSTAT size", slot, size, 0);
      op.packet = Packet(kFsetstat).U32(id).String(h).U32(kSizeAttr).Raw(Uint64(size)).Framed();
      op.reply = StatusWire(id, 0, "");
      file.resize(size, '\0');
    } else if (pick < 92) {
      const int name = static_cast<int>(rng_() % 4);
      const uint64_t size = Pick(0, kSpan + 48 * 1024);
      op.what = std::string("SETSTAT size of ") + kNames[name] + " " + std::to_string(size);
      op.packet = Packet(kSetstat).U32(id).String(kNames[name]).U32(kSizeAttr).Raw(Uint64(size)).Framed();
      op.reply = StatusWire(id, 0, "");
      model_[kNameFile[name]].resize(size, '\0');
    } else {
      // The CLOSE of a handle, and an OPEN that takes its place right behind
      // it (Reopen); requests after them use the new handle.
      op.what = Describe("CLOSE", slot, 0, 0);
      op.packet = ClosePacket(id, h).Framed();
      op.reply = StatusWire(id, 0, "");
      closing_.push_back(slot);
    }
    return op;
  }

  Op Reopen(uint32_t id, int slot) {
    Op op;
    const bool trunc = rng_() % 4 == 0;
    op.what = Describe(trunc ? "OPEN with TRUNC of" : "OPEN of", slot, 0, 0);
    const std::string handle = std::to_string(++counter_);
    op.packet = OpenPacket(id, kNames[kSlotName[slot]], kRead | kWrite | (trunc ? kTrunc : 0)).Framed();
    op.reply = Packet(kHandle).U32(id).String(handle).Framed();
    if (trunc) model_[kNameFile[kSlotName[slot]]].clear();
    handles_[slot] = handle;
    return op;
  }

  // One round: plan, send everything at once, then check every reply.
  size_t Round(Client& c) {
    // Every other round starts with the files out of the page cache, so
    // that reads wait for storage and run alongside later requests.
    if (rng_() % 2 == 0) {
      for (int f = 0; f < kFiles; ++f) DropFromCache(dir_ / kNames[f]);
    }
    std::vector<Op> ops;
    const int count = static_cast<int>(Pick(4, 24));
    for (int i = 0; i < count; ++i) {
      ops.push_back(Next(next_id_++));
      for (int slot : closing_) ops.push_back(Reopen(next_id_++, slot));
      closing_.clear();
    }
    std::string stream;
    for (const Op& op : ops) stream += op.packet;
    const bool pause = rng_() % 4 == 0;
    const auto wait = std::chrono::milliseconds(Pick(20, 100));
    // Sent from another thread: the replies must be read while it sends.
    std::thread sender([&] { EXPECT_TRUE(c.server().Send(stream)); });
    if (pause) {
      ++paused_;
      std::this_thread::sleep_for(wait);
    }
    for (size_t i = 0; i < ops.size(); ++i) {
      std::optional<Reply> r = c.server().Receive();
      if (!r) {
        ++mismatches_;
        ADD_FAILURE() << "no reply to request " << i << " of the round, " << ops[i].what;
        break;
      }
      Check(ops, i, *r);
    }
    sender.join();
    return ops.size();
  }

  void Check(const std::vector<Op>& ops, size_t i, const Reply& r) {
    const Op& op = ops[i];
    if (op.fstat) {
      const uint64_t size = ParseFileStatus(std::string_view(r.body).substr(std::min<size_t>(4, r.body.size()))).size;
      if (r.type == kAttrs && size == op.size) return;
    } else if (r.wire() == op.reply) {
      return;
    }
    if (mismatches_++ > 0) return;  // the first one tells the story
    std::string got;
    if (r.type == 101) {
      got = "status " + std::to_string(r.code()) + " " + r.message();
    } else if (r.type == kAttrs) {
      got = "size " + std::to_string(ParseFileStatus(std::string_view(r.body).substr(4)).size);
    } else if (r.type == 103 && op.data) {
      got = std::string("DATA (") + SameBytes(r.str(), *op.data).message() + ")";
    } else {
      got = "type " + std::to_string(r.type) + " with " + std::to_string(r.body.size()) + " bytes";
    }
    std::string want = op.fstat ? "size " + std::to_string(op.size) : std::to_string(op.reply.size()) + " bytes";
    std::string before;
    for (size_t k = 0; k < i; ++k) before += "\n  " + ops[k].what;
    ADD_FAILURE() << "request " << i << " of the round, " << op.what << ": got " << got << " (" << r.wire().size()
                  << " bytes), not what it gives one at a time (" << want << "); the round before it:" << before;
  }

  std::mt19937_64 rng_;
  const TempDir& dir_;
  std::string model_[kFiles];
  std::string handles_[kSlots];
  std::vector<int> closing_;  // slots closed by the request just planned
  uint32_t counter_ = 0;      // the server's handle counter
  uint32_t next_id_ = 100;
  int mismatches_ = 0;
  int paused_ = 0;
  uint64_t bytes_written_ = 0;
};

TEST(Soak, PipelinedSessionsGiveTheResultsOfOneAtATime) {
  uint64_t seed = EnvOr("STDSFTP_SOAK_SEED", 20240607);
  auto budget = std::chrono::seconds(EnvOr("STDSFTP_SOAK_SECONDS", 20));
  SCOPED_TRACE("STDSFTP_SOAK_SEED=" + std::to_string(seed));
  TempDir dir;
  Soak soak(seed, dir);
  auto start = Clock::now();
  int sessions = 0;
  size_t requests = 0;
  while (sessions < kMaxSessions && (sessions < kMinSessions || Clock::now() - start < budget)) {
    SCOPED_TRACE("session " + std::to_string(sessions));
    requests += soak.RunSession();
    ++sessions;
    if (soak.mismatches() > 0) break;
  }
  EXPECT_EQ(soak.mismatches(), 0);
  std::cout << "[ figures  ] seed " << seed << ": " << sessions << " sessions, " << requests
            << " requests, " << soak.paused() << " rounds read late, " << soak.bytes_written()
            << " bytes written, " << soak.mismatches() << " mismatches, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms\n";
}

}  // namespace
}  // namespace stdsftp::test
