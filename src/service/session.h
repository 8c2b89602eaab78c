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
#include <thread>
#include <vector>

#include "service/files.h"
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
  // Whether SpliceInput can move input into files without copying.
  virtual bool CanSpliceInput() { return false; }
  // Moves up to `n` bytes of input into the file `fd` at *offset, advanced,
  // waiting for input as Read does. Returns 0 or the errno (EINVAL where it
  // cannot); *done gets the bytes moved, 0 at the end of input.
  [[nodiscard]] virtual int SpliceInput(int fd, off_t* offset, size_t n, size_t* done) {
    (void)fd;
    (void)offset;
    (void)n;
    *done = 0;
    return EINVAL;
  }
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

class Session : private PendingData {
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
  // Submits a WRITE of which `have` (type byte on) of its `len` bytes are
  // read, the rest of its data to be moved from the input into the file;
  // false, taking nothing, where the packet is no such WRITE.
  bool TakeSpliced(std::string_view have, uint32_t len, const std::shared_ptr<uint8_t>& block);
  // The rest of a WRITE's data, from the input; an end or failure of the
  // input is kept in input_end_.
  int Splice(int fd, off_t* offset, size_t n, size_t* done) override;
  void Read(uint8_t* buf, size_t n, size_t* done) override;
  Placement Place(const Request& r) const;
  std::optional<Reply> Handle(Request& r, bool may_wait);
  Buffer Command(Request& r);
  void WriteReplies(Reply* replies, size_t count);
  // Keeps small replies back for the next write; false where they do not
  // fit. output_mu_ held.
  bool Hold(const Reply* replies, size_t count);
  // Writes the replies kept back; output_mu_ held.
  void WriteHeld();

  Stream& stream_;
  std::mutex output_mu_;  // held while replies are written and around Close
  std::vector<struct iovec> pieces_;  // guarded by output_mu_
  // Small replies that the reading task completed while more whole packets
  // were read: they leave with the next write of replies, or before the
  // reading task waits for input, so that a stream of requests is answered
  // in a few writes rather than one each.
  static constexpr size_t kHeldSize = 2048;
  uint8_t held_[kHeldSize];   // guarded by output_mu_
  size_t held_size_ = 0;      // guarded by output_mu_
  std::thread::id reader_;    // the reading task, set before the first request
  bool more_read_ = false;    // reading task only: whole packets follow the one taken
  HandleTable table_;
  bool splice_ = false;    // set before the first request
  bool splice_input_ = false;  // likewise
  Outcome input_end_;      // reading task only: input ended inside a WRITE's data
  size_t head_read_ = 0;   // reading task only: bytes of the header of the last
                           // WRITE spliced, the size of the next read
  InputPool input_;        // before the scheduler: requests hold its blocks
  uint32_t arrivals_ = 0;  // reading task only
  Scheduler scheduler_;    // last: its tasks use the members above
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SESSION_H_
