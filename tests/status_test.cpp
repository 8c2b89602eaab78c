// Error values: the errno text table, the text of each kind, the status
// mapping in its fixed order, and the status reply's bytes.
#include "service/status.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

namespace stdsftp {
namespace {

// Slot N holds the text for errno N; empty slots take the "errno N" form.
constexpr const char* kErrnoTexts[134] = {
    nullptr,                                              // 0
    "operation not permitted",                            // 1
    "no such file or directory",                          // 2
    "no such process",                                    // 3
    "interrupted system call",                            // 4
    "input/output error",                                 // 5
    "no such device or address",                          // 6
    "argument list too long",                             // 7
    "exec format error",                                  // 8
    "bad file descriptor",                                // 9
    "no child processes",                                 // 10
    "resource temporarily unavailable",                   // 11
    "cannot allocate memory",                             // 12
    "permission denied",                                  // 13
    "bad address",                                        // 14
    "block device required",                              // 15
    "device or resource busy",                            // 16
    "file exists",                                        // 17
    "invalid cross-device link",                          // 18
    "no such device",                                     // 19
    "not a directory",                                    // 20
    "is a directory",                                     // 21
    "invalid argument",                                   // 22
    "too many open files in system",                      // 23
    "too many open files",                                // 24
    "inappropriate ioctl for device",                     // 25
    "text file busy",                                     // 26
    "file too large",                                     // 27
    "no space left on device",                            // 28
    "illegal seek",                                       // 29
    "read-only file system",                              // 30
    "too many links",                                     // 31
    "broken pipe",                                        // 32
    "numerical argument out of domain",                   // 33
    "numerical result out of range",                      // 34
    "resource deadlock avoided",                          // 35
    "file name too long",                                 // 36
    "no locks available",                                 // 37
    "function not implemented",                           // 38
    "directory not empty",                                // 39
    "too many levels of symbolic links",                  // 40
    nullptr,                                              // 41
    "no message of desired type",                         // 42
    "identifier removed",                                 // 43
    "channel number out of range",                        // 44
    "level 2 not synchronized",                           // 45
    "level 3 halted",                                     // 46
    "level 3 reset",                                      // 47
    "link number out of range",                           // 48
    "protocol driver not attached",                       // 49
    "no CSI structure available",                         // 50
    "level 2 halted",                                     // 51
    "invalid exchange",                                   // 52
    "invalid request descriptor",                         // 53
    "exchange full",                                      // 54
    "no anode",                                           // 55
    "invalid request code",                               // 56
    "invalid slot",                                       // 57
    nullptr,                                              // 58
    "bad font file format",                               // 59
    "device not a stream",                                // 60
    "no data available",                                  // 61
    "timer expired",                                      // 62
    "out of streams resources",                           // 63
    "machine is not on the network",                      // 64
    "package not installed",                              // 65
    "object is remote",                                   // 66
    "link has been severed",                              // 67
    "advertise error",                                    // 68
    "srmount error",                                      // 69
    "communication error on send",                        // 70
    "protocol error",                                     // 71
    "multihop attempted",                                 // 72
    "RFS specific error",                                 // 73
    "bad message",                                        // 74
    "value too large for defined data type",              // 75
    "name not unique on network",                         // 76
    "file descriptor in bad state",                       // 77
    "remote address changed",                             // 78
    "can not access a needed shared library",             // 79
    "accessing a corrupted shared library",               // 80
    ".lib section in a.out corrupted",                    // 81
    "attempting to link in too many shared libraries",    // 82
    "cannot exec a shared library directly",              // 83
    "invalid or incomplete multibyte or wide character",  // 84
    "interrupted system call should be restarted",        // 85
    "streams pipe error",                                 // 86
    "too many users",                                     // 87
    "socket operation on non-socket",                     // 88
    "destination address required",                       // 89
    "message too long",                                   // 90
    "protocol wrong type for socket",                     // 91
    "protocol not available",                             // 92
    "protocol not supported",                             // 93
    "socket type not supported",                          // 94
    "operation not supported",                            // 95
    "protocol family not supported",                      // 96
    "address family not supported by protocol",           // 97
    "address already in use",                             // 98
    "cannot assign requested address",                    // 99
    "network is down",                                    // 100
    "network is unreachable",                             // 101
    "network dropped connection on reset",                // 102
    "software caused connection abort",                   // 103
    "connection reset by peer",                           // 104
    "no buffer space available",                          // 105
    "transport endpoint is already connected",            // 106
    "transport endpoint is not connected",                // 107
    "cannot send after transport endpoint shutdown",      // 108
    "too many references: cannot splice",                 // 109
    "connection timed out",                               // 110
    "connection refused",                                 // 111
    "host is down",                                       // 112
    "no route to host",                                   // 113
    "operation already in progress",                      // 114
    "operation now in progress",                          // 115
    "stale NFS file handle",                              // 116
    "structure needs cleaning",                           // 117
    "not a XENIX named type file",                        // 118
    "no XENIX semaphores available",                      // 119
    "is a named type file",                               // 120
    "remote I/O error",                                   // 121
    "disk quota exceeded",                                // 122
    "no medium found",                                    // 123
    "wrong medium type",                                  // 124
    "operation canceled",                                 // 125
    "required key not available",                         // 126
    "key has expired",                                    // 127
    "key has been revoked",                               // 128
    "key was rejected by service",                        // 129
    "owner died",                                         // 130
    "state not recoverable",                              // 131
    "operation not possible due to RF-kill",              // 132
    "unknown error 133",                                  // 133
};

TEST(ErrnoText, EverySlot) {
  for (int err = 0; err < 134; ++err) {
    SCOPED_TRACE(err);
    std::string want =
        kErrnoTexts[err] ? kErrnoTexts[err] : "errno " + std::to_string(err);
    EXPECT_EQ(ErrnoText(err), want);
    EXPECT_EQ(Error::Errno(err).Text(), want);
  }
}

TEST(ErrnoText, OutsideTheTable) {
  struct Case {
    int err;
    const char* text;
  };
  const Case kCases[] = {
      {41, "errno 41"},
      {58, "errno 58"},
      {0, "errno 0"},
      {134, "errno 134"},
      {200, "errno 200"},
      {-1, "errno -1"},
      {-2, "errno -2"},
      {-133, "errno -133"},
      {INT_MAX, "errno 2147483647"},
      {INT_MIN, "errno -2147483648"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(ErrnoText(c.err), c.text);
    EXPECT_EQ(Error::Errno(c.err).Text(), c.text);
    EXPECT_EQ(Error::Errno(c.err).StatusCode(), SSH_FX_FAILURE);
  }
}

struct MappingCase {
  const char* what;
  Error error;
  uint32_t code;
  std::string text;
};

// The order of the mapping's tests, row by row, then cases that show a cause
// is looked at one layer deep only and never by its text.
std::vector<MappingCase> MappingCases() {
  const Error enoent = Error::Errno(2), eperm = Error::Errno(1),
              eacces = Error::Errno(13);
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
      {"path error, cause errno 39",
       Error::Path("remove", "d", Error::Errno(39)), 4,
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
      {"bare errno 41, an empty slot", Error::Errno(41), 4, "errno 41"},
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
  for (uint32_t code = 0; code < 9; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Error::Code(code).Text(), kTexts[code]);
    EXPECT_EQ(Error::Code(code).StatusCode(), code);
  }
  for (uint32_t code : {9u, 100u, 0xffffffffu}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(Error::Code(code).Text(), "failure");
  }
}

// Error values are plain values: copies made on other threads read the same.
TEST(StatusMapping, CopiesAcrossThreads) {
  Error e = Error::TwoPath("rename", "a", "b", Error::Errno(2));
  std::vector<std::thread> threads;
  std::vector<std::string> texts(4);
  std::vector<uint32_t> codes(4);
  for (size_t i = 0; i < texts.size(); ++i) {
    threads.emplace_back([&, i, copy = e] {
      texts[i] = copy.Text();
      codes[i] = copy.StatusCode();
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(texts[i], "rename a b: no such file or directory");
    EXPECT_EQ(codes[i], 2u);
  }
}

std::string Bytes(const Buffer& b) { return std::string(b.view()); }

std::string Be32(uint32_t v) {
  uint8_t b[4];
  StoreU32(b, v);
  return std::string(reinterpret_cast<char*>(b), 4);
}

TEST(StatusReply, Bytes) {
  // Success: length 17, code 0, message and language tag of count 0.
  EXPECT_EQ(Bytes(StatusReply(0x01020304, std::nullopt)),
            std::string(
                "\0\0\0\x11\x65\x01\x02\x03\x04\0\0\0\0\0\0\0\0\0\0\0\0", 21));
  for (const MappingCase& c : MappingCases()) {
    SCOPED_TRACE(c.what);
    for (uint32_t id : {0u, 7u, 0xffffffffu}) {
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
