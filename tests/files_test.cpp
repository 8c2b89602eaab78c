// SPDX-License-Identifier: MIT
// The handle table in process: numbering across the 2^32 wrap; reads into
// pipes smaller than their data.
#include "service/files.h"
#include "service/pacing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

namespace stdsftp {
namespace {

std::shared_ptr<OpenFile> File(const std::string& path) {
  const struct stat none {};
  return std::make_shared<OpenFile>(sys::Fd(), path, none, false);
}

// The file registered under `handle`, by the path it was made with.
std::string PathOf(const HandleTable& t, const std::string& handle) {
  std::shared_ptr<OpenFile> f = t.Lookup(handle);
  return f ? f->path() : "(none)";
}

// After 2^32 opens the numbers come round again: those still in use are
// skipped, never replaced; those released are given out again.
TEST(HandleTable, NumbersComingRoundSkipLiveEntries) {
  HandleTable t;
  EXPECT_EQ(t.Register(File("a")), "1");
  EXPECT_EQ(t.Register(File("b")), "2");
  EXPECT_EQ(t.Register(File("c")), "3");
  EXPECT_TRUE(t.Release("2").found);

  t.ContinueAfter(0);  // as after 2^32 registrations
  EXPECT_EQ(t.Register(File("d")), "2");
  EXPECT_EQ(t.Register(File("e")), "4");
  EXPECT_EQ(PathOf(t, "1"), "a");
  EXPECT_EQ(PathOf(t, "2"), "d");
  EXPECT_EQ(PathOf(t, "3"), "c");
  EXPECT_EQ(PathOf(t, "4"), "e");
}

// Past 2^31 - 1 the numbers go on at -2^31, in use or not.
TEST(HandleTable, WrapsToTheLowestNumber) {
  HandleTable t;
  t.ContinueAfter(INT_MAX - 1);
  EXPECT_EQ(t.Register(File("max")), "2147483647");
  EXPECT_EQ(t.Register(File("min")), "-2147483648");
  EXPECT_EQ(t.Register(File("next")), "-2147483647");

  t.ContinueAfter(INT_MAX - 1);
  EXPECT_EQ(t.Register(File("skips three")), "-2147483646");
  EXPECT_EQ(PathOf(t, "2147483647"), "max");
  EXPECT_EQ(PathOf(t, "-2147483648"), "min");
  EXPECT_EQ(PathOf(t, "-2147483647"), "next");
  EXPECT_EQ(PathOf(t, "-2147483646"), "skips three");
}

// A READ of more than its pipe holds: the pipe takes what fits, the rest is
// copied behind it, and together they are the bytes the header announces.
TEST(Reads, DataPastTheirPipeAreCopiedBehindIt) {
  char path[] = "/tmp/stdsftp-files-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; i < 40000; ++i) content += static_cast<char>('a' + i % 23);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  HandleTable table;
  const std::string h = table.Register(std::make_shared<OpenFile>(sys::Fd(fd), path, st, false));
  unlink(path);
  PipePool small(4096);
  for (uint64_t offset : {uint64_t{0}, uint64_t{1}, uint64_t{4095}}) {
    SCOPED_TRACE(offset);
    Request r;
    r.type = SSH_FXP_READ;
    r.id = 9;
    r.handle = h;
    r.offset = offset;
    r.length = 32768;
    std::optional<Reply> reply = HandleRead(r, table, true, &small);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->head_size, 13u);
    EXPECT_EQ(LoadU32(reply->head + 9), 32768u) << "the count the header announces";
    ASSERT_GT(reply->piped, 0u) << "nothing went through the pipe";
    ASSERT_GT(reply->tail.size(), 0u) << "the pipe took it all: no tail copied";
    ASSERT_EQ(reply->piped + reply->tail.size(), 32768u);
    std::string data(reply->piped, '\0');
    size_t got = 0;
    ASSERT_EQ(sys::Read(reply->pipe.read.get(), data.data(), data.size(), &got), 0);
    ASSERT_EQ(got, reply->piped);
    data += std::string(reply->tail.view());
    EXPECT_TRUE(data == content.substr(offset, 32768)) << "the spliced and copied bytes differ from the file";
  }
}

}  // namespace
}  // namespace stdsftp
