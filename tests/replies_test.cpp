// SPDX-License-Identifier: MIT
// Replies and the pipes that carry spliced data.
#include "service/replies.h"

#include <gtest/gtest.h>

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

// A new pipe has room for the largest read at any alignment, and says so.
TEST(Replies, PipesHoldTheLargestRead) {
  PipePool pool;
  std::optional<Pipe> p = pool.Get();
  ASSERT_TRUE(p);
  size_t have = 0;
  ASSERT_EQ(sys::PipeSize(p->write.get(), &have), 0);
  EXPECT_EQ(p->capacity, have);
  EXPECT_GE(p->capacity, PipePool::kWanted);
  const int fd = p->read.get();
  pool.Put(std::move(*p));
  std::optional<Pipe> again = pool.Get();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read.get(), fd) << "an emptied pipe is reused";
  pool.Put(std::move(*again));
  EXPECT_TRUE(pool.Drain());
  EXPECT_FALSE(pool.Drain());
}

}  // namespace
}  // namespace stdsftp
