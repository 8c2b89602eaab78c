// SPDX-License-Identifier: MIT
// Path requests against the real server: STAT, LSTAT, MKDIR, RMDIR, REMOVE,
// RENAME, SYMLINK, READLINK and REALPATH, with the exact replies and the file
// system checked after each request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>

#include "test_util.h"

namespace stdsftp::test {
namespace {

using namespace std::literals;
namespace fs = std::filesystem;

constexpr uint8_t kLstat = 7, kRemove = 13, kMkdir = 14, kRmdir = 15,
                  kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19,
                  kSymlink = 20;

const char* Name(uint8_t type) {
  switch (type) {
    case kLstat:
      return "LSTAT";
    case kRemove:
      return "REMOVE";
    case kMkdir:
      return "MKDIR";
    case kRmdir:
      return "RMDIR";
    case kRealpath:
      return "REALPATH";
    case kStat:
      return "STAT";
    case kRename:
      return "RENAME";
    case kReadlink:
      return "READLINK";
    case kSymlink:
      return "SYMLINK";
  }
  return "?";
}

// A complete request of one of the path types; MKDIR gets an empty
// attribute block.
Packet PathRequest(uint8_t type, uint32_t id, std::string_view p,
                   std::string_view p2 = {}) {
  Packet pk(type);
  pk.U32(id).String(p);
  if (type == kRename || type == kSymlink) pk.String(p2);
  if (type == kMkdir) pk.U32(0);
  return pk;
}

// The SSH_FXP_NAME reply of READLINK and REALPATH: one entry whose filename
// and longname are both `path`, and the empty attribute block.
std::string NameWire(uint32_t id, std::string_view path) {
  return Packet(104).U32(id).U32(1).String(path).String(path).U32(0).Framed();
}

// Makes printable traces of paths with zero bytes or thousands of bytes.
std::string Show(std::string_view s) {
  std::string out;
  for (char ch : s.substr(0, 60)) {
    if (ch == '\0') {
      out += "\\0";
    } else {
      out += ch;
    }
  }
  if (s.size() > 60) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

// Every entry below the directory, by relative path: type, permission bits,
// and a file's content or a link's target.
using Tree = std::map<std::string, std::string>;

Tree Snapshot(const TempDir& dir) {
  Tree t;
  for (const fs::directory_entry& e :
       fs::recursive_directory_iterator(dir.path())) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string rel = e.path().lexically_relative(dir.path()).string();
    char mode[16];
    snprintf(mode, sizeof mode, "%04o",
             static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISREG(st.st_mode)) {
      t[rel] = "file " + std::string(mode) + " " + dir.Read(rel);
    } else if (S_ISDIR(st.st_mode)) {
      t[rel] = "dir " + std::string(mode);
    } else if (S_ISLNK(st.st_mode)) {
      t[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (S_ISFIFO(st.st_mode)) {
      t[rel] = "fifo " + std::string(mode);
    } else {
      t[rel] = "other";
    }
  }
  return t;
}

// Moves an entry and everything below it, replacing what was at `to`.
void Move(Tree& t, const std::string& from, const std::string& to) {
  Tree moved;
  for (auto it = t.begin(); it != t.end();) {
    if (it->first == from || it->first.starts_with(from + "/")) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = t.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, v] : moved) t[k] = v;
}

// The scratch tree most tests start from.
void MakeLayout(const TempDir& dir) {
  dir.Write("a", "A");
  dir.Write("b", "B");
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  dir.Write("d/in", "in");
  ASSERT_EQ(mkdir((dir / "e").c_str(), 0755), 0);
  ASSERT_EQ(symlink("d", (dir / "ld").c_str()), 0);
  ASSERT_EQ(symlink("a", (dir / "la").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  ASSERT_EQ(symlink("l2", (dir / "l1").c_str()), 0);
  ASSERT_EQ(symlink("l1", (dir / "l2").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0644), 0);
}

// A request that succeeds or fails with its status, and what it does to the
// layout.
struct Change {
  uint8_t type;
  std::string p1, p2;
  uint32_t code;
  std::string message;
  std::function<void(Tree&)> edit;  // null: nothing changes
};

void RunChanges(const std::vector<Change>& cases) {
  for (const Change& c : cases) {
    SCOPED_TRACE(std::string(Name(c.type)) + " " + Show(c.p1) + " " +
                 Show(c.p2));
    TempDir dir;
    MakeLayout(dir);
    Tree want = Snapshot(dir);
    if (c.edit) c.edit(want);
    Client client(dir);
    EXPECT_EQ(client.server().Call(PathRequest(c.type, 3, c.p1, c.p2)).wire(),
              StatusWire(3, c.code, c.message));
    EXPECT_EQ(Snapshot(dir), want);
  }
}

// An entry and everything below it.
auto Erase(std::string path) {
  return [path](Tree& t) {
    std::erase_if(t, [&](const auto& kv) {
      return kv.first == path || kv.first.starts_with(path + "/");
    });
  };
}

TEST(PathsRemove, RemoveAndRmdir) {
  RunChanges({
      {kRemove, "a", "", 0, "", Erase("a")},
      {kRemove, "e", "", 0, "", Erase("e")},  // unlink fails, rmdir removes
      {kRemove, "e/", "", 0, "", Erase("e")},
      {kRemove, "d/in", "", 0, "", Erase("d/in")},
      {kRemove, "la", "", 0, "", Erase("la")},  // the link, never its target
      {kRemove, "ld", "", 0, "", Erase("ld")},
      {kRemove, "dangling", "", 0, "", Erase("dangling")},
      {kRemove, "loop", "", 0, "", Erase("loop")},
      {kRemove, "p", "", 0, "", Erase("p")},
      {kRemove, "d", "", 4, "remove d: directory not empty", nullptr},
      {kRemove, "m", "", 2, "remove m: no such file or directory", nullptr},
      {kRemove, "a/x", "", 4, "remove a/x: not a directory", nullptr},
      {kRemove, "a/", "", 4, "remove a/: not a directory", nullptr},
      {kRemove, ".", "", 4, "remove .: invalid argument", nullptr},
      {kRmdir, "e", "", 0, "", Erase("e")},
      {kRmdir, "e/", "", 0, "", Erase("e")},
      // RMDIR removes directories only: a file named in it stays.
      {kRmdir, "a", "", 4, "remove a: not a directory", nullptr},
      {kRmdir, "la", "", 4, "remove la: not a directory", nullptr},
      {kRmdir, "ld", "", 4, "remove ld: not a directory", nullptr},
      {kRmdir, "ld/", "", 4, "remove ld/: not a directory", nullptr},
      {kRmdir, "dangling", "", 4, "remove dangling: not a directory", nullptr},
      {kRmdir, "p", "", 4, "remove p: not a directory", nullptr},
      {kRmdir, "d/in", "", 4, "remove d/in: not a directory", nullptr},
      {kRmdir, "d", "", 4, "remove d: directory not empty", nullptr},
      {kRmdir, "m", "", 2, "remove m: no such file or directory", nullptr},
      {kRmdir, "e/.", "", 4, "remove e/.: invalid argument", nullptr},
  });
}

TEST(PathsRename, Table) {
  RunChanges({
      // An existing file at the new path is replaced.
      {kRename, "a", "b", 0, "", [](Tree& t) { Move(t, "a", "b"); }},
      {kRename, "a", "n", 0, "", [](Tree& t) { Move(t, "a", "n"); }},
      {kRename, "d", "n", 0, "", [](Tree& t) { Move(t, "d", "n"); }},
      {kRename, "la", "n", 0, "", [](Tree& t) { Move(t, "la", "n"); }},
      // A link at the new path is a link, not a directory: it is replaced and
      // the directory it points to stays.
      {kRename, "a", "ld", 0, "", [](Tree& t) { Move(t, "a", "ld"); }},
      {kRename, "a", "a", 0, "", nullptr},
      // Two names of the same directory: handed to rename(2), a no-op.
      {kRename, "d", "./d", 0, "", nullptr},
      {kRename, "d", "d/", 0, "", nullptr},
      {kRename, "d", "e/../d", 0, "", nullptr},
      // No directory is ever replaced, not even an empty one.
      {kRename, "a", "e", 4, "rename a e: file exists", nullptr},
      {kRename, "d", "e", 4, "rename d e: file exists", nullptr},
      {kRename, "ld", "e", 4, "rename ld e: file exists", nullptr},
      {kRename, "a", "ld/", 4, "rename a ld/: file exists", nullptr},
      {kRename, "d", "d", 4, "rename d d: file exists", nullptr},
      {kRename, "m", "e", 2, "rename m e: no such file or directory", nullptr},
      {kRename, "m", "n", 2, "rename m n: no such file or directory", nullptr},
      {kRename, "a", "m/x", 2, "rename a m/x: no such file or directory",
       nullptr},
      {kRename, "d", "a", 4, "rename d a: not a directory", nullptr},
      {kRename, "e", "ld", 4, "rename e ld: not a directory", nullptr},
      {kRename, "d", "d/sub", 4, "rename d d/sub: invalid argument", nullptr},
  });
}

// A path request (one path, or two) and the status it must be answered with.
struct FailingRequest {
  uint8_t type;
  std::string p1, p2;
  uint32_t code;
  std::string message;
};

// Requests that fail and must leave the layout exactly as it was. One server
// answers them all.
TEST(PathsErrors, NothingChangesOnDisk) {
  const std::string name256(256, 'n');
  std::string long_path;
  while (long_path.size() < 4200) long_path += "d/";
  const std::string target4096(4096, 't');
  const FailingRequest cases[] = {
      // Empty paths name no file.
      {kStat, "", "", 2, "stat : no such file or directory"},
      {kLstat, "", "", 2, "lstat : no such file or directory"},
      {kMkdir, "", "", 2, "mkdir : no such file or directory"},
      {kRmdir, "", "", 2, "remove : no such file or directory"},
      {kRemove, "", "", 2, "remove : no such file or directory"},
      {kRename, "", "n", 2, "rename  n: no such file or directory"},
      {kRename, "", "e", 2, "rename  e: no such file or directory"},
      {kRename, "a", "", 2, "rename a : no such file or directory"},
      {kSymlink, "", "n", 2, "symlink  n: no such file or directory"},
      {kSymlink, "x", "", 2, "symlink x : no such file or directory"},
      {kReadlink, "", "", 2, "readlink : no such file or directory"},
      // A zero byte never cuts a path short.
      {kStat, "a\0"s, "", 4, "stat a\0: invalid argument"s},
      {kLstat, "la\0x"s, "", 4, "lstat la\0x: invalid argument"s},
      {kMkdir, "n\0x"s, "", 4, "mkdir n\0x: invalid argument"s},
      {kRmdir, "e\0"s, "", 4, "remove e\0: invalid argument"s},
      {kRemove, "a\0"s, "", 4, "remove a\0: invalid argument"s},
      {kRemove, "e\0"s, "", 4, "remove e\0: invalid argument"s},
      {kRename, "a\0"s, "n", 4, "rename a\0 n: invalid argument"s},
      {kRename, "a\0"s, "e", 4, "rename a\0 e: invalid argument"s},
      {kRename, "a", "n\0"s, 4, "rename a n\0: invalid argument"s},
      {kRename, "a", "b\0"s, 4, "rename a b\0: invalid argument"s},
      {kSymlink, "x\0y"s, "n", 4, "symlink x\0y n: invalid argument"s},
      {kSymlink, "x", "n\0"s, 4, "symlink x n\0: invalid argument"s},
      {kReadlink, "la\0"s, "", 4, "readlink la\0: invalid argument"s},
      // Names and paths too long for the system.
      {kStat, name256, "", 4, "stat " + name256 + ": file name too long"},
      {kLstat, long_path, "", 4, "lstat " + long_path + ": file name too long"},
      {kMkdir, name256, "", 4, "mkdir " + name256 + ": file name too long"},
      {kMkdir, "d/" + name256, "", 4,
       "mkdir d/" + name256 + ": file name too long"},
      {kRmdir, name256, "", 4, "remove " + name256 + ": file name too long"},
      {kRemove, long_path, "", 4,
       "remove " + long_path + ": file name too long"},
      {kRename, "a", name256, 4,
       "rename a " + name256 + ": file name too long"},
      {kRename, long_path, "n", 4,
       "rename " + long_path + " n: file name too long"},
      {kSymlink, "x", name256, 4,
       "symlink x " + name256 + ": file name too long"},
      {kSymlink, target4096, "n", 4,
       "symlink " + target4096 + " n: file name too long"},
      {kReadlink, name256, "", 4,
       "readlink " + name256 + ": file name too long"},
      // Symbolic-link loops.
      {kStat, "loop", "", 4, "stat loop: too many levels of symbolic links"},
      {kStat, "l1", "", 4, "stat l1: too many levels of symbolic links"},
      {kStat, "loop/x", "", 4,
       "stat loop/x: too many levels of symbolic links"},
      {kLstat, "l1/x", "", 4, "lstat l1/x: too many levels of symbolic links"},
      {kMkdir, "loop/x", "", 4,
       "mkdir loop/x: too many levels of symbolic links"},
      {kMkdir, "loop", "", 4, "mkdir loop: file exists"},
      {kRmdir, "loop/x", "", 4,
       "remove loop/x: too many levels of symbolic links"},
      {kRemove, "loop/x", "", 4,
       "remove loop/x: too many levels of symbolic links"},
      {kRename, "loop/x", "n", 4,
       "rename loop/x n: too many levels of symbolic links"},
      {kRename, "a", "loop/x", 4,
       "rename a loop/x: too many levels of symbolic links"},
      {kSymlink, "x", "loop/x", 4,
       "symlink x loop/x: too many levels of symbolic links"},
      {kReadlink, "loop/x", "", 4,
       "readlink loop/x: too many levels of symbolic links"},
      // Paths through a regular file.
      {kStat, "a/x", "", 4, "stat a/x: not a directory"},
      {kStat, "a/", "", 4, "stat a/: not a directory"},
      {kLstat, "la/x", "", 4, "lstat la/x: not a directory"},
      {kMkdir, "a/x", "", 4, "mkdir a/x: not a directory"},
      {kRmdir, "a/x", "", 4, "remove a/x: not a directory"},
      {kRemove, "d/in/x", "", 4, "remove d/in/x: not a directory"},
      {kRename, "a/x", "n", 4, "rename a/x n: not a directory"},
      {kRename, "b", "a/x", 4, "rename b a/x: not a directory"},
      {kSymlink, "x", "a/x", 4, "symlink x a/x: not a directory"},
      {kReadlink, "a/x", "", 4, "readlink a/x: not a directory"},
      // Missing files.
      {kStat, "m", "", 2, "stat m: no such file or directory"},
      {kStat, "dangling", "", 2, "stat dangling: no such file or directory"},
      {kLstat, "m/x", "", 2, "lstat m/x: no such file or directory"},
      {kReadlink, "m", "", 2, "readlink m: no such file or directory"},
      {kSymlink, "x", "m/l", 2, "symlink x m/l: no such file or directory"},
      // Existing link paths.
      {kSymlink, "x", "a", 4, "symlink x a: file exists"},
      {kSymlink, "x", "e", 4, "symlink x e: file exists"},
      {kSymlink, "x", "dangling", 4, "symlink x dangling: file exists"},
      // Not links.
      {kReadlink, "a", "", 4, "readlink a: invalid argument"},
      {kReadlink, "d", "", 4, "readlink d: invalid argument"},
      {kReadlink, "ld/", "", 4, "readlink ld/: invalid argument"},
  };
  TempDir dir;
  MakeLayout(dir);
  const Tree before = Snapshot(dir);
  Client c(dir);
  for (const FailingRequest& k : cases) {
    SCOPED_TRACE(std::string(Name(k.type)) + " " + Show(k.p1) + " " +
                 Show(k.p2));
    uint32_t id = c.NextId();
    EXPECT_EQ(c.server().Call(PathRequest(k.type, id, k.p1, k.p2)).wire(),
              StatusWire(id, k.code, k.message));
    EXPECT_EQ(Snapshot(dir), before);
  }
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// Refusals by the system, as an unprivileged user: EACCES is a plain failure,
// and only a path error carrying EPERM gets "permission denied" as its code.
TEST(PathsErrors, Refusals) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "r").c_str(), 0755), 0);
  dir.Write("r/f", "f");
  ASSERT_EQ(mkdir((dir / "r/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "s").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "s").c_str(), 01777), 0);
  dir.Write("s/f", "f");
  ASSERT_EQ(mkdir((dir / "s/sd").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "h").c_str(), 0700), 0);
  dir.Write("h/f", "f");
  ASSERT_EQ(symlink("f", (dir / "h/l").c_str()), 0);
  const FailingRequest cases[] = {
      {kRemove, "r/f", "", 4, "remove r/f: permission denied"},
      {kRmdir, "r/sub", "", 4, "remove r/sub: permission denied"},
      {kMkdir, "r/new", "", 4, "mkdir r/new: permission denied"},
      {kRename, "r/f", "r/g", 4, "rename r/f r/g: permission denied"},
      {kSymlink, "x", "r/l", 4, "symlink x r/l: permission denied"},
      {kStat, "h/f", "", 4, "stat h/f: permission denied"},
      {kLstat, "h/l", "", 4, "lstat h/l: permission denied"},
      {kReadlink, "h/l", "", 4, "readlink h/l: permission denied"},
      {kRemove, "s/f", "", 3, "remove s/f: operation not permitted"},
      {kRmdir, "s/sd", "", 3, "remove s/sd: operation not permitted"},
      {kRename, "s/f", "s/g", 4, "rename s/f s/g: operation not permitted"},
  };
  const Tree before = Snapshot(dir);
  ServerOptions opts;
  opts.uid = NobodyUid();
  opts.gid = NobodyGid();
  Client c(dir, opts);
  for (const FailingRequest& k : cases) {
    SCOPED_TRACE(std::string(Name(k.type)) + " " + k.p1 + " " + k.p2);
    uint32_t id = c.NextId();
    EXPECT_EQ(c.server().Call(PathRequest(k.type, id, k.p1, k.p2)).wire(),
              StatusWire(id, k.code, k.message));
  }
  EXPECT_EQ(Snapshot(dir), before);
}

// The permissions sent are the new directory's mode, less the umask; without
// them 0755 less the umask.
TEST(PathsMkdir, RequestedPermissionsLessUmask) {
  struct Case {
    mode_t umask;
    uint32_t flags;
    std::string attrs;  // after the flags word
    mode_t want;
  };
  const std::string all =
      Packet(0).U64(5).U32(1).U32(1).U32(0700).U32(1).U32(1).bytes().substr(1);
  const Case cases[] = {
      {022, 0x04, BigEndian32(0700), 0700},
      // Only the sticky bit survives among the special ones, as mkdir has it.
      {022, 0x04, BigEndian32(07777), 01755},
      {022, 0x04, BigEndian32(0750), 0750},
      {077, 0x04, BigEndian32(0777), 0700},
      {027, 0x00, "", 0750},
      {0, 0x04, BigEndian32(0711), 0711},
      {0777, 0x04, BigEndian32(0777), 0},
      // Size, owner and times are not applied; the permissions are found
      // behind them.
      {022, 0x0F, all, 0700},
      // Announced but missing: as if not sent.
      {022, 0x04, "", 0755},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.umask);
    TempDir dir;
    ServerOptions opts;
    opts.umask = k.umask;
    Client c(dir, opts);
    EXPECT_OK(c.server().Call(
        Packet(14).U32(1).String("d").U32(k.flags).Raw(k.attrs)));
    struct stat st;
    ASSERT_EQ(lstat((dir / "d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, k.want);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_GT(st.st_mtime, 1000);
    // The session goes on.
    EXPECT_EQ(c.Stat("d").type, 105);
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
}

TEST(PathsMkdir, Table) {
  RunChanges({
      {kMkdir, "n", "", 0, "", [](Tree& t) { t["n"] = "dir 0755"; }},
      {kMkdir, "n/", "", 0, "", [](Tree& t) { t["n"] = "dir 0755"; }},
      {kMkdir, "d/n", "", 0, "", [](Tree& t) { t["d/n"] = "dir 0755"; }},
      {kMkdir, "ld/n", "", 0, "", [](Tree& t) { t["d/n"] = "dir 0755"; }},
      {kMkdir, "d", "", 4, "mkdir d: file exists", nullptr},
      {kMkdir, "a", "", 4, "mkdir a: file exists", nullptr},
      {kMkdir, "ld", "", 4, "mkdir ld: file exists", nullptr},
      // A dangling link is not followed: its target is not created.
      {kMkdir, "dangling", "", 4, "mkdir dangling: file exists", nullptr},
      // No parents are made.
      {kMkdir, "m/n", "", 2, "mkdir m/n: no such file or directory", nullptr},
  });
}

TEST(PathsSymlink, TargetFirstThenLinkPath) {
  RunChanges({
      // The target need not exist and is not created.
      {kSymlink, "x", "n", 0, "", [](Tree& t) { t["n"] = "link x"; }},
      {kSymlink, "a", "n", 0, "", [](Tree& t) { t["n"] = "link a"; }},
      {kSymlink, "../a//b/./", "d/n", 0, "",
       [](Tree& t) { t["d/n"] = "link ../a//b/./"; }},
      // Created at the link path, whatever the target is.
      {kSymlink, "n", "ld/n", 0, "", [](Tree& t) { t["d/n"] = "link n"; }},
  });
}

TEST(PathsSymlink, TargetBytesKept) {
  const std::string targets[] = {
      "x",
      "\xff\xfe not utf-8",
      "  spaces  ",
      "/abs//path/../x/.",
      std::string(4095, 'y'),
  };
  TempDir dir;
  Client c(dir);
  int i = 0;
  for (const std::string& t : targets) {
    SCOPED_TRACE(Show(t));
    std::string link = "l" + std::to_string(i++);
    EXPECT_OK(c.Symlink(t, link));
    char buf[8192];
    ssize_t n = readlink((dir / link).c_str(), buf, sizeof buf);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), t);
    uint32_t id = c.NextId();
    EXPECT_EQ(c.server().Call(StatPacket(kReadlink, id, link)).wire(),
              NameWire(id, t));
  }
}

TEST(PathsReadlink, ExactReply) {
  TempDir dir;
  Client c(dir);
  EXPECT_OK(c.Symlink("x", "l"));
  const std::string_view want =
      "\x00\x00\x00\x17"  // length 23
      "\x68"              // SSH_FXP_NAME
      "\x00\x00\x00\x09"  // id
      "\x00\x00\x00\x01"  // one entry
      "\x00\x00\x00\x01"
      "x"  // filename
      "\x00\x00\x00\x01"
      "x"                    // longname: the same bytes
      "\x00\x00\x00\x00"sv;  // empty attribute block
  EXPECT_EQ(c.server().Call(StatPacket(kReadlink, 9, "l")).wire(), want);
}

TEST(PathsReadlink, TargetsOfAnyLength) {
  const size_t lengths[] = {1, 255, 256, 257, 511, 512, 3000, 4095};
  TempDir dir;
  std::vector<std::string> targets;
  for (size_t n : lengths) {
    std::string t;
    while (t.size() < n) t += "seg" + std::to_string(t.size()) + "/";
    t.resize(n);
    targets.push_back(t);
    ASSERT_EQ(symlink(t.c_str(), (dir / ("l" + std::to_string(n))).c_str()), 0);
  }
  // A link to a link: one level only.
  ASSERT_EQ(symlink("l3000", (dir / "chain").c_str()), 0);
  Client c(dir);
  for (size_t i = 0; i < std::size(lengths); ++i) {
    SCOPED_TRACE(lengths[i]);
    uint32_t id = c.NextId();
    EXPECT_EQ(
        c.server()
            .Call(StatPacket(kReadlink, id, "l" + std::to_string(lengths[i])))
            .wire(),
        NameWire(id, targets[i]));
  }
  EXPECT_EQ(c.server().Call(StatPacket(kReadlink, 99, "chain")).wire(),
            NameWire(99, "l3000"));
}

std::string Lexical(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

TEST(PathsRealpath, CleaningTable) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "home").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "home/u").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/etc", (dir / "home/u/lnk").c_str()), 0);
  const std::string cwd = Lexical(dir / "home/u");
  const std::string home = Lexical(dir / "home");
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/a//b/./c/../d/", "/a/b/d"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/", "/"},
      {"//a//", "/a"},
      {"/a/b/../../..", "/"},
      {"/...", "/..."},
      {"/no/such/../x", "/no/x"},  // nothing is looked up
      {"/x\0y/z"s, "/x\0y/z"s},
      {".", cwd},
      {"", cwd},
      {"./", cwd},
      {"..", home},
      {"x/../../y", home + "/y"},
      {"a/./b//", cwd + "/a/b"},
      {"lnk/..", cwd},  // lexical: the link is not followed
      {"lnk/x", cwd + "/lnk/x"},
      {"../../../../../../../../../../../../../../..", "/"},
  };
  ServerOptions opts;
  opts.cwd = dir / "home/u";
  Client c(dir, opts);
  for (const Case& k : cases) {
    SCOPED_TRACE(Show(k.in));
    uint32_t id = c.NextId();
    EXPECT_EQ(c.server().Call(StatPacket(kRealpath, id, k.in)).wire(),
              NameWire(id, k.want));
  }
  // Long paths are answered whole, without the system's limits.
  std::string long_abs;
  while (long_abs.size() < 6000) long_abs += "/" + std::string(300, 'n');
  EXPECT_EQ(c.server().Call(StatPacket(kRealpath, 50, long_abs + "/.")).wire(),
            NameWire(50, long_abs));
  EXPECT_EQ(
      c.server().Call(StatPacket(kRealpath, 51, long_abs.substr(1))).wire(),
      NameWire(51, cwd + long_abs));
}

TEST(PathsRealpath, WorkingDirectoryFromPwdOrSystem) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", (dir / "alias").c_str()), 0);
  const std::string real = fs::canonical(dir / "sub").string();
  const std::string alias = Lexical(dir / "alias");
  struct Case {
    const char* what;
    std::optional<std::string> pwd;  // nullopt: unset
    std::string want;
  };
  const Case cases[] = {
      // PWD names the same directory through a link: PWD wins, cleaned.
      {"pwd through a link", dir / "alias", alias},
      {"pwd unclean", dir.path() + "//alias/./", alias},
      // Otherwise the system's answer.
      {"pwd elsewhere", dir.path(), real},
      {"pwd relative", ".", real},
      {"pwd relative, same directory", "../sub", real},
      {"pwd missing", dir / "nothing", real},
      {"pwd empty", "", real},
      {"pwd unset", std::nullopt, real},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ServerOptions opts;
    opts.cwd = dir / "sub";
    std::optional<ScopedServerPrefix> no_pwd;
    if (k.pwd) {
      opts.env["PWD"] = *k.pwd;
    } else {
      // The client always sets PWD; take it away on the way to the server.
      no_pwd.emplace("env -u PWD");
    }
    Client c(dir, opts);
    EXPECT_EQ(c.server().Call(StatPacket(kRealpath, 1, ".")).wire(),
              NameWire(1, k.want));
    EXPECT_EQ(c.server().Call(StatPacket(kRealpath, 2, "x/..//y")).wire(),
              NameWire(2, k.want + "/y"));
  }
}

// The answer to a relative REALPATH once the working directory is removed.
// Examining "." fails only where the file system refuses to describe a removed
// directory; Linux's local file systems still describe it (it is held open as
// the working directory), and then getcwd is what fails. Probed on the same
// file system as the test.
std::string RemovedCwdMessage(const TempDir& dir) {
  const std::string probe = dir / "probe";
  if (mkdir(probe.c_str(), 0755) != 0) return "mkdir failed";
  int fd = open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  rmdir(probe.c_str());
  struct stat st;
  int rc = fstatat(fd, ".", &st, 0);
  int err = errno;
  close(fd);
  if (rc != 0) {
    return std::string("stat .: ") +
           (err == ENOENT ? "no such file or directory" : "unexpected errno");
  }
  return "getwd: no such file or directory";
}

TEST(PathsRealpath, RemovedWorkingDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "gone").c_str(), 0755), 0);
  ServerOptions opts;
  opts.cwd = dir / "gone";
  Client c(dir, opts);
  ASSERT_EQ(c.Init().type, 2);  // the server has entered its directory
  ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
  const std::string message = RemovedCwdMessage(dir);
  for (const char* p : {".", "", "x/../y"}) {
    SCOPED_TRACE(p);
    uint32_t id = c.NextId();
    EXPECT_EQ(c.server().Call(StatPacket(kRealpath, id, p)).wire(),
              StatusWire(id, 2, message));
  }
  // Absolute paths need no working directory.
  EXPECT_EQ(c.server().Call(StatPacket(kRealpath, 40, "/abs//p/.")).wire(),
            NameWire(40, "/abs/p"));
  EXPECT_EQ(c.server().Call(StatPacket(kRealpath, 41, "/")).wire(),
            NameWire(41, "/"));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

TEST(PathsRequests, TrailingBytesIgnored) {
  TempDir dir;
  MakeLayout(dir);
  Client c(dir);
  EXPECT_EQ(c.server().Call(Packet(kStat).U32(1).String("a").Raw("junk")).type,
            105);
  EXPECT_OK(c.server().Call(
      Packet(kRename).U32(2).String("a").String("n").Raw("\0\0\0\5")));
  EXPECT_OK(
      c.server().Call(Packet(kMkdir).U32(3).String("m").U32(0).Raw("xyz")));
  EXPECT_EQ(
      c.server().Call(Packet(kReadlink).U32(4).String("la").U32(99)).wire(),
      NameWire(4, "a"));
  EXPECT_TRUE(dir.Exists("n"));
  EXPECT_TRUE(dir.Exists("m"));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// A request whose body ends inside a field is still carried out with the
// fields before it (later ones empty), answered, and ends the session.
TEST(PathsRequests, TruncatedBodies) {
  struct Case {
    const char* what;
    Packet packet;
    std::function<std::string(const std::string& cwd)> reply;
    std::function<void(Tree&)> edit;
  };
  auto status = [](uint32_t id, uint32_t code, std::string msg) {
    return [=](const std::string&) { return StatusWire(id, code, msg); };
  };
  const std::string enoent = ": no such file or directory";
  const Case cases[] = {
      {"stat, type byte only", Packet(kStat), status(0, 2, "stat " + enoent),
       nullptr},
      {"stat, half an id", std::move(Packet(kStat).Raw("\0\0\0"sv)),
       status(0, 2, "stat " + enoent), nullptr},
      {"stat, id only", std::move(Packet(kStat).U32(9)),
       status(9, 2, "stat " + enoent), nullptr},
      {"stat, half a count", std::move(Packet(kStat).U32(9).Raw("\0\0"sv)),
       status(9, 2, "stat " + enoent), nullptr},
      // "a" exists, but a cut string is empty, never shortened.
      {"stat, path cut", std::move(Packet(kStat).U32(9).U32(2).Raw("a")),
       status(9, 2, "stat " + enoent), nullptr},
      {"lstat, path cut", std::move(Packet(kLstat).U32(9).U32(3).Raw("la")),
       status(9, 2, "lstat " + enoent), nullptr},
      {"mkdir, no flags", std::move(Packet(kMkdir).U32(9).String("n")),
       status(9, 0, ""), [](Tree& t) { t["n"] = "dir 0755"; }},
      {"mkdir, flags cut",
       std::move(Packet(kMkdir).U32(9).String("n").Raw("\0\0"sv)),
       status(9, 0, ""), [](Tree& t) { t["n"] = "dir 0755"; }},
      {"mkdir, path cut", std::move(Packet(kMkdir).U32(9).U32(4).Raw("new")),
       status(9, 2, "mkdir " + enoent), nullptr},
      {"rmdir, path cut", std::move(Packet(kRmdir).U32(9).U32(2).Raw("e")),
       status(9, 2, "remove " + enoent), nullptr},
      {"remove, path cut", std::move(Packet(kRemove).U32(9).U32(2).Raw("a")),
       status(9, 2, "remove " + enoent), nullptr},
      {"realpath, id only", std::move(Packet(kRealpath).U32(9)),
       [](const std::string& cwd) { return NameWire(9, cwd); }, nullptr},
      {"realpath, path cut",
       std::move(Packet(kRealpath).U32(9).U32(10).Raw("/x")),
       [](const std::string& cwd) { return NameWire(9, cwd); }, nullptr},
      {"rename, new path missing",
       std::move(Packet(kRename).U32(9).String("a")),
       status(9, 2, "rename a " + enoent), nullptr},
      {"rename, new path cut",
       std::move(Packet(kRename).U32(9).String("a").U32(2).Raw("n")),
       status(9, 2, "rename a " + enoent), nullptr},
      {"rename, id only", std::move(Packet(kRename).U32(9)),
       status(9, 2, "rename  " + enoent), nullptr},
      {"readlink, path cut",
       std::move(Packet(kReadlink).U32(9).U32(3).Raw("la")),
       status(9, 2, "readlink " + enoent), nullptr},
      {"symlink, link path missing",
       std::move(Packet(kSymlink).U32(9).String("x")),
       status(9, 2, "symlink x " + enoent), nullptr},
      {"symlink, link path cut",
       std::move(Packet(kSymlink).U32(9).String("x").U32(2).Raw("n")),
       status(9, 2, "symlink x " + enoent), nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    MakeLayout(dir);
    Tree want = Snapshot(dir);
    if (k.edit) k.edit(want);
    Client c(dir);
    // One request before, answered first; one after, never read.
    ASSERT_TRUE(c.server().Send(PathRequest(kStat, 1, "a").Framed() +
                                k.packet.Framed() +
                                PathRequest(kMkdir, 2, "after").Framed()));
    std::optional<Reply> first = c.server().Receive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, 105);
    EXPECT_EQ(first->id(), 1u);
    std::string rest = c.server().ReadAllOutput();
    EXPECT_EQ(rest, k.reply(Lexical(dir.path())));
    int st = c.server().Wait();
    EXPECT_TRUE(ExitedWith(st, 1));
    ExpectFatalLine(c.server().err(), "packet too short");
    EXPECT_EQ(Snapshot(dir), want);
  }
}

}  // namespace
}  // namespace stdsftp::test
