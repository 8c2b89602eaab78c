// SPDX-License-Identifier: MIT
// The byte stream a session runs over: requests in, replies out.
//
// Thread contract: Read is called by one task at a time (the reading task),
// Close by it too; Write, Splice and Unread by the reply writer under its
// output lock, Unread also outside it. Abandon is called once, by the reply
// writer.
#ifndef STDSFTP_SERVICE_STREAM_H_
#define STDSFTP_SERVICE_STREAM_H_

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "service/status.h"

namespace stdsftp {

class Stream {
 public:
  struct [[nodiscard]] Result {
    size_t n = 0;
    Outcome err;  // none, the end-of-file marker, or a failure
  };
  virtual ~Stream() = default;
  // One read of at most `n` bytes.
  virtual Result Read(uint8_t* buf, size_t n) = 0;
  // Writes all bytes of the pieces, in order, or reports why not.
  virtual Result Write(const struct iovec* pieces, size_t count) = 0;
  [[nodiscard]] virtual Outcome Close() = 0;
  // Whether Splice moves data from a pipe to the output without copying,
  // into an output whose Unread tells when the peer has taken them up.
  virtual bool CanSplice() { return false; }
  // Moves `n` bytes from the pipe `pipe` to the output, after all written
  // before; called only where CanSplice says so.
  virtual Result Splice(int pipe, size_t n) {
    (void)pipe;
    (void)n;
    return {0, Error::Errno(EINVAL)};
  }
  // Bytes written that the peer has not yet taken up: spliced data alias the
  // file until then. Error::Errno(EPIPE) once the peer has hung up, which
  // takes nothing more up. Called only where CanSplice says so.
  virtual Result Unread() { return {0, std::nullopt}; }
  // A reply could not be written, whole or in part: the peer would wait for
  // it forever. The process's stream ends the process here, with the fatal
  // line; otherwise the session stops reading, writes no later reply, and
  // Run returns `why`.
  virtual void Abandon(const Error& why) { (void)why; }
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_STREAM_H_
