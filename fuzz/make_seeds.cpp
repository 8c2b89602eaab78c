// SPDX-License-Identifier: MIT
// Writes the seed corpora from the test client's own packet builder:
//   make_seeds DIR   fills DIR/{engine,decode,paths,longname,attributes}/
// The output is committed under fuzz/corpus; rerun after changing a seed.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sftp_client.h"

namespace {

namespace fs = std::filesystem;
using stdsftp::test::BigEndian32;
using stdsftp::test::ClosePacket;
using stdsftp::test::OpenPacket;
using stdsftp::test::Packet;
using stdsftp::test::ReadPacket;
using stdsftp::test::StatPacket;
using stdsftp::test::WritePacket;

// Composes every seed in memory and writes each to its own file through Put. Engine seeds are
// streams of framed packets, decode seeds are single packets, and the other groups are raw paths
// or packed big-endian records. No server answers while the sessions are built, so request ids and
// the handle "1" are fixed in advance and assume the replies a fresh session would give.
constexpr uint32_t kRead = 0x01, kWrite = 0x02, kCreat = 0x08, kTrunc = 0x10, kExcl = 0x20;

// Creates the directory on demand and replaces a file of the same name. Files left by a seed since
// renamed or dropped stay until removed by hand.
void Put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Nothing separates the packets but each one's own length prefix.
std::string Session(const std::vector<Packet>& packets) {
  std::string s;
  for (const Packet& p : packets) s += p.Framed();
  return s;
}

// High half first, as Be64 reads it: 4096 becomes 00 00 00 00 00 00 10 00.
std::string U64(uint64_t v) {
  return BigEndian32(static_cast<uint32_t>(v >> 32)) + BigEndian32(static_cast<uint32_t>(v));
}

Packet Init() { return std::move(Packet(1).U32(3)); }
// Stops after the extension name; callers append the strings that extension takes, one for statvfs
// and two for the renaming and linking ones.
Packet Ext(uint32_t id, std::string_view name) {
  return std::move(Packet(200).U32(id).String(name));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds DIR\n";
    return 2;
  }
  fs::path root = argv[1];

  // Whole sessions for the engine, over the fuzzer's fixture tree.
  std::vector<std::pair<std::string, std::vector<Packet>>> sessions;
  sessions.push_back({"init", {Init()}});
  sessions.push_back({"download",
                      {Init(), StatPacket(16, 1, "."), StatPacket(17, 2, "a"),
                       OpenPacket(3, "a", kRead), ReadPacket(4, "1", 0, 32768),
                       ReadPacket(5, "1", 12, 32768), ClosePacket(6, "1")}});
  // The second write leaves a gap from byte 4 to 999. The type 10 request then sets the size to
  // 10, which cuts that write off again before the final stat.
  sessions.push_back({"upload",
                      {Init(), OpenPacket(1, "new", kWrite | kCreat | kTrunc),
                       WritePacket(2, "1", 0, "data"), WritePacket(3, "1", 1000, "more"),
                       Packet(8).U32(4).String("1"),
                       Packet(10).U32(5).String("1").U32(0x1).Raw(U64(10)),
                       ClosePacket(6, "1"), StatPacket(17, 7, "new")}});
  // Reads the directory twice on one handle, so the second request can meet the end of the
  // listing.
  sessions.push_back({"listing",
                      {Init(), StatPacket(11, 1, "d"), Packet(12).U32(2).String("1"),
                       Packet(12).U32(3).String("1"), ClosePacket(4, "1"),
                       StatPacket(11, 5, "a"), StatPacket(11, 6, "ld/")}});
  // Order matters: "m" is made before it is removed, and "a" becomes "b" before the link "s" is
  // created and read back.
  sessions.push_back({"paths",
                      {Init(), Packet(14).U32(1).String("m").U32(0), StatPacket(15, 2, "m"),
                       StatPacket(13, 3, "ro"), Packet(18).U32(4).String("a").String("b"),
                       Packet(20).U32(5).String("b").String("s"), StatPacket(19, 6, "s"),
                       StatPacket(7, 7, "l"), StatPacket(16, 8, "../w/./d//sub/..")}});
  // Flags 0xF announce size, owner and group, permissions and times, in that order. The second
  // request announces size and permissions (0x5) but carries just the 8 size bytes.
  sessions.push_back({"setstat",
                      {Init(), Packet(9).U32(1).String("a").U32(0xF).Raw(
                                   U64(5) + BigEndian32(0) + BigEndian32(0) +
                                   BigEndian32(0100600) + BigEndian32(0) +
                                   BigEndian32(1700000000)),
                       Packet(9).U32(2).String("x").U32(0x5).Raw(U64(3)),
                       StatPacket(17, 3, "a")}});
  // As above but through an open handle; 0x6 calls for 12 bytes of owner, group and permissions,
  // and 4 are given.
  sessions.push_back({"fsetstat",
                      {Init(), OpenPacket(1, "a", kRead | kWrite),
                       Packet(10).U32(2).String("1").U32(0xF).Raw(
                           U64(3) + BigEndian32(0) + BigEndian32(0) + BigEndian32(0600) +
                           BigEndian32(0) + BigEndian32(1700000000)),
                       Packet(10).U32(3).String("1").U32(0x6).Raw(BigEndian32(0)),
                       Packet(8).U32(4).String("1"), ClosePacket(5, "1")}});
  sessions.push_back({"extended",
                      {Init(), std::move(Ext(1, "statvfs@openssh.com").String(".")),
                       std::move(Ext(2, "posix-rename@openssh.com").String("a").String("c")),
                       std::move(Ext(3, "hardlink@openssh.com").String("c").String("h")),
                       Ext(4, "nothing@example.com")}});
  {
    std::vector<Packet> reads{Init(), OpenPacket(1, "big", kRead)};
    // Each read overlaps the next by half: offsets step by 4096 while lengths are 8192. Ids run
    // from 2 to 17, clear of the 20 and 21 used below.
    for (uint32_t i = 0; i < 16; ++i) reads.push_back(ReadPacket(2 + i, "1", i * 4096u, 8192));
    reads.push_back(ClosePacket(20, "1"));
    // Uses the handle after its close.
    reads.push_back(ReadPacket(21, "1", 0, 10));
    sessions.push_back({"pipelined-reads", reads});
  }
  // Edge cases on one handle: offset 1 << 63, one past the largest signed 64-bit value, a read of
  // length 0, the handle spelled "01", and a second close.
  sessions.push_back({"readwrite",
                      {Init(), OpenPacket(1, "rw", kRead | kWrite | kCreat | kExcl),
                       WritePacket(2, "1", 0, std::string(300, 'x')),
                       ReadPacket(3, "1", 0, 300), WritePacket(4, "1", 1ull << 63, "x"),
                       ReadPacket(5, "1", 1ull << 63, 1), ReadPacket(6, "1", 100, 0),
                       Packet(8).U32(7).String("01"), ClosePacket(8, "1"),
                       ClosePacket(9, "1")}});
  // Leaves out the attribute flags that end an OPEN, so the body stops one field early.
  sessions.push_back({"bad-open", {Init(), std::move(Packet(3).U32(1).String("a").U32(kRead))}});
  // Type 21 lies just past the accepted range 3 to 20; by ModelFrames reading ends there and the
  // INIT after it is not served.
  sessions.push_back({"unknown-type", {Init(), std::move(Packet(21).U32(1)), Init()}});
  sessions.push_back({"twice-init", {Init(), StatPacket(17, 1, "."), Init()}});
  for (auto& [name, packets] : sessions) Put(root / "engine", name, Session(packets));
  // One more than the 262144 limit. The length is judged before the body is awaited, so a single
  // byte after it is enough.
  Put(root / "engine", "too-long", Init().Framed() + BigEndian32(262145) + "x");
  Put(root / "engine", "zero-length", Init().Framed() + BigEndian32(0));
  // Promises 9 bytes and delivers one, so the input ends inside a packet.
  Put(root / "engine", "cut-body", Init().Framed() + BigEndian32(9) + "\x11");

  // Single packets for the decoders: one of every accepted type, and a few
  // cut short.
  std::vector<std::pair<std::string, Packet>> one{
      {"init", Packet(1).U32(6).String("ext@x").String("1")},
      {"open", OpenPacket(1, "a", kRead)},
      {"close", ClosePacket(1, "1")},
      {"read", ReadPacket(1, "1", 0, 32768)},
      {"write", WritePacket(1, "1", 0, "data")},
      {"lstat", StatPacket(7, 1, "l")},
      {"fstat", std::move(Packet(8).U32(1).String("1"))},
      {"setstat", std::move(Packet(9).U32(1).String("a").U32(0x7).Raw(U64(1) + "\0\0\0\0" +
                                                                     "\0\0\0\0" +
                                                                     BigEndian32(0644)))},
      {"fsetstat", std::move(Packet(10).U32(1).String("1").U32(0x8).Raw(U64(1)))},
      {"opendir", StatPacket(11, 1, "d")},
      {"readdir", std::move(Packet(12).U32(1).String("1"))},
      {"remove", StatPacket(13, 1, "a")},
      {"mkdir", std::move(Packet(14).U32(1).String("m").U32(0))},
      {"rmdir", StatPacket(15, 1, "m")},
      {"realpath", StatPacket(16, 1, "..")},
      {"stat", StatPacket(17, 1, "a")},
      {"rename", std::move(Packet(18).U32(1).String("a").String("b"))},
      {"readlink", StatPacket(19, 1, "l")},
      {"symlink", std::move(Packet(20).U32(1).String("t").String("l"))},
      {"statvfs", std::move(Ext(1, "statvfs@openssh.com").String("."))},
      {"posix-rename", std::move(Ext(1, "posix-rename@openssh.com").String("a").String("b"))},
      {"hardlink", std::move(Ext(1, "hardlink@openssh.com").String("a").String("b"))},
      {"unknown-ext", Ext(1, "x@y")},
      {"short-write", std::move(Packet(6).U32(1).String("1").U64(0).U32(10).Raw("abc"))},
      {"short-open", std::move(Packet(3).U32(1).String("a").U32(1))},
  };
  // Uses bytes() where Session uses Framed(), as each seed here is one packet and not a stream. In
  // "short-write" the data length says 10 and 3 bytes follow.
  for (auto& [name, p] : one) Put(root / "decode", name, p.bytes());

  int k = 0;
  // Files are named by position, p0 to p9, so add new paths at the end to keep the old names.
  // "a/b/../c" cleans to "/a/c" once the fuzzer puts a slash in front, while "..a/.b/..." keeps
  // all its elements.
  for (const char* p : {"", ".", "..", "a/b/../c", "//x//./y/", "../../..", "a/./b/.",
                        "x/..", "..a/.b/...", "a//b///c////"}) {
    Put(root / "paths", "p" + std::to_string(k++), p);
  }

  // Long names: mode, size, mtime, mtime nanoseconds, now / 2, then the name.
  auto stat_bytes = [](uint32_t mode, uint64_t size, uint64_t mtime, uint32_t nsec,
                       uint32_t half_now, std::string_view name) {
    // Field order and widths must match the offsets longname_fuzzer reads: 0, 4, 12, 20 and 24,
    // with the name from 28.
    return BigEndian32(mode) + U64(size) + U64(mtime) + BigEndian32(nsec) +
           BigEndian32(half_now) + std::string(name);
  };
  // The clock is 2 * 850000000 = 1700000000, equal to the mtime, so the line shows a time: "Nov 14
  // 22:13".
  Put(root / "longname", "file", stat_bytes(0100644, 1234, 1700000000, 0, 850000000, "notes.txt"));
  // More than 15768000 seconds old, so the year 2021 takes the place of the time.
  Put(root / "longname", "old-dir", stat_bytes(041777, 4096, 1637625600, 0, 850000000, "spool"));
  Put(root / "longname", "setuid", stat_bytes(0104755, 0, 0, 0, 850000000, "x"));
  // The mtime second equals the limit exactly, and 5 ns is below the clock's 41471 ns taken from
  // the mode, so it counts as old.
  Put(root / "longname", "threshold",
      stat_bytes(0120777, 7, 1700000000 - 15768000, 5, 850000000, "link"));
  // Size and mtime are both -1 once signed. With the clock at 2 seconds the limit is negative too,
  // so this mtime is recent and shows "Dec 31 23:59".
  Put(root / "longname", "pre-epoch", stat_bytes(0010600, ~0ull, ~0ull, 999999999, 1, "fifo"));

  // Attribute blocks: flags, then the data; the first 28 bytes double as a
  // status record (mode, size, mtime, atime) for the encoder.
  Put(root / "attributes", "all",
      BigEndian32(0x8000000F) + U64(10) + BigEndian32(1) + BigEndian32(2) +
          BigEndian32(0644) + BigEndian32(3) + BigEndian32(4));
  Put(root / "attributes", "uidgid-perm",
      BigEndian32(0x6) + BigEndian32(0) + BigEndian32(0) + BigEndian32(0104755));
  // The size flag calls for 8 bytes and 4 follow.
  Put(root / "attributes", "short-size", BigEndian32(0x1) + BigEndian32(5));
  // Exactly 28 bytes, 4 + 8 + 8 + 8, with an mtime of all ones.
  Put(root / "attributes", "record",
      BigEndian32(040755) + U64(4096) + U64(0xFFFFFFFFFFFFFFFFull) + U64(1700000000));
  return 0;
}
