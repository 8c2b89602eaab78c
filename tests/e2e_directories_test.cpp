// SPDX-License-Identifier: MIT
// Directory listing end to end: OPENDIR, READDIR, the NAME layout and the
// long names as the server binary produces them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace stdsftp::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRead = 0x01;
constexpr uint8_t kName = 104;
constexpr time_t kThreshold = 15768000;

void SetMtime(const std::string& path, time_t sec, long nsec = 0) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

ServerOptions WithTz(const std::string& tz) {
  ServerOptions o;
  o.env["TZ"] = tz;
  return o;
}

struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// READDIR until the first reply that is not SSH_FXP_NAME, which is included.
std::vector<Reply> ListAll(Client& c, const std::string& handle,
                           size_t max = 10000) {
  std::vector<Reply> out;
  while (out.size() < max) {
    out.push_back(c.Readdir(handle));
    if (out.back().type != kName) break;
  }
  return out;
}

// Entries of a listing by name; every name must come once.
std::map<std::string, NameEntry> ByName(const std::vector<Reply>& replies) {
  std::map<std::string, NameEntry> out;
  for (const Reply& r : replies) {
    if (r.type != kName) continue;
    for (NameEntry& e : ParseNames(r)) {
      std::string name = e.filename;
      EXPECT_TRUE(out.emplace(name, std::move(e)).second)
          << name << " listed twice";
    }
  }
  return out;
}

// " Mmm dd hh:mm" or " Mmm dd  yyyy" as the long name shows `t` shifted by
// `offset` seconds from UTC.
std::string DateField(time_t t, long offset, bool year) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t shifted = t + offset;
  struct tm tm;
  gmtime_r(&shifted, &tm);
  char buf[64];
  if (year) {
    std::snprintf(buf, sizeof buf, " %s %2d %5d ", kMonths[tm.tm_mon],
                  tm.tm_mday, tm.tm_year + 1900);
  } else {
    std::snprintf(buf, sizeof buf, " %s %2d %02d:%02d ", kMonths[tm.tm_mon],
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
  }
  return buf;
}

// 300 entries come as 128, 128 and 44, then EOF, each name once, and never
// "." or ".."; every entry carries its lstat file-status block.
TEST(Readdir, BatchesOf128) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  std::set<std::string> want;
  for (int i = 0; i < 300; ++i) {
    std::string name = "entry-" + std::to_string(i);
    dir.Write("d/" + name, std::string(static_cast<size_t>(i), 'x'));
    want.insert(name);
  }
  Client c(dir);
  std::string h = c.Opendir("d").str();
  ASSERT_EQ(h, "1");
  std::vector<Reply> replies = ListAll(c, h);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(ParseNames(replies[0]).size(), 128u);
  EXPECT_EQ(ParseNames(replies[1]).size(), 128u);
  EXPECT_EQ(ParseNames(replies[2]).size(), 44u);
  EXPECT_EQ(replies[3].wire(), StatusWire(replies[3].id(), 1, "EOF"));
  std::map<std::string, NameEntry> got = ByName(replies);
  std::set<std::string> names;
  for (const auto& [name, e] : got) {
    names.insert(name);
    FileStatus fs = ParseFileStatus(e.attrs);
    EXPECT_EQ(fs.flags, 0x0Du) << name;
    EXPECT_EQ(fs.size, std::stoul(name.substr(6))) << name;
    EXPECT_EQ(fs.permissions, 0100644u) << name;
    EXPECT_EQ(e.attrs.size(), 24u);
    EXPECT_TRUE(e.longname.ends_with(" " + name)) << e.longname;
  }
  EXPECT_EQ(names, want);
  // The end is not remembered: the system is asked again, and says the same.
  EXPECT_STATUS(c.Readdir(h), 1u, "EOF");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

TEST(Readdir, EmptyDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "e").c_str(), 0755), 0);
  Client c(dir);
  ASSERT_EQ(c.Opendir("e").str(), "1");
  uint32_t id = c.NextId();
  EXPECT_EQ(c.server().Call(Packet(12).U32(id).String("1")).wire(),
            StatusWire(id, 1, "EOF"));
  EXPECT_STATUS(c.Readdir("1"), 1u, "EOF");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// OPENDIR: stat follows links, a non-directory gets the blank-led text, the
// open step registers a handle; READDIR takes any handle of the table.
TEST(Opendir, PathsAndHandles) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  dir.Write("d/inside", "");
  dir.Write("f", "data");
  ASSERT_EQ(symlink("d", (dir / "ld").c_str()), 0);
  ASSERT_EQ(symlink("f", (dir / "lf").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir / "dangling").c_str()), 0);
  Client c(dir);
  const struct {
    const char* path;
    uint32_t code;
    const char* msg;
  } kFailures[] = {
      {"f", 4, " f: not a directory"},
      {"lf", 4, " lf: not a directory"},
      {"./f", 4, " ./f: not a directory"},
      {"missing", 2, "stat missing: no such file or directory"},
      {"dangling", 2, "stat dangling: no such file or directory"},
      {"f/x", 4, "stat f/x: not a directory"},
      {"", 2, "stat : no such file or directory"},
  };
  for (const auto& k : kFailures) {
    SCOPED_TRACE(k.path);
    EXPECT_STATUS(c.Opendir(k.path), k.code, k.msg);
  }
  // A link to a directory lists the directory.
  ASSERT_EQ(c.Opendir("ld").str(), "1");
  std::map<std::string, NameEntry> got = ByName(ListAll(c, "1"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, "inside");

  // READDIR on a file's handle fails in getdents64 and leaves the handle
  // usable.
  ASSERT_EQ(c.OpenHandle("f", kRead), "2");
  EXPECT_STATUS(c.Readdir("2"), 4u, "readdirent f: not a directory");
  EXPECT_EQ(c.Read("2", 0, 10).str(), "data");
  // A directory opened by OPEN with READ is listed like one from OPENDIR.
  ASSERT_EQ(c.OpenHandle("d", kRead), "3");
  got = ByName(ListAll(c, "3"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first, "inside");
  EXPECT_OK(c.Close("3"));
  EXPECT_STATUS(c.Readdir("3"), 4u, "bad file descriptor");
  EXPECT_STATUS(c.Readdir("9"), 4u, "bad file descriptor");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// A directory that turns into a FIFO between OPENDIR's check and its open
// must not leave the open waiting for a writer: another thread swaps the two
// names as fast as it can while OPENDIRs go on. Each is answered at once,
// whichever way the race went.
TEST(Opendir, PathSwappedForAFifoNeverBlocks) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "x").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "y").c_str(), 0644), 0);
  Client c(dir);
  c.Init();
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::string x = dir / "x", y = dir / "y";
    while (!stop.load()) {
      ASSERT_EQ(renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE), 0)
          << std::strerror(errno);
      swaps.fetch_add(1);
    }
  });
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 1000; ++i) {
    uint32_t id = c.NextId();
    ASSERT_TRUE(c.server().Send(StatPacket(11, id, "x")));
    std::optional<Reply> r = c.server().Receive(10s);
    if (!r) {
      ADD_FAILURE() << "OPENDIR " << i << " unanswered: the open waits on the FIFO";
      break;
    }
    if (r->type == 102) {
      ++outcomes["handle"];
      EXPECT_OK(c.Close(r->str()));
      continue;
    }
    // Seen as a FIFO by the check, or by the open after the check.
    EXPECT_TRUE(r->message() == " x: not a directory" ||
                r->message() == "open x: not a directory")
        << r->message();
    EXPECT_EQ(r->code(), 4u);
    ++outcomes[r->message()];
  }
  stop = true;
  swapper.join();
  std::cout << "[ figures  ] " << swaps.load() << " swaps;";
  for (const auto& [what, n] : outcomes) std::cout << " \"" << what << "\" " << n;
  std::cout << "\n";
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// A file and a sticky spool directory, byte for byte, in a zone
// nine hours east of UTC. The first one's date lies in the next 182.5 days
// (a future time shows its hour and minute as a recent one does).
TEST(LongName, FileAndSpoolDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "ex").c_str(), 0755), 0);
  dir.Write("ex/notes.txt", std::string(1234, 'n'));
  ASSERT_EQ(chmod((dir / "ex/notes.txt").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir / "ex/spool").c_str(), 0755), 0);
  ASSERT_EQ(chmod((dir / "ex/spool").c_str(), 01777), 0);
  const time_t now = time(nullptr);
  struct tm tm_now;
  gmtime_r(&now, &tm_now);
  int year = tm_now.tm_year + 1900 - 1;
  while (Utc(year, 3, 5, 5, 7, 30) < now - kThreshold + 86400) ++year;
  SetMtime(dir / "ex/notes.txt",
           Utc(year, 3, 5, 5, 7, 30));                     // 14:07:30 in Tokyo
  SetMtime(dir / "ex/spool", Utc(2021, 11, 23, 1, 0, 0));  // 10:00 in Tokyo
  ServerOptions o;
  o.env["TZ"] = "Asia/Tokyo";
  Client c(dir, o);
  ASSERT_EQ(c.Opendir("ex").str(), "1");
  std::map<std::string, NameEntry> got = ByName(ListAll(c, "1"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got["notes.txt"].longname,
      "-rw-r--r--    1 root     root         1234 Mar  5 14:07 notes.txt");
  // The directory's size is what the file system reports: 4096 on ext4.
  char size[16];
  std::snprintf(size, sizeof size, "%8lld",
                static_cast<long long>(LstatOf(dir / "ex/spool").st_size));
  EXPECT_EQ(got["spool"].longname, "drwxrwxrwt    0 root     root     " +
                                       std::string(size) +
                                       " Nov 23  2021 spool");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// The type word: file type letters and the s/S/t/T forms of the execute
// places; and link counts: 0 for directories, 1 for everything else.
TEST(LongName, TypeWordsAndLinkCounts) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "t").c_str(), 0755), 0);
  struct Entry {
    const char* name;
    mode_t type;  // S_IFREG, S_IFDIR, ...
    mode_t perm;
    const char* word;
  };
  const Entry kEntries[] = {
      {"plain", S_IFREG, 0644, "-rw-r--r--"},
      {"suid-x", S_IFREG, 04744, "-rwsr--r--"},
      {"suid", S_IFREG, 04644, "-rwSr--r--"},
      {"sgid-x", S_IFREG, 02754, "-rwxr-sr--"},
      {"sgid", S_IFREG, 02744, "-rwxr-Sr--"},
      {"all", S_IFREG, 07777, "-rwsrwsrwt"},
      {"none", S_IFREG, 0, "----------"},
      {"sticky", S_IFDIR, 01776, "drwxrwxrwT"},
      {"sticky-x", S_IFDIR, 01777, "drwxrwxrwt"},
      {"subdirs", S_IFDIR, 0700, "drwx------"},
      {"fifo", S_IFIFO, 0640, "prw-r-----"},
      {"sock", S_IFSOCK, 0751, "srwxr-x--x"},
      {"chr", S_IFCHR, 0620, "crw--w----"},
      {"blk", S_IFBLK, 0660, "brw-rw----"},
  };
  std::set<std::string> skipped;
  for (const Entry& e : kEntries) {
    std::string p = dir / "t/" + e.name;
    switch (e.type) {
      case S_IFREG:
        dir.Write("t/" + std::string(e.name), "x");
        break;
      case S_IFDIR:
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        break;
      case S_IFIFO:
        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        break;
      case S_IFSOCK: {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un a {};
        a.sun_family = AF_UNIX;
        ASSERT_LT(p.size(), sizeof a.sun_path);
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
        close(s);
        break;
      }
      default:
        // Devices need CAP_MKNOD, which a container may not grant.
        if (mknod(p.c_str(), e.type | 0600, makedev(1, 3)) != 0)
          skipped.insert(e.name);
        break;
    }
    if (!skipped.count(e.name)) {
      ASSERT_EQ(chmod(p.c_str(), e.perm), 0) << p;
    }
  }
  // Real link counts above 1 are not shown.
  ASSERT_EQ(mkdir((dir / "t/subdirs/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "t/subdirs/b").c_str(), 0755), 0);
  ASSERT_EQ(link((dir / "t/plain").c_str(), (dir / "t/hardlink").c_str()), 0);
  Client c(dir);
  ASSERT_EQ(c.Opendir("t").str(), "1");
  std::map<std::string, NameEntry> got = ByName(ListAll(c, "1"));
  for (const Entry& e : kEntries) {
    if (skipped.count(e.name)) continue;
    SCOPED_TRACE(e.name);
    ASSERT_EQ(got.count(e.name), 1u);
    const NameEntry& n = got[e.name];
    EXPECT_EQ(n.longname.substr(0, 10), e.word);
    EXPECT_EQ(n.longname.substr(10, 6),
              e.type == S_IFDIR ? "    0 " : "    1 ");
    EXPECT_EQ(ParseFileStatus(n.attrs).permissions, e.type | e.perm);
  }
  EXPECT_EQ(got["hardlink"].longname.substr(0, 16), "-rw-r--r--    1 ");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// A symbolic link is listed as itself: type "l", one link, the length of its
// target as size, even when the target is a directory.
TEST(LongName, SymbolicLink) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "l").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "l/target-directory").c_str(), 0755), 0);
  ASSERT_EQ(symlink("target-directory", (dir / "l/link").c_str()), 0);
  ASSERT_EQ(symlink("../../nowhere/at/all", (dir / "l/dangling").c_str()), 0);
  SetMtime(dir / "l/link", time(nullptr) - 3600);
  Client c(dir, WithTz(""));
  ASSERT_EQ(c.Opendir("l").str(), "1");
  std::map<std::string, NameEntry> got = ByName(ListAll(c, "1"));
  ASSERT_EQ(got.size(), 3u);
  struct stat st = LstatOf(dir / "l/link");
  EXPECT_EQ(got["link"].longname, "lrwxrwxrwx    1 root     root           16" +
                                      DateField(st.st_mtim.tv_sec, 0, false) +
                                      "link");
  FileStatus fs = ParseFileStatus(got["link"].attrs);
  EXPECT_EQ(fs.size, 16u);
  EXPECT_EQ(fs.permissions, 0120777u);
  EXPECT_EQ(fs.mtime, static_cast<uint32_t>(st.st_mtim.tv_sec));
  EXPECT_EQ(got["dangling"].longname.substr(0, 43),
            "lrwxrwxrwx    1 root     root           20 ");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// Hour and minute for times no older than 182.5 days (and for any future
// time), the year beyond; a minute either side of the threshold.
TEST(LongName, AgeThreshold) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
  const time_t now = time(nullptr);
  const struct {
    const char* name;
    time_t mtime;
    bool year;
  } kCases[] = {
      {"recent", now - kThreshold + 60, false},
      {"old", now - kThreshold - 60, true},
      {"now", now, false},
      {"future", now + 3 * kThreshold, false},
      {"ancient", Utc(1970, 1, 1, 0, 0, 0), true},
      {"before-epoch", Utc(1969, 7, 20, 20, 17, 0), true},
  };
  for (const auto& k : kCases) {
    dir.Write("a/" + std::string(k.name), "");
    SetMtime(dir / "a/" + k.name, k.mtime);
  }
  Client c(dir, WithTz(""));
  ASSERT_EQ(c.Opendir("a").str(), "1");
  std::map<std::string, NameEntry> got = ByName(ListAll(c, "1"));
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(got[k.name].longname,
              "-rw-r--r--    1 root     root            0" +
                  DateField(k.mtime, 0, k.year) + k.name);
  }
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// Month, day, hour and minute in the zone TZ names; empty or unknown means
// UTC. 20:30 UTC is 05:30 of the next day in Tokyo.
TEST(LongName, TimeZones) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "z").c_str(), 0755), 0);
  dir.Write("z/f", "");
  time_t day = (time(nullptr) - 10 * 86400) / 86400 * 86400;
  const time_t mtime = day + 20 * 3600 + 30 * 60 + 59;
  SetMtime(dir / "z/f", mtime);
  const struct {
    const char* tz;
    long offset;
  } kCases[] = {
      {"", 0},
      {"UTC", 0},
      {"Asia/Tokyo", 9 * 3600},
      {":Asia/Tokyo", 9 * 3600},
      {"/usr/share/zoneinfo/Asia/Tokyo", 9 * 3600},
      {"No/Such_Zone", 0},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(std::string("TZ=") + k.tz);
    Client c(dir, WithTz(k.tz));
    ASSERT_EQ(c.Opendir("z").str(), "1");
    std::map<std::string, NameEntry> got = ByName(ListAll(c, "1"));
    EXPECT_EQ(got["f"].longname, "-rw-r--r--    1 root     root            0" +
                                     DateField(mtime, k.offset, false) + "f");
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
}

// Widths: a twelve-digit size widens its column; times past 2038 (the 32-bit
// time_t limit) keep their date, and the attribute block their 32 bits.
TEST(LongName, WideValues) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "w").c_str(), 0755), 0);
  dir.Write("w/huge", "");
  ASSERT_EQ(truncate((dir / "w/huge").c_str(), 123456789012), 0);
  dir.Write("w/2040", "");
  const time_t t2040 = Utc(2040, 6, 15, 12, 34, 56);
  SetMtime(dir / "w/2040", t2040, 999999999);
  SetMtime(dir / "w/huge", time(nullptr));
  Client c(dir, WithTz(""));
  ASSERT_EQ(c.Opendir("w").str(), "1");
  std::map<std::string, NameEntry> got = ByName(ListAll(c, "1"));
  EXPECT_EQ(got["huge"].longname.substr(0, 47),
            "-rw-r--r--    1 root     root     123456789012 ");
  EXPECT_EQ(ParseFileStatus(got["huge"].attrs).size, 123456789012u);
  EXPECT_EQ(got["2040"].longname,
            "-rw-r--r--    1 root     root            0 Jun 15 12:34 2040");
  EXPECT_EQ(ParseFileStatus(got["2040"].attrs).mtime,
            static_cast<uint32_t>(t2040));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// Entries removed after the first READDIR read them from the directory but
// before their lstat are left out without an error.
TEST(Readdir, EntriesRemovedMidListing) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "m").c_str(), 0755), 0);
  // Short names: one 8192-byte getdents64 buffer holds about 340 of them.
  constexpr int kEntries = 600;
  for (int i = 0; i < kEntries; ++i)
    dir.Write("m/" + std::to_string(1000 + i), "");
  Client c(dir);
  ASSERT_EQ(c.Opendir("m").str(), "1");
  Reply first = c.Readdir("1");
  ASSERT_EQ(first.type, kName);
  std::set<std::string> seen;
  for (const NameEntry& e : ParseNames(first)) seen.insert(e.filename);
  ASSERT_EQ(seen.size(), 128u);
  std::set<std::string> kept;
  for (int i = 0; i < kEntries; ++i) {
    std::string name = std::to_string(1000 + i);
    if (seen.count(name)) continue;
    if (i % 10 == 0) {
      kept.insert(name);
    } else {
      ASSERT_EQ(unlink((dir / "m/" + name).c_str()), 0);
    }
  }
  std::vector<Reply> rest = ListAll(c, "1");
  EXPECT_STATUS(rest.back(), 1u, "EOF");
  std::set<std::string> later;
  for (const auto& [name, e] : ByName(rest)) {
    EXPECT_EQ(seen.count(name), 0u) << name << " listed twice";
    later.insert(name);
  }
  EXPECT_EQ(later, kept);
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// One reply as the mend predicts it: a batch of names, or the failure of
// one entry, or the end.
struct Expected {
  std::vector<std::string> names;  // a NAME reply when not empty
  std::string failure;  // else a failure of this entry, or EOF when empty
};

// What a listing of entries in directory order yields when `bad` entries
// cannot be examined: the entries gathered before a bad one are sent, and
// the next READDIR reports the bad one and then moves on.
std::vector<Expected> PredictListing(const std::vector<std::string>& order,
                                     const std::set<std::string>& bad) {
  std::vector<Expected> out;
  std::vector<std::string> batch;
  for (const std::string& name : order) {
    if (bad.count(name)) {
      if (!batch.empty()) out.push_back({std::move(batch), ""});
      batch.clear();
      out.push_back({{}, name});
      continue;
    }
    batch.push_back(name);
    if (batch.size() == 128) {
      out.push_back({std::move(batch), ""});
      batch.clear();
    }
  }
  if (!batch.empty()) out.push_back({std::move(batch), ""});
  out.push_back({{}, ""});
  return out;
}

// Directory order as getdents64 gives it, "." and ".." left out.
std::vector<std::string> DirectoryOrder(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = opendir(path.c_str());
  EXPECT_NE(d, nullptr) << path;
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  closedir(d);
  return out;
}

void ExpectListing(Client& c, const std::string& handle,
                   const std::string& dir_path,
                   const std::vector<Expected>& want, std::string_view cause) {
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("reply " + std::to_string(i));
    Reply r = c.Readdir(handle);
    if (!want[i].names.empty()) {
      ASSERT_EQ(r.type, kName) << r.message();
      std::vector<std::string> names;
      for (const NameEntry& e : ParseNames(r)) names.push_back(e.filename);
      EXPECT_EQ(names, want[i].names);
    } else if (!want[i].failure.empty()) {
      EXPECT_STATUS(r, 4u,
                    "lstat " + dir_path + "/" + want[i].failure + ": " +
                        std::string(cause));
    } else {
      EXPECT_STATUS(r, 1u, "EOF");
    }
  }
}

// Entries whose joined path exceeds PATH_MAX fail lstat with ENAMETOOLONG
// while their short-named neighbours list: nothing is lost, nothing twice.
TEST(Readdir, EntriesThatCannotBeExaminedAreReportedInTurn) {
  TempDir dir;
  // A relative directory path of 3890 bytes: names of up to 205 bytes join
  // to at most 4095, longer ones do not fit.
  std::string rel = "deep";
  for (int i = 0; i < 15; ++i) rel += "/" + std::string(250, 'a' + i);
  rel += "/" + std::string(120, 'z');
  ASSERT_EQ(rel.size(), 3890u);
  std::string abs;
  {
    size_t slash = 0;
    while ((slash = rel.find('/', slash + 1)) != std::string::npos) {
      ASSERT_EQ(mkdir((dir / rel.substr(0, slash)).c_str(), 0755), 0);
    }
    ASSERT_EQ(mkdir((dir / rel).c_str(), 0755), 0);
    abs = dir / rel;
  }
  int dfd = open(abs.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dfd, 0);
  std::set<std::string> bad;
  for (int i = 0; i < 24; ++i) {
    // Every third name is too long to join.
    std::string name = i % 3 == 1 ? std::string(210, 'L') + std::to_string(i)
                                  : "s" + std::to_string(i);
    if (name.size() > 205) bad.insert(name);
    int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  std::vector<std::string> order = DirectoryOrder(abs);
  ASSERT_EQ(order.size(), 24u);
  std::vector<Expected> want = PredictListing(order, bad);
  bool mended = false;  // a batch cut short by a failing entry
  for (size_t i = 0; i + 1 < want.size(); ++i) {
    mended |= !want[i].names.empty() && !want[i + 1].failure.empty();
  }
  EXPECT_TRUE(mended)
      << "the directory order does not exercise the batch cut short";
  {
    Client c(dir);
    ASSERT_EQ(c.Opendir(rel).str(), "1");
    ExpectListing(c, "1", rel, want, "file name too long");
    EXPECT_STATUS(c.Readdir("1"), 1u, "EOF");
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  }
  // Too long for the tree's removal by path.
  for (const std::string& name : bad)
    ASSERT_EQ(unlinkat(dfd, name.c_str(), 0), 0);
  close(dfd);
}

// As an unprivileged user, a directory that may be read but not searched
// answers each READDIR with the failure of its next entry, then EOF. The
// path as sent is joined without cleaning.
TEST(Readdir, ReadableButNotSearchable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  for (const char* n : {"a", "b", "c"}) dir.Write("d/" + std::string(n), "");
  ASSERT_EQ(chmod((dir / "d").c_str(), 0444), 0);
  ASSERT_EQ(mkdir((dir / "x").c_str(), 0311), 0);  // searchable, not readable
  std::vector<std::string> order = DirectoryOrder(dir / "d");
  ServerOptions o;
  o.uid = NobodyUid();
  o.gid = NobodyGid();
  Client c(dir, o);
  EXPECT_STATUS(c.Opendir("x"), 4u, "open x: permission denied");
  ASSERT_EQ(c.Opendir("d/").str(), "1");
  ExpectListing(c, "1", "d/",
                PredictListing(order, {order.begin(), order.end()}),
                "permission denied");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

}  // namespace
}  // namespace stdsftp::test
