// SPDX-License-Identifier: MIT
// Replies on their way to the peer, and the private pipes that carry the file
// data of DATA replies from the page cache to the output without a copy.
//
// A reply goes out as its head, then its packet bytes, then `piped` bytes
// from its pipe, then its tail. Most replies are one packet; a DATA reply
// whose data were spliced is a head of fixed fields, the pipe, and a tail of
// whatever the pipe could not take, copied.
//
// Thread contract: a Reply is owned by one task at a time and moved between
// tasks. PipePool is shared by every task; Get and Put take its lock for the
// list only.
#ifndef STDSFTP_SERVICE_REPLIES_H_
#define STDSFTP_SERVICE_REPLIES_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "service/sys.h"
#include "service/wire.h"

namespace stdsftp {

// A private pipe: both ends, and how many bytes it holds at most.
struct Pipe {
  sys::Fd read, write;
  size_t capacity = 0;
};

// Pipes for DATA replies, reused once emptied.
class PipePool {
 public:
  // A pipe is grown to this where it is smaller: room for the largest read
  // at any alignment.
  static constexpr size_t kWanted = 64 << 10;

  // Room for every pipe kept is taken up front: putting one back, on
  // whichever task wrote its reply, never allocates.
  PipePool() { free_.reserve(kKept); }
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // A pipe, reused or new; none when no pipe can be made. A new one that
  // cannot be grown to kWanted keeps the room it has, which splicing never
  // waits on.
  std::optional<Pipe> Get();
  // An empty pipe back; one that may hold data must be dropped instead.
  void Put(Pipe p);
  // Closes the pipes kept for reuse; whether there were any.
  bool Drain();

 private:
  static constexpr size_t kKept = 32;  // about the replies in flight
  std::mutex mu_;
  std::vector<Pipe> free_;  // guarded by mu_
};

struct Reply {
  // Fixed fields, or a whole small packet, held without allocating.
  static constexpr size_t kHeadRoom = 64;

  Reply() = default;
  explicit Reply(Buffer p) : packet(std::move(p)) {}

  // Bytes on the wire, all parts counted.
  size_t size() const { return head_size + packet.size() + piped + tail.size(); }
  void SetHead(const uint8_t* p, size_t n);

  uint8_t head[kHeadRoom];
  size_t head_size = 0;
  Buffer packet;
  Pipe pipe;          // holds `piped` bytes; dropped with the reply unless given back
  size_t piped = 0;
  Buffer tail;
  // Set by the writer: the count of output bytes once this reply's piped
  // bytes were written.
  uint64_t written_to = 0;
};

// The status reply "cannot allocate memory" for `id`, built without
// allocating, for when nothing else can be.
Reply NoMemoryReply(uint32_t id);

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_REPLIES_H_
