// SPDX-License-Identifier: MIT
// READ and WRITE: file data into replies and out of requests, and where each
// request lands for the scheduler (PlaceData). Where they run is the
// policy of pacing.h; this unit asks the system what the policy needs.
//
// A READ or WRITE with `may_wait` false runs where waiting would hold up
// other requests: it returns nothing where the data would have to wait for
// storage, and the scheduler runs it again where it may wait. Such a call
// never ends the file early: a call that may not wait and answers 0, or a
// short count and then 0, short of what was asked may only mean "not at
// hand" (Linux 5.10 answers so for the first page not cached, 6.1 EAGAIN).
// Only a read that may wait, or the file's size, says where a file ends, so
// a DATA reply is short of what was asked only at the end of the file.
//
// The calls whose answers differ from kernel to kernel are asked through a
// Kernel, the system's by default, which tests script to run every kernel's
// answers on any machine.
//
// Thread contract: HandleRead and HandleWrite run on the reading task and on
// the workers, several at once on one file; what they learn of a file is
// kept in its Pacing, whose members are atomic. A Kernel is shared by every
// task: its calls may be made from any thread at once.
#ifndef STDSFTP_SERVICE_DATA_H_
#define STDSFTP_SERVICE_DATA_H_

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "service/pacing.h"
#include "service/replies.h"
#include "service/scheduling.h"
#include "service/sys.h"
#include "service/wire.h"

namespace stdsftp {

class HandleTable;
class OpenFile;

// The calls of the data path whose answers differ by kernel, and the file
// system a file is on. Each returns 0 or the errno of its failure.
class Kernel {
 public:
  virtual ~Kernel() = default;
  // A read that fails with EAGAIN rather than wait for storage (preadv2
  // with RWF_NOWAIT). EOPNOTSUPP where the file system or an emulator does
  // not know the flag. After a short count, 5.10 answers 0 for the first
  // page not cached.
  virtual int PreadNowait(int fd, void* buf, size_t n, off_t offset, size_t* done) = 0;
  // cachestat(2): from Linux 6.5; ENOSYS before.
  virtual int Cachestat(int fd, uint64_t offset, uint64_t n, sys::CacheState* out) = 0;
  // From a file into a pipe, never waiting for room in the pipe (EAGAIN).
  virtual int SpliceToPipe(int fd, off_t* offset, int pipe, size_t n, size_t* done) = 0;
  // The file system's magic number (fstatfs(2)).
  virtual int FstatfsType(int fd, uint64_t* type) = 0;
  // A read of a run of READs into their replies: as the system's, unless a
  // test scripts its failures.
  virtual int Preadv(int fd, const struct iovec* v, int count, off_t offset, size_t* done) {
    return sys::Preadv(fd, v, count, offset, done);
  }
  // The room a run's pipe is grown to: as the system's, unless a test
  // scripts a user past the pipe allowance.
  virtual int GrowPipe(int fd, size_t want, size_t* got) {
    return sys::SetPipeSize(fd, want, got);
  }

  // Whether cachestat is still worth asking: no longer, for good, once a
  // call found it missing.
  bool may_have_cachestat() const { return !no_cachestat_.load(std::memory_order_relaxed); }
  void SetNoCachestat() { no_cachestat_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> no_cachestat_{false};
};

// The running kernel's.
Kernel& SystemKernel();

// Where a READ or WRITE on `f` lands, for the scheduler.
Placement PlaceData(const Request& r, const OpenFile& f);

// READ and WRITE. With `may_wait` false they return nothing where the data
// would have to wait for storage, so that they are carried out elsewhere.
// With `pipes`, READ moves the data into a pipe of the pool without copying,
// where the file allows it. Timed calls are judged by `meter`.
std::optional<Reply> HandleRead(const Request& r, HandleTable& table, bool may_wait,
                                PipePool* pipes = nullptr, Meter& meter = ThreadMeter(),
                                Kernel& kernel = SystemKernel());
std::optional<Buffer> HandleWrite(const Request& r, HandleTable& table, bool may_wait,
                                  Meter& meter = ThreadMeter(),
                                  Kernel& kernel = SystemKernel());

// WRITEs `rs[0..n)` of one handle, each starting where the one before ends,
// at most kMaxRunBytes and kMaxRunPieces: written with one call where the
// storage pays per call, and answered in `out`, each as if alone. Those the
// call wrote whole are done; the rest, after a short count or a failure,
// are carried out one by one, so that each gets the status it would have
// had alone. Runs where it may wait.
void HandleWriteRun(const Request* rs, size_t n, HandleTable& table, Reply* out,
                    Meter& meter = ThreadMeter(), Kernel& kernel = SystemKernel());

// READs `rs[0..n)` of one handle, none empty, each starting where the one
// before ends, at most kMaxRunBytes and kMaxRunPieces: read with one call
// and answered in `out`, each as if alone: short only at the end of the
// file, past it the EOF status. After a failure, those the call did not read
// whole are carried out one by one. With `pipes`, where the file allows it,
// the call splices the data into a run pipe of the pool, from which each
// reply's share moves into a pipe of its own without a copy; the READs past
// what that pipe holds or past the end, those after a failure, or all where
// the pipe cannot be had, are read into the replies as above. A file
// spliced so is read without the kernel's readahead from then on. Runs
// where it may wait.
void HandleReadRun(const Request* rs, size_t n, HandleTable& table, Reply* out,
                   PipePool* pipes = nullptr, Meter& meter = ThreadMeter(),
                   Kernel& kernel = SystemKernel());

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_DATA_H_
