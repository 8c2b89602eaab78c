// stdsftp: an SFTP version 3 server on standard input and standard output,
// started by an SSH server as its sftp subsystem.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "service/session.h"
#include "service/status.h"
#include "service/sys.h"

namespace {

using stdsftp::Error;
using stdsftp::Outcome;
using stdsftp::Stream;

// The process's standard input and output as one stream. Holds no state and
// never closes either descriptor.
struct rw final : Stream {
  Result Read(uint8_t* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(0, buf, n);
      if (got > 0) return {static_cast<size_t>(got), std::nullopt};
      if (got == 0) return {0, Error::Eof()};
      if (errno == EINTR) continue;
      return {0, Error::Path("read", "/dev/stdin", Error::Errno(errno))};
    }
  }

  Result Write(const struct iovec* pieces, size_t count) override {
    // One gather write of everything, continued where a short write ended.
    struct iovec rest[64];
    size_t put = 0;
    while (count > 0) {
      size_t n = count < 64 ? count : 64;
      std::copy(pieces, pieces + n, rest);
      struct iovec* at = rest;
      size_t left = n;
      while (left > 0) {
        ssize_t w = ::writev(1, at, static_cast<int>(left));
        if (w < 0) {
          if (errno == EINTR) continue;
          return {put, Error::Path("write", "/dev/stdout", Error::Errno(errno))};
        }
        put += static_cast<size_t>(w);
        auto done = static_cast<size_t>(w);
        while (left > 0 && done >= at->iov_len) {
          done -= at->iov_len;
          ++at;
          --left;
        }
        if (left > 0) {
          at->iov_base = static_cast<uint8_t*>(at->iov_base) + done;
          at->iov_len -= done;
        }
      }
      pieces += n;
      count -= n;
    }
    return {put, std::nullopt};
  }

  Outcome Close() override { return std::nullopt; }

  // File data reaches a pipe or a socket (as under an SSH server) without
  // being copied through the process.
  bool CanSplice() override { return stdsftp::sys::TakesSplice(1); }

  Result Splice(int pipe, size_t n) override {
    size_t put = 0;
    while (put < n) {
      size_t done;
      int err = stdsftp::sys::Splice(pipe, nullptr, 1, n - put, &done);
      if (err != 0) return {put, Error::Path("write", "/dev/stdout", Error::Errno(err))};
      if (done == 0) break;  // the pipe held less than it should
      put += done;
    }
    return {put, std::nullopt};
  }
};

// A closed descriptor 1 or 2 would be taken by the first file a peer opens,
// and replies would land in that file: hold both with /dev/null instead.
// Descriptor 0 is left as it is, so a closed input is reported.
void HoldStandardDescriptors() {
  for (int fd : {1, 2}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) continue;
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// A closed standard output ends the process by SIGPIPE, whatever the parent
// left the signal's disposition or mask at.
void RestoreSigpipe() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

[[noreturn]] void Fatal(const std::string& text) {
  time_t now = time(nullptr);
  struct tm tm {};
  stdsftp::sys::LocalTime(now, &tm);
  char stamp[96];
  snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
           tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  std::string line = stamp + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write; the process ends right after it.
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
  _exit(1);
}

}  // namespace

int main() {
  HoldStandardDescriptors();
  RestoreSigpipe();
  Outcome end;
  try {
    rw stream;
    stdsftp::Session session(stream);
    end = session.Run();
  } catch (const std::system_error& e) {
    // The reply orderer could not be started: nothing was read yet.
    Fatal("thread: " + stdsftp::ErrnoText(e.code().value()));
  }
  if (end && !end->IsEof()) Fatal(end->Text());
  return 0;
}
