// SPDX-License-Identifier: MIT
// Spliced replies on their way to the peer, and the wait for them.
//
// A spliced DATA reply carries the file's own pages, not a copy: once
// written, its bytes still change with the file until the peer has taken
// them up (replies.h names the stages). This unit remembers such replies
// from written to retired, and answers one question for each change of a
// file: may it run now, or would it change bytes still on their way?
//
// Nothing tells when the peer reads, so a wait asks the output again and
// again: soon while the peer takes data up, then less and less often while
// nothing moves, and at once when another reply leaves (Moved). Replies are
// retired only when the cap is met or something must wait for them: asking
// a pipe what it holds takes the pipe's lock, which its reader and writer
// contend for, and asking after every write halved the download through a
// bare pipe.
//
// A peer that has hung up takes nothing more up: then nothing that waits
// for it ever may run (Await says so), and the list stays as it is.
//
// Thread contract: every member may be called by any task at any time.
// Await, MustAwait and MakeRoom ask the output (Uptake::Taken) without this
// unit's lock, and may be called only where no lock of the caller's is held
// that the output's own answer could wait for; Add, Moved and size take the
// lock for a moment and may be called under a caller's lock.
#ifndef STDSFTP_SERVICE_DELIVERIES_H_
#define STDSFTP_SERVICE_DELIVERIES_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "service/locks.h"

namespace stdsftp {

// Spliced replies that may still wait in the output to be taken up, at most;
// beyond that the writer waits for the peer, as a full output would.
inline constexpr size_t kMaxDelivering = 80;

// How far the peer has read the output.
class Uptake {
 public:
  virtual ~Uptake() = default;
  // The count of output bytes the peer has taken up, or fewer; nothing once
  // the peer has hung up, having taken up no more.
  virtual std::optional<uint64_t> Taken() = 0;
};

// Bytes of one file: [begin, end), or all of it with `whole`.
struct FileBytes {
  uint64_t dev = 0, ino = 0;
  uint64_t begin = 0, end = 0;
  bool whole = false;
};

class Deliveries {
 public:
  explicit Deliveries(Uptake& uptake);
  Deliveries(const Deliveries&) = delete;
  Deliveries& operator=(const Deliveries&) = delete;

  // A spliced reply written, whose data are `bytes` of their file until the
  // peer has taken up `written_to` bytes of output. Never allocates; room
  // is made first (MakeRoom).
  void Add(const FileBytes& bytes, uint64_t written_to) STDSFTP_EXCLUDES(mu_);
  // Waits until `more` replies fit under the cap, retiring those taken up.
  // False once the peer has hung up: then they need no room.
  bool MakeRoom(size_t more) STDSFTP_EXCLUDES(mu_);
  // Whether a change of `bytes` must wait for data on their way, once those
  // taken up are retired: the output is asked only when some may alias them.
  bool MustAwait(const FileBytes& bytes) STDSFTP_EXCLUDES(mu_);
  // Waits until no data on their way alias `bytes`. False: the peer has hung
  // up with some unread, and the change must never be made.
  bool Await(const FileBytes& bytes) STDSFTP_EXCLUDES(mu_);
  // A reply has left: whoever waits asks the output again at once.
  void Moved() STDSFTP_EXCLUDES(mu_);
  // Replies remembered, not yet retired.
  size_t size() const STDSFTP_EXCLUDES(mu_);

 private:
  struct Delivering {
    FileBytes bytes;
    uint64_t written_to;  // taken up once the peer has this many bytes
  };

  bool Aliased(const FileBytes& bytes) const STDSFTP_REQUIRES(mu_);
  // Asks the output, with the lock let go, and retires what it has taken
  // up; how far it got, or nothing once the peer has hung up.
  std::optional<uint64_t> Retire() STDSFTP_REQUIRES(mu_);
  // Asks again and again until no data on their way alias `bytes`, or
  // without them until `more` fit under the cap, or the peer has hung up;
  // whether that came to hold.
  bool Wait(const FileBytes* bytes, size_t more) STDSFTP_REQUIRES(mu_);

  Uptake& uptake_;
  mutable Mutex mu_;  // a leaf: never held while the output is asked
  std::condition_variable settled_;  // a reply left or was retired
  // In place, never allocated: no writer allocates outside a handler,
  // where a failure could not be answered.
  Delivering delivering_[kMaxDelivering] STDSFTP_GUARDED_BY(mu_);
  size_t count_ STDSFTP_GUARDED_BY(mu_) = 0;
  bool hung_up_ STDSFTP_GUARDED_BY(mu_) = false;
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_DELIVERIES_H_
