// SPDX-License-Identifier: MIT
// Replies and the pipes that carry spliced data.
#include "service/replies.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>
#include <cerrno>

#include "service/locks.h"
#include "service/status.h"

namespace stdsftp {
namespace {

// The answer to a request that ran out of memory is built without memory,
// yet reads exactly as the status mapping words it.
TEST(Replies, NoMemoryReplyIsTheStatusReplyOfEnomem) {
  for (uint32_t id : {0u, 7u, 0xFFFFFFFFu}) {
    Reply r = NoMemoryReply(id);
    Buffer want = StatusReply(id, Error::Errno(ENOMEM));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(r.head), r.head_size), want.view());
    EXPECT_EQ(r.size(), want.size());
  }
}

// An emptied pipe is reused; a pool with a cap shrinks each new pipe to it
// (as any user may), so that the data past it take the copied tail.
TEST(Replies, PipesAreReusedAndKeptWithinTheCap) {
  PipePool pool;
  std::optional<Pipe> p = pool.Get();
  ASSERT_TRUE(p);
  const int fd = p->read.get();
  pool.Put(std::move(*p));
  std::optional<Pipe> again = pool.Get();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read.get(), fd) << "an emptied pipe is reused";
  pool.Put(std::move(*again));
  EXPECT_TRUE(pool.Drain());
  EXPECT_FALSE(pool.Drain());

  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  PipePool small(4096);
  std::optional<Pipe> q = small.Get();
  ASSERT_TRUE(q);
  size_t have = 0;
  ASSERT_EQ(sys::PipeSize(q->write.get(), &have), 0);
  EXPECT_LE(have, std::max<size_t>(4096, page)) << "the cap was not applied";
}

// A stream whose Unread, once asked, holds its answer (what was unread when
// asked) until told to give it: meanwhile a reply is written.
class SlowAnswer final : public Stream {
 public:
  Result Read(uint8_t*, size_t) override { return {0, Error::Eof()}; }
  Result Write(const struct iovec* pieces, size_t count) override {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) n += pieces[i].iov_len;
    return {n, std::nullopt};
  }
  Outcome Close() override { return std::nullopt; }
  bool CanSplice() override { return true; }
  Result Splice(int pipe, size_t n) override {
    std::string data(n, '\0');
    size_t got = 0;
    EXPECT_EQ(sys::Read(pipe, data.data(), n, &got), 0);
    MutexLock lock(mu_);
    unread_ += got;  // the peer takes nothing up
    return {got, std::nullopt};
  }
  Result Unread() override {
    MutexLock lock(mu_);
    const size_t now = unread_;
    asked_ = true;
    cv_.notify_all();
    cv_.wait(lock.native(), [&]() STDSFTP_REQUIRES(mu_) { return answer_; });
    return {now, std::nullopt};
  }
  void AwaitAsked() {
    MutexLock lock(mu_);
    cv_.wait(lock.native(), [&]() STDSFTP_REQUIRES(mu_) { return asked_; });
  }
  void Answer() {
    MutexLock lock(mu_);
    answer_ = true;
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  size_t unread_ STDSFTP_GUARDED_BY(mu_) = 0;
  bool asked_ STDSFTP_GUARDED_BY(mu_) = false;
  bool answer_ STDSFTP_GUARDED_BY(mu_) = false;
};

// Taken counts the bytes written before it asks the output what is unread:
// a reply written while it asks only makes the answer smaller. The other
// way round, a DATA reply spliced meanwhile would count as taken up while
// the output still holds every byte of it.
TEST(ReplyWriter, TakenCountsBeforeItAsks) {
  SlowAnswer out;
  PipePool pipes;
  ReplyWriter writer(out, pipes, 1);
  std::optional<Pipe> p = pipes.Get();
  ASSERT_TRUE(p);
  const std::string data(100, 'd');
  size_t put = 0;
  ASSERT_EQ(sys::Writev(p->write.get(), std::vector<struct iovec>{{const_cast<char*>(data.data()), data.size()}}.data(), 1, &put), 0);
  Reply r;
  const uint8_t head[13] = {};
  r.SetHead(head, sizeof head);
  r.pipe = std::move(*p);
  r.piped = data.size();
  uint64_t taken = 0;
  std::thread asking([&] { taken = writer.Taken().value_or(UINT64_MAX); });
  out.AwaitAsked();
  writer.Write(&r, 1);
  out.Answer();
  asking.join();
  EXPECT_EQ(r.written_to, 113u);
  EXPECT_LT(taken, r.written_to) << "data the output still holds counted as taken up";
}

// An output whose reader hung up, and which says so when asked what is
// unread.
class HungUp final : public Stream {
 public:
  Result Read(uint8_t*, size_t) override { return {0, Error::Eof()}; }
  Result Write(const struct iovec* pieces, size_t count) override {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) n += pieces[i].iov_len;
    written += n;
    return {n, std::nullopt};
  }
  Outcome Close() override { return std::nullopt; }
  bool CanSplice() override { return true; }
  Result Unread() override { return {0, Error::Errno(EPIPE)}; }
  void Abandon(const Error& why) override { abandoned = why.Text(); }
  size_t written = 0;
  std::string abandoned;
};

// A peer that hung up has taken nothing up, whatever was written, and the
// next write loses the output, as when the peer has left.
TEST(ReplyWriter, APeerThatHungUpHasTakenNothingUp) {
  HungUp out;
  PipePool pipes;
  ReplyWriter writer(out, pipes, 1);
  Reply first = NoMemoryReply(1);
  writer.Write(&first, 1);
  ASSERT_GT(out.written, 0u);
  EXPECT_FALSE(writer.Taken()) << "bytes counted as taken up by a peer that hung up";
  Reply second = NoMemoryReply(2);
  const size_t before = out.written;
  writer.Write(&second, 1);
  EXPECT_EQ(out.written, before) << "a reply written after the peer hung up";
  EXPECT_TRUE(writer.lost());
  EXPECT_EQ(out.abandoned, "write /dev/stdout: broken pipe");
}

}  // namespace
}  // namespace stdsftp
