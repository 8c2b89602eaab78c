// SPDX-License-Identifier: MIT
// One SFTP version 3 session over one byte stream: packet framing, decoding,
// the version exchange, the reply writer and the wind-up.
//
// Thread contract: Run is called once, by the task that becomes the reading
// task; it alone calls Stream::Read, and Stream::Close, under the output
// lock. Stream::Write is called under the output lock by whichever task
// writes the replies due. Run returns only once every task of the session
// has been joined.
#ifndef STDSFTP_SERVICE_SESSION_H_
#define STDSFTP_SERVICE_SESSION_H_

#include <sys/uio.h>

#include <cerrno>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "service/files.h"
#include "service/replies.h"
#include "service/scheduling.h"
#include "service/status.h"
#include "service/wire.h"

namespace stdsftp {

// The byte stream a session runs over.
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
  // Whether Splice moves data from a pipe to the output without copying.
  virtual bool CanSplice() { return false; }
  // Moves `n` bytes from the pipe `pipe` to the output, after all written
  // before; called only where CanSplice says so.
  virtual Result Splice(int pipe, size_t n) {
    (void)pipe;
    (void)n;
    return {0, Error::Errno(EINVAL)};
  }
  // Bytes written that the peer has not yet taken up: spliced data alias the
  // file until then. Called only where CanSplice says so.
  virtual Result Unread() { return {0, std::nullopt}; }
  // The output lost its framing (a reply went out in part): no later reply
  // can be read. The process's stream ends it here, with the fatal line;
  // otherwise the session drops every later reply and Run returns `why`.
  virtual void Abandon(const Error& why) { (void)why; }
};

// The 99-byte SSH_FXP_VERSION packet.
Buffer VersionReply();

// Memory for input: blocks that each hold at least one packet of the largest
// size, handed back when the last request decoded from one is done with it.
class InputPool {
 public:
  static constexpr size_t kBlockSize = 320 << 10;
  // Giving a block back, on whichever task drops it last, never allocates.
  InputPool() { free_.reserve(kKept); }
  InputPool(const InputPool&) = delete;
  InputPool& operator=(const InputPool&) = delete;
  ~InputPool();
  // A block; the holder's last copy gives it back.
  std::shared_ptr<uint8_t> Get();

 private:
  static constexpr size_t kKept = 2;
  void Put(uint8_t* block);

  std::mutex mu_;
  std::vector<uint8_t*> free_;  // guarded by mu_
};

class Session final : private RequestHandler {
 public:
  explicit Session(Stream& stream);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the session until reading ends and everything read is answered.
  // Returns how reading ended: the end-of-file marker, or a failure ("packet
  // too long", "packet too short", "unexpected EOF", "unsupported packet
  // type N", "cannot allocate memory" when no memory is left for input, or
  // what Read reported).
  [[nodiscard]] Outcome Run();

 private:
  [[nodiscard]] Outcome Serve();
  // Decodes and submits one whole packet; a failure ends the session.
  [[nodiscard]] Outcome Take(std::string_view packet, const std::shared_ptr<uint8_t>& block);
  // The scheduler's view of the session.
  Placement Place(const Request& r) override;
  std::optional<Reply> Handle(Request& r, bool may_wait) override;
  void Write(Reply* replies, size_t count) override;
  uint64_t Taken() override;
  bool MoreInput() override;

  Buffer Command(Request& r);
  // Publishes out_bytes_ for Taken; output_mu_ held.
  void Seen();
  // output_mu_ held for these. Gather writes pieces_, `whole` bytes, and
  // says whether they all went out; SpliceOut the reply's piped data.
  bool Gather(size_t whole);
  bool SpliceOut(Reply& r);
  // No later reply can be read.
  void Lose(const Error& why);

  Stream& stream_;
  std::mutex output_mu_;  // held while replies are written and around Close
  std::vector<struct iovec> pieces_;  // guarded by output_mu_
  // Offsets in pieces_ where a reply begins, at which a write may stop
  // without cutting one; guarded by output_mu_.
  std::vector<size_t> bounds_;
  std::unique_ptr<uint8_t[]> spill_;  // guarded by output_mu_: piped data copied out
  uint64_t out_bytes_ = 0;            // guarded by output_mu_: written so far
  // out_bytes_ for Taken, which must not wait on a blocked write. A lock,
  // not an atomic: 32-bit MIPS has no 64-bit atomics.
  std::mutex seen_mu_;
  uint64_t out_seen_ = 0;             // guarded by seen_mu_
  Outcome lost_;                      // guarded by output_mu_: why no reply can go out
  HandleTable table_;
  PipePool pipes_;
  bool splice_ = false;    // set before the first request
  InputPool input_;        // before the scheduler: requests hold its blocks
  uint32_t arrivals_ = 0;  // reading task only
  bool more_input_ = false;  // reading task only: bytes read after the packet taken
  Scheduler scheduler_;    // last: its tasks use the members above
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SESSION_H_
