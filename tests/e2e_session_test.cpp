// SPDX-License-Identifier: MIT
// The session as the peer sees it: the version exchange, framing limits, bad
// packets and how each stream ends (exit status, fatal line, replies written),
// the standard descriptors, SIGPIPE, and replies to requests in flight.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service/wire.h"
#include "test_util.h"

namespace stdsftp::test {
namespace {

// The server may exit while we still write to it: a failed Send must not kill
// the test program.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string Str(std::string_view s) {
  return BigEndian32(static_cast<uint32_t>(s.size())) + std::string(s);
}

// The next `n` replies are DATA, with ids from `first_id` on, each the next
// `len` bytes of `content`.
void ExpectDataInOrder(Client& c, uint32_t first_id, uint32_t n, const std::string& content,
                       size_t len) {
  for (uint32_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, 103);
    EXPECT_EQ(r->id(), first_id + i);
    EXPECT_EQ(r->str(), content.substr(i * len, len));
  }
}

// The one SSH_FXP_VERSION packet, spelled out field by field.
std::string VersionWire() {
  std::string body = std::string(1, '\x02') + BigEndian32(3) +
                     Str("hardlink@openssh.com") + Str("1") +
                     Str("posix-rename@openssh.com") + Str("1") +
                     Str("statvfs@openssh.com") + Str("2");
  return BigEndian32(static_cast<uint32_t>(body.size())) + body;
}

std::string ExtendedUnknown(uint32_t id, size_t pad = 0) {
  return Packet(200)
      .U32(id)
      .String("nosuch@example.com")
      .Raw(std::string(pad, 'x'))
      .Framed();
}

// Splits raw output into replies; `whole` is false if bytes are left over.
std::vector<Reply> SplitReplies(std::string_view out, bool* whole) {
  std::vector<Reply> replies;
  while (out.size() >= 5) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(out[0])) << 24 |
                 static_cast<uint32_t>(static_cast<uint8_t>(out[1])) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(out[2])) << 8 |
                 static_cast<uint8_t>(out[3]);
    if (n == 0 || out.size() - 4 < n) break;
    Reply r;
    r.type = static_cast<uint8_t>(out[4]);
    r.body = std::string(out.substr(5, n - 1));
    replies.push_back(std::move(r));
    out.remove_prefix(4 + size_t{n});
  }
  *whole = out.empty();
  return replies;
}

struct Finished {
  std::string out, err;
  int status = 0;
};

// Feeds `input` to a fresh server in `dir`, ends its input, collects
// everything it writes and its wait status.
Finished Feed(const TempDir& dir, std::string_view input,
              ServerOptions opts = {}) {
  if (opts.cwd.empty()) opts.cwd = dir.path();
  Server s(opts);
  s.Send(input);  // may fail once the server has stopped reading
  s.CloseInput();
  Finished run;
  run.out = s.ReadAllOutput();
  run.status = s.Wait();
  run.err = s.err();
  return run;
}

TEST(Session, VersionReplyIsTheSame99Bytes) {
  ASSERT_EQ(VersionWire().size(), 99u);
  struct Case {
    const char* what;
    std::string init;
  };
  const Case kCases[] = {
      {"version 6 and two extension pairs", Packet(1)
                                                .U32(6)
                                                .String("a@example.com")
                                                .String("x")
                                                .String("b@example.com")
                                                .String("")
                                                .Framed()},
      {"only a version", Packet(1).U32(3).Framed()},
      {"version 0", Packet(1).U32(0).Framed()},
      {"version 0xffffffff", Packet(1).U32(0xffffffff).Framed()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Finished run = Feed(dir, c.init);
    EXPECT_EQ(run.out, VersionWire());
    EXPECT_TRUE(ExitedWith(run.status, 0));
    EXPECT_EQ(run.err, "");
  }
}

TEST(Session, RequestsBeforeAndBetweenInitsAreServed) {
  TempDir dir;
  dir.Write("f", "abc");
  Client c(dir);
  Reply st = c.Stat("f");  // before any INIT
  EXPECT_EQ(st.type, 105);
  EXPECT_EQ(st.id(), 1u);
  EXPECT_EQ(c.Init().wire(), VersionWire());
  // Pipelined: the second VERSION takes its place between the two statuses.
  std::string batch =
      ExtendedUnknown(7) + Packet(1).U32(3).Framed() + ExtendedUnknown(8);
  ASSERT_TRUE(c.server().Send(batch));
  std::string want = StatusWire(7, 8, "operation unsupported") + VersionWire() +
                     StatusWire(8, 8, "operation unsupported");
  std::string got;
  for (int i = 0; i < 3; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r.has_value());
    got += r->wire();
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

TEST(Session, EmptyInputWritesNothing) {
  TempDir dir;
  Finished run = Feed(dir, "");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(ExitedWith(run.status, 0));
}

// Every stream starts with INIT and a complete request; each row then ends
// the stream its own way. `tail`, a complete request, follows the row's bytes
// and must be answered only where the session goes on.
TEST(Session, HowStreamsEnd) {
  const std::string prefix = Packet(1).U32(3).Framed() + ExtendedUnknown(1);
  const std::string prefix_replies =
      VersionWire() + StatusWire(1, 8, "operation unsupported");
  const std::string tail = ExtendedUnknown(99);
  const std::string tail_reply = StatusWire(99, 8, "operation unsupported");
  const std::string stat_f = Packet(17).U32(5).String("f").Framed();
  const size_t max_pad = 262144 + 4 - ExtendedUnknown(0).size();
  struct Case {
    const char* what;
    std::string bytes;
    bool with_tail;
    std::string replies;  // after the prefix's
    const char* fatal;    // nullptr: exit 0 and nothing on stderr
  };
  const Case kCases[] = {
      {"input ends between packets", "", false, "", nullptr},
      {"input ends after 1 byte of a length field", std::string(1, '\0'), false,
       "", "unexpected EOF"},
      {"input ends after 2 bytes of a length field", std::string(2, '\0'),
       false, "", "unexpected EOF"},
      {"input ends after 3 bytes of a length field", std::string(3, '\0'),
       false, "", "unexpected EOF"},
      // The cut packet is dropped, as if the input had ended before it.
      {"input ends right after a length field", BigEndian32(9), false, "",
       nullptr},
      {"input ends after the type byte", BigEndian32(9) + "\x11", false, "",
       "unexpected EOF"},
      {"input ends one byte before a body's end",
       stat_f.substr(0, stat_f.size() - 1), false, "", "unexpected EOF"},
      {"length 0", BigEndian32(0), true, "", "packet too short"},
      // The body is not read: were it, the input would end inside it.
      {"length 262145", BigEndian32(262145), true, "", "packet too long"},
      {"length 0xffffffff", BigEndian32(0xffffffff), true, "",
       "packet too long"},
      {"type 2 (VERSION)", Packet(2).U32(3).Framed(), true, "",
       "unsupported packet type 2"},
      {"type 21", Packet(21).U32(4).String("f").Framed(), true, "",
       "unsupported packet type 21"},
      {"type 0", Packet(0).Framed(), true, "", "unsupported packet type 0"},
      {"type 101 (STATUS)", Packet(101).U32(4).U32(0).Framed(), true, "",
       "unsupported packet type 101"},
      {"type 255", Packet(255).U32(4).Framed(), true, "",
       "unsupported packet type 255"},
      // Bad packets of accepted types are still carried out and answered.
      {"STAT with length 1: id 0, empty path", Packet(17).Framed(), true,
       StatusWire(0, 2, "stat : no such file or directory"),
       "packet too short"},
      {"READ whose handle runs past the body: id kept, handle empty",
       Packet(5).U32(7).U32(10).Raw("abc").Framed(), true,
       StatusWire(7, 4, "bad file descriptor"), "packet too short"},
      {"INIT without a version", Packet(1).Framed(), true, VersionWire(),
       "packet too short"},
      {"INIT with a cut extension pair",
       Packet(1).U32(3).String("a").U32(5).Raw("xy").Framed(), true,
       VersionWire(), "packet too short"},
      {"EXTENDED too short for its name",
       Packet(200).U32(6).U32(100).Raw("ab").Framed(), true,
       StatusWire(6, 8, "operation unsupported"), "packet too short"},
      // Not bad packets: the session goes on.
      {"unknown EXTENDED padded to length 262144", ExtendedUnknown(8, max_pad),
       true, StatusWire(8, 8, "operation unsupported") + tail_reply, nullptr},
      {"bytes after a request's last field",
       Packet(17).U32(9).String("nope").Raw("junk").Framed(), true,
       StatusWire(9, 2, "stat nope: no such file or directory") + tail_reply,
       nullptr},
  };
  ASSERT_EQ(ExtendedUnknown(8, max_pad).size(), 4u + 262144u);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Finished run = Feed(dir, prefix + c.bytes + (c.with_tail ? tail : ""));
    EXPECT_EQ(run.out, prefix_replies + c.replies);
    if (c.fatal == nullptr) {
      EXPECT_TRUE(ExitedWith(run.status, 0));
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(ExitedWith(run.status, 1));
      ExpectFatalLine(run.err, c.fatal);
    }
  }
}

// The largest packet is served whole; one byte more ends the session before
// any of it is used.
TEST(Session, PacketLengthLimit) {
  TempDir dir;
  Client c(dir);
  std::string h = c.OpenHandle("big", SSH_FXF_WRITE | SSH_FXF_CREAT);
  ASSERT_EQ(h, "1");
  // length = type 1 + id 4 + handle 5 + offset 8 + data count 4 + data
  std::string data(262144 - 22, 'd');
  Packet full = WritePacket(2, h, 0, data);
  ASSERT_EQ(full.Framed().size(), 4u + 262144u);
  EXPECT_EQ(c.server().Call(full).wire(), StatusWire(2, 0, ""));
  Packet over = WritePacket(3, h, 0, std::string(262144 - 21, 'e'));
  c.server().Send(over.Framed());
  c.server().CloseInput();
  EXPECT_EQ(c.server().ReadAllOutput(), "");
  EXPECT_TRUE(ExitedWith(c.server().Wait(), 1));
  ExpectFatalLine(c.server().err(), "packet too long");
  EXPECT_EQ(dir.Read("big"), data);
}

// The fatal line carries the local time of the moment it is written.
TEST(Session, FatalLineUsesLocalTime) {
  struct Case {
    const char* tz;
    int offset;  // seconds east of UTC
  };
  const Case kCases[] = {
      {"Asia/Kolkata", 5 * 3600 + 30 * 60},  // a zone file
      {":Asia/Kolkata", 5 * 3600 + 30 * 60},
      {"", 0},        // empty: UTC
      {"JST-9", 0},   // a rule, not a zone that can be loaded: UTC
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tz);
    TempDir dir;
    ServerOptions opts;
    opts.env["TZ"] = c.tz;
    time_t before = time(nullptr);
    Finished run = Feed(dir, BigEndian32(0), opts);
    time_t after = time(nullptr);
    EXPECT_TRUE(ExitedWith(run.status, 1));
    ExpectFatalLine(run.err, "packet too short");
    struct tm tm {};
    ASSERT_EQ(
        sscanf(run.err.c_str(), "%d/%d/%d %d:%d:%d", &tm.tm_year, &tm.tm_mon,
               &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec),
        6);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t stamped = timegm(&tm) - c.offset;
    EXPECT_GE(stamped, before - 1);
    EXPECT_LE(stamped, after + 1);
  }
}

// The fields of each accepted request type: '4' uint32, '8' uint64, 's'
// string; '*' means the rest of the body is not decoded.
std::string_view Fields(uint8_t type) {
  switch (type) {
    case 1:
      return "4";  // then name/data pairs to the end
    case 3:
      return "4s44";
    case 5:
      return "4s84";
    case 6:
      return "4s8s";
    case 9:
    case 10:
      return "4s4*";
    case 14:
      return "4s4";
    case 18:
    case 20:
      return "4ss";
    case 200:
      return "4s";  // then the fields of a known name
    default:
      return "4s";
  }
}

// Whether a body of an accepted type ends before a field is complete.
bool CutShort(uint8_t type, std::string_view body) {
  size_t at = 0;
  auto take = [&](char f) {
    size_t need = f == '8' ? 8 : 4;
    if (body.size() - at < need) return false;
    if (f == 's') {
      uint32_t n =
          static_cast<uint32_t>(static_cast<uint8_t>(body[at])) << 24 |
          static_cast<uint32_t>(static_cast<uint8_t>(body[at + 1])) << 16 |
          static_cast<uint32_t>(static_cast<uint8_t>(body[at + 2])) << 8 |
          static_cast<uint8_t>(body[at + 3]);
      if (body.size() - at - 4 < n) return false;
      need += n;
    }
    at += need;
    return true;
  };
  std::string_view fields = Fields(type);
  for (char f : fields) {
    if (f == '*') return false;
    if (!take(f)) return true;
  }
  if (type == 1) {
    while (at < body.size()) {
      if (!take('s') || !take('s')) return true;
    }
  }
  if (type == 200) {
    uint32_t len = static_cast<uint32_t>(static_cast<uint8_t>(body[4])) << 24 |
                   static_cast<uint32_t>(static_cast<uint8_t>(body[5])) << 16 |
                   static_cast<uint32_t>(static_cast<uint8_t>(body[6])) << 8 |
                   static_cast<uint8_t>(body[7]);
    std::string_view name = body.substr(8, len);
    if (name == "statvfs@openssh.com") return !take('s');
    if (name == "posix-rename@openssh.com" || name == "hardlink@openssh.com")
      return !take('s') || !take('s');
  }
  return false;
}

// Random streams of mostly well-formed requests, now and then cut short,
// padded or broken by junk: the server answers exactly the requests read up
// to and including the first bad one, in order, writes whole replies only,
// and ends with the status and fatal line the stream calls for; never a
// crash or a hang.
TEST(Session, RandomStreams) {
  const std::vector<uint8_t> accepted = {
      1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 200};
  const std::string_view names[] = {"statvfs@openssh.com",
                                    "posix-rename@openssh.com",
                                    "hardlink@openssh.com", "x@example.com"};
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto word = [&] {
      std::string w(below(5), '\0');
      for (char& ch : w) ch = static_cast<char>('0' + below(3));
      return w;
    };
    std::string input;
    for (int i = 1 + static_cast<int>(below(16)); i > 0; --i) {
      if (below(100) < 6) {  // junk, most likely a wild length field
        std::string junk(below(12), '\0');
        for (char& ch : junk) ch = static_cast<char>(below(256));
        input += junk;
        continue;
      }
      uint8_t type =
          below(100) < 95
              ? accepted[below(static_cast<uint32_t>(accepted.size()))]
              : static_cast<uint8_t>(below(256));
      Packet p(type);
      std::string_view fields = Fields(type);
      for (size_t f = 0; f < fields.size(); ++f) {
        if (fields[f] == '4')
          p.U32(below(4) == 0 ? static_cast<uint32_t>(rng()) : below(16));
        if (fields[f] == '8')
          p.U64(below(4) == 0 ? uint64_t{rng()} << 32 : below(100));
        if (fields[f] == 's')
          p.String(type == 200 && f == 1 ? std::string(names[below(4)])
                                         : word());
        if (fields[f] == '*')
          p.Raw(std::string(below(12), static_cast<char>(below(3))));
      }
      if (type == 1) {
        for (uint32_t k = below(3); k > 0; --k) p.String(word()).String(word());
      }
      if (type == 200) p.String(word()).String(word());
      std::string bytes = p.bytes();
      if (below(100) < 12)
        bytes.resize(1 + below(static_cast<uint32_t>(bytes.size())));
      if (below(100) < 8)
        bytes += std::string(1 + below(4), static_cast<char>(below(256)));
      input += BigEndian32(static_cast<uint32_t>(bytes.size())) + bytes;
    }

    // What the stream calls for: the requests read, and why reading ends.
    struct Framed {
      uint8_t type;
      uint32_t id;
    };
    std::vector<Framed> reads;
    std::string end;  // empty: the end of input, exit status 0
    auto byte = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<uint8_t>(input[i]));
    };
    for (size_t at = 0;;) {
      size_t left = input.size() - at;
      if (left == 0) break;
      if (left < 4) {
        end = "unexpected EOF";
        break;
      }
      uint32_t len = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 |
                     byte(at + 3);
      if (len > 262144) {
        end = "packet too long";
        break;
      }
      if (len == 0) {
        end = "packet too short";
        break;
      }
      if (left == 4) break;
      if (left - 4 < len) {
        end = "unexpected EOF";
        break;
      }
      uint8_t type = static_cast<uint8_t>(input[at + 4]);
      if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
        end = "unsupported packet type " + std::to_string(type);
        break;
      }
      uint32_t id = len >= 5 ? byte(at + 5) << 24 | byte(at + 6) << 16 |
                                   byte(at + 7) << 8 | byte(at + 8)
                             : 0;
      reads.push_back({type, id});
      if (CutShort(type, std::string_view(input).substr(at + 5, len - 1))) {
        end = "packet too short";
        break;
      }
      at += 4 + len;
    }

    TempDir dir;
    ServerOptions opts;
    // Unprivileged, in a directory it cannot enter: random paths change
    // nothing on this machine.
    if (geteuid() == 0) {
      opts.uid = NobodyUid();
      opts.gid = NobodyGid();
    }
    Finished run = Feed(dir, input, opts);
    bool whole = false;
    std::vector<Reply> replies = SplitReplies(run.out, &whole);
    EXPECT_TRUE(whole) << "a partial reply";
    ASSERT_EQ(replies.size(), reads.size());
    for (size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE("reply " + std::to_string(i));
      if (reads[i].type == 1) {
        EXPECT_EQ(replies[i].wire(), VersionWire());
      } else {
        EXPECT_NE(replies[i].type, 2);
        EXPECT_EQ(replies[i].id(), reads[i].id);
      }
    }
    if (end.empty()) {
      EXPECT_TRUE(ExitedWith(run.status, 0));
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(ExitedWith(run.status, 1));
      ExpectFatalLine(run.err, end);
    }
  }
}

// The client leaves SIGPIPE ignored in the child, so this also shows that the
// server restores the default action.
TEST(Session, ClosedOutputEndsTheProcessBySigpipe) {
  TempDir dir;
  Client c(dir);
  c.server().CloseOutput();
  c.server().Send(Packet(1).U32(3));
  c.server().Send(ExtendedUnknown(1));
  // Its replies are still to be written, so the end of input cannot save it.
  c.server().CloseInput();
  int st = c.server().Wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << DescribeStatus(st);
  EXPECT_EQ(c.server().err(), "");
}

// The fatal line written to a closed pipe on stderr ends the process the same
// way. The test client keeps stderr readable, so this starts the server on
// pipes of its own.
TEST(Session, ClosedErrorOutputEndsTheProcessBySigpipe) {
  TempDir dir;
  int in[2], err[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> args = ServerCommand();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(err[1], 2);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    signal(SIGPIPE, SIG_IGN);
    ExecServer(std::move(args));
  }
  close(in[0]);
  close(err[1]);
  close(err[0]);  // nobody reads the fatal line
  std::string zero = BigEndian32(0);
  EXPECT_EQ(write(in[1], zero.data(), zero.size()), 4);
  close(in[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << DescribeStatus(st);
}

TEST(Session, ClosedStandardInput) {
  TempDir dir;
  ServerOptions opts;
  opts.close_stdin = true;
  Finished run = Feed(dir, "", opts);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(ExitedWith(run.status, 1));
  ExpectFatalLine(run.err, "read /dev/stdin: bad file descriptor");
}

// With descriptor 1 or 2 closed at start, a file the peer opens must not take
// it: replies (or the fatal line) would land in the file.
TEST(Session, ClosedStandardOutputsAreNotReused) {
  struct Case {
    const char* what;
    bool close_stdout, close_stderr;
  };
  const Case kCases[] = {
      {"stdout closed", true, false},
      {"stderr closed", false, true},
      {"stdout and stderr closed", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ServerOptions opts;
    opts.close_stdout = c.close_stdout;
    opts.close_stderr = c.close_stderr;
    // Both files stay open until the session ends; replies keep coming. With
    // no replies to wait for, a CLOSE of no handle holds the writes back
    // until both opens are done.
    std::string input =
        OpenPacket(1, "a", SSH_FXF_WRITE | SSH_FXF_CREAT).Framed() +
        OpenPacket(2, "b", SSH_FXF_WRITE | SSH_FXF_CREAT).Framed() +
        ClosePacket(7, "none").Framed() +
        WritePacket(3, "1", 0, "payload-a").Framed() +
        WritePacket(4, "2", 0, "payload-b").Framed() +
        Packet(1).U32(3).Framed() + StatPacket(17, 5, "a").Framed() +
        ExtendedUnknown(6);
    Finished run = Feed(dir, input, opts);
    EXPECT_TRUE(ExitedWith(run.status, 0));
    EXPECT_EQ(dir.Read("a"), "payload-a");
    EXPECT_EQ(dir.Read("b"), "payload-b");
    if (!c.close_stdout) {
      bool whole = false;
      EXPECT_EQ(SplitReplies(run.out, &whole).size(), 8u);
      EXPECT_TRUE(whole);
    }
  }
}

TEST(Session, CommandLineArgumentsChangeNothing) {
  TempDir dir;
  ServerOptions opts;
  opts.extra_args = {"-R",     "-d", "/",    "-e",     "-l",
                     "DEBUG3", "-u", "0777", "--help", "extra"};
  Client c(dir, opts);
  EXPECT_EQ(c.Init().wire(), VersionWire());
  Reply mk = c.Mkdir("d");  // no read-only mode
  EXPECT_EQ(mk.wire(), StatusWire(mk.id(), 0, ""));
  struct stat st;
  ASSERT_EQ(stat((dir / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // the umask given, not -u's
  Reply rp = c.Realpath(".");
  std::vector<NameEntry> names = ParseNames(rp);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].filename, dir.path());  // not -d's directory
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// A status reply with nothing to say: length 17, empty message and tag.
// A pipe on standard input is grown, so that the writer can go on writing
// while requests are carried out; the session reads on through it.
TEST(Session, InputPipeGrows) {
  TempDir dir;
  Client c(dir);
  const int before = fcntl(c.server().input(), F_GETPIPE_SZ);
  ASSERT_GT(before, 0);
  c.Init();
  EXPECT_GE(fcntl(c.server().input(), F_GETPIPE_SZ), std::max(before, 256 << 10));
  const std::string data(200000, 'g');
  std::string h = c.OpenHandle("f", SSH_FXF_WRITE | SSH_FXF_CREAT);
  ASSERT_TRUE(c.server().Send(WritePacket(50, h, 0, data).Framed() +
                              WritePacket(51, h, data.size(), data).Framed()));
  for (uint32_t id : {50u, 51u}) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->wire(), StatusWire(id, 0, ""));
  }
  EXPECT_EQ(dir.Read("f"), data + data);
}

// A pipe on standard output is grown too, so that a download writes several
// DATA replies before the peer must wake it; replies written ahead, more than
// the default pipe holds, arrive whole and in order.
TEST(Session, OutputPipeGrows) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 16 * 32768; ++i) content += static_cast<char>('a' + i % 251 % 26);
  dir.Write("f", content);
  Client c(dir);
  const int before = fcntl(c.server().output(), F_GETPIPE_SZ);
  ASSERT_GT(before, 0);
  c.Init();
  EXPECT_GE(fcntl(c.server().output(), F_GETPIPE_SZ), std::max(before, 256 << 10));
  std::string h = c.OpenHandle("f", SSH_FXF_READ);
  std::string batch;
  for (uint32_t i = 0; i < 16; ++i) batch += ReadPacket(200 + i, h, i * 32768, 32768).Framed();
  ASSERT_TRUE(c.server().Send(batch));
  ASSERT_NO_FATAL_FAILURE(ExpectDataInOrder(c, 200, 16, content, 32768));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

TEST(Session, SuccessStatusOnTheWire) {
  TempDir dir;
  Client c(dir);
  Reply r = c.Mkdir("d");
  EXPECT_EQ(r.wire(), BigEndian32(17) + "\x65" + BigEndian32(r.id()) +
                          BigEndian32(0) + BigEndian32(0) + BigEndian32(0));
}

// Requests still queued when the input ends are all carried out and answered,
// in order, before the process exits.
TEST(Session, RequestsInFlightAtEndOfInputAreAnswered) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 9000; ++i) content += static_cast<char>('a' + i % 26);
  dir.Write("f", content);
  Client c(dir);
  std::string h = c.OpenHandle("f", SSH_FXF_READ);
  std::string batch;
  for (uint32_t i = 0; i < 9; ++i)
    batch += ReadPacket(100 + i, h, i * 1000, 1000).Framed();
  batch += StatPacket(17, 109, "f").Framed();
  ASSERT_TRUE(c.server().Send(batch));
  c.server().CloseInput();
  ASSERT_NO_FATAL_FAILURE(ExpectDataInOrder(c, 100, 9, content, 1000));
  std::optional<Reply> last = c.server().Receive();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->type, 105);
  EXPECT_EQ(last->id(), 109u);
  EXPECT_EQ(c.server().ReadAllOutput(), "");
  EXPECT_TRUE(ExitedWith(c.server().Wait(), 0));
}

// Ids are echoed, never used to match or order: equal ids are answered once
// each, in arrival order, whether they are reads or other requests.
TEST(Session, EqualIdsAnsweredInArrivalOrder) {
  TempDir dir;
  dir.Write("f", std::string(32768, 'z'));
  Client c(dir);
  std::string h = c.OpenHandle("f", SSH_FXF_READ);
  ASSERT_TRUE(c.server().Send(ReadPacket(7, h, 0, 32768).Framed() +
                              StatPacket(17, 7, "f").Framed() +
                              StatPacket(17, 7, "missing").Framed() +
                              ReadPacket(7, h, 32768, 10).Framed()));
  const uint8_t kTypes[] = {103, 105, 101, 101};
  for (uint8_t type : kTypes) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->type, type);
    EXPECT_EQ(r->id(), 7u);
  }
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// A client that waits for its replies gets every one whose request came
// whole, at once: none is held while the server waits for input, also when
// part of a packet is read in behind them.
TEST(Session, RepliesNeverWaitForInput) {
  struct Case {
    const char* what;
    int whole;     // WRITEs sent whole, then waited for
    bool partial;  // half of one more sent with them
  };
  const Case kCases[] = {
      {"one request, then nothing", 1, false},
      {"a whole request and part of one", 1, true},
      {"whole requests and part of one", 3, true},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    Client c(dir);
    const std::string h = c.OpenHandle("f", SSH_FXF_WRITE | SSH_FXF_CREAT);
    std::string burst;
    for (int i = 0; i < k.whole; ++i) {
      burst += WritePacket(10 + i, h, i * 100, std::string(100, 'w')).Framed();
    }
    const std::string last = WritePacket(99, h, 1000, std::string(100, 'p')).Framed();
    if (k.partial) burst += last.substr(0, last.size() / 2);
    ASSERT_TRUE(c.server().Send(burst));
    for (int i = 0; i < k.whole; ++i) {
      std::optional<Reply> r = c.server().Receive(std::chrono::seconds(10));
      ASSERT_TRUE(r.has_value()) << "the reply to WRITE " << i << " waited for more input";
      EXPECT_EQ(r->wire(), StatusWire(10 + i, 0, ""));
    }
    if (k.partial) {
      ASSERT_TRUE(c.server().Send(last.substr(last.size() / 2)));
      std::optional<Reply> r = c.server().Receive();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->id(), 99u);
    }
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
}

// Replies that are ready together leave in one write, so that an SSH server
// reads and sends them as one: eight WRITEs read in at once are answered in
// one record of a SOCK_SEQPACKET output, which keeps each write apart.
TEST(Session, RepliesReadyTogetherLeaveInOneWrite) {
  TempDir dir;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
  ServerOptions opts;
  opts.cwd = dir.path();
  opts.stdout_fd = sv[1];
  Server s(opts);
  close(sv[1]);
  // Each record of the output, or "" once none comes in time.
  const auto record = [&] {
    struct pollfd p = {sv[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return std::string();
    std::string buf(1 << 16, '\0');
    const ssize_t n = recv(sv[0], buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
  };
  ASSERT_TRUE(s.Send(Packet(1).U32(3)));
  ASSERT_EQ(record(), VersionWire());
  ASSERT_TRUE(s.Send(OpenPacket(1, "f", SSH_FXF_WRITE | SSH_FXF_CREAT)));
  ASSERT_EQ(record(), Packet(102).U32(1).String("1").Framed());
  std::string burst, want;
  for (uint32_t i = 0; i < 8; ++i) {
    burst += WritePacket(10 + i, "1", i * 16, std::string(16, 'w')).Framed();
    want += StatusWire(10 + i, 0, "");
  }
  ASSERT_LT(burst.size(), size_t{PIPE_BUF}) << "sent as one, read in at once";
  ASSERT_TRUE(s.Send(burst));
  std::vector<std::string> got;
  size_t bytes = 0;
  while (bytes < want.size()) {
    got.push_back(record());
    if (got.back().empty()) break;
    bytes += got.back().size();
  }
  ASSERT_FALSE(got.back().empty()) << "replies missing";
  EXPECT_EQ(got.size(), 1u) << "replies ready together left in " << got.size() << " writes";
  std::string all;
  for (const std::string& g : got) all += g;
  EXPECT_TRUE(SameBytes(all, want));
  s.CloseInput();
  EXPECT_TRUE(ExitedWith(s.Wait(), 0));
  close(sv[0]);
  EXPECT_EQ(dir.Read("f"), std::string(128, 'w'));
}

// A reply that cannot be written leaves the peer waiting for it forever,
// whether it went out in part or not at all: the session ends with the
// fatal line and exit status 1, never with 0 as if all were answered.
// Standard output is a regular file under a size limit that the version
// reply (99 bytes) fits under, met at the start of a reply, inside one and
// at the end of one; or /dev/full, which refuses the first.
TEST(Session, AReplyThatCannotBeWrittenEndsTheSession) {
  constexpr size_t kVersion = 99, kHandle = 14, kData = 13 + 4096;
  struct Case {
    const char* what;
    const char* out;  // relative to the directory, or absolute
    rlim_t limit;     // 0: none
    const char* fatal;
  };
  const Case kCases[] = {
      {"the HANDLE reply refused at its start", "out", kVersion, "write /dev/stdout: file too large"},
      {"the DATA reply cut inside", "out", kVersion + kHandle + 100, "write /dev/stdout: file too large"},
      {"the limit at the end of the DATA reply", "out", kVersion + kHandle + kData,
       "write /dev/stdout: file too large"},
      {"every reply refused by a full device", "/dev/full", 0, "write /dev/stdout: no space left on device"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    const std::string content(4096, 'f');
    dir.Write("f", content);
    const std::string out_path = k.out[0] == '/' ? std::string(k.out) : dir / k.out;
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ServerOptions opts;
    opts.cwd = dir.path();
    opts.stdout_fd = out;
    if (k.limit != 0) opts.file_size_limit = k.limit;
    Server s(opts);
    ASSERT_TRUE(s.Send(Packet(1).U32(3)));
    // The version reply goes out alone, before the replies that meet the limit.
    const bool regular = k.out[0] != '/';
    for (int waited = 0; regular && waited < 10000; ++waited) {
      struct stat st;
      ASSERT_EQ(fstat(out, &st), 0);
      if (st.st_size >= 99) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The rest of the input need not all be taken: reading stops.
    (void)s.Send(OpenPacket(1, "f", SSH_FXF_READ).Framed() + ReadPacket(2, "1", 0, 4096).Framed() +
                 Packet(14).U32(3).String("d").U32(0).Framed() + ExtendedUnknown(4));
    s.CloseInput();
    const int status = s.Wait();
    close(out);
    EXPECT_TRUE(ExitedWith(status, 1)) << "a reply that was not written must end the session";
    ExpectFatalLine(s.err(), k.fatal);
    if (regular) {
      const std::string want = VersionWire() + Packet(102).U32(1).String("1").Framed() +
                               Packet(103).U32(2).String(content).Framed();
      EXPECT_TRUE(dir.Read(k.out) == want.substr(0, k.limit)) << "the output is not what fits under the limit";
    }
  }
}

}  // namespace
}  // namespace stdsftp::test
