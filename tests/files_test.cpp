// SPDX-License-Identifier: MIT
// The handle table in process: numbering across the 2^32 wrap.
#include "service/files.h"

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

}  // namespace
}  // namespace stdsftp
