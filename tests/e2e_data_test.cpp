// SPDX-License-Identifier: MIT
// How file data reaches the peer: moved through a pipe where standard output
// is a pipe or a socket, copied where it is a regular file, read by a worker
// where it is not cached. The peer sees the same bytes in every case.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace stdsftp::test {
namespace {

constexpr uint32_t kRead = 0x01;
constexpr uint8_t kData = 103;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) ^ (i >> 8) ^ (i >> 16));
  return s;
}

// Runs the server on `input` with its standard output on `out_fd`, in `dir`;
// returns its wait status.
int RunWithOutput(const TempDir& dir, const std::string& input, int out_fd) {
  int in[2];
  if (pipe(in) != 0) return -1;
  std::vector<std::string> args = ServerCommand();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out_fd, 1);
    close(in[0]);
    close(in[1]);
    if (chdir(dir.path().c_str()) != 0) _exit(127);
    ExecServer(std::move(args));
  }
  close(in[0]);
  std::thread feed([&] {
    for (size_t at = 0; at < input.size();) {
      ssize_t w = write(in[1], input.data() + at, input.size() - at);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    close(in[1]);
  });
  int status = 0;
  waitpid(pid, &status, 0);
  feed.join();
  return status;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// INIT, an OPEN, READs of every kind (whole, short at the end, at the end,
// beyond it, of length 0, unaligned), then CLOSE.
std::string ReadScript(size_t size) {
  std::string in = Packet(1).U32(3).Framed();
  in += OpenPacket(1, "f", kRead).Framed();
  uint32_t id = 2;
  for (uint64_t off : {uint64_t{0}, uint64_t{32768}, uint64_t{4097}, uint64_t{size - 100},
                       uint64_t{size}, uint64_t{size + 5000}, uint64_t{12345}}) {
    in += ReadPacket(id++, "1", off, 32768).Framed();
  }
  in += ReadPacket(id++, "1", 77, 0).Framed();
  in += ReadPacket(id++, "1", 1, 1).Framed();
  in += ClosePacket(id, "1").Framed();
  return in;
}

// The same replies, byte for byte, whatever standard output is.
TEST(DataPaths, PipeSocketAndFileGiveTheSameBytes) {
  const size_t kSize = 200000;
  TempDir dir;
  dir.Write("f", Pattern(kSize));
  const std::string script = ReadScript(kSize);

  // The server writes into ends[1]; what it wrote is read from ends[0].
  auto served_through = [&](int ends[2]) {
    std::string out;
    std::thread drain([&] { out = ReadAll(ends[0]); });
    EXPECT_TRUE(ExitedWith(RunWithOutput(dir, script, ends[1]), 0));
    close(ends[1]);
    drain.join();
    close(ends[0]);
    return out;
  };
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const std::string via_pipe = served_through(p);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string via_socket = served_through(sv);

  const std::string out_path = dir / "out";
  int file = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  EXPECT_TRUE(ExitedWith(RunWithOutput(dir, script, file), 0));
  close(file);
  const std::string via_file = dir.Read("out");

  // What the replies must be: the version, the handle, then the data.
  const std::string content = Pattern(kSize);
  ASSERT_GE(via_pipe.size(), 4u);
  const size_t version = 4 + ((size_t{static_cast<uint8_t>(via_pipe[0])} << 24) |
                              (size_t{static_cast<uint8_t>(via_pipe[1])} << 16) |
                              (size_t{static_cast<uint8_t>(via_pipe[2])} << 8) |
                              size_t{static_cast<uint8_t>(via_pipe[3])});
  std::string want = via_pipe.substr(0, version) + Packet(102).U32(1).String("1").Framed();
  uint32_t id = 2;
  for (uint64_t off : {uint64_t{0}, uint64_t{32768}, uint64_t{4097}, uint64_t{kSize - 100},
                       uint64_t{kSize}, uint64_t{kSize + 5000}, uint64_t{12345}}) {
    if (off >= kSize) {
      want += StatusWire(id++, 1, "EOF");
    } else {
      want += Packet(kData).U32(id++).String(content.substr(off, 32768)).Framed();
    }
  }
  want += Packet(kData).U32(id++).String("").Framed();
  want += Packet(kData).U32(id++).String(content.substr(1, 1)).Framed();
  want += StatusWire(id, 0, "");
  EXPECT_TRUE(via_pipe == want) << "through a pipe";
  EXPECT_TRUE(via_socket == want) << "through a socket";
  EXPECT_TRUE(via_file == want) << "into a file";
}

// Data that is not cached is read by a worker; replies keep arrival order
// around it, and the process grew threads for it.
TEST(DataPaths, UncachedReadsOnWorkersKeepTheirPlace) {
  const size_t kSize = 8 << 20;
  TempDir dir;
  const std::string content = Pattern(kSize);
  dir.Write("f", content);
  // Written back and dropped from the cache, so that reads must wait; on a
  // file system that keeps files in memory (tmpfs) nothing can be dropped.
  bool dropped = false;
  {
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    void* map = mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    std::vector<unsigned char> resident((kSize + 4095) / 4096);
    ASSERT_EQ(mincore(map, kSize, resident.data()), 0);
    dropped = std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }) <
              static_cast<std::ptrdiff_t>(resident.size() / 2);
    munmap(map, kSize);
    close(fd);
  }
  Client c(dir);
  c.Init();
  const std::string h = c.OpenHandle("f", kRead);
  const uint32_t base = c.NextId();
  std::string burst;
  const uint32_t kReads = static_cast<uint32_t>(kSize / 32768);
  for (uint32_t i = 0; i < kReads; ++i) {
    // Scattered, so that read-ahead does not bring each in before it is asked.
    const uint32_t chunk = (i * 97) % kReads;
    burst += ReadPacket(base + 2 * i, h, uint64_t{chunk} * 32768, 32768).Framed();
    burst += StatPacket(17, base + 2 * i + 1, ".").Framed();
    c.NextId();
    c.NextId();
  }
  std::thread sender([&] { ASSERT_TRUE(c.server().Send(burst)); });
  size_t threads = 0;
  for (uint32_t i = 0; i < kReads; ++i) {
    std::optional<Reply> data = c.server().Receive();
    ASSERT_TRUE(data);
    ASSERT_EQ(data->id(), base + 2 * i);
    ASSERT_EQ(data->type, kData) << data->message();
    const uint32_t chunk = (i * 97) % kReads;
    ASSERT_TRUE(data->str() == std::string_view(content).substr(uint64_t{chunk} * 32768, 32768))
        << "chunk " << chunk;
    std::optional<Reply> attrs = c.server().Receive();
    ASSERT_TRUE(attrs);
    ASSERT_EQ(attrs->id(), base + 2 * i + 1);
    if (i == kReads / 2) {
      std::error_code ec;
      for (auto it = std::filesystem::directory_iterator(
               "/proc/" + std::to_string(c.server().pid()) + "/task", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++threads;
      }
    }
  }
  sender.join();
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
  // Under qemu the threads are the emulator's to count.
  const char* server = std::getenv("STDSFTP_SERVER");
  if (dropped && (server == nullptr || std::string(server).find("qemu") == std::string::npos)) {
    EXPECT_GT(threads, 1u) << "no worker was started for reads that had to wait";
  }
}

// Replies as the server writes them into a regular file, its standard output,
// read back one at a time as they land.
class RepliesInFile {
 public:
  explicit RepliesInFile(int fd) : fd_(fd) {}
  // The next whole reply, or nothing if none is written within the timeout.
  std::optional<Reply> Next(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      struct stat st;
      if (fstat(fd_, &st) != 0) return std::nullopt;
      const auto size = static_cast<uint64_t>(st.st_size);
      if (size >= at_ + 5) {
        unsigned char len[4];
        if (pread(fd_, len, 4, static_cast<off_t>(at_)) != 4) return std::nullopt;
        const uint64_t n = (uint64_t{len[0]} << 24) | (uint64_t{len[1]} << 16) | (uint64_t{len[2]} << 8) | len[3];
        if (n >= 1 && size >= at_ + 4 + n) {
          std::string packet(n, '\0');
          if (pread(fd_, packet.data(), n, static_cast<off_t>(at_ + 4)) != static_cast<ssize_t>(n)) {
            return std::nullopt;
          }
          at_ += 4 + n;
          Reply r;
          r.type = static_cast<uint8_t>(packet[0]);
          r.body = packet.substr(1);
          return r;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  int fd_;
  uint64_t at_ = 0;
};

// A READ short of the end of the file returns every byte it asked for, also
// when the file is not in the page cache and the data are copied rather than
// spliced (standard output a regular file): a read that may not wait and
// comes back short, or with nothing, has not met the end of the file. The
// first READ brings only the file's first pages in, so the next ones find
// the rest missing.
TEST(DataPaths, ReadShortOfTheEndReturnsAllItsBytes) {
  constexpr size_t kSize = 96 << 10;
  TempDir dir;
  const std::string content = Pattern(kSize);
  dir.Write("f", content);
  struct Step {
    uint64_t offset;
    uint32_t length;
  };
  constexpr Step kSteps[] = {{0, 512}, {0, 17248}, {4096, 8192}};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      int fd = open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(fdatasync(fd), 0);
      ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
      close(fd);
    }
    const int out = open((dir / "replies").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    ServerOptions opts;
    opts.stdout_fd = out;
    Client c(dir, opts);
    RepliesInFile replies(out);
    ASSERT_TRUE(c.server().Send(Packet(1).U32(3)));
    std::optional<Reply> version = replies.Next();
    ASSERT_TRUE(version);
    ASSERT_EQ(version->type, 2);
    ASSERT_TRUE(c.server().Send(OpenPacket(1, "f", kRead)));
    std::optional<Reply> handle = replies.Next();
    ASSERT_TRUE(handle);
    ASSERT_EQ(handle->type, 102) << handle->message();
    uint32_t id = 2;
    for (const Step& s : kSteps) {
      SCOPED_TRACE("READ " + std::to_string(s.length) + " at " + std::to_string(s.offset));
      ASSERT_TRUE(c.server().Send(ReadPacket(id, handle->str(), s.offset, s.length)));
      std::optional<Reply> data = replies.Next();
      ASSERT_TRUE(data) << "no reply";
      EXPECT_EQ(data->id(), id);
      ASSERT_EQ(data->type, kData) << "status " << data->code() << " " << data->message()
                                   << " short of the end of the file";
      EXPECT_TRUE(SameBytes(data->str(), std::string_view(content).substr(s.offset, s.length)));
      ++id;
    }
    ASSERT_TRUE(c.server().Send(ClosePacket(id, handle->str())));
    std::optional<Reply> closed = replies.Next();
    ASSERT_TRUE(closed);
    EXPECT_OK(*closed);
    EXPECT_TRUE(ExitedWith(c.Finish(), 0));
    close(out);
  }
}

// A file that shrinks and grows while it is read: every reply is whole and
// announces exactly the bytes it carries, so the stream never loses its
// framing.
TEST(DataPaths, FileShrinkingUnderReads) {
  const size_t kSize = 16 << 20;
  TempDir dir;
  const std::string content = Pattern(kSize);
  dir.Write("f", content);
  Client c(dir);
  c.Init();
  const std::string h = c.OpenHandle("f", kRead);
  const uint32_t base = c.NextId();
  const uint32_t kReads = static_cast<uint32_t>(kSize / 32768);
  std::atomic<bool> done{false};
  // Cut at random places and grown back, with its bytes or zeros, again
  // and again while the reads go on.
  std::thread shrink([&] {
    int fd = open((dir / "f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint64_t x = 88172645463325252u;
    while (!done) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const off_t cut = static_cast<off_t>(x % kSize);
      ASSERT_EQ(ftruncate(fd, cut), 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
      const size_t back = std::min<size_t>(kSize - static_cast<size_t>(cut), 65536);
      ASSERT_EQ(pwrite(fd, content.data() + cut, back, cut), static_cast<ssize_t>(back));
    }
    close(fd);
  });
  std::thread sender([&] {
    for (uint32_t i = 0; i < kReads; ++i) {
      ASSERT_TRUE(c.server().Send(ReadPacket(base + i, h, uint64_t{i} * 32768, 32768)));
    }
  });
  // The threads are joined before anything can end the test: the first
  // fault is kept, and the server stopped so that the sender cannot block.
  std::string fault;
  for (uint32_t i = 0; i < kReads && fault.empty(); ++i) {
    const std::string at = "reply " + std::to_string(i);
    std::optional<Reply> r = c.server().Receive();
    if (!r) {
      fault = at + " missing";
    } else if (r->id() != base + i) {
      fault = at + " has id " + std::to_string(r->id());
    } else if (r->type != kData) {
      if (r->wire() != StatusWire(base + i, 1, "EOF")) fault = at + ": " + r->message();
    } else {
      // The string's count matches the packet's length (the parser checks
      // both), and every byte is the file's or, where it was cut meanwhile, 0.
      const std::string got = r->str();
      if (r->body.size() != 4 + 4 + got.size()) fault = at + " announces other bytes than it holds";
      if (got.size() > 32768) fault = at + " holds more than asked";
      for (size_t k = 0; k < got.size() && fault.empty(); ++k) {
        const char want = content[uint64_t{i} * 32768 + k];
        if (got[k] != want && got[k] != '\0') fault = at + " byte " + std::to_string(k);
      }
    }
  }
  done = true;
  if (!fault.empty()) kill(c.server().pid(), SIGKILL);
  sender.join();
  shrink.join();
  ASSERT_EQ(fault, "");
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

// A uid that no account has and no process runs as, or 0 if none is found.
uid_t UnusedUid() {
  std::set<uid_t> running;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      std::istringstream ids(line.substr(4));
      for (uid_t id; ids >> id;) running.insert(id);
    }
  }
  for (uid_t uid = 0xfff0; uid > 0xff00; --uid) {
    if (getpwuid(uid) == nullptr && getgrgid(uid) == nullptr && running.count(uid) == 0) return uid;
  }
  return 0;
}

// A process running as `uid` that holds `count` pipes until it is killed,
// which the destructor does.
class PipeHolder {
 public:
  PipeHolder(uid_t uid, size_t count) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int err = 0;
      const rlim_t fds = 2 * count + 64;
      struct rlimit rl = {fds, fds};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0 || setgroups(0, nullptr) != 0 || setgid(uid) != 0 ||
          setuid(uid) != 0) {
        err = errno;
      }
      for (size_t i = 0; err == 0 && i < count; ++i) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) err = errno;
      }
      (void)!write(ready[1], &err, sizeof err);
      for (;;) pause();
    }
    close(ready[1]);
    if (pid_ < 0) {
      error_ = "fork failed";
      close(ready[0]);
      return;
    }
    int err = -1;
    struct pollfd p = {ready[0], POLLIN, 0};
    if (poll(&p, 1, 30000) == 1 && read(ready[0], &err, sizeof err) == sizeof err && err == 0) {
      ready_ = true;
    } else {
      error_ = err > 0 ? std::strerror(err) : "no word from the helper";
    }
    close(ready[0]);
  }
  ~PipeHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PipeHolder(const PipeHolder&) = delete;
  PipeHolder& operator=(const PipeHolder&) = delete;
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
};

// Linux makes every new pipe of a user past pipe-user-pages-soft two pages
// small (8 KiB), less than the data of one READ; such a user's session must
// still answer. A helper running as an unused uid holds enough pipes to put
// that uid past the limit, and the server then runs as the same uid.
TEST(DataPaths, PipesSmallerThanAReadDoNotBlockTheSession) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run processes as an unused uid";
  uint64_t soft = 0;
  if (!(std::ifstream("/proc/sys/fs/pipe-user-pages-soft") >> soft)) {
    GTEST_SKIP() << "cannot read /proc/sys/fs/pipe-user-pages-soft";
  }
  if (soft == 0) GTEST_SKIP() << "pipe-user-pages-soft is 0: no user's pipes are made small";
  const uid_t uid = UnusedUid();
  if (uid == 0) GTEST_SKIP() << "no unused uid found";
  // A pipe takes 16 pages until the user is past the limit.
  PipeHolder holder(uid, soft / 16 + 64);
  if (!holder.ready()) GTEST_SKIP() << "the helper could not hold its pipes: " << holder.error();

  constexpr size_t kSize = 1 << 20;
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string content = Pattern(kSize);
  dir.Write("f", content);
  ServerOptions opts;
  opts.uid = uid;
  opts.gid = uid;
  Client c(dir, opts);
  ASSERT_EQ(c.Init().type, 2);
  const std::string h = c.OpenHandle("f", kRead);
  for (uint64_t off : {uint64_t{0}, uint64_t{4097}, uint64_t{kSize - 100}, uint64_t{65536}}) {
    SCOPED_TRACE(off);
    const uint32_t id = c.NextId();
    ASSERT_TRUE(c.server().Send(ReadPacket(id, h, off, 32768)));
    std::optional<Reply> r = c.server().Receive(std::chrono::seconds(UnderQemu() ? 20 : 5));
    ASSERT_TRUE(r) << "no reply: the server blocked splicing into a small pipe";
    ASSERT_EQ(r->id(), id);
    ASSERT_EQ(r->type, kData) << r->message();
    EXPECT_TRUE(SameBytes(r->str(), std::string_view(content).substr(off, 32768)));
  }
  EXPECT_OK(c.Close(h));
  EXPECT_TRUE(ExitedWith(c.Finish(), 0));
}

}  // namespace
}  // namespace stdsftp::test
