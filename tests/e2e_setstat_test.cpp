// SPDX-License-Identifier: MIT
// SETSTAT and FSETSTAT against the real server: which changes are made, in
// which order, from which bytes, and what the reply says when some fail.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>

#include "test_util.h"

namespace stdsftp::test {
namespace {

// A server that ends early must fail the case, not kill the whole program
// with SIGPIPE on the next request.
const bool kIgnoreSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr uint32_t kSize = 0x1, kOwner = 0x2, kPerm = 0x4, kTimes = 0x8;
constexpr uint32_t kKeep = 4294967295u;  // leaves an id as it is
constexpr uint64_t kNegative = uint64_t{1} << 63;

// Attribute data: big-endian words as they follow the flags.
std::string Words(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words) s += BigEndian32(w);
  return s;
}
std::string Size(uint64_t v) {
  return Words({static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)});
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}
struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}
mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

void SetTimes(const std::string& path, time_t atime, long ans, time_t mtime,
              long mns) {
  struct timespec ts[2] = {{atime, ans}, {mtime, mns}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Whether the file system under dir keeps times past 2038 (ext4 with small
// inodes, for one, does not).
bool KeepsLateTimes(const TempDir& dir) {
  dir.Write("probe", "");
  struct timespec ts[2] = {{4294967295, 0}, {4294967295, 0}};
  if (utimensat(AT_FDCWD, (dir / "probe").c_str(), ts, 0) != 0) return false;
  bool ok = StatOf(dir / "probe").st_mtim.tv_sec == 4294967295;
  unlink((dir / "probe").c_str());
  return ok;
}

// The attribute block of a STAT reply.
FileStatus StatReply(Client& c, std::string_view path) {
  Reply r = c.Stat(path);
  EXPECT_EQ(r.type, 105) << r.message();
  return ParseFileStatus(std::string_view(r.body).substr(4));
}

#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners"

TEST(Setstat, ModeIsTheThirdWordAndIsSetBeforeTheOwner) {
  REQUIRE_ROOT();
  TempDir dir;
  dir.Write("f", "x");
  Client c(dir);
  // uid and gid come first in the block, the mode after them (nobody's ids
  // would make a mode of 07776). chown clears set-user-ID, so 04755 survives
  // only if the owner changed first.
  EXPECT_OK(
      c.Setstat("f", kOwner | kPerm, Words({NobodyUid(), NobodyGid(), 04755})));
  struct stat st = StatOf(dir / "f");
  EXPECT_EQ(st.st_uid, NobodyUid());
  EXPECT_EQ(st.st_gid, NobodyGid());
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Setstat, ModeKeepsOnlyTheLowTwelveBits) {
  struct Case {
    uint32_t word;
    mode_t want;
  };
  constexpr Case kCases[] = {
      {0104755, 04755},  // file type bits dropped, set-user-ID kept
      {0100644, 0644},
      {0644 | 0x10000, 0644},  // a bit above the type bits
      {0040700, 0700},         // a directory's type on a regular file
      {0xFFFF0000 | 01751, 01751},
  };
  TempDir dir;
  dir.Write("f", "x");
  Client c(dir);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.word);
    EXPECT_OK(c.Setstat("f", kPerm, Words({k.word})));
    EXPECT_EQ(ModeOf(dir / "f"), k.want);
    EXPECT_TRUE(S_ISREG(StatOf(dir / "f").st_mode));
  }
}

TEST(Setstat, FlagsWithoutKnownChangesDoNothing) {
  TempDir dir;
  dir.Write("f", "0123456789");
  chmod((dir / "f").c_str(), 0640);
  SetTimes(dir / "f", 1000, 5, 2000, 7);
  Client c(dir);
  // Data that would truncate, chmod and retime if any of it were read.
  std::string data = Size(0) + Words({0, 0, 0777, 1, 1});
  EXPECT_OK(c.Setstat("f", 0, data));
  // The extended flag and bits nobody defined.
  EXPECT_OK(c.Setstat("f", 0x80000000 | 0x10 | 0x20, data));
  struct stat st = StatOf(dir / "f");
  EXPECT_EQ(st.st_size, 10);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  // An announced field is used and the extended pairs after it are not read.
  EXPECT_OK(
      c.Setstat("f", 0x80000000 | kSize,
                Size(3) + Words({1}) + std::string("\0\0\0\1x\0\0\0\1y", 10)));
  EXPECT_EQ(dir.Read("f"), "012");
}

TEST(Setstat, SizeExtendsWithZerosAndCuts) {
  TempDir dir;
  dir.Write("f", "0123456789");
  Client c(dir);
  EXPECT_OK(c.Setstat("f", kSize, Size(100)));
  EXPECT_EQ(dir.Read("f"), "0123456789" + std::string(90, '\0'));
  EXPECT_OK(c.Setstat("f", kSize, Size(4)));
  EXPECT_EQ(dir.Read("f"), "0123");
  // Sizes with the top bit set are negative lengths.
  for (uint64_t size : {kNegative, ~uint64_t{0}}) {
    SCOPED_TRACE(size);
    EXPECT_STATUS(c.Setstat("f", kSize, Size(size)), 4u,
                  "truncate f: invalid argument");
    EXPECT_EQ(StatOf(dir / "f").st_size, 4);  // not read: it might be huge
  }
  // Beyond 4 GiB: the length is not cut to 32 bits on the way.
  EXPECT_OK(c.Setstat("f", kSize, Size((uint64_t{1} << 32) + 1)));
  EXPECT_EQ(StatOf(dir / "f").st_size, (off_t{1} << 32) + 1);
  EXPECT_OK(c.Setstat("f", kSize, Size(0)));
  EXPECT_EQ(StatOf(dir / "f").st_size, 0);
}

TEST(Setstat, TimesAreWholeUnsignedSeconds) {
  TempDir dir;
  dir.Write("f", "x");
  SetTimes(dir / "f", 5, 123456789, 6, 987654321);
  Client c(dir);
  EXPECT_OK(c.Setstat("f", kTimes, Words({0, 1700000000})));
  struct stat st = StatOf(dir / "f");
  EXPECT_EQ(st.st_atim.tv_sec, 0);
  EXPECT_EQ(st.st_atim.tv_nsec, 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  // Blocks report the modification time in both fields.
  FileStatus fs = StatReply(c, "f");
  EXPECT_EQ(fs.atime, 1700000000u);
  EXPECT_EQ(fs.mtime, 1700000000u);

  if (!KeepsLateTimes(dir)) GTEST_SKIP() << "file system cuts times after 2038";
  // Words with the top bit set are times after 2038, never before 1970.
  EXPECT_OK(c.Setstat("f", kTimes, Words({4294967295u, 2147483648u})));
  st = StatOf(dir / "f");
  EXPECT_EQ(st.st_atim.tv_sec, 4294967295);
  EXPECT_EQ(st.st_mtim.tv_sec, 2147483648);
  EXPECT_EQ(StatReply(c, "f").mtime, 2147483648u);
}

TEST(Setstat, AllOnesLeavesThatIdAlone) {
  REQUIRE_ROOT();
  struct Case {
    uint32_t uid, gid;
    uid_t want_uid;
    gid_t want_gid;
  };
  const Case kCases[] = {
      {kKeep, NobodyGid(), NobodyUid(), NobodyGid()},  // group only
      {0, kKeep, 0, NobodyGid()},                      // owner only
  };
  TempDir dir;
  dir.Write("f", "x");
  ASSERT_EQ(chown((dir / "f").c_str(), NobodyUid(), 0), 0);
  Client c(dir);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.uid);
    EXPECT_OK(c.Setstat("f", kOwner, Words({k.uid, k.gid})));
    struct stat st = StatOf(dir / "f");
    EXPECT_EQ(st.st_uid, k.want_uid);
    EXPECT_EQ(st.st_gid, k.want_gid);
  }
}

TEST(Setstat, ShortDataStopsAtTheCutChangeAndKeepsEarlierOnes) {
  struct Case {
    const char* name;
    const char* path;
    uint32_t flags;
    std::string data;
    std::string want_content;
    mode_t want_mode;
    time_t want_mtime;  // -1: the size changed, and with it the time
  };
  const Case kCases[] = {
      {"size only, half a size", "f", kSize, Words({0}), "0123456789", 0644,
       1000},
      {"size done, mode missing", "f", kSize | kPerm, Size(4), "0123", 0644,
       -1},
      // The mode is the third word after the flags; two words are no mode.
      {"owner and mode, mode missing", "f", kOwner | kPerm,
       Words({kKeep, kKeep}), "0123456789", 0644, 1000},
      {"mode done, mtime missing", "f", kPerm | kTimes, Words({0600, 1}),
       "0123456789", 0600, 1000},
      {"size done, owner missing", "f", kSize | kOwner,
       Size(4) + Words({kKeep}), "0123", 0644, -1},
      // The owner lies before the times, so the times are the cut change.
      {"owner and times, times cut", "f", kOwner | kTimes,
       Words({kKeep, kKeep, 1}), "0123456789", 0644, 1000},
      // The cut wins over an earlier failure: it is the last one.
      {"missing path", "nope", kSize | kPerm, Size(4), "0123456789", 0644,
       1000},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    dir.Write("f", "0123456789");
    chmod((dir / "f").c_str(), 0644);
    SetTimes(dir / "f", 1000, 0, 1000, 0);
    Client c(dir);
    EXPECT_STATUS(c.Setstat(k.path, k.flags, k.data), 4u, "packet too short");
    EXPECT_EQ(dir.Read("f"), k.want_content);
    EXPECT_EQ(ModeOf(dir / "f"), k.want_mode);
    if (k.want_mtime >= 0) {
      EXPECT_EQ(StatOf(dir / "f").st_mtim.tv_sec, k.want_mtime);
    }
    // Short attribute data is no bad packet: the session goes on.
    EXPECT_EQ(c.Stat("f").type, 105);
    EXPECT_EQ(c.Finish(), 0);
  }
}

TEST(Setstat, LaterChangesRunAfterAFailureAndTheLastFailureIsReported) {
  TempDir dir;
  dir.Write("f", "0123456789");
  Client c(dir);
  // truncate fails, chmod and the times still happen; the reply is truncate's.
  EXPECT_STATUS(c.Setstat("f", kSize | kPerm | kTimes,
                          Size(kNegative) + Words({0600, 0, 1700000000})),
                4u, "truncate f: invalid argument");
  EXPECT_EQ(dir.Read("f"), "0123456789");
  EXPECT_EQ(ModeOf(dir / "f"), 0600u);
  EXPECT_EQ(StatOf(dir / "f").st_mtim.tv_sec, 1700000000);
  // Every call fails on a missing path; the reply is the last one's.
  EXPECT_STATUS(c.Setstat("nope", kSize | kPerm, Size(0) + Words({0600})), 2u,
                "chmod nope: no such file or directory");
  EXPECT_STATUS(c.Setstat("nope", kSize | kPerm | kTimes | kOwner,
                          Size(0) + Words({kKeep, kKeep, 0600, 0, 0})),
                2u, "chown nope: no such file or directory");
  EXPECT_STATUS(c.Setstat("f/x", kTimes, Words({0, 0})), 4u,
                "chtimes f/x: not a directory");
  EXPECT_STATUS(c.Setstat(std::string("f\0x", 3), kPerm, Words({0600})), 4u,
                std::string("chmod f\0x: invalid argument", 27));
}

TEST(Setstat, ChangesReachTheTargetOfASymbolicLink) {
  TempDir dir;
  dir.Write("f", "0123456789");
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  struct stat link_before = LstatOf(dir / "l");
  Client c(dir);
  EXPECT_OK(c.Setstat("l", kSize | kPerm | kTimes,
                      Size(2) + Words({0600, 0, 1700000000})));
  EXPECT_EQ(dir.Read("f"), "01");
  struct stat st = StatOf(dir / "f");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  struct stat link_after = LstatOf(dir / "l");
  EXPECT_TRUE(S_ISLNK(link_after.st_mode));
  EXPECT_EQ(link_after.st_mtim.tv_sec, link_before.st_mtim.tv_sec);
  // A dangling link has no file to change.
  ASSERT_EQ(symlink("gone", (dir / "d").c_str()), 0);
  EXPECT_STATUS(c.Setstat("d", kPerm, Words({0600})), 2u,
                "chmod d: no such file or directory");
}

TEST(Fsetstat, ChangesTheOpenFileAfterItIsRenamedAway) {
  TempDir dir;
  dir.Write("a", "0123456789");
  chmod((dir / "a").c_str(), 0644);
  Client c(dir);
  std::string h = c.OpenHandle("a", 0x01 | 0x02);
  EXPECT_OK(c.Rename("a", "b"));
  dir.Write("a", "new");
  chmod((dir / "a").c_str(), 0644);
  SetTimes(dir / "a", 1000000000, 0, 1000000000, 0);

  EXPECT_OK(c.Fsetstat(h, kSize | kPerm | kTimes,
                       Size(4) + Words({0600, 0, 1700000000})));
  // Times before contents: reading sets the access time.
  struct stat b = StatOf(dir / "b");
  EXPECT_EQ(b.st_mode & 07777, 0600u);
  EXPECT_EQ(b.st_atim.tv_sec, 0);
  EXPECT_EQ(b.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(dir.Read("b"), "0123");
  // The file that now has the old name is left alone, its times included.
  struct stat a = StatOf(dir / "a");
  EXPECT_EQ(a.st_mode & 07777, 0644u);
  EXPECT_EQ(a.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(a.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(dir.Read("a"), "new");

  // With nothing at the old name the times still reach the open file.
  ASSERT_EQ(unlink((dir / "a").c_str()), 0);
  EXPECT_OK(c.Fsetstat(h, kTimes, Words({5, 6})));
  EXPECT_EQ(StatOf(dir / "b").st_mtim.tv_sec, 6);
  EXPECT_FALSE(dir.Exists("a"));
  // Failures name the path the file was opened with.
  EXPECT_STATUS(c.Fsetstat(h, kSize, Size(kNegative)), 4u,
                "truncate a: invalid argument");
  EXPECT_OK(c.Close(h));
}

TEST(Fsetstat, ChangesAnOpenDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  Client c(dir);
  Reply r = c.Opendir("d");
  ASSERT_EQ(r.type, 102);
  EXPECT_OK(c.Fsetstat(r.str(), kPerm | kTimes, Words({0700, 0, 1700000000})));
  struct stat st = StatOf(dir / "d");
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
}

TEST(Fsetstat, UnknownHandleIsABadDescriptorWhateverTheData) {
  TempDir dir;
  dir.Write("f", "0123456789");
  Client c(dir);
  std::string closed = c.OpenHandle("f", 0x01 | 0x02);
  EXPECT_OK(c.Close(closed));
  struct Case {
    std::string handle;
    uint32_t flags;
    std::string data;
  };
  const Case kCases[] = {
      {closed, kSize, Size(0)},
      {closed, kSize | kPerm, ""},  // too short, but never looked at
      {"zz", kPerm, Words({0600})},
      {"", 0, ""},
      {"1", kTimes, Words({0})},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.handle);
    EXPECT_STATUS(c.Fsetstat(k.handle, k.flags, k.data), 4u,
                  "bad file descriptor");
  }
  EXPECT_EQ(dir.Read("f"), "0123456789");
  EXPECT_EQ(ModeOf(dir / "f"), 0644u);
}

// A body that ends before the flags word: carried out as flags 0, answered,
// and the session ends without reading what follows.
TEST(Setstat, BodyWithoutFlagsIsAnsweredThenEndsTheSession) {
  struct Case {
    const char* name;
    uint8_t type;
    bool valid_handle;
    std::string tail;  // after the path or handle: a cut flags word
    uint32_t want_code;
    const char* want_message;
  };
  const Case kCases[] = {
      {"setstat", 9, false, "", 0, ""},
      {"setstat, two bytes of flags", 9, false, std::string("\0\1", 2), 0, ""},
      {"fsetstat", 10, true, "", 0, ""},
      {"fsetstat, unknown handle", 10, false, std::string("\0\0\0", 3), 4,
       "bad file descriptor"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    dir.Write("f", "0123456789");
    Client c(dir);
    std::string target = "f";
    if (k.type == 10) {
      target = k.valid_handle ? c.OpenHandle("f", 0x01 | 0x02) : "9";
    }
    Packet bad(k.type);
    bad.U32(77).String(target).Raw(k.tail);
    // A request right behind the bad packet is never read.
    ASSERT_TRUE(
        c.server().Send(bad.Framed() + StatPacket(17, 78, "f").Framed()));
    EXPECT_EQ(c.server().ReadAllOutput(),
              StatusWire(77, k.want_code, k.want_message));
    int st = c.server().Wait();
    EXPECT_TRUE(ExitedWith(st, 1));
    EXPECT_NE(c.server().err().find("packet too short"), std::string::npos)
        << c.server().err();
    EXPECT_EQ(dir.Read("f"), "0123456789");
    EXPECT_EQ(ModeOf(dir / "f"), 0644u);
  }
}

// As a user who may not do everything: refusals, and changes that still
// happen around them.
class SetstatUnprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  }
  // A file owned by nobody (or by root when !nobody) with this mode.
  void Make(std::string_view name, mode_t mode, bool nobody = true) {
    dir_.Write(name, "0123456789");
    ASSERT_EQ(chmod((dir_ / name).c_str(), mode), 0);
    if (nobody) {
      ASSERT_EQ(chown((dir_ / name).c_str(), NobodyUid(), NobodyGid()), 0);
    }
  }
  ServerOptions AsNobody() {
    ServerOptions o;
    o.uid = NobodyUid();
    o.gid = NobodyGid();
    return o;
  }
  TempDir dir_;
};

TEST_F(SetstatUnprivileged, ChownIsRefused) {
  Make("a", 0644);
  Client c(dir_, AsNobody());
  EXPECT_STATUS(c.Setstat("a", kOwner, Words({0, 0})), 3u,
                "chown a: operation not permitted");
  EXPECT_EQ(StatOf(dir_ / "a").st_uid, NobodyUid());
  // chmod still happens before the refused chown, and the refusal is last.
  EXPECT_STATUS(c.Setstat("a", kSize | kPerm | kOwner,
                          Size(kNegative) + Words({0, 0, 0600})),
                3u, "chown a: operation not permitted");
  EXPECT_EQ(ModeOf(dir_ / "a"), 0600u);
}

TEST_F(SetstatUnprivileged, TruncateRefusedButModeChanged) {
  // The owner may chmod but not write: truncate runs first and fails even
  // though the new mode would allow it.
  Make("p", 0444);
  Client c(dir_, AsNobody());
  EXPECT_STATUS(c.Setstat("p", kSize | kPerm, Size(0) + Words({0644})), 4u,
                "truncate p: permission denied");
  EXPECT_EQ(ModeOf(dir_ / "p"), 0644u);
  EXPECT_EQ(dir_.Read("p"), "0123456789");
}

TEST_F(SetstatUnprivileged, FsetstatFailuresNameTheOpenedPath) {
  // Root's file, writable by all: nobody may resize it through the handle,
  // but not change its mode or set its times.
  Make("t", 0666, /*nobody=*/false);
  Client c(dir_, AsNobody());
  std::string h = c.OpenHandle("t", 0x01 | 0x02);
  EXPECT_OK(c.Rename("t", "u"));
  EXPECT_STATUS(c.Fsetstat(h, kSize | kPerm, Size(5) + Words({0600})), 3u,
                "chmod t: operation not permitted");
  EXPECT_EQ(dir_.Read("u"), "01234");
  EXPECT_EQ(ModeOf(dir_ / "u"), 0666u);
  EXPECT_STATUS(c.Fsetstat(h, kTimes, Words({0, 1700000000})), 3u,
                "chtimes t: operation not permitted");
  EXPECT_NE(StatOf(dir_ / "u").st_mtim.tv_sec, 1700000000);
  EXPECT_STATUS(c.Fsetstat(h, kOwner, Words({NobodyUid(), kKeep})), 3u,
                "chown t: operation not permitted");
  EXPECT_EQ(StatOf(dir_ / "u").st_uid, 0u);
}

}  // namespace
}  // namespace stdsftp::test
