// SPDX-License-Identifier: MIT
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "main.h"
#include "service/sys.h"

namespace stdsftp {

Stream::Result rw::Read(uint8_t* buf, size_t n) {
  size_t got;
  if (int err = sys::Read(0, buf, n, &got); err != 0) {
    return {0, Error::Path("read", "/dev/stdin", Error::Errno(err))};
  }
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
      if (int err = sys::Writev(1, at, left, &done); err != 0) {
        return {put, Error::Path("write", "/dev/stdout", Error::Errno(err))};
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

Stream::Result rw::Unread() {
  size_t n;
  if (int err = sys::Unread(1, &n); err != 0) {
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



bool rw::CanSplice() { return sys::TakesSplice(1); }

Stream::Result rw::Splice(int pipe, size_t n) {
  size_t put = 0;
  while (put < n) {
    size_t done;
    int err = sys::Splice(pipe, nullptr, 1, n - put, &done);
    if (err != 0) return {put, Error::Path("write", "/dev/stdout", Error::Errno(err))};
    if (done == 0) break;  // the pipe held less than it should
    put += done;
  }
  return {put, std::nullopt};
}

}  // namespace stdsftp
