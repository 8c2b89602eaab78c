// SPDX-License-Identifier: MIT
// File-status blocks as the peer sees them in SSH_FXP_ATTRS replies to STAT
// and LSTAT: exact bytes, type bits, special mode bits, 32-bit times and
// 64-bit sizes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "test_util.h"

namespace stdsftp::test {
namespace {

using namespace std::literals;

constexpr uint8_t kStat = 17, kLstat = 7, kAttrs = 105;

// Sets both times of `path` (not following a final symbolic link).
void SetTimes(const std::string& path, int64_t atime, int64_t mtime,
              long nsec = 0) {
  struct timespec ts[2] = {};
  ts[0].tv_sec = static_cast<time_t>(atime);
  ts[1].tv_sec = static_cast<time_t>(mtime);
  ts[0].tv_nsec = ts[1].tv_nsec = nsec;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << std::strerror(errno);
}

// The block of an SSH_FXP_ATTRS reply, checked for its layout.
FileStatus Attrs(const Reply& r) {
  EXPECT_EQ(r.type, kAttrs) << r.message();
  EXPECT_EQ(r.body.size(), 4u + 24u);  // id and the 24-byte block, nothing more
  FileStatus fs = ParseFileStatus(std::string_view(r.body).substr(4));
  EXPECT_EQ(fs.flags, 0x0Du);
  return fs;
}

TEST(Attributes, ExampleBlockBytes) {
  TempDir dir;
  dir.Write("f", "0123456789");
  ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
  // The access time differs: the block carries the modification time twice.
  SetTimes(dir / "f", 1600000000, 1700000000, 999999999);
  Client c(dir);
  const std::string_view want =
      "\x00\x00\x00\x1d"                  // length 29
      "\x69"                              // SSH_FXP_ATTRS
      "\x00\x00\x00\x07"                  // id 7
      "\x00\x00\x00\x0d"                  // flags: size, permissions, times
      "\x00\x00\x00\x00\x00\x00\x00\x0a"  // size 10
      "\x00\x00\x81\xa4"                  // 0100644
      "\x65\x53\xf1\x00"                  // atime = mtime = 1700000000
      "\x65\x53\xf1\x00"sv;
  EXPECT_EQ(c.server().Call(StatPacket(kStat, 7, "f")).wire(), want);
  EXPECT_EQ(c.server().Call(StatPacket(kLstat, 7, "f")).wire(), want);
}

TEST(Attributes, TypeAndModeBits) {
  TempDir dir;
  dir.Write("f", "0123456789");
  ASSERT_EQ(chmod((dir / "f").c_str(), 0644), 0);
  dir.Write("suid", "#!/bin/sh\n");
  ASSERT_EQ(chmod((dir / "suid").c_str(), 04755), 0);
  dir.Write("sgid", "");
  ASSERT_EQ(chmod((dir / "sgid").c_str(), 02750), 0);
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir / "d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "tmp").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir / "tmp").c_str(), 01777), 0);
  ASSERT_EQ(symlink("f", (dir / "l").c_str()), 0);
  ASSERT_EQ(symlink("./d/../d", (dir / "ld").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "p").c_str(), 0600), 0);
  ASSERT_EQ(chmod((dir / "p").c_str(), 0640), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir / "s";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr),
            0);
  ASSERT_EQ(chmod(sock_path.c_str(), 0751), 0);
  bool have_blockdev =
      mknod((dir / "b").c_str(), S_IFBLK | 0640, makedev(7, 200)) == 0;
  if (have_blockdev) chmod((dir / "b").c_str(), 0640);
  struct stat null_st;
  ASSERT_EQ(stat("/dev/null", &null_st), 0);

  struct Case {
    uint8_t type;
    std::string path;
    uint32_t permissions;
    uint64_t size;  // checked when not ~0
  };
  const Case cases[] = {
      {kStat, "f", 0100644, 10},
      {kStat, "suid", 0104755, 10},  // 0x89ED
      {kStat, "sgid", 0102750, 0},
      {kStat, "d", 0040755, ~0ull},
      {kStat, "tmp", 0041777, ~0ull},  // 0x43FF
      {kLstat, "l", 0120777, 1},       // the length of the target
      {kStat, "l", 0100644, 10},       // the target
      {kLstat, "ld", 0120777, 8},
      {kStat, "ld", 0040755, ~0ull},
      {kStat, "p", 0010640, 0},
      {kStat, "s", 0140751, 0},
      {kStat, "/dev/null", 0020000 | (null_st.st_mode & 07777), 0},
      {kStat, "b", 0060640, 0},
  };
  Client c(dir);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + (k.type == kStat ? " (stat)" : " (lstat)"));
    if (k.path == "b" && !have_blockdev) continue;  // no mknod here
    FileStatus fs =
        Attrs(c.server().Call(StatPacket(k.type, c.NextId(), k.path)));
    EXPECT_EQ(fs.permissions, k.permissions) << std::oct << fs.permissions;
    if (k.size != ~0ull) {
      EXPECT_EQ(fs.size, k.size);
    }
  }
  close(sock);
}

TEST(Attributes, LinkToDirectory) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
  SetTimes(dir / "d", 1500000000, 1500000000);
  ASSERT_EQ(symlink("d", (dir / "l").c_str()), 0);
  ASSERT_EQ(symlink("l", (dir / "l2").c_str()), 0);
  SetTimes(dir / "l", 1400000000, 1400000000);
  Client c(dir);
  std::string d_block = c.Stat("d").body.substr(4);
  // STAT follows every link and reports the directory itself.
  EXPECT_EQ(c.Stat("l").body.substr(4), d_block);
  EXPECT_EQ(c.Stat("l2").body.substr(4), d_block);
  FileStatus st = Attrs(c.Stat("l"));
  EXPECT_EQ(st.permissions & 0170000, 0040000u);
  EXPECT_EQ(st.mtime, 1500000000u);
  // LSTAT describes the link: its own bits, size and time.
  FileStatus lst = Attrs(c.Lstat("l"));
  EXPECT_EQ(lst.permissions, 0120777u);
  EXPECT_EQ(lst.size, 1u);
  EXPECT_EQ(lst.mtime, 1400000000u);
  EXPECT_EQ(lst.atime, 1400000000u);
}

TEST(Attributes, DanglingLink) {
  TempDir dir;
  ASSERT_EQ(symlink("missing", (dir / "l").c_str()), 0);
  Client c(dir);
  EXPECT_STATUS(c.Stat("l"), 2u, "stat l: no such file or directory");
  FileStatus fs = Attrs(c.Lstat("l"));
  EXPECT_EQ(fs.permissions, 0120777u);
  EXPECT_EQ(fs.size, 7u);
}

TEST(Attributes, TimesCutToLow32Bits) {
  struct Case {
    int64_t atime, mtime;
    long nsec;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1, 1700000000, 500000000, 1700000000},  // nanoseconds dropped
      {0, -1, 0, 0xFFFFFFFFu},                 // one second before the epoch
      {0, -86400, 0, 0xFFFEAE80u},
      {0, 0x7FFFFFFF, 0, 0x7FFFFFFFu},
      {0, 0x80000000LL, 0, 0x80000000u},  // past 2038
      {0, 1LL << 32, 0, 0},               // 2106-02-07 06:28:16 UTC
      {0, (1LL << 32) + 7, 0, 7},
  };
  TempDir dir;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string name = "f" + std::to_string(i);
    dir.Write(name, "");
    SetTimes(dir / name, cases[i].atime, cases[i].mtime, cases[i].nsec);
  }
  Client c(dir);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].mtime);
    FileStatus fs = Attrs(c.Stat("f" + std::to_string(i)));
    EXPECT_EQ(fs.mtime, cases[i].want);
    EXPECT_EQ(fs.atime, cases[i].want);  // never the access time
  }
}

TEST(Attributes, SparseFileSizes) {
  const uint64_t sizes[] = {
      (1ull << 31) - 1,
      1ull << 31,        // past a signed 32-bit size
      1ull << 32,        // past an unsigned 32-bit size
      (5ull << 30) + 1,  // 5 GiB and one byte
  };
  TempDir dir;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string path = dir / ("s" + std::to_string(i));
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(sizes[i])), 0)
        << std::strerror(errno);
    close(fd);
  }
  Client c(dir);
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    std::string name = "s" + std::to_string(i);
    EXPECT_EQ(Attrs(c.Stat(name)).size, sizes[i]);
    EXPECT_EQ(Attrs(c.Lstat(name)).size, sizes[i]);
  }
}

}  // namespace
}  // namespace stdsftp::test
