// SPDX-License-Identifier: MIT
// Replies on their way to the peer: what a reply holds, the private pipes
// that carry the file data of DATA replies from the page cache to the output
// without a copy, and the reply writer.
//
// A reply goes out as its head, then its packet bytes, then `piped` bytes
// from its pipe, then its tail. Most replies are one packet; a DATA reply
// whose data were spliced is a head of fixed fields, the pipe, and a tail of
// whatever the pipe could not take, copied.
//
// The stages of a reply's life, named here once and used so everywhere:
// - written: its last byte has been handed to the output;
// - taken up: the peer has read it out of the output (Taken has reached the
//   reply's written_to). Until then the data of a spliced reply are still
//   the file's own pages, which a change of the file would change on their
//   way;
// - retired: the scheduler, having seen it taken up, forgets it.
//
// Thread contract: a Reply is owned by one task at a time and moved between
// tasks. PipePool is shared by every task; Get and Put take its lock for the
// list only. ReplyWriter::Write is called by one task at a time, Taken by any
// task at any time, Close by the reading task.
#ifndef STDSFTP_SERVICE_REPLIES_H_
#define STDSFTP_SERVICE_REPLIES_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "service/locks.h"
#include "service/status.h"
#include "service/stream.h"
#include "service/sys.h"
#include "service/wire.h"

namespace stdsftp {

// A private pipe: both ends.
struct Pipe {
  sys::Fd read, write;
};

// Pipes for DATA replies, reused once emptied.
class PipePool {
 public:
  // Room for every pipe kept is taken up front: putting one back, on
  // whichever task wrote its reply, never allocates. With `cap`, each new
  // pipe is shrunk to hold at most that many bytes (the system rounds up to
  // pages), which any user may do: the data that do not fit are copied.
  explicit PipePool(size_t cap = 0) : cap_(cap) { free_.reserve(kKept); }
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // A pipe, reused or new; none when no pipe can be made. A new one holds
  // what the system gives (64 KiB, or 8 KiB for a user past the system's
  // pipe allowance), or at most the cap; splicing into it never waits.
  std::optional<Pipe> Get();
  // An empty pipe back; one that may hold data must be dropped instead.
  void Put(Pipe p);
  // The same for the larger pipes that carry a run of reads from the file
  // to the replies' pipes: one kept, as it is.
  std::optional<Pipe> GetRun();
  void PutRun(Pipe p);
  // Closes the pipes kept for reuse; whether there were any.
  bool Drain();

 private:
  static constexpr size_t kKept = 32;  // about the replies in flight
  const size_t cap_;
  Mutex mu_;  // a leaf: nothing else is taken while it is held
  std::vector<Pipe> free_ STDSFTP_GUARDED_BY(mu_);
  Pipe run_ STDSFTP_GUARDED_BY(mu_);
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
  // Set by the writer once the reply's piped bytes are written: the count of
  // output bytes up to their end. The reply is taken up once Taken reaches it.
  uint64_t written_to = 0;
};

// The status reply "cannot allocate memory" for `id`, built without
// allocating, for when nothing else can be.
Reply NoMemoryReply(uint32_t id);

// Writes replies to the stream and counts the bytes written, so that it can
// tell how far the peer has taken them up.
class ReplyWriter {
 public:
  // `most` is the count of replies one Write is given at most: room for
  // their pieces is taken now, so that writing never allocates.
  ReplyWriter(Stream& stream, PipePool& pipes, size_t most);
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Writes the replies whole and in the order given, in gather writes up to
  // each piped data, which are spliced (or copied, where the output refuses
  // them); sets each piped reply's written_to and gives its pipe back. Any
  // write that fails, whole or in part, loses the output (Stream::Abandon):
  // the peer would wait for a reply that never comes. So does the first
  // once Taken has found the peer hung up.
  void Write(Reply* replies, size_t count);
  // The count of output bytes the peer has taken up, or fewer; nothing once
  // the peer has hung up. Never waits for a write under way.
  std::optional<uint64_t> Taken();
  // Closes the stream, between two replies.
  [[nodiscard]] Outcome Close();
  // Whether the output is lost; the reading task stops reading once it is.
  bool lost() const { return lost_flag_.load(std::memory_order_acquire); }
  // Why the output was lost, if it was.
  Outcome why_lost();

 private:
  // Gather writes pieces_, `whole` bytes, and says whether they all went
  // out; SpliceOut the reply's piped data.
  bool Gather(size_t whole) STDSFTP_REQUIRES(output_mu_);
  bool SpliceOut(Reply& r) STDSFTP_REQUIRES(output_mu_);
  void Lose(const Error& why) STDSFTP_REQUIRES(output_mu_);
  // Publishes out_bytes_ for Taken.
  void Seen() STDSFTP_REQUIRES(output_mu_) STDSFTP_EXCLUDES(seen_mu_);

  Stream& stream_;
  PipePool& pipes_;
  // Lock order: output_mu_, then seen_mu_ or the pipe pool's. The
  // scheduler's lock is never held while either is taken.
  // Held while replies are written and around Close.
  Mutex output_mu_ STDSFTP_ACQUIRED_BEFORE(seen_mu_);
  std::vector<struct iovec> pieces_ STDSFTP_GUARDED_BY(output_mu_);
  // Piped data copied out.
  std::unique_ptr<uint8_t[]> spill_ STDSFTP_GUARDED_BY(output_mu_);
  uint64_t out_bytes_ STDSFTP_GUARDED_BY(output_mu_) = 0;  // written so far
  Outcome lost_ STDSFTP_GUARDED_BY(output_mu_);  // why no reply can go out
  std::atomic<bool> lost_flag_{false};           // lost_ is set
  std::atomic<bool> hung_up_{false};            // Taken found the peer gone
  // out_bytes_ for Taken, which must not wait on a blocked write. A lock,
  // not an atomic: 32-bit MIPS has no 64-bit atomics.
  Mutex seen_mu_;
  uint64_t out_seen_ STDSFTP_GUARDED_BY(seen_mu_) = 0;
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_REPLIES_H_
