// SPDX-License-Identifier: MIT
// The stream adapter over descriptors 0 and 1, in process: those two are
// swapped for pipes, socket pairs and devices while a case runs.
#include "rw.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service/session.h"
#include "sftp_client.h"

namespace stdsftp {
namespace {

using namespace std::chrono_literals;
using test::Packet;

// Runs `body` with descriptors 0 and 1 replaced by `in` and `out`, and puts
// the old ones back before returning what it returned. Nothing may print in
// between, since the test's own output goes to descriptor 1: cases check
// their results afterwards.
template <typename F>
auto WithStdio(int in, int out, F body) {
  struct Restore {
    int saved_in = dup(0), saved_out = dup(1);
    ~Restore() {
      dup2(saved_in, 0);
      dup2(saved_out, 1);
      close(saved_in);
      close(saved_out);
    }
  } restore;
  dup2(in, 0);
  dup2(out, 1);
  return body();
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (r >= 0) close(r);
    r = -1;
  }
  void CloseWrite() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// Everything readable from `fd` until its writers are gone.
std::string Drain(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

std::string Pattern(size_t at, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((at + i) * 7 + ((at + i) >> 11));
  return s;
}

// How a session over the adapter ended, as text ("EOF" for the marker).
std::string EndText(const Outcome& end) { return end ? end->Text() : "(none)"; }

// ---------------------------------------------------------------------------
// Writes.

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1, std::memory_order_relaxed); }

// A socket pair with send and receive buffers of a few KiB, written while
// the writing thread is hit by a signal every 100 us: blocked writes come back
// short, or interrupted before any byte, and every byte still arrives once,
// in order. 300 pieces, some empty, take five gather writes of up to 64.
TEST(RwWrite, ShortWritesAreContinued) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

  std::vector<std::string> chunks;
  std::string all;
  for (size_t i = 0; i < 300; ++i) {
    size_t n = i % 10 == 0 ? 0 : (i * 7919) % 20000;
    chunks.push_back(Pattern(all.size(), n));
    all += chunks.back();
  }
  std::vector<struct iovec> pieces;
  for (std::string& c : chunks) pieces.push_back({c.data(), c.size()});

  struct sigaction sa {};
  sa.sa_handler = CountInterruption;  // no SA_RESTART: interruptions show
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  interruptions = 0;

  std::string got;
  std::thread reader([&] {
    char buf[1000];
    while (got.size() < all.size()) {
      ssize_t n = read(sv[1], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  std::atomic<bool> done{false};
  const pthread_t writer = pthread_self();
  std::thread poker([&] {
    while (!done.load()) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(100us);
    }
  });
  rw stream;
  Stream::Result r = WithStdio(0, sv[0], [&] { return stream.Write(pieces.data(), pieces.size()); });
  done = true;
  poker.join();
  shutdown(sv[0], SHUT_WR);  // the reader's end of input, however many bytes came
  reader.join();
  ASSERT_EQ(sigaction(SIGUSR1, &old, nullptr), 0);
  close(sv[0]);
  close(sv[1]);

  EXPECT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(r.n, all.size());
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all) << "bytes lost, doubled or out of order";
  EXPECT_GT(interruptions.load(), 0);
  std::cout << "[ figures  ] " << all.size() << " bytes in " << pieces.size() << " pieces, "
            << interruptions.load() << " signals during the write\n";
}

// Failing writes report the bytes written before and the cause under
// "/dev/stdout". (In a session such a failure ends the process with the
// fatal line: the end-to-end tests show that.)
TEST(RwWrite, FailuresAreReported) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  std::string a = "abc", b = "defgh";
  struct iovec pieces[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  rw stream;
  Stream::Result to_full = WithStdio(0, full, [&] { return stream.Write(pieces, 2); });
  Stream::Result to_read_only = WithStdio(0, read_only, [&] { return stream.Write(pieces, 2); });
  EXPECT_EQ(to_full.n, 0u);
  EXPECT_EQ(EndText(to_full.err), "write /dev/stdout: no space left on device");
  EXPECT_EQ(EndText(to_read_only.err), "write /dev/stdout: bad file descriptor");
  close(full);
  close(read_only);
}

// A non-blocking standard output, as a parent may hand over: writes and
// splices that meet a full pipe wait for room and go on, every byte arrives,
// and the description keeps the flags the parent gave it.
TEST(RwWrite, NonBlockingOutputWaitsForRoom) {
  Pipe out, data;
  ASSERT_EQ(fcntl(out.w, F_SETFL, fcntl(out.w, F_GETFL) | O_NONBLOCK), 0);
  const std::string all = Pattern(0, 1 << 20);
  const std::string spliced = Pattern(all.size(), 60000);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      std::this_thread::sleep_for(100us);  // slower than the writer
      ssize_t n = read(out.r, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  std::thread feeder([&] {
    ASSERT_EQ(write(data.w, spliced.data(), spliced.size()), static_cast<ssize_t>(spliced.size()));
  });
  rw stream;
  struct iovec piece = {const_cast<char*>(all.data()), all.size()};
  auto [wrote, moved] = WithStdio(0, out.w, [&] {
    Stream::Result w = stream.Write(&piece, 1);
    Stream::Result m = stream.Splice(data.r, spliced.size());
    return std::pair{w, m};
  });
  feeder.join();
  const int flags = fcntl(out.w, F_GETFL);
  out.CloseWrite();
  reader.join();
  EXPECT_FALSE(wrote.err) << wrote.err->Text();
  EXPECT_EQ(wrote.n, all.size());
  EXPECT_FALSE(moved.err) << moved.err->Text();
  EXPECT_EQ(moved.n, spliced.size());
  EXPECT_TRUE(got == all + spliced) << got.size() << " bytes arrived, not " << all.size() + spliced.size();
  EXPECT_TRUE(flags & O_NONBLOCK) << "the parent's flag was taken off its description";
}

// Spliced data go only where Unread can tell when the reader has taken them
// up: into a pipe or a Unix stream socket. A TCP socket counts data as taken
// once acknowledged, while the receiver still holds the file's pages.
TEST(RwWrite, SplicesOnlyWhereTakingUpShows) {
  struct Output {
    const char* what;
    int fd;
    bool splices;
  };
  Pipe pipe;
  int unix_stream[2], unix_dgram[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, unix_stream), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, unix_dgram), 0);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int file = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const Output kOutputs[] = {
      {"a pipe", pipe.w, true},
      {"a Unix stream socket", unix_stream[0], true},
      {"a TCP socket", tcp, false},
      {"a Unix datagram socket", unix_dgram[0], false},
      {"a character device", file, false},
  };
  rw stream;
  for (const Output& o : kOutputs) {
    SCOPED_TRACE(o.what);
    const bool splices = WithStdio(0, o.fd, [&] { return stream.CanSplice(); });
    EXPECT_EQ(splices, o.splices);
  }
  for (int fd : {unix_stream[0], unix_stream[1], unix_dgram[0], unix_dgram[1], listener, tcp, file}) close(fd);
}

// ---------------------------------------------------------------------------
// Reads.

std::pair<Stream::Result, Stream::Result> ReadTwice(rw& stream, uint8_t* buf, size_t n) {
  Stream::Result a = stream.Read(buf, n);
  Stream::Result b = stream.Read(buf, n);
  return {std::move(a), std::move(b)};
}

// The end of input is the end-of-file marker itself; a failing read is
// "read /dev/stdin: <cause>".
TEST(RwRead, EndAndFailures) {
  Pipe in;
  ASSERT_EQ(write(in.w, "xy", 2), 2);
  in.CloseWrite();
  int write_only = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  rw stream;
  uint8_t buf[16];
  auto [first, second] = WithStdio(in.r, 1, [&] { return ReadTwice(stream, buf, sizeof buf); });
  Stream::Result failed = WithStdio(write_only, 1, [&] { return stream.Read(buf, sizeof buf); });
  close(write_only);
  EXPECT_EQ(first.n, 2u);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(second.n, 0u);
  EXPECT_TRUE(second.err && second.err->IsEof());
  EXPECT_EQ(failed.n, 0u);
  EXPECT_EQ(EndText(failed.err), "read /dev/stdin: bad file descriptor");
  EXPECT_FALSE(stream.Close());
}

// A session whose input arrives one byte per read: the next byte is written
// only once the one before has been taken. Replies come whole and in order.
TEST(RwRead, OneByteAtATime) {
  Pipe in, out;
  const std::string input = Packet(1).U32(3).Framed() +
                            Packet(16).U32(7).String("/a/../b").Framed() +
                            Packet(17).U32(8).String("").Framed();
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (char ch : input) {
      if (write(in.w, &ch, 1) != 1) return;
      int queued = 1;
      while (ioctl(in.w, FIONREAD, &queued) == 0 && queued > 0) {
        std::this_thread::sleep_for(50us);
      }
    }
    fed = true;
    in.CloseWrite();
  });
  std::string replies;
  std::thread collector([&] { replies = Drain(out.r); });
  rw stream;
  Outcome end = WithStdio(in.r, out.w, [&] {
    Session session(stream);
    return session.Run();
  });
  feeder.join();
  out.CloseWrite();
  collector.join();
  EXPECT_TRUE(fed.load());
  EXPECT_TRUE(end && end->IsEof()) << EndText(end);
  Packet name(104);
  name.U32(7).U32(1).String("/b").String("/b").U32(0);
  EXPECT_EQ(replies, std::string(VersionReply().view()) + name.Framed() +
                         test::StatusWire(8, 2, "stat : no such file or directory"));
}

// A non-blocking standard input: a read finding nothing waits for input
// rather than fail, and the flag stays.
TEST(RwRead, NonBlockingInputWaits) {
  Pipe in;
  ASSERT_EQ(fcntl(in.r, F_SETFL, fcntl(in.r, F_GETFL) | O_NONBLOCK), 0);
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(write(in.w, "late", 4), 4);
    in.CloseWrite();
  });
  rw stream;
  uint8_t buf[16];
  auto [first, second] = WithStdio(in.r, 1, [&] { return ReadTwice(stream, buf, sizeof buf); });
  late.join();
  EXPECT_FALSE(first.err) << first.err->Text();
  EXPECT_EQ(first.n, 4u);
  EXPECT_TRUE(second.err && second.err->IsEof());
  EXPECT_TRUE(fcntl(in.r, F_GETFL) & O_NONBLOCK);
}

// Where the input ends decides how the session ends: between packets and
// before a body's first byte it is the end of input, inside a length field
// or a body "unexpected EOF". Packets read in full before it are answered.
TEST(RwRead, EndOfInputInsideAPacket) {
  const std::string init = Packet(1).U32(3).Framed();
  const std::string stat = Packet(17).U32(5).String("").Framed();
  const size_t kStatReply = test::StatusWire(5, 2, "stat : no such file or directory").size();
  const struct {
    const char* what;
    std::string input;
    std::string end;
    size_t replies;  // bytes of replies
  } kCases[] = {
      {"nothing", "", "EOF", 0},
      {"between packets", init, "EOF", 99},
      {"two bytes of a length field", init + stat.substr(0, 2), "unexpected EOF", 99},
      {"a whole length field", init + stat.substr(0, 4), "EOF", 99},
      {"inside a body", init + stat.substr(0, 7), "unexpected EOF", 99},
      {"one byte short of a body", init + stat.substr(0, stat.size() - 1), "unexpected EOF", 99},
      {"a whole packet", init + stat, "EOF", 99 + kStatReply},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.what);
    Pipe in, out;
    ASSERT_EQ(write(in.w, k.input.data(), k.input.size()), static_cast<ssize_t>(k.input.size()));
    in.CloseWrite();
    rw stream;
    Outcome end = WithStdio(in.r, out.w, [&] {
      Session session(stream);
      return session.Run();
    });
    out.CloseWrite();
    EXPECT_EQ(EndText(end), k.end);
    EXPECT_EQ(Drain(out.r).size(), k.replies);
  }
}

}  // namespace
}  // namespace stdsftp
