// SPDX-License-Identifier: MIT
// Open files, handles and file I/O, end to end: OPEN, READ, WRITE, FSTAT and
// CLOSE against the server binary on pipes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "service/sanitizers.h"
#include "test_util.h"

namespace stdsftp::test {
namespace {

using namespace std::string_literals;

constexpr uint32_t kRead = 0x01, kWrite = 0x02, kAppend = 0x04, kCreat = 0x08,
                   kTrunc = 0x10, kExcl = 0x20;
constexpr uint8_t kHandle = 102, kData = 103, kAttrs = 105;
constexpr uint64_t kTopBit = uint64_t{1} << 63;
constexpr uint32_t kMaxData = 32768;

// A test program built with ASan (and UBSan, as the asan preset does) runs
// the server of its own build unless STDSFTP_SERVER names another.
const bool kSanitizedServer = kAddressSanitizer && std::getenv("STDSFTP_SERVER") == nullptr;

std::string DataWire(uint32_t id, std::string_view data) {
  return Packet(kData).U32(id).String(data).Framed();
}

std::string HandleWire(uint32_t id, std::string_view handle) {
  return Packet(kHandle).U32(id).String(handle).Framed();
}

std::string AttrsWire(uint32_t id, const struct stat& st) {
  auto mtime = static_cast<uint32_t>(st.st_mtim.tv_sec);
  return Packet(kAttrs)
      .U32(id)
      .U32(0x0D)
      .U64(static_cast<uint64_t>(st.st_size))
      .U32(static_cast<uint32_t>(st.st_mode))
      .U32(mtime)
      .U32(mtime)
      .Framed();
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

void SetMtime(const std::string& path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// Deterministic bytes that differ from chunk to chunk, so a chunk written or
// read at the wrong offset shows.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 0x9E3779B9u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Handle strings come from one sequence shared by files and directories:
// failures use no number and closed numbers never come back.
TEST(Handles, NumberingIsSharedAndNeverReused) {
  TempDir dir;
  dir.Write("f", "data");
  Client c(dir);
  EXPECT_EQ(c.OpenHandle("f", kRead), "1");
  EXPECT_STATUS(c.Open("missing", kRead), 2u,
                "open missing: no such file or directory");
  EXPECT_STATUS(c.Open("f", 0), 4u, "invalid argument");
  EXPECT_EQ(c.OpenHandle("f", kRead), "2");
  EXPECT_EQ(c.Opendir(".").str(), "3");
  EXPECT_STATUS(c.Opendir("f"), 4u, " f: not a directory");
  EXPECT_STATUS(c.Opendir("missing"), 2u,
                "stat missing: no such file or directory");
  EXPECT_OK(c.Close("1"));
  EXPECT_EQ(c.OpenHandle("f", kRead), "4");
  EXPECT_OK(c.Close("4"));
  EXPECT_EQ(c.Opendir(".").str(), "5");
  EXPECT_EQ(c.OpenHandle("f", kWrite), "6");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// Strings that are not keys of the table, while "1" is open: every request
// on a handle answers a bare "bad file descriptor", and "1" is untouched.
TEST(Handles, StringsThatAreNoHandle) {
  TempDir dir;
  dir.Write("f", "0123456789");
  Client c(dir);
  ASSERT_EQ(c.OpenHandle("f", kRead | kWrite), "1");
  ASSERT_EQ(c.OpenHandle("f", kRead), "2");
  EXPECT_OK(c.Close("2"));
  const std::string kBad[] = {
      "01",   " 1", "1 ", "+1", "",
      "2",     // closed
      "3",     // never given out
      "1\0"s,  // compared byte for byte, not as a C string
  };
  for (const std::string& h : kBad) {
    SCOPED_TRACE("handle \"" + h + "\"");
    const std::function<Packet(uint32_t)> kRequests[] = {
        [&](uint32_t id) { return ReadPacket(id, h, 0, 10); },
        // Looked up before the offset is checked.
        [&](uint32_t id) { return ReadPacket(id, h, kTopBit, 10); },
        [&](uint32_t id) { return WritePacket(id, h, 0, "XX"); },
        [&](uint32_t id) { return Packet(8).U32(id).String(h); },   // FSTAT
        [&](uint32_t id) { return Packet(12).U32(id).String(h); },  // READDIR
        [&](uint32_t id) { return ClosePacket(id, h); },
    };
    for (const auto& request : kRequests) {
      uint32_t id = c.NextId();
      Packet p = request(id);
      EXPECT_EQ(c.server().Call(p).wire(),
                StatusWire(id, 4, "bad file descriptor"))
          << "type " << int(p.bytes()[0]);
    }
  }
  EXPECT_EQ(c.Read("1", 0, 100).str(), "0123456789");
  EXPECT_OK(c.Close("1"));
  EXPECT_STATUS(c.Close("1"), 4u, "bad file descriptor");
  EXPECT_EQ(dir.Read("f"), "0123456789");
}

// The pflags table: access mode from READ/WRITE, CREAT, TRUNC, EXCL and
// APPEND each on its own.
TEST(Open, FlagTable) {
  struct Case {
    const char* what;
    uint32_t pflags;
    bool exists;                // "f" holds "0123456789" before the OPEN
    std::string_view want_msg;  // empty: a handle is expected
    uint32_t want_code;
    std::string_view after;  // "f" after the OPEN and a WRITE of "ab" at 0
    bool created;            // "f" exists afterwards
  };
  const Case kCases[] = {
      {"no access bits", 0, false, "invalid argument", 4, "", false},
      {"CREAT alone", kCreat, false, "invalid argument", 4, "", false},
      {"CREAT|TRUNC|EXCL alone", kCreat | kTrunc | kExcl, true,
       "invalid argument", 4, "0123456789", true},
      {"unknown bits alone", 0xFFFFFFC0u, true, "invalid argument", 4,
       "0123456789", true},
      {"WRITE on a missing file", kWrite, false,
       "open f: no such file or directory", 2, "", false},
      {"READ on a missing file", kRead, false,
       "open f: no such file or directory", 2, "", false},
      {"WRITE|CREAT|EXCL on an existing file", kWrite | kCreat | kExcl, true,
       "open f: file exists", 4, "0123456789", true},
      {"WRITE|CREAT creates", kWrite | kCreat, false, "", 0, "ab", true},
      {"WRITE|CREAT|EXCL creates", kWrite | kCreat | kExcl, false, "", 0, "ab",
       true},
      {"WRITE keeps the content", kWrite, true, "", 0, "ab23456789", true},
      {"WRITE|APPEND writes at the end, whatever the offset", kWrite | kAppend,
       true, "", 0, "0123456789ab", true},
      {"WRITE|CREAT|APPEND on a missing file", kWrite | kCreat | kAppend, false,
       "", 0, "ab", true},
      {"WRITE|TRUNC empties", kWrite | kTrunc, true, "", 0, "ab", true},
      {"READ|WRITE|CREAT on an existing file", kRead | kWrite | kCreat, true,
       "", 0, "ab23456789", true},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    if (k.exists) dir.Write("f", "0123456789");
    Client c(dir);
    Reply r = c.Open("f", k.pflags);
    if (k.want_msg.empty()) {
      ASSERT_EQ(r.type, kHandle) << r.message();
      EXPECT_EQ(r.str(), "1");
      EXPECT_OK(c.Write("1", 0, "ab"));
      EXPECT_OK(c.Close("1"));
    } else {
      EXPECT_STATUS(r, k.want_code, k.want_msg);
    }
    EXPECT_EQ(dir.Exists("f"), k.created);
    if (k.created) {
      EXPECT_EQ(dir.Read("f"), k.after);
    }
    if (!k.want_msg.empty()) {
      EXPECT_EQ(c.OpenHandle(".", kRead), "1") << "a failed open used a number";
    }
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
}

// Paths go to the system exactly as sent, and come back that way in errors.
TEST(Open, PathsAsSent) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  dir.Write("d/f", "x");
  Client c(dir);
  EXPECT_EQ(c.OpenHandle(".//d/../d/./f", kRead), "1");
  EXPECT_STATUS(c.Open("./d//nope", kRead), 2u,
                "open ./d//nope: no such file or directory");
  EXPECT_STATUS(c.Open("nodir/f", kWrite | kCreat), 2u,
                "open nodir/f: no such file or directory");
  EXPECT_STATUS(c.Open("d/f/x", kRead), 4u, "open d/f/x: not a directory");
  EXPECT_EQ(c.OpenHandle(dir / "d/f", kRead), "2");
  // A zero byte cannot reach the system: nothing is created under "a".
  EXPECT_STATUS(c.Open("a\0b"s, kWrite | kCreat), 4u,
                "open a\0b: invalid argument"s);
  EXPECT_FALSE(dir.Exists("a"));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// A created file gets 0644 less the umask; the attributes sent are ignored,
// and an existing file's mode is not changed.
// A created file gets the permissions sent (special bits too), less the
// umask; without them 0644 less the umask. A file that exists keeps its mode.
TEST(Open, CreatedModeFromAttributes) {
  const struct {
    mode_t umask;
    std::optional<uint32_t> perm;  // none: no permissions in the attributes
    mode_t want;
  } kCases[] = {
      {022, 0600, 0600},   {022, 0755, 0755},   {022, 0777, 0755},
      {022, 04755, 04755}, {022, std::nullopt, 0644}, {077, 0666, 0600},
      {077, std::nullopt, 0600}, {0, 0640, 0640}, {0266, 0777, 0511},
      {022, 0100600, 0600},  // type bits sent along are not the mode's
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.umask);
    SCOPED_TRACE(k.perm ? *k.perm : 0u);
    TempDir dir;
    dir.Write("old", "x");
    ASSERT_EQ(chmod((dir / "old").c_str(), 0600), 0);
    ServerOptions o;
    o.umask = k.umask;
    Client c(dir, o);
    for (const char* name : {"new", "old"}) {
      Packet p = k.perm ? OpenPacket(c.NextId(), name, kWrite | kCreat, 0x4).U32(*k.perm)
                        : OpenPacket(c.NextId(), name, kWrite | kCreat, 0);
      Reply r = c.server().Call(p);
      EXPECT_EQ(r.type, kHandle) << r.message();
    }
    EXPECT_EQ(StatOf(dir / "new").st_mode, S_IFREG | k.want);
    EXPECT_EQ(StatOf(dir / "old").st_mode, S_IFREG | 0600);
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
}

// Directories: readable through a handle only with READ alone; I/O on the
// handle fails with the directory's own error, FSTAT works.
TEST(Open, Directories) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0750), 0);
  SetMtime(dir / "d", 1600000000);
  Client c(dir);
  EXPECT_STATUS(c.Open("d", kWrite), 4u, "open d: is a directory");
  EXPECT_STATUS(c.Open("d", kRead | kWrite), 4u, "open d: is a directory");
  ASSERT_EQ(c.OpenHandle("d", kRead), "1");
  EXPECT_STATUS(c.Read("1", 0, 10), 4u, "read d: is a directory");
  EXPECT_STATUS(c.Write("1", 0, "x"), 4u, "write d: bad file descriptor");
  uint32_t id = c.NextId();
  EXPECT_EQ(c.server().Call(Packet(8).U32(id).String("1")).wire(),
            AttrsWire(id, StatOf(dir / "d")));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// FSTAT answers the file-status block of the open file, also after the path
// is gone.
TEST(Fstat, FileHandle) {
  TempDir dir;
  dir.Write("f", "0123456789");
  ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
  SetMtime(dir / "f", 1700000000);
  Client c(dir);
  ASSERT_EQ(c.OpenHandle("f", kRead), "1");
  uint32_t id = c.NextId();
  std::string want = Packet(kAttrs)
                         .U32(id)
                         .U32(0x0D)
                         .U64(10)
                         .U32(0100644)
                         .U32(1700000000)
                         .U32(1700000000)
                         .Framed();
  EXPECT_EQ(c.server().Call(Packet(8).U32(id).String("1")).wire(), want);
  ASSERT_EQ(unlink((dir / "f").c_str()), 0);
  Reply r = c.Fstat("1");
  EXPECT_EQ(r.type, kAttrs);
  EXPECT_EQ(ParseFileStatus(r.body.substr(4)).size, 10u);
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// READ: capped at 32768, short at the end, EOF at and past it, zero length
// answered with empty data anywhere below 2^63.
TEST(Read, LengthsAndOffsets) {
  TempDir dir;
  const std::string content = Pattern(40000);
  dir.Write("f", content);
  Client c(dir);
  ASSERT_EQ(c.OpenHandle("f", kRead), "1");
  struct Case {
    uint64_t offset;
    uint32_t length;
    std::optional<std::string> data;  // else a status
    uint32_t code = 0;
    std::string_view msg = "";
  };
  const Case kCases[] = {
      {0, 100000, content.substr(0, kMaxData)},
      {0, 0xFFFFFFFFu, content.substr(0, kMaxData)},
      {0, kMaxData, content.substr(0, kMaxData)},
      {0, kMaxData + 1, content.substr(0, kMaxData)},
      {7, 1, content.substr(7, 1)},
      {39990, 100, content.substr(39990)},  // short read at the end
      {10000, kMaxData, content.substr(10000)},
      {40000, 100, std::nullopt, 1, "EOF"},
      {40001, 1, std::nullopt, 1, "EOF"},
      {uint64_t{1} << 40, 100, std::nullopt, 1, "EOF"},
      {0, 0, ""},
      {40000, 0, ""},
      {uint64_t{1} << 40, 0, ""},
      {kTopBit - 1, 0, ""},
      {kTopBit, 100, std::nullopt, 4, "readat f: negative offset"},
      {kTopBit, 0, std::nullopt, 4, "readat f: negative offset"},
      {~uint64_t{0}, 100, std::nullopt, 4, "readat f: negative offset"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::to_string(k.offset) + "+" + std::to_string(k.length));
    uint32_t id = c.NextId();
    Reply r = c.server().Call(ReadPacket(id, "1", k.offset, k.length));
    if (k.data) {
      EXPECT_EQ(r.wire(), DataWire(id, *k.data));
    } else {
      EXPECT_EQ(r.wire(), StatusWire(id, k.code, k.msg));
    }
  }
  // Reads through a handle opened for writing only.
  ASSERT_EQ(c.OpenHandle("f", kWrite), "2");
  EXPECT_STATUS(c.Read("2", 0, 10), 4u, "read f: bad file descriptor");
  EXPECT_EQ(c.Read("2", 0, 0).wire().size(), 13u);  // no read is made
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// WRITE: positional, extending with a hole; empty data writes nothing;
// offsets of 2^63 and more and read-only handles fail and change nothing.
TEST(Write, OffsetsAndFailures) {
  TempDir dir;
  dir.Write("f", "");
  dir.Write("ro", "0123456789");
  Client c(dir);
  ASSERT_EQ(c.OpenHandle("f", kWrite), "1");
  EXPECT_OK(c.Write("1", 1000, "0123456789"));
  EXPECT_EQ(dir.Read("f"), std::string(1000, '\0') + "0123456789");
  EXPECT_OK(c.Write("1", 5000, ""));
  EXPECT_OK(c.Write("1", kTopBit - 1, ""));
  EXPECT_STATUS(c.Write("1", kTopBit, "x"), 4u, "writeat f: negative offset");
  EXPECT_STATUS(c.Write("1", ~uint64_t{0}, ""), 4u,
                "writeat f: negative offset");
  EXPECT_OK(c.Write("1", 3, "abc"));
  EXPECT_EQ(dir.Read("f"), std::string(3, '\0') + "abc" +
                               std::string(994, '\0') + "0123456789");

  ASSERT_EQ(c.OpenHandle("ro", kRead), "2");
  EXPECT_STATUS(c.Write("2", 0, "XY"), 4u, "write ro: bad file descriptor");
  EXPECT_OK(c.Write("2", 0, ""));  // nothing to write, no write made
  EXPECT_EQ(dir.Read("ro"), "0123456789");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// READ and WRITE whose bytes would run up to or past 2^63 - 1: the system
// takes a range that ends at 2^63 - 1 and refuses one that passes it, and
// the server adds nothing of its own (no overflow, no other text).
TEST(ReadWrite, RangesEndingNearTwoToThe63) {
  TempDir dir;
  dir.Write("f", "data");
  Client c(dir);
  ASSERT_EQ(c.OpenHandle("f", kRead), "1");
  ASSERT_EQ(c.OpenHandle("/dev/zero", kRead), "2");
  ASSERT_EQ(c.OpenHandle("/dev/null", kWrite), "3");
  constexpr uint64_t kTop = kTopBit - 1;
  struct Case {
    uint8_t type;
    const char* handle;
    uint64_t offset;
    uint32_t length;                  // bytes to read or to write
    std::optional<std::string> data;  // READ's data; else a status
    uint32_t code = 0;
    std::string_view msg = "";
  };
  const Case kCases[] = {
      {5, "1", kTop, 1, std::nullopt, 4, "read f: invalid argument"},
      {5, "1", kTop - 3, kMaxData, std::nullopt, 4, "read f: invalid argument"},
      {5, "1", kTop - 100000, 100, std::nullopt, 1, "EOF"},
      {5, "2", kTop - 4, 4, std::string(4, '\0')},  // ends at 2^63 - 1
      {5, "2", kTop - 4, 5, std::nullopt, 4, "read /dev/zero: invalid argument"},
      {5, "2", kTop, kMaxData, std::nullopt, 4, "read /dev/zero: invalid argument"},
      {5, "2", kTop - kMaxData, kMaxData, std::string(kMaxData, '\0')},
      {6, "3", kTop - 4, 4, std::nullopt},
      {6, "3", kTop - 4, 5, std::nullopt, 4, "write /dev/null: invalid argument"},
      {6, "3", kTop, 60000, std::nullopt, 4, "write /dev/null: invalid argument"},
      {6, "3", kTop - 60000, 60000, std::nullopt},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::to_string(k.type) + " " + k.handle + " " + std::to_string(k.offset) +
                 "+" + std::to_string(k.length));
    uint32_t id = c.NextId();
    Reply r = c.server().Call(k.type == 5 ? ReadPacket(id, k.handle, k.offset, k.length)
                                          : WritePacket(id, k.handle, k.offset,
                                                        std::string(k.length, 'w')));
    if (k.data) {
      EXPECT_EQ(r.wire(), DataWire(id, *k.data));
    } else {
      EXPECT_EQ(r.wire(), StatusWire(id, k.code, k.msg));
    }
  }
  EXPECT_EQ(dir.Read("f"), "data");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// 64 outstanding 32 KiB writes, then 64 outstanding reads, of one large file:
// every reply in request order and every byte where it belongs.
TEST(Transfer, PipelinedWritesThenReads) {
  const size_t kSize = size_t{UnderQemu() ? 16u : 64u} << 20;
  const size_t kChunks = kSize / kMaxData;
  constexpr size_t kWindow = 64;
  const std::string content = Pattern(kSize);
  TempDir dir;
  Client c(dir);
  ASSERT_EQ(c.OpenHandle("big", kWrite | kCreat | kTrunc), "1");
  uint32_t base = c.NextId();
  size_t sent = 0;
  auto send_write = [&] {
    c.server().Send(WritePacket(
        base + static_cast<uint32_t>(sent), "1", sent * kMaxData,
        std::string_view(content).substr(sent * kMaxData, kMaxData)));
    ++sent;
  };
  while (sent < kWindow) send_write();
  for (size_t i = 0; i < kChunks; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r) << "write " << i;
    ASSERT_EQ(r->wire(), StatusWire(base + static_cast<uint32_t>(i), 0, ""))
        << r->message();
    if (sent < kChunks) send_write();
  }
  EXPECT_OK(c.Close("1"));
  ASSERT_EQ(StatOf(dir / "big").st_size, static_cast<off_t>(kSize));
  EXPECT_TRUE(dir.Read("big") == content) << "file content differs";

  ASSERT_EQ(c.OpenHandle("big", kRead), "2");
  base = c.NextId();
  // One more read than there are chunks: the last one meets the end.
  sent = 0;
  auto send_read = [&] {
    c.server().Send(ReadPacket(base + static_cast<uint32_t>(sent), "2",
                               sent * kMaxData, kMaxData));
    ++sent;
  };
  while (sent < kWindow) send_read();
  for (size_t i = 0; i <= kChunks; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r) << "read " << i;
    uint32_t id = base + static_cast<uint32_t>(i);
    ASSERT_EQ(r->id(), id);
    if (i == kChunks) {
      EXPECT_EQ(r->wire(), StatusWire(id, 1, "EOF"));
    } else {
      ASSERT_EQ(r->type, kData) << r->message();
      ASSERT_TRUE(r->str() ==
                  std::string_view(content).substr(i * kMaxData, kMaxData))
          << "chunk " << i;
    }
    if (sent <= kChunks) send_read();
  }
  EXPECT_OK(c.Close("2"));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// READs sent right behind the CLOSE of their handle find the handle gone, as
// they would one at a time; above all they never read a descriptor after its
// release, which the OPEN of a file with other content in the same burst
// would expose (the number is taken again at once).
TEST(Close, ReadsRightBehindTheClose) {
  const int kRounds = UnderQemu() ? 100 : 500;
  constexpr int kReads = 4;
  TempDir dir;
  const std::string kContent[2] = {std::string(4096, 'a'),
                                   std::string(4096, 'b')};
  dir.Write("a", kContent[0]);
  dir.Write("b", kContent[1]);
  const char* kNames[2] = {"a", "b"};
  Client c(dir);
  std::string h = c.OpenHandle("a", kRead);
  ASSERT_EQ(h, "1");
  int served = 0, gone = 0, closing = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int cur = round % 2;
    const std::string file = kNames[cur];
    const uint32_t first = c.NextId();
    std::string burst = ClosePacket(first, h).Framed();
    for (int i = 0; i < kReads; ++i)
      burst += ReadPacket(c.NextId(), h, 0, 4096).Framed();
    burst += OpenPacket(c.NextId(), kNames[1 - cur], kRead).Framed();
    for (int i = 0; i < kReads; ++i)
      burst += ReadPacket(c.NextId(), h, 0, 4096).Framed();
    ASSERT_TRUE(c.server().Send(burst));

    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->wire(), StatusWire(first, 0, "")) << "round " << round;
    std::string next;
    for (uint32_t k = 1; k <= 2 * kReads + 1; ++k) {
      r = c.server().Receive();
      ASSERT_TRUE(r);
      const uint32_t id = first + k;
      ASSERT_EQ(r->id(), id) << "round " << round;
      if (k == kReads + 1) {
        ASSERT_EQ(r->type, kHandle) << r->message();
        next = r->str();
        continue;
      }
      if (r->type == kData) {
        ASSERT_EQ(r->str(), kContent[cur])
            << "round " << round << ": data of another file";
        ++served;
      } else if (r->wire() == StatusWire(id, 4, "bad file descriptor")) {
        ++gone;
      } else {
        ASSERT_EQ(r->wire(),
                  StatusWire(id, 4, "read " + file + ": file already closed"))
            << "round " << round << ": " << r->message();
        ++closing;
      }
    }
    ASSERT_EQ(next, std::to_string(round + 2));
    h = next;
  }
  RecordProperty("served", served);
  RecordProperty("bad_handle", gone);
  RecordProperty("already_closed", closing);
  EXPECT_EQ(served, 0) << "READs behind the CLOSE were served from the closed handle";
  EXPECT_EQ(closing, 0) << "READs behind the CLOSE met it under way";
  EXPECT_EQ(gone, kRounds * 2 * kReads);
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// A thousand handles left open, and writes still in flight when the input
// ends: everything is answered, the files are closed, exit status 0.
TEST(Handles, AThousandLeftOpenWhenInputEnds) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1200 && rl.rlim_max >= 1200) {
    rl.rlim_cur = 1200;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);  // inherited by the server
  }
  if (rl.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit too low";
  constexpr int kFiles = 500, kDirs = 500, kWrites = 10;
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  for (int i = 0; i < 3; ++i) dir.Write("d/e" + std::to_string(i), "");
  Client c(dir);
  std::string burst;
  for (int i = 0; i < kFiles; ++i) {
    burst += OpenPacket(c.NextId(), "f" + std::to_string(i % kWrites),
                        kWrite | kCreat)
                 .Framed();
    burst += Packet(11).U32(c.NextId()).String("d").Framed();  // OPENDIR
  }
  // Directory cursors on some handles, so that they too are left behind.
  for (int i = 0; i < 50; ++i) {
    burst +=
        Packet(12).U32(c.NextId()).String(std::to_string(2 * i + 2)).Framed();
  }
  ASSERT_TRUE(c.server().Send(burst));
  for (int i = 1; i <= kFiles + kDirs; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, kHandle) << i << ": " << r->message();
    ASSERT_EQ(r->str(), std::to_string(i));
  }
  for (int i = 0; i < 50; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, 104) << r->message();
  }
  // Handle 2k+1 was opened on f<k mod 10>.
  const uint32_t first = c.NextId() + 1;
  burst.clear();
  for (int i = 0; i < kWrites; ++i) {
    burst += WritePacket(c.NextId(), std::to_string(2 * i + 1), 0,
                         "w" + std::to_string(i))
                 .Framed();
  }
  ASSERT_TRUE(c.server().Send(burst));
  c.server().CloseInput();
  std::string want;
  for (int i = 0; i < kWrites; ++i)
    want += StatusWire(first + static_cast<uint32_t>(i), 0, "");
  EXPECT_EQ(c.server().ReadAllOutput(), want);
  EXPECT_TRUE(ExitedWith(c.server().Wait(), 0));
  EXPECT_EQ(c.server().err(), "");
  for (int i = 0; i < kWrites; ++i)
    EXPECT_EQ(dir.Read("f" + std::to_string(i)), "w" + std::to_string(i));
}

// At the descriptor limit OPEN and OPENDIR fail with EMFILE, use no number,
// and the session goes on; a CLOSE makes room again.
TEST(Open, TooManyOpenFiles) {
  constexpr int kLimit = 32, kTries = 64;
  ScopedServerPrefix limit("prlimit --nofile=" + std::to_string(kLimit) + ":" +
                           std::to_string(kLimit));
  TempDir dir;
  dir.Write("f", "x");
  Client c(dir);
  int opened = 0;
  for (int i = 0; i < kTries; ++i) {
    Reply r = c.Open("f", kRead);
    if (r.type != kHandle) {
      EXPECT_STATUS(r, 4u, "open f: too many open files");
      continue;
    }
    ASSERT_EQ(opened, i) << "an open succeeded after one failed";
    ASSERT_EQ(r.str(), std::to_string(++opened));
  }
  ASSERT_GT(opened, 8);
  ASSERT_LT(opened, kLimit);
  EXPECT_STATUS(c.Opendir("."), 4u, "open .: too many open files");
  EXPECT_STATUS(c.Open("new", kWrite | kCreat), 4u,
                "open new: too many open files");
  EXPECT_FALSE(dir.Exists("new"));
  EXPECT_EQ(c.Stat("f").type, kAttrs);
  if (kSanitizedServer) {
    // UBSan's vptr check makes a pipe to probe memory, so a sanitized server
    // dies at the limit at its next shared_ptr use or thread join: stop here.
    return;
  }
  EXPECT_OK(c.Close("1"));
  EXPECT_OK(c.Close("2"));
  EXPECT_EQ(c.Read("3", 0, 10).str(), "x");
  EXPECT_EQ(c.OpenHandle("f", kRead), std::to_string(opened + 1));
  EXPECT_EQ(c.OpenHandle("f", kRead), std::to_string(opened + 2));
  EXPECT_STATUS(c.Open("f", kRead), 4u, "open f: too many open files");
  EXPECT_STATUS(c.Close("1"), 4u, "bad file descriptor");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// A request whose body ends early is still carried out with what was
// decoded, and answered; then nothing more is read and the session ends with
// the fatal line.
TEST(ShortRequest, CarriedOutThenTheSessionEnds) {
  struct Case {
    const char* what;
    uint32_t pflags;  // of the OPEN made first; 0: none
    // Builds the bad packet for an id; `after` is what "f" holds at the end.
    std::string (*bad)(uint32_t id);
    std::string (*want)(uint32_t id);
    const char* after;
  };
  const Case kCases[] = {
      {"WRITE data shorter than its count", kRead | kWrite,
       [](uint32_t id) {
         return Packet(6)
             .U32(id)
             .String("1")
             .U64(2)
             .U32(10)
             .Raw("XXXXX")
             .Framed();
       },
       [](uint32_t id) { return StatusWire(id, 0, ""); }, "0123456789"},
      {"WRITE without its data", kWrite,
       [](uint32_t id) {
         return Packet(6).U32(id).String("1").U64(2).Framed();
       },
       [](uint32_t id) { return StatusWire(id, 0, ""); }, "0123456789"},
      {"READ without its length", kRead,
       [](uint32_t id) {
         return Packet(5).U32(id).String("1").U64(0).Framed();
       },
       [](uint32_t id) { return DataWire(id, ""); }, "0123456789"},
      {"OPEN without attribute flags", 0,
       [](uint32_t id) {
         return Packet(3).U32(id).String("f").U32(kWrite | kTrunc).Framed();
       },
       [](uint32_t id) { return HandleWire(id, "1"); }, ""},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    dir.Write("f", "0123456789");
    Client c(dir);
    if (k.pflags != 0) {
      ASSERT_EQ(c.OpenHandle("f", k.pflags), "1");
    }
    uint32_t id = c.NextId();
    // The STAT behind the bad packet is never read.
    ASSERT_TRUE(
        c.server().Send(k.bad(id) + StatPacket(17, id + 1, "f").Framed()));
    EXPECT_EQ(c.server().ReadAllOutput(), k.want(id));
    EXPECT_TRUE(ExitedWith(c.server().Wait(), 1));
    EXPECT_TRUE(std::regex_match(
        c.server().err(),
        std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d packet too short\n)")))
        << c.server().err();
    EXPECT_EQ(dir.Read("f"), k.after);
  }
}

}  // namespace
}  // namespace stdsftp::test
