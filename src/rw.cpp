// SPDX-License-Identifier: MIT
#include "rw.h"

#include <poll.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "service/sys.h"

namespace stdsftp {
namespace {

Error WriteError(int err) { return Error::Path("write", "/dev/stdout", Error::Errno(err)); }

}  // namespace

Stream::Result rw::Read(uint8_t* buf, size_t n) {
  size_t got;
  int err;
  // A parent may hand over a non-blocking input: wait for it as a read
  // would, without touching the flags it shares.
  while ((err = sys::Read(0, buf, n, &got)) == EAGAIN) {
    if ((err = sys::AwaitReady(0, POLLIN)) != 0) break;
  }
  if (err != 0) return {0, Error::Path("read", "/dev/stdin", Error::Errno(err))};
  if (got == 0) return {0, Error::Eof()};
  return {got, std::nullopt};
}

Stream::Result rw::Write(const struct iovec* pieces, size_t count) {
  // Gather writes of up to 64 pieces, each continued where a short write
  // ended; the caller's pieces stay as they are, the copy is advanced.
  struct iovec rest[64];
  size_t put = 0;
  while (count > 0) {
    size_t n = std::min<size_t>(count, 64);
    std::copy(pieces, pieces + n, rest);
    struct iovec* at = rest;
    size_t left = n;
    while (left > 0) {
      size_t done;
      if (int err = sys::Writev(1, at, left, &done); err == EAGAIN) {
        if ((err = sys::AwaitReady(1, POLLOUT)) != 0) return {put, WriteError(err)};
        continue;
      } else if (err != 0) {
        return {put, WriteError(err)};
      }
      put += done;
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

Outcome rw::Close() { return std::nullopt; }

bool rw::CanSplice() {
  switch (sys::KindOfOutput(1)) {
    case sys::OutputKind::kPipe: return true;
    case sys::OutputKind::kUnixStream: return true;
    case sys::OutputKind::kOther: return false;
  }
  return false;
}

Stream::Result rw::Splice(int pipe, size_t n) {
  size_t put = 0;
  while (put < n) {
    size_t done;
    int err = sys::Splice(pipe, nullptr, 1, n - put, &done);
    if (err == EAGAIN) {
      if ((err = sys::AwaitReady(1, POLLOUT)) != 0) return {put, WriteError(err)};
      continue;
    }
    if (err != 0) return {put, WriteError(err)};
    if (done == 0) break;  // the pipe held less than it should
    put += done;
  }
  return {put, std::nullopt};
}

Stream::Result rw::Unread() {
  size_t n;
  if (int err = sys::Unread(1, &n); err != 0) {
    if (err == EPIPE) return {0, Error::Errno(EPIPE)};
    return {0, Error::Path("ioctl", "/dev/stdout", Error::Errno(err))};
  }
  return {n, std::nullopt};
}

void rw::Abandon(const Error& why) { FatalLine(why.Text()); }

// The fatal line: local date and time, the text, a line feed. Allocates
// nothing, so that it can report exhausted memory.
void FatalLine(std::string_view text) {
  struct tm tm {};
  sys::LocalTime(sys::Now().tv_sec, &tm);
  char stamp[96];
  int n = snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, tm.tm_sec);
  struct iovec line[3] = {
      {stamp, n > 0 ? std::min(static_cast<size_t>(n), sizeof stamp - 1) : 0},
      {const_cast<char*>(text.data()), text.size()},
      {const_cast<char*>("\n"), text.empty() || text.back() != '\n' ? 1u : 0u},
  };
  // One write; the process ends right after it, so a failure changes nothing.
  size_t done;
  (void)sys::Writev(2, line, 3, &done);
  sys::Exit(1);
}

}  // namespace stdsftp
