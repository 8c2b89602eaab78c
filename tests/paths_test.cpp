// SPDX-License-Identifier: MIT
// Lexical cleaning of absolute paths, as REALPATH answers them.
#include "service/paths.h"

#include <string>

#include "test_util.h"

namespace stdsftp {
namespace {

using namespace std::literals;

TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/../../x/..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"///a///", "/a"},
      {"/.", "/"},
      {"/./", "/"},
      {"/a/..", "/"},
      {"/a/b/../..", "/"},
      {"/a/b/../../..", "/"},
      {"/a/b/c/../../d", "/a/d"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/", "/a/b"},
      // Only whole elements are special.
      {"/...", "/..."},
      {"/a/..b/.c/b..", "/a/..b/.c/b.."},
      {"/a/. /x", "/a/. /x"},
      // Bytes are kept as they are, zero bytes and non-UTF-8 included.
      {"/a\0b/c"sv, "/a\0b/c"sv},
      {"/a\0b/../c"sv, "/c"},
      {"/\xff\xfe/./x", "/\xff\xfe/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(CleanPath, LongPathsAreNotCut) {
  std::string in, want;
  for (int i = 0; i < 2000; ++i) {
    in += "//seg" + std::to_string(i) + "/./x/..";
    want += "/seg" + std::to_string(i);
  }
  EXPECT_EQ(CleanPath(in), want);
}

}  // namespace
}  // namespace stdsftp
