// A soak: many sessions in a row against the server binary, each a random
// pipelined mix of WRITE, READ, FSTAT, SETSTAT of the size and CLOSE over a
// few files, checked reply by reply and, after every session, byte by byte
// against a model of the files.
//
// Only outcomes that the scheduling fixes are predicted: within one round
// of pipelined requests the writes to a file cover distinct ranges (they all
// land, in any order), reads keep off those ranges and off anything a write
// may still extend the file over, FSTAT may see any size between the round's
// first and last, and a file whose size is set takes only commands, which
// run in order.
//
// STDSFTP_SOAK_SEED picks another seed; STDSFTP_SOAK_SECONDS the time budget.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "test_util.h"

namespace stdsftp::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kRead = 0x01, kWrite = 0x02, kCreat = 0x08;
constexpr int kFiles = 3;
constexpr int kMaxSessions = 200;
constexpr int kMinSessions = 20;
constexpr uint64_t kSpan = 192 * 1024;  // writes start below this offset

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string Uint64(uint64_t v) {
  return BigEndian32(static_cast<uint32_t>(v >> 32)) + BigEndian32(static_cast<uint32_t>(v));
}

// One request of a round and what its reply must be.
struct Op {
  enum Kind { kWriteOp, kReadOp, kFstat, kTruncate, kFstatAfterTruncate, kClose, kOpen };
  Op(Kind k, int f, uint64_t off = 0, std::string d = {})
      : kind(k), file(f), offset(off), data(std::move(d)) {}
  Kind kind;
  int file = 0;
  uint64_t offset = 0;
  std::string data;     // WRITE data; READ: the bytes expected
  uint32_t length = 0;  // READ
  uint64_t size_lo = 0, size_hi = 0;  // FSTAT: the sizes it may see
  bool eof = false;                   // READ: the end of the file
  std::string handle;                 // OPEN: the handle expected
};

class Soak {
 public:
  Soak(uint64_t seed, const TempDir& dir) : rng_(seed), dir_(dir) {}

  // Runs one session; returns the number of requests it checked.
  size_t RunSession() {
    Client c(dir_);
    EXPECT_EQ(c.Init().type, 2);
    handles_.clear();
    for (int f = 0; f < kFiles; ++f) handles_.push_back(c.OpenHandle(Name(f), kRead | kWrite | kCreat));
    counter_ = kFiles;
    size_t requests = 0;
    int rounds = 1 + static_cast<int>(rng_() % 6);
    for (int r = 0; r < rounds; ++r) requests += Round(c);
    for (const std::string& h : handles_) EXPECT_OK(c.Close(h));
    int status = c.Finish();
    EXPECT_TRUE(ExitedWith(status, 0));
    EXPECT_EQ(c.server().err(), "");
    for (int f = 0; f < kFiles; ++f) {
      if (dir_.Read(Name(f)) != model_[f]) {
        ++mismatches_;
        ADD_FAILURE() << Name(f) << " differs from the model after the session";
      }
    }
    return requests + 2 * kFiles + 1;
  }

  int mismatches() const { return mismatches_; }
  uint64_t bytes_written() const { return bytes_written_; }

 private:
  static std::string Name(int f) { return "f" + std::to_string(f); }

  uint64_t Pick(uint64_t lo, uint64_t hi) {  // [lo, hi]
    return lo + rng_() % (hi - lo + 1);
  }

  std::string RandomBytes(size_t n) {
    std::string s(n, '\0');
    for (char& ch : s) ch = static_cast<char>(rng_());
    return s;
  }

  static bool Overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) {
    return a < b + bn && b < a + an;
  }

  // Plans the requests of one round on one file that reads and writes.
  void PlanReadWrite(int f, std::vector<Op>* ops) {
    const std::string& now = model_[f];
    uint64_t size0 = now.size(), size1 = now.size();
    std::vector<Op> writes;
    for (int i = static_cast<int>(Pick(0, 5)); i > 0; --i) {
      for (int attempt = 0; attempt < 5; ++attempt) {
        uint64_t off = Pick(0, kSpan);
        size_t n = static_cast<size_t>(Pick(1, rng_() % 4 == 0 ? 40000 : 4000));
        bool clash = false;
        for (const Op& w : writes) clash |= Overlaps(off, n, w.offset, w.data.size());
        if (clash) continue;
        writes.push_back(Op{Op::kWriteOp, f, off, RandomBytes(n)});
        size1 = std::max<uint64_t>(size1, off + n);
        break;
      }
    }
    // A write past the end may move the end under a read at any moment.
    bool extends = size1 > size0;
    for (int i = static_cast<int>(Pick(0, 5)); i > 0; --i) {
      uint64_t off = Pick(0, size0 + (extends ? 0 : 3000));
      auto len = static_cast<uint32_t>(Pick(0, rng_() % 4 == 0 ? 40000 : 3000));
      uint64_t n = std::min<uint64_t>(len, 32768);
      if (extends && off + n > size0) continue;
      bool clash = false;
      for (const Op& w : writes) clash |= Overlaps(off, std::max<uint64_t>(n, 1), w.offset, w.data.size());
      if (clash) continue;
      Op rd{Op::kReadOp, f, off};
      rd.length = len;
      if (n > 0 && off >= size0) {
        rd.eof = true;
      } else if (off < size0) {
        rd.data = now.substr(off, n);
      }
      ops->push_back(std::move(rd));
    }
    for (int i = static_cast<int>(Pick(0, 2)); i > 0; --i) {
      Op st{Op::kFstat, f};
      st.size_lo = size0;
      st.size_hi = size1;
      ops->push_back(std::move(st));
    }
    for (Op& w : writes) ops->push_back(std::move(w));
  }

  // One round: plan, send everything at once, then check every reply.
  size_t Round(Client& c) {
    std::vector<Op> ops;
    std::vector<int> truncated;
    for (int f = 0; f < kFiles; ++f) {
      if (rng_() % 5 == 0) {
        truncated.push_back(f);
      } else {
        PlanReadWrite(f, &ops);
      }
    }
    std::shuffle(ops.begin(), ops.end(), rng_);
    // A size change is a command, as is FSTAT: placed among the others,
    // they still run in their order.
    for (int f : truncated) {
      Op t{Op::kTruncate, f, Pick(0, kSpan + 48 * 1024)};
      Op after{Op::kFstatAfterTruncate, f};
      after.size_lo = after.size_hi = t.offset;
      Op before{Op::kFstat, f};
      before.size_lo = before.size_hi = model_[f].size();
      size_t at = static_cast<size_t>(Pick(0, ops.size()));
      ops.insert(ops.begin() + static_cast<ptrdiff_t>(at), std::move(t));
      ops.insert(ops.begin() + static_cast<ptrdiff_t>(Pick(at + 1, ops.size())), std::move(after));
      if (rng_() % 2) ops.insert(ops.begin() + static_cast<ptrdiff_t>(Pick(0, at)), std::move(before));
    }
    // CLOSE waits for everything before it; the OPEN behind it gets the
    // next handle number.
    std::vector<int> reopened;
    for (int f = 0; f < kFiles; ++f) {
      if (rng_() % 4 != 0) continue;
      ops.push_back(Op{Op::kClose, f});
      Op open{Op::kOpen, f};
      open.handle = std::to_string(++counter_);
      ops.push_back(std::move(open));
      reopened.push_back(f);
    }

    std::string stream;
    uint32_t first_id = next_id_;
    for (const Op& op : ops) {
      uint32_t id = next_id_++;
      const std::string& h = handles_[op.file];
      switch (op.kind) {
        case Op::kWriteOp: stream += WritePacket(id, h, op.offset, op.data).Framed(); break;
        case Op::kReadOp: stream += ReadPacket(id, h, op.offset, op.length).Framed(); break;
        case Op::kFstat:
        case Op::kFstatAfterTruncate:
          stream += Packet(8).U32(id).String(h).Framed();
          break;
        case Op::kTruncate:
          stream += Packet(9).U32(id).String(Name(op.file)).U32(0x1).Raw(Uint64(op.offset)).Framed();
          break;
        case Op::kClose: stream += ClosePacket(id, h).Framed(); break;
        case Op::kOpen: stream += OpenPacket(id, Name(op.file), kRead | kWrite).Framed(); break;
      }
    }
    // Sent from another thread: the replies must be read while it sends.
    std::thread sender([&] { EXPECT_TRUE(c.server().Send(stream)); });
    for (size_t i = 0; i < ops.size(); ++i) {
      std::optional<Reply> r = c.server().Receive();
      if (!r) {
        ADD_FAILURE() << "reply " << i << " of the round missing";
        break;
      }
      Check(ops[i], first_id + static_cast<uint32_t>(i), *r);
    }
    sender.join();

    for (const Op& op : ops) {
      std::string& m = model_[op.file];
      if (op.kind == Op::kWriteOp) {
        if (m.size() < op.offset + op.data.size()) m.resize(op.offset + op.data.size(), '\0');
        m.replace(op.offset, op.data.size(), op.data);
        bytes_written_ += op.data.size();
      } else if (op.kind == Op::kTruncate) {
        m.resize(op.offset, '\0');
      } else if (op.kind == Op::kOpen) {
        handles_[op.file] = op.handle;
      }
    }
    return ops.size();
  }

  void Check(const Op& op, uint32_t id, const Reply& r) {
    SCOPED_TRACE("request " + std::to_string(id) + " on " + Name(op.file));
    bool ok = true;
    switch (op.kind) {
      case Op::kWriteOp:
      case Op::kTruncate:
      case Op::kClose:
        ok = r.wire() == StatusWire(id, 0, "");
        break;
      case Op::kReadOp:
        if (op.eof) {
          ok = r.wire() == StatusWire(id, 1, "EOF");
        } else {
          ok = r.type == 103 && r.id() == id && r.str() == op.data;
        }
        break;
      case Op::kFstat:
      case Op::kFstatAfterTruncate: {
        uint64_t size = ParseFileStatus(r.body.substr(4)).size;
        ok = r.type == 105 && r.id() == id && size >= op.size_lo && size <= op.size_hi;
        break;
      }
      case Op::kOpen:
        ok = r.type == 102 && r.id() == id && r.str() == op.handle;
        break;
    }
    if (!ok) {
      ++mismatches_;
      ADD_FAILURE() << "unexpected reply of type " << int{r.type} << ": "
                    << (r.type == 101 ? r.message() : std::to_string(r.body.size()) + " bytes");
    }
  }

  std::mt19937_64 rng_;
  const TempDir& dir_;
  std::string model_[kFiles];
  std::vector<std::string> handles_;
  uint32_t counter_ = 0;  // the server's handle counter
  uint32_t next_id_ = 100;
  int mismatches_ = 0;
  uint64_t bytes_written_ = 0;
};

TEST(Soak, PipelinedSessionsMatchTheModel) {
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
    if (soak.mismatches() > 0) break;  // the first one tells the story
  }
  EXPECT_EQ(soak.mismatches(), 0);
  std::cout << "[ figures  ] seed " << seed << ": " << sessions << " sessions, " << requests
            << " requests, " << soak.bytes_written() << " bytes written, "
            << soak.mismatches() << " mismatches, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()
            << " ms\n";
}

}  // namespace
}  // namespace stdsftp::test
