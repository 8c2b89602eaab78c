// SPDX-License-Identifier: MIT
// One SFTP version 3 session over one byte stream: packet framing, decoding,
// the version exchange and the wind-up; the replies go out through the reply
// writer (replies.h).
//
// Thread contract: Run is called once, by the task that becomes the reading
// task; it alone calls Stream::Read, and Stream::Close, through the reply
// writer. Replies are written by whichever task completes the one due next.
// Run returns only once every task of the session has been joined.
#ifndef STDSFTP_SERVICE_SESSION_H_
#define STDSFTP_SERVICE_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "service/files.h"
#include "service/locks.h"
#include "service/replies.h"
#include "service/scheduling.h"
#include "service/status.h"
#include "service/stream.h"
#include "service/wire.h"

namespace stdsftp {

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

  Mutex mu_;  // a leaf: held for the list only
  std::vector<uint8_t*> free_ STDSFTP_GUARDED_BY(mu_);
};

class Session final : private RequestHandler {
 public:
  explicit Session(Stream& stream);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the session until reading ends and everything read is answered.
  // Returns how reading ended: the end-of-file marker, or a failure ("packet
  // too long", "packet too short", "unexpected EOF", "unsupported packet
  // type N", "cannot allocate memory" when no memory is left for input,
  // what Read reported, or the failed write of a reply, which ends reading).
  [[nodiscard]] Outcome Run();

 private:
  [[nodiscard]] Outcome Serve();
  // Decodes and submits one whole packet; a failure ends the session.
  [[nodiscard]] Outcome Take(std::string_view packet, const std::shared_ptr<uint8_t>& block);
  // The scheduler's view of the session.
  Placement Place(const Request& r) override;
  std::optional<Reply> Handle(Request& r, bool may_wait) override;
  void HandleRun(const Request* rs, size_t n, Reply* out) override;
  void Write(Reply* replies, size_t count) override;
  std::optional<uint64_t> Taken() override;
  bool MoreInput() override;
  bool MoreRequests() override;

  Buffer Command(Request& r);

  Stream& stream_;
  HandleTable table_;
  PipePool pipes_;
  ReplyWriter writer_;     // after the pipes it gives back
  bool splice_ = false;    // set before the first request
  InputPool input_;        // before the scheduler: requests hold its blocks
  uint32_t arrivals_ = 0;  // reading task only
  bool more_input_ = false;  // reading task only: bytes read after the packet taken
  bool more_requests_ = false;  // reading task only: a whole packet among them
  Scheduler scheduler_;    // last: its tasks use the members above
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SESSION_H_
