// SPDX-License-Identifier: MIT
// Faults from outside, against the server binary: a full disk, a peer that
// stops reading, a peer that vanishes, garbage on the input, and descriptors
// that must be released. Every case checks the exact status text and what
// the files hold afterwards, not only that the process lived.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "service/sanitizers.h"
#include "test_util.h"

namespace stdsftp::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRead = 0x01, kWrite = 0x02, kCreat = 0x08;

// The server is built with the same flags as this test.

bool UnderEmulator() {
  for (const std::string& w : ServerCommand()) {
    if (w.find("qemu") != std::string::npos) return true;
  }
  return false;
}

// Memory figures of the server itself mean something only for a native,
// uninstrumented build.
bool MemoryFiguresMeaningful() { return !kSanitized && !UnderEmulator(); }

// A peer writing into a pipe whose reader is gone must see EPIPE, not die.
class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }
};

// Bytes that depend on their offset, so a chunk landing in the wrong place
// or a lost chunk shows.
std::string Pattern(uint64_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = offset + i;
    s[i] = static_cast<char>((x * 131) ^ (x >> 9) ^ (x >> 17));
  }
  return s;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
long ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The server's descriptors, but for pipes other than its standard streams:
// those it keeps to move file data into replies, which no handle holds.
size_t CountFds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::set<std::string> streams;
  for (int fd : {0, 1, 2}) {
    std::error_code ec;
    streams.insert(std::filesystem::read_symlink(dir + "/" + std::to_string(fd), ec).string());
  }
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (target.rfind("pipe:", 0) == 0 && !streams.count(target)) continue;
    ++n;
  }
  return n;
}

// The largest resident size of any child reaped so far, in KiB.
long ChildrenMaxRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_maxrss;
}

// ---------------------------------------------------------------------------
// A full disk.

TEST_F(Faults, WriteToDevFullFailsAndTheSessionGoesOn) {
  TempDir dir;
  Client c(dir);
  c.Init();
  std::string full = c.OpenHandle("/dev/full", kWrite);
  std::string f = c.OpenHandle("f", kWrite | kCreat);
  EXPECT_OK(c.Write(f, 0, "before"));
  EXPECT_STATUS(c.Write(full, 0, "hello"), 4u, "write /dev/full: no space left on device");
  EXPECT_STATUS(c.Write(full, 1 << 20, Pattern(0, 40000)), 4u,
                "write /dev/full: no space left on device");
  EXPECT_OK(c.Write(f, 6, " after"));
  EXPECT_OK(c.Close(full));
  EXPECT_OK(c.Close(f));
  EXPECT_EQ(dir.Read("f"), "before after");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// A tmpfs of 1 MiB mounted for one test, unmounted however the test ends.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& at) : at_(at) {
    mkdir(at.c_str(), 0755);
    if (mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (error_.empty()) umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  const std::string& error() const { return error_; }

 private:
  std::string at_, error_;
};

TEST_F(Faults, WriteToAFullFileSystemKeepsEarlierData) {
  TempDir dir;
  SmallTmpfs fs(dir / "mnt");
  if (!fs.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.error();
  ServerOptions opts;
  opts.cwd = dir / "mnt";
  Client c(dir, opts);
  c.Init();
  std::string h = c.OpenHandle("p", kRead | kWrite | kCreat);
  constexpr size_t kChunk = 64 * 1024;
  size_t acked = 0;
  Reply fail;
  for (int i = 0; i < 40; ++i) {
    Reply r = c.Write(h, acked, Pattern(acked, kChunk));
    ASSERT_EQ(r.type, 101);
    if (r.code() != 0) {
      fail = r;
      break;
    }
    acked += kChunk;
  }
  ASSERT_EQ(fail.type, 101) << "1 MiB took " << acked << " bytes without a failure";
  EXPECT_STATUS(fail, 4u, "write p: no space left on device");
  EXPECT_GE(acked, 8 * kChunk);

  // Every acknowledged byte is there, through the session and on disk.
  for (size_t off = 0; off < acked; off += 32768) {
    Reply d = c.Read(h, off, 32768);
    ASSERT_EQ(d.type, 103) << "offset " << off << ": " << d.message();
    ASSERT_EQ(d.str(), Pattern(off, 32768)) << "offset " << off;
  }
  EXPECT_EQ(dir.Read("mnt/p").substr(0, acked), Pattern(0, acked));
  // The session goes on, and the disk is usable again once space is freed.
  EXPECT_OK(c.Close(h));
  EXPECT_OK(c.Remove("p"));
  h = c.OpenHandle("q", kWrite | kCreat);
  EXPECT_OK(c.Write(h, 0, Pattern(0, kChunk)));
  EXPECT_OK(c.Close(h));
  EXPECT_EQ(dir.Read("mnt/q"), Pattern(0, kChunk));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// ---------------------------------------------------------------------------
// Flow control: a peer that stops reading replies.

TEST_F(Faults, PeerThatStopsReadingStopsTheServerTakingInput) {
  TempDir dir;
  constexpr size_t kFile = 1 << 20;
  dir.Write("big", Pattern(0, kFile));
  Client c(dir);
  c.Init();
  std::string h = c.OpenHandle("big", kRead);
  std::string w = c.OpenHandle("pad", kWrite | kCreat);

  constexpr uint32_t kReads = 10000;
  // Full-size reads where memory is measured; smaller ones keep the
  // instrumented builds quick, and stall the server just the same.
  const uint32_t len = MemoryFiguresMeaningful() ? 32768 : 4096;
  std::string stream;
  for (uint32_t i = 0; i < kReads; ++i) {
    stream += ReadPacket(i + 1, h, (uint64_t{i} * len) % kFile, len).Framed();
  }
  // Behind them more than the server's input pipe holds, grown as it is.
  constexpr uint32_t kPads = 4;
  const std::string pad(200000, 'p');
  for (uint32_t j = 0; j < kPads; ++j) {
    stream += WritePacket(kReads + 1 + j, w, uint64_t{j} * pad.size(), pad).Framed();
  }
  std::atomic<size_t> sent{0};
  std::thread writer([&] {
    for (size_t at = 0; at < stream.size(); at += 4096) {
      if (!c.server().Send(std::string_view(stream).substr(at, 4096))) return;
      sent = std::min(stream.size(), at + 4096);
    }
  });

  // Stalled once the count of bytes taken stays the same over 10 samples in a
  // row, 2 s; the deadline only bounds a server that never stalls.
  size_t stalled = sent.load();
  int unchanged = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       unchanged < 10 && sent.load() < stream.size() &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    size_t now = sent.load();
    unchanged = now == stalled ? unchanged + 1 : 0;
    stalled = now;
  }
  EXPECT_LT(stalled, stream.size()) << "the server took every request without being read";
  EXPECT_EQ(unchanged, 10) << "the server kept taking input";
  // Its standard input is a full pipe that nobody drains.
  int in = open(("/proc/" + std::to_string(c.server().pid()) + "/fd/0").c_str(),
                O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(in, 0) << std::strerror(errno);
  int queued = 0;
  ASSERT_EQ(ioctl(in, FIONREAD, &queued), 0);
  close(in);
  EXPECT_GE(queued, 32768) << "bytes waiting in the server's input";
  if (MemoryFiguresMeaningful()) {
    long rss = ProcStatusKiB(c.server().pid(), "VmRSS");
    long hwm = ProcStatusKiB(c.server().pid(), "VmHWM");
    EXPECT_GT(rss, 0);
    EXPECT_LE(rss, 8 * 1024) << "KiB resident while the peer is not reading";
    EXPECT_LE(hwm, 8 * 1024) << "KiB resident at the peak";
    std::cout << "[ figures  ] stalled after " << stalled << " of " << stream.size()
              << " bytes; VmRSS " << rss << " KiB, VmHWM " << hwm << " KiB\n";
  } else {
    std::cout << "[ skipped  ] memory bound: the server is instrumented or emulated\n";
  }

  // Reading again: every reply arrives, in order, with the right bytes.
  for (uint32_t i = 0; i < kReads; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r) << "reply " << i + 1 << " missing";
    ASSERT_EQ(r->type, 103) << "reply " << i + 1 << ": " << r->message();
    ASSERT_EQ(r->id(), i + 1);
    ASSERT_EQ(r->str(), Pattern((uint64_t{i} * len) % kFile, len)) << "reply " << i + 1;
  }
  for (uint32_t j = 0; j < kPads; ++j) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r) << "WRITE reply " << j + 1 << " missing";
    EXPECT_EQ(r->wire(), StatusWire(kReads + 1 + j, 0, ""));
  }
  writer.join();
  EXPECT_EQ(sent.load(), stream.size());
  EXPECT_OK(c.Close(h));
  EXPECT_OK(c.Close(w));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// A parent may hand over non-blocking standard streams. Each read that
// finds no input and each write that finds the output full waits for it:
// every reply arrives, in order, while the peer sends and reads at its own
// pace, and the session ends as usual.
TEST_F(Faults, NonBlockingStandardStreamsServeEveryReply) {
  TempDir dir;
  constexpr size_t kFile = 4 << 20;
  dir.Write("big", Pattern(0, kFile));
  ServerOptions opts;
  opts.nonblocking_stdio = true;
  Client c(dir, opts);
  c.Init();
  const std::string h = c.OpenHandle("big", kRead);
  constexpr uint32_t kStats = 3000, kReads = 128;
  std::thread sender([&] {
    for (uint32_t i = 0; i < kStats; ++i) {
      ASSERT_TRUE(c.server().Send(StatPacket(17, 1000 + i, "big")));
      if (i % 100 == 0) std::this_thread::sleep_for(1ms);  // input that pauses
    }
    for (uint32_t i = 0; i < kReads; ++i) {
      ASSERT_TRUE(c.server().Send(ReadPacket(10000 + i, h, uint64_t{i} * 32768, 32768)));
    }
  });
  // Read slowly at first, so that the output fills up.
  std::this_thread::sleep_for(200ms);
  uint32_t stats = 0, reads = 0;
  for (uint32_t i = 0; i < kStats; ++i) {
    std::optional<Reply> r = c.server().Receive();
    if (!r) break;
    EXPECT_EQ(r->id(), 1000 + i);
    stats += r->type == 105;
  }
  for (uint32_t i = 0; i < kReads; ++i) {
    std::optional<Reply> r = c.server().Receive();
    if (!r) break;
    EXPECT_EQ(r->id(), 10000 + i);
    if (r->type == 103 && r->str() == Pattern(uint64_t{i} * 32768, 32768)) ++reads;
  }
  sender.join();
  EXPECT_EQ(stats, kStats) << "STAT replies answered";
  EXPECT_EQ(reads, kReads) << "READ replies with the file's bytes";
  EXPECT_OK(c.Close(h));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// ---------------------------------------------------------------------------
// A peer that vanishes.

bool KilledBySigpipe(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE; }

TEST_F(Faults, OutputClosedMidDownloadEndsBySigpipe) {
  TempDir dir;
  dir.Write("big", Pattern(0, 4 << 20));
  Client c(dir);
  c.Init();
  std::string h = c.OpenHandle("big", kRead);
  for (uint32_t i = 0; i < 128; ++i) {
    ASSERT_TRUE(c.server().Send(ReadPacket(100 + i, h, uint64_t{i} * 32768, 32768)));
  }
  for (uint32_t i = 0; i < 10; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id(), 100 + i);
  }
  c.server().CloseOutput();
  int status = c.server().Wait(30s);
  EXPECT_TRUE(KilledBySigpipe(status)) << "wait status " << status;
  EXPECT_EQ(c.server().err(), "");
  EXPECT_EQ(dir.Read("big"), Pattern(0, 4 << 20));
}

TEST_F(Faults, OutputClosedMidUploadLeavesExactlyWhatWasWritten) {
  TempDir dir;
  Client c(dir);
  c.Init();
  std::string h = c.OpenHandle("up", kWrite | kCreat);
  constexpr size_t kChunk = 32768;
  constexpr uint32_t kAcked = 20;
  for (uint32_t i = 0; i < kAcked; ++i) {
    EXPECT_OK(c.Write(h, i * kChunk, Pattern(i * kChunk, kChunk)));
  }
  c.server().CloseOutput();
  // Carried out before its reply is written, and then the process dies on
  // that reply: the file holds exactly this chunk more.
  ASSERT_TRUE(c.server().Send(WritePacket(999, h, kAcked * kChunk, Pattern(kAcked * kChunk, kChunk))));
  int status = c.server().Wait(30s);
  EXPECT_TRUE(KilledBySigpipe(status)) << "wait status " << status;
  EXPECT_EQ(c.server().err(), "");
  std::string up = dir.Read("up");
  EXPECT_EQ(up.size(), (kAcked + 1) * kChunk);
  EXPECT_TRUE(up == Pattern(0, (kAcked + 1) * kChunk)) << "the file differs from what was written";
}

TEST_F(Faults, InputClosedAtStart) {
  TempDir dir;
  ServerOptions opts;
  opts.close_stdin = true;
  Client c(dir, opts);
  int status = c.server().Wait(30s);
  EXPECT_TRUE(ExitedWith(status, 1));
  ExpectFatalLine(c.server().err(), "read /dev/stdin: bad file descriptor");
  EXPECT_EQ(c.server().ReadAllOutput(1s), "");
}

// ---------------------------------------------------------------------------
// Garbage on the input, up to 1 GiB of it.

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Sends `next` chunks until `limit` bytes or until the server stops reading.
// Returns the bytes the pipe accepted.
uint64_t Flood(Server& s, uint64_t limit, const std::function<std::string_view(uint64_t)>& next) {
  uint64_t sent = 0;
  while (sent < limit) {
    std::string_view chunk = next(sent);
    if (!s.Send(chunk)) break;
    sent += chunk.size();
  }
  return sent;
}

// The resident peak of an idle session of this build, for "memory flat".
long IdleSessionRssKiB() {
  TempDir dir;
  Client c(dir);
  c.Init();
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  return ChildrenMaxRssKiB();
}

struct GarbageCase {
  const char* name;
  std::string head;    // the stream starts with this,
  std::string repeat;  // then repeats this up to 1 GiB
  std::string fatal;   // the server's last words
};

TEST_F(Faults, GarbageEndsAtOnceWithTheFatalLine) {
  std::mt19937_64 rng(20240607);
  std::string random(1 << 16, '\0');
  for (char& ch : random) ch = static_cast<char>(rng());
  // Whatever else they hold, these bytes start with a length over the limit.
  random[0] = '\x7f';

  const GarbageCase kCases[] = {
      {"huge length", BigEndian32(0xFFFFFFFF), std::string(1 << 16, '\0'), "packet too long"},
      {"one over the limit", BigEndian32(262145), std::string(1 << 16, 'x'), "packet too long"},
      {"zero length", BigEndian32(0), std::string(1 << 16, '\0'), "packet too short"},
      // Valid-looking packets of a type the server does not take: the first
      // one ends the session, unanswered.
      {"unknown types", Packet(1).U32(3).Framed(), Packet(21).U32(7).Framed(),
       "unsupported packet type 21"},
      {"random bytes", random, random, "packet too long"},
  };
  long idle = IdleSessionRssKiB();
  for (const GarbageCase& g : kCases) {
    SCOPED_TRACE(g.name);
    TempDir dir;
    Client c(dir);
    uint64_t sent = Flood(c.server(), kGiB, [&](uint64_t at) -> std::string_view {
      return at == 0 ? std::string_view(g.head) : std::string_view(g.repeat);
    });
    int status = c.server().Wait(30s);
    EXPECT_TRUE(ExitedWith(status, 1));
    ExpectFatalLine(c.server().err(), g.fatal);
    EXPECT_LT(sent, uint64_t{16} << 20) << "bytes taken before the server gave up";
    std::string out = c.server().ReadAllOutput(1s);
    if (g.fatal == "unsupported packet type 21") {
      EXPECT_EQ(out.size(), 99u) << "only the INIT is answered";
    } else {
      EXPECT_EQ(out, "");
    }
  }
  EXPECT_LE(ChildrenMaxRssKiB(), idle + 4096) << "KiB at the peak, against " << idle << " idle";
}

// 1 GiB of WRITEs to /dev/null, read as they come: the resident peak after
// the whole gigabyte is the one after its first eighth. The instrumented
// builds, whose memory is not measured, send a quarter of it.
TEST_F(Faults, GigabyteOfWritesHoldsMemoryFlat) {
  const uint64_t total = kSanitized ? kGiB / 4 : kGiB;
  TempDir dir;
  Client c(dir);
  c.Init();
  std::string h = c.OpenHandle("/dev/null", kWrite);
  // The largest WRITE a packet of 262144 bytes holds.
  const std::string data(262144 - 1 - 4 - 4 - h.size() - 8 - 4, 'z');
  const uint32_t kWrites = static_cast<uint32_t>(total / data.size()) + 1;
  pid_t pid = c.server().pid();
  long early = 0, late = 0;
  std::thread reader([&] {
    for (uint32_t i = 0; i < kWrites; ++i) {
      std::optional<Reply> r = c.server().Receive();
      ASSERT_TRUE(r) << "reply " << i << " missing";
      ASSERT_EQ(r->wire(), StatusWire(1000 + i, 0, ""));
      if (i == kWrites / 8) early = ProcStatusKiB(pid, "VmHWM");
    }
    late = ProcStatusKiB(pid, "VmHWM");
  });
  std::string packet = WritePacket(0, h, 0, data).Framed();
  for (uint32_t i = 0; i < kWrites; ++i) {
    packet.replace(5, 4, BigEndian32(1000 + i));
    ASSERT_TRUE(c.server().Send(packet));
  }
  reader.join();
  EXPECT_OK(c.Close(h));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  std::cout << "[ figures  ] " << kWrites << " WRITEs of " << data.size() << " bytes; VmHWM "
            << early << " KiB after an eighth, " << late << " KiB at the end\n";
  if (!MemoryFiguresMeaningful()) {
    // ASan holds freed memory in its quarantine, TSan keeps shadow for every
    // address the heap ever used, and qemu's peak holds the code it
    // translates, more of it when a loaded machine makes the server wait.
    std::cout << "[ skipped  ] memory bound: the sanitizer's or emulator's own memory grows\n";
    return;
  }
  EXPECT_GT(early, 0);
  // A few more packets in flight at some moment may raise the peak a little;
  // a cost per request would raise it by megabytes over 4097 of them.
  EXPECT_LE(late, early + 2048) << "KiB: the peak grew with the data";
}

// Where memory is reserved rather than overcommitted, a session's address
// space is memory taken: under a 32 MiB limit a session still starts and
// moves 1 GiB each way, requests sent as fast as it takes them. Native only:
// the sanitizers and the emulator map far more for themselves.
TEST_F(Faults, GigabyteEachWayUnder32MiBOfAddressSpace) {
  if (!MemoryFiguresMeaningful()) GTEST_SKIP() << "address space of an instrumented or emulated run";
  ScopedServerPrefix limit("prlimit --as=33554432");
  TempDir dir;
  {
    std::ofstream f(dir / "in");
    f.seekp(static_cast<std::streamoff>(kGiB) - 1);
    f.put('!');  // a sparse file: 1 GiB to read, no disk taken
  }
  Client c(dir);
  c.Init();
  const std::string in = c.OpenHandle("in", kRead);
  const std::string out = c.OpenHandle("out", kWrite | kCreat);
  const uint32_t kChunks = static_cast<uint32_t>(kGiB / 32768);
  std::thread sender([&] {
    for (uint32_t i = 0; i < kChunks; ++i) {
      ASSERT_TRUE(c.server().Send(ReadPacket(i, in, uint64_t{i} * 32768, 32768)));
    }
  });
  uint64_t got = 0;
  for (uint32_t i = 0; i < kChunks; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r) << "read " << i;
    ASSERT_EQ(r->type, 103) << r->message();
    got += r->str().size();
  }
  sender.join();
  EXPECT_EQ(got, kGiB);
  const std::string data(32768, 'u');
  std::thread writer([&] {
    for (uint32_t i = 0; i < kChunks; ++i) {
      ASSERT_TRUE(c.server().Send(WritePacket(i, out, uint64_t{i} * 32768, data)));
    }
  });
  for (uint32_t i = 0; i < kChunks; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r) << "write " << i;
    ASSERT_EQ(r->wire(), StatusWire(i, 0, ""));
  }
  writer.join();
  EXPECT_OK(c.Close(out));
  EXPECT_EQ(std::filesystem::file_size(dir / "out"), kGiB);
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// ---------------------------------------------------------------------------
// Memory exhaustion: the server's address space is capped where it stands,
// plus `headroom`, from here (prlimit on the child). With one malloc arena
// every thread's heap grows by new mappings, which the cap refuses.

ServerOptions OneArena() {
  ServerOptions opts;
  opts.env["MALLOC_ARENA_MAX"] = "1";
  return opts;
}

// Caps the address space of `pid` at its present size plus `headroom`.
void CapAddressSpace(pid_t pid, size_t headroom) {
  long size = ProcStatusKiB(pid, "VmSize");
  ASSERT_GT(size, 0);
  struct rlimit old;
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, nullptr, &old), 0) << std::strerror(errno);
  struct rlimit cap = {static_cast<rlim_t>(size) * 1024 + headroom, old.rlim_max};
  ASSERT_EQ(prlimit(pid, RLIMIT_AS, &cap, nullptr), 0) << std::strerror(errno);
}

bool CanCapMemory() { return MemoryFiguresMeaningful(); }

// A REALPATH of 125,000 elements needs megabytes to take the path apart; the
// packet itself fits in the headroom. Only that request fails.
TEST_F(Faults, RequestWithoutMemoryIsAnsweredAndTheSessionGoesOn) {
  if (!CanCapMemory()) GTEST_SKIP() << "the sanitizer's or emulator's own mappings ignore the cap";
  TempDir dir;
  Client c(dir, OneArena());
  c.Init();
  std::string path;
  for (int i = 0; i < 125000; ++i) path += "/a";
  CapAddressSpace(c.server().pid(), 1 << 20);
  EXPECT_EQ(c.Realpath(path).wire(), StatusWire(1, 4, "cannot allocate memory"));
  EXPECT_EQ(c.Stat(".").type, 105);
  std::vector<NameEntry> names = ParseNames(c.Realpath("/x/../y"));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].filename, "/y");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  EXPECT_EQ(c.server().err(), "");
}

// No memory left for input: what cannot be read cannot be answered. The
// first WRITE fits into the memory input is read into and is carried out;
// the second needs more.
TEST_F(Faults, InputWithoutMemoryEndsWithTheFatalLine) {
  if (!CanCapMemory()) GTEST_SKIP() << "the sanitizer's or emulator's own mappings ignore the cap";
  TempDir dir;
  Client c(dir, OneArena());
  c.Init();
  std::string h = c.OpenHandle("f", kWrite | kCreat);
  CapAddressSpace(c.server().pid(), 0);
  const std::string data(200000, 'w');
  // The rest of the second need not fit into the pipe: it is never read.
  (void)c.server().Send(WritePacket(2, h, 0, data).Framed() +
                        WritePacket(3, h, data.size(), data).Framed());
  int status = c.server().Wait(30s);
  EXPECT_TRUE(ExitedWith(status, 1));
  ExpectFatalLine(c.server().err(), "cannot allocate memory");
  EXPECT_EQ(c.server().ReadAllOutput(1s), StatusWire(2, 0, ""));
  EXPECT_TRUE(dir.Read("f") == data) << "the first WRITE is not all there";
}

// ---------------------------------------------------------------------------
// Descriptors.

TEST_F(Faults, ClosedHandlesReleaseTheirDescriptors) {
  TempDir dir;
  constexpr int kEach = 16;
  for (int i = 0; i < kEach; ++i) {
    dir.Write("f" + std::to_string(i), Pattern(0, 100000));
    std::filesystem::create_directory(dir / ("d" + std::to_string(i)));
  }
  Client c(dir);
  c.Init();
  pid_t pid = c.server().pid();
  size_t base = CountFds(pid);

  std::vector<std::string> handles;
  for (int i = 0; i < kEach; ++i) {
    handles.push_back(c.OpenHandle("f" + std::to_string(i), kRead));
    Reply d = c.Opendir("d" + std::to_string(i));
    ASSERT_EQ(d.type, 102);
    handles.push_back(d.str());
  }
  EXPECT_EQ(CountFds(pid), base + 2 * kEach);
  // Failed opens hold nothing.
  for (int i = 0; i < 10; ++i) {
    EXPECT_STATUS(c.Open("missing", kRead), 2u, "open missing: no such file or directory");
    EXPECT_STATUS(c.Opendir("f0"), 4u, " f0: not a directory");
  }
  EXPECT_EQ(CountFds(pid), base + 2 * kEach);

  // A CLOSE right behind reads in flight on its handle still releases it.
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(c.server().Send(ReadPacket(500 + i, handles[0], i * 4096, 4096)));
  }
  ASSERT_TRUE(c.server().Send(ClosePacket(600, handles[0])));
  for (uint32_t i = 0; i < 8; ++i) {
    std::optional<Reply> r = c.server().Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, 103);
  }
  std::optional<Reply> closed = c.server().Receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->wire(), StatusWire(600, 0, ""));

  for (size_t i = 1; i < handles.size(); ++i) EXPECT_OK(c.Close(handles[i]));
  EXPECT_EQ(CountFds(pid), base);
  for (const std::string& h : handles) {
    EXPECT_STATUS(c.Close(h), 4u, "bad file descriptor");
  }
  EXPECT_EQ(CountFds(pid), base);
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

}  // namespace
}  // namespace stdsftp::test
