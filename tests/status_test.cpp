// SPDX-License-Identifier: MIT
// Error values: the errno text table, the text of each kind, the status
// mapping in its fixed order, and the status reply's bytes.
#include "service/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace stdsftp {
namespace {

// Every row: its value is found and gives the row's own text, bare and as the
// cause of a path error, with the code of the errno rule. Every meaning of
// the table has a constant on Linux, so no row is dropped there.
TEST(ErrnoText, EveryRow) {
  // Rows come from the table itself, so this loop covers whatever the table holds. It can't notice
  // a missing meaning, which is why the row count is pinned separately.
  const std::span<const ErrnoTextRow> rows = ErrnoTextRows();
#ifdef __linux__
  // With the generic numbering, the values 1 to 133 less the two empty slots 41 and 58 give 131
  // rows. Adding or dropping a row means changing this number too.
  EXPECT_EQ(rows.size(), 131u);
#endif
  std::set<int> values;
  for (const ErrnoTextRow& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_GT(row.err, 0);
    // insert().second is false when the value is already in the set, so two rows sharing one
    // number fail here instead of one silently hiding the other.
    EXPECT_TRUE(values.insert(row.err).second) << "a second row for one value";
    EXPECT_EQ(ErrnoText(row.err), row.text);
    EXPECT_EQ(Error::Errno(row.err).Text(), row.text);
    EXPECT_EQ(Error::Path("op", "p", Error::Errno(row.err)).Text(),
              std::string("op p: ") + row.text);
    // Only two values get a code of their own. EACCES falls into the last branch, so "permission
    // denied" as an errno text goes out with the general failure code, not
    // SSH_FX_PERMISSION_DENIED.
    const uint32_t code = row.err == EPERM    ? SSH_FX_PERMISSION_DENIED
                          : row.err == ENOENT ? SSH_FX_NO_SUCH_FILE
                                              : SSH_FX_FAILURE;
    EXPECT_EQ(Error::Errno(row.err).StatusCode(), code);
  }
}

// Texts go by meaning, through the target's constants: the errors file
// operations meet, among them those whose numbers differ between processors
// (MIPS numbers ELOOP 90, ENOTEMPTY 93, ENAMETOOLONG 78, EDQUOT 1133,
// EOPNOTSUPP 122 and ETIMEDOUT 145; x86 and ARM 40, 39, 36, 122, 95, 110).
TEST(ErrnoText, ByMeaning) {
  struct Case {
    int err;
    const char* text;
  };
  // ENOTSUP and EOPNOTSUPP are the same number on Linux. Listing both is harmless in an array
  // walked in order, where a switch or a table keyed by value would clash. The EHWPOISON text
  // contains 133 as fixed wording, expected even on a target that gives the constant another
  // number.
  const Case kCases[] = {
      {ELOOP, "too many levels of symbolic links"},
      {ENOTEMPTY, "directory not empty"},
      {ENAMETOOLONG, "file name too long"},
      {EDQUOT, "disk quota exceeded"},
      {ENOTSUP, "operation not supported"},
      {EOPNOTSUPP, "operation not supported"},
      {ETIMEDOUT, "connection timed out"},
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {EIO, "input/output error"},
      {EBADF, "bad file descriptor"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {EBUSY, "device or resource busy"},
      {EEXIST, "file exists"},
      {EXDEV, "invalid cross-device link"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EINVAL, "invalid argument"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ETXTBSY, "text file busy"},
      {EFBIG, "file too large"},
      {ENOSPC, "no space left on device"},
      {ESPIPE, "illegal seek"},
      {EROFS, "read-only file system"},
      {EMLINK, "too many links"},
      {ENOSYS, "function not implemented"},
      {EOVERFLOW, "value too large for defined data type"},
      {ESTALE, "stale NFS file handle"},
      {EMSGSIZE, "message too long"},
      {EPROTONOSUPPORT, "protocol not supported"},
      {EHWPOISON, "unknown error 133"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.text);
    EXPECT_EQ(Error::Errno(c.err).Text(), c.text);
  }
}

// Values without a row: zero, negatives, the extremes, the first gap among
// the positive values and the one past the largest.
TEST(ErrnoText, NoRow) {
  std::set<int> values;
  for (const ErrnoTextRow& row : ErrnoTextRows()) values.insert(row.err);
  // Counts up from 1 to the smallest positive value without a row; the set is finite, so the loop
  // ends. With the generic numbering it stops at 41.
  int gap = 1;
  while (values.count(gap) != 0) ++gap;
  // A std::set is sorted, so its last element is the largest value: 133 gives 134 with the generic
  // numbering. The table must not be empty, or rbegin() would have nothing to refer to.
  const int past = *values.rbegin() + 1;
  // -133 mirrors a value that has a row under the generic numbering, so a lookup that dropped the
  // sign would be caught. INT_MAX and INT_MIN catch indexing without a range check.
  for (int err : {0, -1, -2, -133, INT_MAX, INT_MIN, gap, past}) {
    SCOPED_TRACE(err);
    EXPECT_EQ(ErrnoText(err), "errno " + std::to_string(err));
    EXPECT_EQ(Error::Errno(err).Text(), "errno " + std::to_string(err));
    // Zero is included: an errno of 0 is still an error and maps to failure, never to SSH_FX_OK.
    EXPECT_EQ(Error::Errno(err).StatusCode(), SSH_FX_FAILURE);
  }
  // Spelled out as a literal, so the expectation does not depend on std::to_string. INT_MIN has no
  // positive counterpart in int, so formatting by negating first would overflow.
  EXPECT_EQ(ErrnoText(INT_MIN), "errno -2147483648");
}

// Where the target numbers errors as x86 and ARM do, the numbers the table
// was laid out by: its empty slots, its last row and the first number past it.
TEST(ErrnoText, GenericNumbering) {
  // GTEST_SKIP returns from the test body, so the fixed numbers below are checked only where these
  // three constants have their generic values.
  if constexpr (ELOOP != 40 || ENOTEMPTY != 39 || EDQUOT != 122) {
    GTEST_SKIP() << "this target numbers its errors differently";
  }
  EXPECT_EQ(ErrnoText(41), "errno 41");
  EXPECT_EQ(ErrnoText(58), "errno 58");
  // This text comes from a row, unlike the "errno 134" of the next line, which is the fallback for
  // a value without one.
  EXPECT_EQ(ErrnoText(133), "unknown error 133");
  EXPECT_EQ(ErrnoText(134), "errno 134");
  EXPECT_EQ(ErrnoText(200), "errno 200");
  EXPECT_EQ(Error::Errno(41).StatusCode(), SSH_FX_FAILURE);
}

// One error with the code and text expected of it. StatusMapping and StatusReply both run through
// these cases, so a new row is checked as a value and as reply bytes.
struct MappingCase {
  const char* what;
  Error error;
  uint32_t code;
  std::string text;
};

// The order of the mapping's tests, row by row, then cases that show a cause
// is looked at one layer deep only and never by its text.
std::vector<MappingCase> MappingCases() {
  // Plain numbers serve here because Linux numbers these low errors alike on its targets;
  // ENOTEMPTY below varies, so it goes by name.
  const Error enoent = Error::Errno(2), eperm = Error::Errno(1),
              eacces = Error::Errno(13);
  // Errno 2 gives code 2 bare or directly under any of the three wrappers. Errno 1 gives 3 only
  // when bare or under Path; under TwoPath or Syscall it gives 4. Errno 13 gives 4 throughout. A
  // second wrapper hides the errno from the code but not from the text: errno 2 inside two path
  // errors yields 4. The path with a NUL byte needs its explicit length of 5, or the literal would
  // end after two bytes.
  return {
      {"path error, cause errno 2", Error::Path("open", "a", enoent), 2,
       "open a: no such file or directory"},
      {"path error, cause errno 1", Error::Path("chown", "a", eperm), 3,
       "chown a: operation not permitted"},
      {"path error, cause errno 13", Error::Path("open", "d/a", eacces), 4,
       "open d/a: permission denied"},
      {"path error, cause errno 17",
       Error::Path("mkdir", "d", Error::Errno(17)), 4, "mkdir d: file exists"},
      {"path error, cause errno 20",
       Error::Path("stat", "f/x", Error::Errno(20)), 4,
       "stat f/x: not a directory"},
      {"path error, cause errno 21", Error::Path("open", "d", Error::Errno(21)),
       4, "open d: is a directory"},
      {"path error, cause ENOTEMPTY",
       Error::Path("remove", "d", Error::Errno(ENOTEMPTY)), 4,
       "remove d: directory not empty"},
      {"path error, cause a plain message",
       Error::Path("read", "f", Error::Message("file already closed")), 4,
       "read f: file already closed"},
      {"path error, cause negative offset",
       Error::Path("readat", "f", Error::Message("negative offset")), 4,
       "readat f: negative offset"},
      {"path error, cause unexpected EOF",
       Error::Path("write", "f", Error::Message("unexpected EOF")), 4,
       "write f: unexpected EOF"},
      {"two-path error, cause errno 2",
       Error::TwoPath("rename", "a", "b", enoent), 2,
       "rename a b: no such file or directory"},
      {"two-path error, cause errno 1",
       Error::TwoPath("rename", "a", "b", eperm), 4,
       "rename a b: operation not permitted"},
      {"two-path error, cause errno 13",
       Error::TwoPath("rename", "a", "b", eacces), 4,
       "rename a b: permission denied"},
      {"system-call error, cause errno 2", Error::Syscall("getwd", enoent), 2,
       "getwd: no such file or directory"},
      {"system-call error, cause errno 1", Error::Syscall("getwd", eperm), 4,
       "getwd: operation not permitted"},
      {"system-call error, cause errno 13", Error::Syscall("getwd", eacces), 4,
       "getwd: permission denied"},
      {"bare errno 2", enoent, 2, "no such file or directory"},
      {"bare errno 1", eperm, 3, "operation not permitted"},
      {"bare errno 9", Error::Errno(9), 4, "bad file descriptor"},
      {"bare errno 22", Error::Errno(22), 4, "invalid argument"},
      {"bare errno 13", eacces, 4, "permission denied"},
      {"status-code error 8", Error::Code(8), 8, "operation unsupported"},
      {"end-of-file marker", Error::Eof(), 1, "EOF"},
      {"plain message", Error::Message("packet too short"), 4,
       "packet too short"},

      {"empty operation word", Error::Path("", "a", Error::Errno(20)), 4,
       " a: not a directory"},
      {"empty path", Error::Path("stat", "", enoent), 2,
       "stat : no such file or directory"},
      {"two-path error, empty second path",
       Error::TwoPath("rename", "a", "", enoent), 2,
       "rename a : no such file or directory"},
      {"path bytes as they are",
       Error::Path("open", std::string_view("a\xff\0\nb", 5), enoent), 2,
       "open " + std::string("a\xff\0\nb", 5) + ": no such file or directory"},
      {"wrapped end-of-file marker", Error::Path("read", "f", Error::Eof()), 4,
       "read f: EOF"},
      {"cause a path error with errno 2",
       Error::Path("x", "p", Error::Path("open", "a", enoent)), 4,
       "x p: open a: no such file or directory"},
      {"cause a path error with errno 1",
       Error::Path("x", "p", Error::Path("chown", "a", eperm)), 4,
       "x p: chown a: operation not permitted"},
      {"cause a system-call error with errno 2",
       Error::Path("x", "p", Error::Syscall("getwd", enoent)), 4,
       "x p: getwd: no such file or directory"},
      {"cause a status-code error", Error::Path("x", "p", Error::Code(2)), 4,
       "x p: no such file"},
      {"plain message reading like errno 2",
       Error::Message("no such file or directory"), 4,
       "no such file or directory"},
      {"bare errno 0", Error::Errno(0), 4, "errno 0"},
  };
}

TEST(StatusMapping, CodeAndText) {
  for (const MappingCase& c : MappingCases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.StatusCode(), c.code);
    EXPECT_EQ(c.error.Text(), c.text);
  }
}

TEST(StatusMapping, StatusCodeErrors) {
  const char* kTexts[] = {"OK",
                          "EOF",
                          "no such file",
                          "permission denied",
                          "failure",
                          "bad message",
                          "no connection",
                          "connection lost",
                          "operation unsupported"};
  // The bound must match the entries in kTexts, since the code is used directly as the index.
  for (uint32_t code = 0; code < 9; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Error::Code(code).Text(), kTexts[code]);
    EXPECT_EQ(Error::Code(code).StatusCode(), code);
  }
  // 9 is the first code past the named ones; the largest value shows that the text lookup must
  // check its range before indexing.
  for (uint32_t code : {9u, 100u, 0xffffffffu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Error::Code(code).Text(), "failure");
  }
}

// Copies the bytes out, so the result stays valid after a temporary reply buffer is gone, and
// comparison covers embedded zero bytes.
std::string Bytes(const Buffer& b) { return std::string(b.view()); }

// The explicit length of 4 keeps zero bytes, which a C-string constructor would stop at.
std::string Be32(uint32_t v) {
  uint8_t b[4];
  StoreU32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

// The fixed 17 bytes are type (1), id (4), code (4), message count (4) and language count (4); the
// length field does not count itself, so the success reply is 21 bytes. Its literal also pins the
// byte order without going through Be32.
TEST(StatusReply, Bytes) {
  // Success: length 17, code 0, message and language tag of count 0.
  EXPECT_EQ(Bytes(StatusReply(0x01020304, std::nullopt)),
            std::string(
                "\0\0\0\x11\x65\x01\x02\x03\x04\0\0\0\0\0\0\0\0\0\0\0\0", 21));
  for (const MappingCase& c : MappingCases()) {
    SCOPED_TRACE(c.what);
    // The id must come back unchanged over its whole range, zero and the largest value included.
    for (uint32_t id : {0u, 7u, 0xffffffffu}) {
      // For the end-of-file marker the text "EOF" makes the length field 17 + 3 = 20 and the reply
      // 24 bytes. Sizes count bytes, so the path holding a NUL must arrive whole and not be cut
      // there.
      std::string want = Be32(static_cast<uint32_t>(17 + c.text.size())) +
                         "\x65" + Be32(id) + Be32(c.code) +
                         Be32(static_cast<uint32_t>(c.text.size())) + c.text +
                         Be32(0);
      EXPECT_EQ(Bytes(StatusReply(id, c.error)), want);
    }
  }
}

}  // namespace
}  // namespace stdsftp
