// SPDX-License-Identifier: MIT
// The extended requests against the real server: name matching, the
// statvfs reply bytes, posix-rename and hardlink, and short bodies.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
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

constexpr char kStatvfs[] = "statvfs@openssh.com";
constexpr char kRename[] = "posix-rename@openssh.com";
constexpr char kHardlink[] = "hardlink@openssh.com";

// The string fields of an extension, encoded.
std::string Strings(std::initializer_list<std::string_view> fields) {
  Packet p(0);
  for (std::string_view f : fields) p.String(f);
  return p.bytes().substr(1);
}

uint64_t LoadBig(std::string_view s, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    v = v << 8 | static_cast<uint8_t>(s[off + i]);
  }
  return v;
}
uint64_t Load64(std::string_view s, size_t off) { return LoadBig(s, off, 8); }
uint32_t Load32(std::string_view s, size_t off) {
  return static_cast<uint32_t>(LoadBig(s, off, 4));
}

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A directory on a quiet file system (tmpfs), for figures that should not
// move between two looks; path() is empty when there is none.
class QuietDir {
 public:
  QuietDir() {
    std::string tmpl = "/dev/shm/stdsftp-statvfs-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~QuietDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The statfs figures in the reply's order, offset 9 onwards.
constexpr size_t kFields = 11;
struct Figures {
  uint64_t v[kFields];
};
constexpr const char* kFieldNames[kFields] = {
    "bsize", "frsize", "blocks", "bfree", "bavail", "files",
    "ffree", "favail", "fsid",   "flags", "namelen"};
// Fields that other processes move by creating and filling files.
constexpr bool kVolatile[kFields] = {false, false, false, true,  true, false,
                                     true,  true,  false, false, false};

Figures FromStatfs(const struct statfs& s) {
  auto wide = [](auto v) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  };
  return {{wide(s.f_bsize), wide(s.f_frsize), s.f_blocks, s.f_bfree, s.f_bavail,
           s.f_files, s.f_ffree, s.f_ffree, 0, wide(s.f_flags),
           wide(s.f_namelen)}};
}
Figures LocalFigures(const std::string& path) {
  struct statfs s {};
  EXPECT_EQ(statfs(path.c_str(), &s), 0) << path;
  return FromStatfs(s);
}

// Checks the frame of a statvfs reply and returns its figures.
Figures ReplyFigures(const Reply& r, uint32_t id) {
  std::string w = r.wire();
  EXPECT_EQ(w.size(), 97u);
  EXPECT_EQ(Load32(w, 0), 93u);
  EXPECT_EQ(static_cast<uint8_t>(w[4]), 201);
  EXPECT_EQ(Load32(w, 5), id);
  Figures f{};
  if (w.size() != 97) return f;
  for (size_t i = 0; i < kFields; ++i) f.v[i] = Load64(w, 9 + 8 * i);
  return f;
}

// Sends statvfs of `path` (with `trailer` after the path field) until the
// figures of `local` hold still across one request, then expects every field
// to match. On a file system that never holds still the fields that files
// move are compared within 1% of their totals: still close enough to tell
// free from available blocks where blocks are reserved.
void ExpectStatvfs(Client& c, std::string_view path, std::string_view trailer,
                   const std::string& local) {
  Figures got{}, before{};
  for (int attempt = 0; attempt < 20; ++attempt) {
    before = LocalFigures(local);
    uint32_t id = c.NextId();
    got = ReplyFigures(
        c.server().Call(
            Packet(200).U32(id).String(kStatvfs).String(path).Raw(trailer)),
        id);
    Figures after = LocalFigures(local);
    // Equal figures before and after can still hide a file made and removed
    // in between: only a reply that matches them exactly settles it.
    if (std::equal(before.v, before.v + kFields, after.v) &&
        std::equal(before.v, before.v + kFields, got.v)) {
      return;
    }
  }
  for (size_t i = 0; i < kFields; ++i) {
    if (!kVolatile[i]) {
      EXPECT_EQ(got.v[i], before.v[i]) << kFieldNames[i];
      continue;
    }
    uint64_t total = i < 5 ? before.v[2] : before.v[5];  // blocks or files
    EXPECT_NEAR(static_cast<double>(got.v[i]), static_cast<double>(before.v[i]),
                static_cast<double>(total) / 100)
        << kFieldNames[i];
  }
}

TEST(Statvfs, ReplyHoldsTheStatfsFiguresOfThePath) {
  TempDir dir;
  dir.Write("f", "x");
  Client c(dir);
  {
    SCOPED_TRACE("a regular file, relative to the working directory");
    ExpectStatvfs(c, "f", "", dir / "f");
  }
  {
    SCOPED_TRACE("bytes after the path are ignored");
    ExpectStatvfs(c, "f", "trailing junk", dir / "f");
  }
  QuietDir quiet;
  if (quiet.path().empty()) GTEST_SKIP() << "no /dev/shm";
  ASSERT_EQ(symlink(quiet.path().c_str(), (dir / "l").c_str()), 0);
  {
    SCOPED_TRACE("a directory on a quiet file system");
    ExpectStatvfs(c, quiet.path(), "", quiet.path());
  }
  {
    SCOPED_TRACE("a link: the file system of its target");
    ExpectStatvfs(c, "l", "", quiet.path());
  }
}

TEST(Statvfs, FailuresAreBareErrnoTexts) {
  struct Case {
    std::string path;
    uint32_t code;
    const char* text;
  };
  const Case kCases[] = {
      {"nope", 2, "no such file or directory"},
      {"", 2, "no such file or directory"},
      {"f/x", 4, "not a directory"},
      {std::string("f\0", 2), 4, "invalid argument"},
      {"loop", 4, "too many levels of symbolic links"},
      {std::string(300, 'n'), 4, "file name too long"},
  };
  TempDir dir;
  dir.Write("f", "x");
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  Client c(dir);
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.text);
    uint32_t id = c.NextId();
    Reply r =
        c.server().Call(Packet(200).U32(id).String(kStatvfs).String(k.path));
    EXPECT_EQ(r.wire(), StatusWire(id, k.code, k.text));
  }
}

TEST(Extended, UnknownNamesAreUnsupportedAndTheSessionGoesOn) {
  const std::string kNames[] = {
      "Statvfs@openssh.com",  // case
      "statvfs@OpenSSH.com",
      "statvfs@openssh.com ",        // a trailing blank inside the name
      std::string(kStatvfs) + '\0',  // one byte more
      "statvfs@openssh.co",          // one byte less
      "statvfs",
      "posix-rename@openssh.comx",
      " hardlink@openssh.com",
      "hardlink@openssh.con",
      "fsync@openssh.com",  // real extensions this server lacks
      "lsetstat@openssh.com",
      "limits@openssh.com",
      "",
  };
  TempDir dir;
  dir.Write("a", "A");
  Client c(dir);
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    // Fields that would be well formed for any of the three.
    uint32_t id = c.NextId();
    Reply r = c.server().Call(
        Packet(200).U32(id).String(name).String("a").String("b"));
    EXPECT_EQ(r.wire(), StatusWire(id, 8, "operation unsupported"));
  }
  // A name with nothing after it.
  uint32_t id = c.NextId();
  EXPECT_EQ(c.server().Call(Packet(200).U32(id).String("x@example.com")).wire(),
            StatusWire(id, 8, "operation unsupported"));
  EXPECT_FALSE(dir.Exists("b"));
  EXPECT_EQ(c.Stat("a").type, 105);
  EXPECT_EQ(c.Extended(kStatvfs, Strings({"a"})).type, 201);
  EXPECT_EQ(c.Finish(), 0);
  EXPECT_EQ(c.server().err(), "");
}

// Bodies that end early: answered, then the session ends without reading
// the next packet.
TEST(Extended, ShortBodiesAreAnsweredThenEndTheSession) {
  struct Case {
    const char* name;
    std::string body;  // after the type byte
    uint32_t id;
    uint32_t code;
    std::string text;
  };
  const Case kCases[] = {
      {"statvfs without its path", BigEndian32(5) + Strings({kStatvfs}), 5, 2,
       "no such file or directory"},
      {"statvfs with a cut path",
       BigEndian32(5) + Strings({kStatvfs}) + BigEndian32(9) + "ab", 5, 2,
       "no such file or directory"},
      // The missing new path is empty: one blank before the colon.
      {"posix-rename without its new path",
       BigEndian32(6) + Strings({kRename, "a"}), 6, 2,
       "rename a : no such file or directory"},
      {"posix-rename without paths", BigEndian32(6) + Strings({kRename}), 6, 2,
       "rename  : no such file or directory"},
      {"hardlink without its new path",
       BigEndian32(7) + Strings({kHardlink, "a"}), 7, 2,
       "link a : no such file or directory"},
      {"name runs past the end", BigEndian32(8) + BigEndian32(19) + "statvfs",
       8, 8, "operation unsupported"},
      {"no name", BigEndian32(9), 9, 8, "operation unsupported"},
      {"half an id", std::string("\0\1", 2), 0, 8, "operation unsupported"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    dir.Write("a", "A");
    Client c(dir);
    Packet bad(200);
    bad.Raw(k.body);
    ASSERT_TRUE(
        c.server().Send(bad.Framed() + StatPacket(17, 99, "a").Framed()));
    EXPECT_EQ(c.server().ReadAllOutput(), StatusWire(k.id, k.code, k.text));
    int st = c.server().Wait();
    EXPECT_TRUE(ExitedWith(st, 1));
    EXPECT_NE(c.server().err().find("packet too short"), std::string::npos)
        << c.server().err();
    EXPECT_EQ(dir.Read("a"), "A");
  }
}

TEST(PosixRename, FollowsTheRenameRules) {
  TempDir dir;
  Client c(dir);
  auto rename = [&](std::string_view a, std::string_view b) {
    return c.Extended(kRename, Strings({a, b}));
  };
  // Onto a file: replaced in one step.
  dir.Write("a", "A");
  dir.Write("b", "B");
  EXPECT_OK(rename("a", "b"));
  EXPECT_FALSE(dir.Exists("a"));
  EXPECT_EQ(dir.Read("b"), "A");
  // Onto a symbolic link: the link is replaced, its target left alone.
  dir.Write("t", "T");
  ASSERT_EQ(symlink("t", (dir / "l").c_str()), 0);
  EXPECT_OK(rename("b", "l"));
  EXPECT_TRUE(S_ISREG(LstatOf(dir / "l").st_mode));
  EXPECT_EQ(dir.Read("l"), "A");
  EXPECT_EQ(dir.Read("t"), "T");
  // Onto a directory, even an empty one: refused, nothing moves.
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "e").c_str(), 0755), 0);
  EXPECT_STATUS(rename("l", "d"), 4u, "rename l d: file exists");
  EXPECT_STATUS(rename("e", "d"), 4u, "rename e d: file exists");
  EXPECT_EQ(dir.Read("l"), "A");
  EXPECT_TRUE(dir.Exists("e"));
  EXPECT_STATUS(rename("nope", "d"), 2u,
                "rename nope d: no such file or directory");
  EXPECT_STATUS(rename("nope", "x"), 2u,
                "rename nope x: no such file or directory");
  // Onto itself: a directory by the same bytes is refused, by another name
  // of it is handed to rename(2); a file is left as it is.
  EXPECT_STATUS(rename("d", "d"), 4u, "rename d d: file exists");
  EXPECT_OK(rename("d", "./d"));
  EXPECT_OK(rename("l", "l"));
  EXPECT_EQ(dir.Read("l"), "A");
  EXPECT_TRUE(dir.Exists("d"));
}

TEST(Hardlink, LinksWithoutFollowingAndNeverReplaces) {
  TempDir dir;
  dir.Write("a", "A");
  dir.Write("b", "B");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(symlink("a", (dir / "l").c_str()), 0);
  ASSERT_EQ(symlink("gone", (dir / "dangling").c_str()), 0);
  Client c(dir);
  auto link = [&](std::string_view a, std::string_view b) {
    return c.Extended(kHardlink, Strings({a, b}));
  };
  EXPECT_OK(link("a", "a2"));
  EXPECT_EQ(LstatOf(dir / "a2").st_ino, LstatOf(dir / "a").st_ino);
  EXPECT_EQ(LstatOf(dir / "a").st_nlink, 2u);
  // A symbolic link is linked itself, not its target, dangling or not.
  for (const char* name : {"l", "dangling"}) {
    SCOPED_TRACE(name);
    std::string second = std::string(name) + "2";
    EXPECT_OK(link(name, second));
    struct stat st = LstatOf(dir / second);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_ino, LstatOf(dir / name).st_ino);
  }
  EXPECT_EQ(LstatOf(dir / "a").st_nlink, 2u);

  EXPECT_STATUS(link("a", "b"), 4u, "link a b: file exists");
  EXPECT_EQ(dir.Read("b"), "B");
  EXPECT_STATUS(link("a", "l"), 4u, "link a l: file exists");
  // EPERM inside a two-path error gives 4, not 3.
  EXPECT_STATUS(link("d", "e"), 4u, "link d e: operation not permitted");
  EXPECT_STATUS(link("nope", "x"), 2u,
                "link nope x: no such file or directory");
  EXPECT_STATUS(link("a", "nodir/x"), 2u,
                "link a nodir/x: no such file or directory");
  EXPECT_STATUS(link("a", "b/x"), 4u, "link a b/x: not a directory");
}

TEST(Hardlink, AcrossFileSystemsIsRefused) {
  QuietDir quiet;
  TempDir dir;
  if (quiet.path().empty() ||
      LstatOf(quiet.path()).st_dev == LstatOf(dir.path()).st_dev) {
    GTEST_SKIP() << "no second file system at hand";
  }
  dir.Write("a", "A");
  Client c(dir);
  std::string other = quiet.path() + "/b";
  EXPECT_STATUS(c.Extended(kHardlink, Strings({"a", other})), 4u,
                "link a " + other + ": invalid cross-device link");
  EXPECT_FALSE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace stdsftp::test
