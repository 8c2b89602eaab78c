// SPDX-License-Identifier: MIT
// A first pass through the server: version, a file up and down, a listing.

#include "test_util.h"

namespace stdsftp::test {
namespace {

TEST(Smoke, UploadDownloadList) {
  TempDir dir;
  Client c(dir);
  EXPECT_EQ(c.Init().wire().size(), 99u);
  std::string h = c.OpenHandle("f", 0x02 | 0x08);
  EXPECT_OK(c.Write(h, 0, "hello"));
  EXPECT_OK(c.Close(h));
  EXPECT_EQ(dir.Read("f"), "hello");
  h = c.OpenHandle("f", 0x01);
  Reply d = c.Read(h, 0, 100);
  EXPECT_EQ(d.type, 103);
  EXPECT_EQ(d.str(), "hello");
  EXPECT_STATUS(c.Read(h, 5, 100), 1u, "EOF");
  std::string dh = c.Opendir(".").str();
  Reply names = c.Readdir(dh);
  ASSERT_EQ(names.type, 104);
  EXPECT_EQ(ParseNames(names).size(), 1u);
  int st = c.Finish();
  EXPECT_TRUE(ExitedWith(st, 0));
  EXPECT_EQ(c.server().err(), "");
}

}  // namespace
}  // namespace stdsftp::test
