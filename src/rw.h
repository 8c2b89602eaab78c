// SPDX-License-Identifier: MIT
// The stream adapter: the process's standard input and standard output as
// the one stream a session runs over.
//
// Thread contract: holds no state. Read is called by one task at a time, Write
// by one task at a time; the two may run at once.
#ifndef STDSFTP_RW_H_
#define STDSFTP_RW_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/status.h"
#include "service/stream.h"

namespace stdsftp {

// Descriptors 0 and 1, never closed by the adapter, their flags left as the
// parent set them: where one is non-blocking, a call that would block waits
// for it with poll instead.
struct rw final : Stream {
  // One read of descriptor 0. The end of input is the end-of-file marker
  // itself; a failure is "read /dev/stdin: <cause>".
  Result Read(uint8_t* buf, size_t n) override;
  // Writes every byte of the pieces to descriptor 1, continuing where a short
  // write ended; a failure is "write /dev/stdout: <cause>", with the bytes
  // written before it.
  Result Write(const struct iovec* pieces, size_t count) override;
  // Does nothing: both descriptors stay usable.
  [[nodiscard]] Outcome Close() override;
  // File data reach a pipe or a Unix stream socket (as under an SSH server)
  // without being copied through the process: outputs whose reader takes
  // them up by copying, as Unread can tell. Anything else, a TCP socket
  // above all, which counts data as taken once acknowledged while the
  // receiver still holds the file's pages, gets copies.
  bool CanSplice() override;
  Result Splice(int pipe, size_t n) override;
  Result Unread() override;
  // Ends the process with the fatal line of `why`.
  void Abandon(const Error& why) override;
};

// The fatal line on standard error (local date and time, the text, a line
// feed), then exit status 1. Allocates nothing, so that it can report
// exhausted memory.
[[noreturn]] void FatalLine(std::string_view text);

}  // namespace stdsftp

#endif  // STDSFTP_RW_H_
