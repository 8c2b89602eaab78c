// SPDX-License-Identifier: MIT
#include <algorithm>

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
