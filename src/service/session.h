// One SFTP version 3 session over one byte stream: packet framing, decoding,
// the version exchange, the reply writer and the wind-up.
//
// Thread contract: Run is called once, by the task that becomes the reading
// task; it alone calls Stream::Read. Stream::Write is called only by the reply
// orderer and Stream::Close only by the reading task, both under the output
// lock. Run returns only once every task of the session has been joined.
#ifndef STDSFTP_SERVICE_SESSION_H_
#define STDSFTP_SERVICE_SESSION_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "service/files.h"
#include "service/scheduling.h"
#include "service/status.h"
#include "service/wire.h"

namespace stdsftp {

// The byte stream a session runs over.
class Stream {
 public:
  struct Result {
    size_t n = 0;
    Outcome err;  // none, the end-of-file marker, or a failure
  };
  virtual ~Stream() = default;
  // One read of at most `n` bytes.
  virtual Result Read(uint8_t* buf, size_t n) = 0;
  // Writes all bytes of the pieces, in order, or reports why not.
  virtual Result Write(const struct iovec* pieces, size_t count) = 0;
  virtual Outcome Close() = 0;
};

// The 99-byte SSH_FXP_VERSION packet.
Buffer VersionReply();

class Session {
 public:
  // Starts the reply orderer; the rest starts with Run.
  explicit Session(Stream& stream);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves the session until reading ends and everything read is answered.
  // Returns how reading ended: the end-of-file marker, or a failure ("packet
  // too long", "packet too short", "unexpected EOF", "unsupported packet
  // type N", or what Read reported).
  Outcome Run();

 private:
  // Reads exactly n bytes. `started` says whether bytes of this packet were
  // already read, which turns an end of input into "unexpected EOF".
  Outcome ReadFull(uint8_t* buf, size_t n, bool started);
  Buffer Handle(Request& r);
  void WriteReplies(const struct iovec* pieces, size_t count);

  Stream& stream_;
  std::mutex output_mu_;  // held while a reply is written and around Close
  HandleTable table_;
  uint32_t arrivals_ = 0;  // reading task only
  // Unused bytes before each packet read, so that WRITE data (after a handle
  // of the length last seen) starts on a cache line. Reading task only.
  size_t write_lead_ = kBufferAlign - 22;
  Scheduler scheduler_;    // last: its tasks use the members above
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_SESSION_H_
