// SPDX-License-Identifier: MIT
// The session over a stream in memory that hands its input over in pieces of
// chosen sizes: whatever the pieces, the replies are the same bytes.
#include "service/session.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "service/locks.h"

namespace stdsftp {
namespace {

class PieceStream final : public Stream {
 public:
  // Each Read returns the next `pieces` size (cycling), at most what is asked.
  PieceStream(std::string in, std::vector<size_t> pieces)
      : in_(std::move(in)), pieces_(std::move(pieces)) {}

  Result Read(uint8_t* buf, size_t n) override {
    if (at_ == in_.size()) return {0, Error::Eof()};
    size_t k = std::min({n, in_.size() - at_, pieces_[reads_++ % pieces_.size()]});
    std::memcpy(buf, in_.data() + at_, k);
    at_ += k;
    return {k, std::nullopt};
  }
  // Takes at most `limit` bytes in all, then fails as a full file would.
  Result Write(const struct iovec* pieces, size_t count) override {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t k = std::min(pieces[i].iov_len, limit - out_.size());
      out_.append(static_cast<const char*>(pieces[i].iov_base), k);
      n += k;
      if (k < pieces[i].iov_len) return {n, Error::Path("write", "/dev/stdout", Error::Errno(EFBIG))};
    }
    return {n, std::nullopt};
  }
  Outcome Close() override { return std::nullopt; }
  void Abandon(const Error& why) override { abandoned.push_back(why.Text()); }
  // An output that says it takes spliced data, then refuses them.
  bool CanSplice() override { return refuses_splice; }
  Result Splice(int, size_t) override { return {0, Error::Errno(EINVAL)}; }

  const std::string& out() const { return out_; }
  size_t reads() const { return reads_; }

  size_t limit = SIZE_MAX;
  bool refuses_splice = false;
  std::vector<std::string> abandoned;

 private:
  std::string in_, out_;
  std::vector<size_t> pieces_;
  size_t at_ = 0, reads_ = 0;
};

std::string U32(uint32_t v) {
  uint8_t b[4];
  StoreU32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}
std::string Str(std::string_view s) { return U32(static_cast<uint32_t>(s.size())) + std::string(s); }
std::string Frame(uint8_t type, const std::string& body) {
  return U32(static_cast<uint32_t>(body.size() + 1)) + static_cast<char>(type) + body;
}

// A session's input: INIT, an OPEN of /dev/null for writing, WRITEs of all
// sizes up to the largest a packet holds (so packets cross the ends of the
// input blocks at every point), STATs between them, and a CLOSE.
std::string Script() {
  std::string in = Frame(SSH_FXP_INIT, U32(3));
  in += Frame(SSH_FXP_OPEN, U32(1) + Str("/dev/null") + U32(SSH_FXF_WRITE) + U32(0));
  uint32_t id = 2;
  for (size_t size : {0, 1, 100, 4096, 32768, 65536, 100000, 262000, 3, 32767}) {
    for (int i = 0; i < 3; ++i) {
      in += Frame(SSH_FXP_WRITE, U32(id++) + Str("1") + std::string(8, '\0') +
                                     Str(std::string(size, static_cast<char>('a' + i))));
      in += Frame(SSH_FXP_STAT, U32(id++) + Str("/"));
    }
  }
  in += Frame(SSH_FXP_CLOSE, U32(id) + Str("1"));
  return in;
}

std::string Serve(const std::string& in, std::vector<size_t> pieces, Outcome* end = nullptr) {
  PieceStream s(in, std::move(pieces));
  Session session(s);
  Outcome e = session.Run();
  if (end != nullptr) *end = e;
  return s.out();
}

TEST(SessionInput, RepliesDoNotDependOnHowInputArrives) {
  const std::string in = Script();
  const std::string want = Serve(in, {1 << 20});  // many packets per read
  // Every request is answered: the OPEN's handle and a status per WRITE.
  ASSERT_GT(want.size(), 99u + 60 * 24);
  const std::vector<std::vector<size_t>> kPieces = {
      {1},                 // one byte at a time
      {3, 5},              // length fields split
      {7919},              // a prime: packets split everywhere
      {65536},             // as a pipe hands it over
      {4, 1, 200000, 13},  // a mix
  };
  for (const auto& p : kPieces) {
    SCOPED_TRACE(p[0]);
    Outcome end;
    EXPECT_TRUE(Serve(in, p, &end) == want);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->IsEof()) << end->Text();
  }
}

// Where the input ends decides how the session ends.
TEST(SessionInput, EndsOfInput) {
  const std::string init = Frame(SSH_FXP_INIT, U32(3));
  struct Case {
    const char* what;
    std::string in;
    std::string end;
  };
  const Case kCases[] = {
      {"between packets", init, "EOF"},
      {"inside a length field", init + std::string("\0\0", 2), "unexpected EOF"},
      {"right after a length field", init + U32(9), "EOF"},
      {"inside a body", init + U32(9) + "\x11", "unexpected EOF"},
      {"a length past the limit", init + U32(kMaxPacket + 1), "packet too long"},
      {"a zero length", init + U32(0), "packet too short"},
  };
  for (const Case& k : kCases) {
    for (size_t piece : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(k.what);
      SCOPED_TRACE(piece);
      Outcome end;
      const std::string out = Serve(k.in, {piece}, &end);
      EXPECT_EQ(out, VersionReply().view());
      ASSERT_TRUE(end);
      EXPECT_EQ(end->Text(), k.end);
    }
  }
}

// A reply that cannot be written, in part or whole, leaves the peer waiting
// for it forever: the session ends with that failure, writes nothing more
// and reads no further input.
TEST(SessionOutput, AReplyNotWrittenEndsTheSession) {
  std::string in = Frame(SSH_FXP_INIT, U32(3));
  for (uint32_t id = 1; id <= 40; ++id) in += Frame(SSH_FXP_STAT, U32(id) + Str("/"));
  const size_t version = VersionReply().size();
  struct Case {
    const char* what;
    size_t limit;
  };
  const Case kCases[] = {
      {"cut inside the second reply", version + 5},
      {"cut inside the first reply", 20},
      {"refused where the second reply begins", version},
  };
  for (const Case& k : kCases) {
    for (size_t piece : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(k.what);
      SCOPED_TRACE(piece);
      PieceStream s(in, {piece});
      s.limit = k.limit;
      Session session(s);
      Outcome end = session.Run();
      ASSERT_TRUE(end);
      EXPECT_EQ(s.out().size(), k.limit) << "wrote past the failure";
      EXPECT_EQ(end->Text(), "write /dev/stdout: file too large");
      EXPECT_EQ(s.abandoned, std::vector<std::string>{"write /dev/stdout: file too large"});
      // Commands are answered on the reading task: it stops at the first.
      if (piece == 1) {
        EXPECT_LT(s.reads(), in.size()) << "went on reading after the output was lost";
      }
    }
  }
}

// File data moved into a reply's pipe reach the peer even where the output
// refuses the splice out: they are copied out of the pipe instead.
TEST(SessionOutput, RefusedSpliceOutIsWrittenFromACopy) {
  char path[] = "/tmp/stdsftp-session-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; i < 40000; ++i) content += static_cast<char>('a' + i % 26);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fd);
  const std::string in = Frame(SSH_FXP_INIT, U32(3)) +
                         Frame(SSH_FXP_OPEN, U32(1) + Str(path) + U32(SSH_FXF_READ) + U32(0)) +
                         Frame(SSH_FXP_READ, U32(2) + Str("1") + std::string(8, '\0') + U32(32768)) +
                         Frame(SSH_FXP_CLOSE, U32(3) + Str("1"));
  PieceStream s(in, {1 << 20});
  s.refuses_splice = true;
  Session session(s);
  Outcome end = session.Run();
  unlink(path);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->IsEof()) << end->Text();
  EXPECT_TRUE(s.abandoned.empty()) << "lost the stream over a refused splice";
  const std::string data = U32(9 + 32768) + static_cast<char>(SSH_FXP_DATA) + U32(2) + U32(32768) +
                           content.substr(0, 32768);
  const size_t at = s.out().find(data.substr(0, 13));
  ASSERT_NE(at, std::string::npos) << "no DATA reply";
  EXPECT_TRUE(s.out().compare(at, data.size(), data) == 0) << "the DATA reply's bytes differ";
}

// An output that takes spliced data and reports the fixed fields of a DATA
// reply taken up but its data not, until told otherwise: the order in which
// the writer counts the bytes written decides, every run, whether a WRITE
// over those bytes waits.
class HeldDataStream final : public Stream {
 public:
  explicit HeldDataStream(std::string in) : in_(std::move(in)) {}
  Result Read(uint8_t* buf, size_t n) override {
    const size_t k = std::min(n, in_.size() - at_);
    if (k == 0) return {0, Error::Eof()};
    std::memcpy(buf, in_.data() + at_, k);
    at_ += k;
    return {k, std::nullopt};
  }
  Result Write(const struct iovec* pieces, size_t count) override {
    MutexLock lock(mu_);
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
      out_.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
      n += pieces[i].iov_len;
    }
    return {n, std::nullopt};
  }
  Outcome Close() override { return std::nullopt; }
  bool CanSplice() override { return true; }
  Result Splice(int pipe, size_t n) override {
    std::string data(n, '\0');
    size_t got = 0;
    while (got < n) {
      const ssize_t r = read(pipe, data.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    MutexLock lock(mu_);
    out_.append(data, 0, got);
    spliced_ += got;
    return {got, std::nullopt};
  }
  Result Unread() override {
    MutexLock lock(mu_);
    ++asked_;
    return {released_ ? 0 : spliced_, std::nullopt};
  }
  // Lets the peer take the data up; returns how much output there was then.
  size_t Release() {
    MutexLock lock(mu_);
    released_ = true;
    return out_.size();
  }
  int asked() {
    MutexLock lock(mu_);
    return asked_;
  }
  // Once Run has returned, with no other task left to write.
  const std::string& out() const STDSFTP_NO_THREAD_SAFETY_ANALYSIS { return out_; }

 private:
  std::string in_;
  size_t at_ = 0;
  Mutex mu_;
  std::string out_ STDSFTP_GUARDED_BY(mu_);
  size_t spliced_ STDSFTP_GUARDED_BY(mu_) = 0;
  bool released_ STDSFTP_GUARDED_BY(mu_) = false;
  int asked_ STDSFTP_GUARDED_BY(mu_) = 0;
};

TEST(SessionOutput, DataAreTakenUpOnlyOnceTheyHaveLeft) {
  char path[] = "/tmp/stdsftp-session-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string before(32768, 'a'), after(32768, 'b');
  ASSERT_EQ(write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
  close(fd);
  const std::string in =
      Frame(SSH_FXP_INIT, U32(3)) +
      Frame(SSH_FXP_OPEN, U32(1) + Str(path) + U32(SSH_FXF_READ | SSH_FXF_WRITE) + U32(0)) +
      Frame(SSH_FXP_READ, U32(2) + Str("1") + std::string(8, '\0') + U32(32768)) +
      Frame(SSH_FXP_WRITE, U32(3) + Str("1") + std::string(8, '\0') + Str(after)) +
      Frame(SSH_FXP_CLOSE, U32(4) + Str("1"));
  HeldDataStream s(in);
  Outcome end;
  std::thread run([&] {
    Session session(s);
    end = session.Run();
  });
  // The WRITE waits for the data, asking the output again and again; were
  // they counted before they left, it would not wait at all.
  for (auto start = std::chrono::steady_clock::now();
       s.asked() < 3 && std::chrono::steady_clock::now() - start < std::chrono::seconds(2);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const size_t released_at = s.Release();
  run.join();
  unlink(path);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->IsEof()) << end->Text();
  const std::string data = Frame(SSH_FXP_DATA, U32(2) + Str(before));
  const std::string written = Frame(SSH_FXP_STATUS, U32(3) + U32(0) + Str("") + Str(""));
  EXPECT_NE(s.out().find(data), std::string::npos) << "no DATA reply of the bytes before the WRITE";
  const size_t at = s.out().find(written);
  ASSERT_NE(at, std::string::npos) << "no reply to the WRITE";
  EXPECT_GE(at, released_at) << "the WRITE ran while its bytes were still on their way";
}

}  // namespace
}  // namespace stdsftp
