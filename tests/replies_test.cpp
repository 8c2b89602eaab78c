// SPDX-License-Identifier: MIT
// Replies and the pipes that carry spliced data.
#include "service/replies.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace
}  // namespace stdsftp
