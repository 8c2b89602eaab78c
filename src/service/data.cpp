// SPDX-License-Identifier: MIT
#include "service/data.h"

#include <linux/magic.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "service/files.h"
#include "service/status.h"

namespace stdsftp {
namespace {

constexpr size_t kDataHeader = 13;  // length, type, id, data count

class SystemCalls final : public Kernel {
 public:
  int PreadNowait(int fd, void* buf, size_t n, off_t offset, size_t* done) override {
    return sys::PreadNowait(fd, buf, n, offset, done);
  }
  int Cachestat(int fd, uint64_t offset, uint64_t n, sys::CacheState* out) override {
    return sys::Cachestat(fd, offset, n, out);
  }
  int SpliceToPipe(int fd, off_t* offset, int pipe, size_t n, size_t* done) override {
    return sys::Splice(fd, offset, pipe, n, done, /*nonblock=*/true);
  }
  int FstatfsType(int fd, uint64_t* type) override { return sys::FstatfsType(fd, type); }
};

Error ClosedError(std::string_view op, const OpenFile& f) {
  return Error::Path(op, f.path(), Error::Message("file already closed"));
}

// Whether the file's storage is memory, asked of the system once per file.
bool InMemory(OpenFile& f, Kernel& kernel) {
  Pacing& p = f.pacing();
  if (std::optional<bool> known = p.in_memory()) return *known;
  uint64_t type = 0;
  // A file system that cannot say is taken as one that may wait.
  const bool memory = kernel.FstatfsType(f.fd(), &type) == 0 &&
                      (type == TMPFS_MAGIC || type == RAMFS_MAGIC);
  p.SetInMemory(memory);
  return memory;
}

// The file's size; none where it cannot be asked.
std::optional<uint64_t> FileSize(int fd) {
  struct stat st;
  if (sys::Fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Whether the file ends at or before `pos`: what a call that may not wait
// leaves open when it answers 0. A size that cannot be asked says no.
bool EndsBy(int fd, uint64_t pos) {
  std::optional<uint64_t> size = FileSize(fd);
  return size && pos >= *size;
}

// The bytes a READ asks for, as far as one DATA reply carries them.
size_t ReadLength(const Request& r) { return std::min<uint64_t>(r.length, kMaxReadData); }

}  // namespace

Kernel& SystemKernel() {
  static SystemCalls kernel;
  return kernel;
}

Placement PlaceData(const Request& r, const OpenFile& f) {
  Placement p;
  p.data = true;
  p.has_file = true;
  p.dev = f.dev();
  p.ino = f.ino();
  p.writes = r.type == SSH_FXP_WRITE;
  p.whole_file = p.writes && f.appends();
  // Each write holds the file's inode lock: more than one at a time on the
  // workers only wait for one another there.
  p.serial = p.writes;
  p.merges = !p.writes && f.pacing().reads_wait();
  const uint64_t n = p.writes ? r.data.size() : ReadLength(r);
  p.begin = r.offset;
  p.end = r.offset > UINT64_MAX - n ? UINT64_MAX : r.offset + n;
  return p;
}

namespace {

// The fixed fields of an SSH_FXP_DATA reply of `n` bytes.
void PutDataHeader(uint8_t* p, uint32_t id, size_t n) {
  StoreU32(p, static_cast<uint32_t>(kDataHeader - 4 + n));
  p[4] = SSH_FXP_DATA;
  StoreU32(p + 5, id);
  StoreU32(p + 9, static_cast<uint32_t>(n));
}

Buffer DataHeader(uint32_t id, size_t n, size_t room) {
  Buffer b(kDataHeader + room);
  b.Resize(kDataHeader);
  PutDataHeader(b.data(), id, n);
  return b;
}

// What the page cache says of a read of [offset, offset + n).
enum class Cached {
  kYes,
  kNo,
  kAskTheRead,  // a copying read can fail rather than wait: no need to ask
  kCannotTell,
};

// Whether a one-byte read that fails rather than wait finds [offset,
// offset + n) cached, judged by its last byte (or, past the end of the file,
// its first): data is read ahead in order, so the rest is there too.
Cached ProbeByte(Kernel& kernel, int fd, uint64_t offset, size_t n) {
  uint8_t byte;
  const uint64_t last = offset + n - 1;
  std::optional<uint64_t> size;  // asked once, where a probe leaves it open
  for (uint64_t at : {last > uint64_t{INT64_MAX} ? offset : last, offset}) {
    size_t done;
    int err = kernel.PreadNowait(fd, &byte, 1, static_cast<off_t>(at), &done);
    if (err == EOPNOTSUPP) return Cached::kCannotTell;
    if (err != 0 && err != EAGAIN) return Cached::kYes;  // a failure shows in the read
    if (err == 0 && done == 1) return Cached::kYes;
    // Neither a 0 nor EAGAIN tells the end from a byte not at hand on every
    // kernel (5.10 answers 0 for the one and EAGAIN for the other): the size
    // does.
    if (!size) size = FileSize(fd);
    if (!size || at < *size) return Cached::kNo;
    if (offset >= *size) return Cached::kYes;  // the end of the file
  }
  return Cached::kYes;  // the end of the file: nothing to wait for
}

// The same of every page, by cachestat.
Cached ProbePages(Kernel& kernel, int fd, uint64_t offset, size_t n, Pacing& p) {
  sys::CacheState cs;
  const int err = kernel.Cachestat(fd, offset, n, &cs);
  if (err == ENOSYS) {
    kernel.SetNoCachestat();
    return Cached::kCannotTell;
  }
  if (err != 0) {
    p.SetCachestatUnsupported();
    return Cached::kCannotTell;
  }
  const uint64_t page = sys::PageSize();
  const auto pages = [&](uint64_t end) { return (end - 1) / page - offset / page + 1; };
  if (cs.cached >= pages(offset + n)) return Cached::kYes;
  if (cs.evicted > 0) return Cached::kNo;  // read once and dropped since
  // Pages never read look like pages past the end of the file: only the
  // size tells them apart, asked only here.
  std::optional<uint64_t> size = FileSize(fd);
  if (!size) return Cached::kNo;
  if (offset >= *size) return Cached::kYes;  // the end of the file
  return cs.cached >= pages(std::min<uint64_t>(offset + n, *size)) ? Cached::kYes : Cached::kNo;
}

Cached AskCache(OpenFile& f, Kernel& kernel, uint64_t offset, size_t n, bool copying) {
  Pacing& p = f.pacing();
  if (copying && !p.nowait_unsupported()) return Cached::kAskTheRead;
  if (kernel.may_have_cachestat() && !p.cachestat_unsupported()) {
    Cached c = ProbePages(kernel, f.fd(), offset, n, p);
    if (c != Cached::kCannotTell) return c;
  }
  if (!p.nowait_unsupported()) {
    Cached c = ProbeByte(kernel, f.fd(), offset, n);
    if (c != Cached::kCannotTell) return c;
    p.SetNowaitUnsupported();
  }
  return Cached::kCannotTell;
}

// Whether only timing tells if reads of the file wait.
bool OnlyTimingTells(const Pacing& p, const Kernel& kernel) {
  return p.nowait_unsupported() && (p.cachestat_unsupported() || !kernel.may_have_cachestat());
}

// Reads from `at` into `into` until `n` bytes or the end of the file; *got
// gets the bytes read. With *nowait it fails with EAGAIN rather than wait for
// storage, also where the kernel answers 0 short of the end, and clears
// *nowait where the file system cannot tell. Returns the errno of a failure.
int ReadAt(OpenFile& f, Kernel& kernel, uint8_t* into, size_t n, uint64_t at, bool* nowait,
           size_t* got) {
  *got = 0;
  while (*got < n) {
    // No file reaches past 2^63: the end, not an overflowing offset.
    const uint64_t pos = at + *got;
    if (pos > uint64_t{INT64_MAX}) break;
    const auto off = static_cast<off_t>(pos);
    size_t done;
    int err = *nowait ? kernel.PreadNowait(f.fd(), into + *got, n - *got, off, &done)
                      : sys::Pread(f.fd(), into + *got, n - *got, off, &done);
    if (*nowait && err == EOPNOTSUPP) {
      f.pacing().SetNowaitUnsupported();
      *nowait = false;
      continue;
    }
    if (*nowait && (err == EAGAIN || (err == 0 && done == 0))) {
      // Neither tells the end from data not at hand on every kernel (5.10
      // answers 0 for the one and EAGAIN for the other): the size does.
      if (EndsBy(f.fd(), pos)) break;
      return EAGAIN;
    }
    if (err != 0) return err;
    if (done == 0) break;
    *got += done;
  }
  return 0;
}

// The data moved into a private pipe, as much as it takes without waiting;
// the rest copied behind it by a read that may wait, which alone says where
// the file ends. The count is exactly what the header announces, even if the
// file shrinks meanwhile. Nothing where the file cannot be spliced from.
std::optional<Reply> ReadSpliced(const Request& r, OpenFile& f, Kernel& kernel, size_t n,
                                 PipePool& pipes) {
  std::optional<Pipe> pipe = pipes.Get();
  if (!pipe) return std::nullopt;
  auto at = static_cast<off_t>(r.offset);
  size_t got = 0;
  bool end = false;
  while (got < n) {
    size_t done;
    // Never waits for room: nothing drains this pipe until the reply is
    // written, which is after this returns.
    int err = kernel.SpliceToPipe(f.fd(), &at, pipe->write.get(), n - got, &done);
    if (err == EAGAIN) break;  // full: the rest is copied
    if (err == EINVAL && got == 0) {
      f.pacing().SetSpliceUnsupported();
      pipes.Put(std::move(*pipe));
      return std::nullopt;
    }
    if (err != 0) {
      if (got == 0) pipes.Put(std::move(*pipe));  // else it goes, data and all
      return Reply{StatusReply(r.id, Error::Path("read", f.path(), Error::Errno(err)))};
    }
    if (done == 0) {
      // From a call that may not wait: the end only if the size says so,
      // else the rest is copied.
      end = EndsBy(f.fd(), r.offset + got);
      break;
    }
    got += done;
  }
  Reply reply;
  if (got < n && !end) {
    reply.tail = Buffer(n - got);
    reply.tail.Resize(n - got);
    size_t copied;
    bool nowait = false;
    if (int err = ReadAt(f, kernel, reply.tail.data(), n - got, r.offset + got, &nowait, &copied)) {
      if (got == 0) pipes.Put(std::move(*pipe));
      return Reply{StatusReply(r.id, Error::Path("read", f.path(), Error::Errno(err)))};
    }
    reply.tail.Resize(copied);
  }
  const size_t total = got + reply.tail.size();
  if (total == 0) {
    pipes.Put(std::move(*pipe));
    return Reply{StatusReply(r.id, Error::Eof())};
  }
  uint8_t head[kDataHeader];
  PutDataHeader(head, r.id, total);
  reply.SetHead(head, kDataHeader);
  if (got == 0) {
    pipes.Put(std::move(*pipe));
  } else {
    reply.pipe = std::move(*pipe);
    reply.piped = got;
  }
  return reply;
}

// The data copied into the reply, which is built around the read buffer.
// With `nowait`, nothing where the data is not cached.
std::optional<Reply> ReadCopied(const Request& r, OpenFile& f, Kernel& kernel, size_t n,
                                bool nowait) {
  Buffer b = DataHeader(r.id, n, n);
  b.Resize(kDataHeader + n);
  size_t got;
  if (int err = ReadAt(f, kernel, b.data() + kDataHeader, n, r.offset, &nowait, &got)) {
    if (nowait && err == EAGAIN) return std::nullopt;
    return Reply{StatusReply(r.id, Error::Path("read", f.path(), Error::Errno(err)))};
  }
  if (got == 0) return Reply{StatusReply(r.id, Error::Eof())};
  b.Resize(kDataHeader + got);
  PutDataHeader(b.data(), r.id, got);
  return Reply{std::move(b)};
}

}  // namespace

std::optional<Reply> HandleRead(const Request& r, HandleTable& table, bool may_wait,
                                PipePool* pipes, Meter& meter, Kernel& kernel) {
  std::shared_ptr<OpenFile> f = table.Lookup(r.handle);
  if (!f) return Reply{StatusReply(r.id, Error::Errno(EBADF))};
  const size_t n = ReadLength(r);
  if (r.offset > uint64_t{INT64_MAX}) {
    return Reply{StatusReply(r.id, Error::Path("readat", f->path(), Error::Message("negative offset")))};
  }
  if (n == 0) return Reply{DataHeader(r.id, 0, 0)};
  FileUse use(f.get());
  if (!use.ok()) return Reply{StatusReply(r.id, ClosedError("read", *f))};
  Pacing& p = f->pacing();
  const bool splice = pipes != nullptr && !p.splice_unsupported();
  bool nowait = false, timed = false;
  const bool memory = InMemory(*f, kernel);
  if (!memory) {
    if (may_wait) {
      timed = OnlyTimingTells(p, kernel);  // to learn when to come back
    } else {
      bool waits = false;
      switch (AskCache(*f, kernel, r.offset, n, /*copying=*/!splice)) {
        case Cached::kNo: waits = true; break;
        case Cached::kYes: break;
        case Cached::kAskTheRead: nowait = true; break;
        case Cached::kCannotTell:
          waits = p.reads.on_workers();
          timed = true;
          break;
      }
      if (waits) {
        p.SetReadsWait(true);
        return std::nullopt;
      }
    }
  }
  std::optional<Timing> timing;
  if (timed) timing.emplace(meter, may_wait ? Timing::Judge::kByClock : p.reads.judge_here());
  std::optional<Reply> reply;
  if (splice) reply = ReadSpliced(r, *f, kernel, n, *pipes);
  if (!reply) reply = ReadCopied(r, *f, kernel, n, nowait);
  if (reply && timing) p.reads.Note(may_wait, timing->Result());
  if (!may_wait && !memory) p.SetReadsWait(!reply);
  return reply;
}

namespace {

// `n` bytes from the run pipe into a DATA reply for `id`, moved into a pipe
// of its own: page references, no copy. False where no such pipe can be had
// or it takes less; it goes with what it took.
bool MoveOut(Pipe& run, uint32_t id, size_t n, PipePool& pipes, Reply* out) {
  std::optional<Pipe> p = pipes.Get();
  if (!p) return false;
  Reply reply;
  for (size_t done; reply.piped < n; reply.piped += done) {
    if (sys::Splice(run.read.get(), nullptr, p->write.get(), n - reply.piped, &done, true) != 0 ||
        done == 0) {
      return false;
    }
  }
  uint8_t head[kDataHeader];
  PutDataHeader(head, id, n);
  reply.SetHead(head, kDataHeader);
  reply.pipe = std::move(*p);
  *out = std::move(reply);
  return true;
}

// The first READs of the run, as many as a run pipe holds, spliced from the
// file into it and moved on into their replies; returns how many of `rs`
// are answered in `out`, none where the file or the pipe will not splice.
size_t SpliceRun(const Request* rs, size_t n, OpenFile& f, Reply* out, PipePool& pipes,
                 Meter& meter, Kernel& kernel) {
  std::optional<Pipe> run = pipes.GetRun();
  if (!run) return 0;
  size_t room = 0;
  if (kernel.GrowPipe(run->write.get(), kMaxRunBytes, &room) != 0) room = 0;
  // The pipe holds pages: data not aligned to them take one more.
  const uint64_t page = sys::PageSize();
  const size_t lead = static_cast<size_t>(rs[0].offset % page);
  size_t k = 0, total = 0;
  while (k < n) {
    const size_t len = ReadLength(rs[k]);
    if ((lead + total + len + page - 1) / page * page > room) break;
    total += len;
    ++k;
  }
  FileUse use(&f);
  size_t i = 0, got = 0;  // READs answered, bytes spliced
  bool keep = true;       // the pipe is empty
  if (k > 0 && use.ok() && rs[0].offset <= uint64_t{INT64_MAX} - total) {
    Pacing& p = f.pacing();
    std::optional<Timing> timing;
    if (OnlyTimingTells(p, kernel)) timing.emplace(meter, Timing::Judge::kByClock);
    // A run reads what it splices, no more: readahead of the kernel's own
    // would make calls of its choosing, one at a time.
    (void)sys::AdviseRandom(f.fd());
    auto at = static_cast<off_t>(rs[0].offset);
    size_t done = 0;
    int err = 0;
    // A short count is spliced on from where it ended, as a READ alone would.
    while (got < total) {
      err = kernel.SpliceToPipe(f.fd(), &at, run->write.get(), total - got, &done);
      if (err != 0 || done == 0) break;
      got += done;
    }
    if (timing) p.reads.Note(true, timing->Result());
    if (err == EINVAL && got == 0) p.SetSpliceUnsupported();
    // Each READ spliced whole is answered; from the first that is not (at
    // the end of the file, or after a failure) the caller reads, and its
    // read alone says where the file ends.
    size_t start = 0;
    for (; i < k; ++i) {
      const size_t len = ReadLength(rs[i]);
      if (got - start < len || !MoveOut(*run, rs[i].id, len, pipes, &out[i])) break;
      start += len;
    }
    // One that may hold data goes, data and all.
    keep = start == got;
  }
  if (keep) pipes.PutRun(std::move(*run));
  return i;
}

}  // namespace

void HandleReadRun(const Request* rs, size_t n, HandleTable& table, Reply* out, PipePool* pipes,
                   Meter& meter, Kernel& kernel) {
  std::shared_ptr<OpenFile> f = table.Lookup(rs[0].handle);
  if (f && pipes != nullptr && !f->pacing().splice_unsupported()) {
    const size_t k = SpliceRun(rs, n, *f, out, *pipes, meter, kernel);
    rs += k;
    out += k;
    n -= k;
    if (n == 0) return;
  }
  Buffer b[kMaxRunPieces];
  struct iovec v[kMaxRunPieces];
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = ReadLength(rs[i]);
    b[i] = DataHeader(rs[i].id, len, len);
    b[i].Resize(kDataHeader + len);
    v[i] = {b[i].data() + kDataHeader, len};
    total += len;
  }
  size_t got = 0;  // read from rs[0].offset on
  bool ended = false;  // got is where the file ends, if short of total
  if (f && rs[0].offset <= uint64_t{INT64_MAX} - total) {
    FileUse use(f.get());
    if (use.ok()) {
      Pacing& p = f->pacing();
      std::optional<Timing> timing;
      if (OnlyTimingTells(p, kernel)) timing.emplace(meter, Timing::Judge::kByClock);
      // A short count is read on from where it ended, as a READ alone would:
      // only a read of nothing is the end of the file.
      size_t first = 0, done = 0;
      int err = 0;
      while (got < total) {
        err = kernel.Preadv(f->fd(), v + first, static_cast<int>(n - first),
                            static_cast<off_t>(rs[0].offset + got), &done);
        if (err != 0 || done == 0) break;
        got += done;
        while (first < n && done >= v[first].iov_len) done -= v[first++].iov_len;
        if (first < n) v[first] = {static_cast<uint8_t*>(v[first].iov_base) + done,
                                   v[first].iov_len - done};
      }
      ended = err == 0;
      if (timing) p.reads.Note(true, timing->Result());
    }
  }
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t len = b[i].size() - kDataHeader;
    if (start + len <= got) {
      out[i] = Reply(std::move(b[i]));
    } else if (!ended) {
      out[i] = std::move(*HandleRead(rs[i], table, true, pipes, meter, kernel));
    } else if (start < got) {
      b[i].Resize(kDataHeader + got - start);
      PutDataHeader(b[i].data(), rs[i].id, got - start);
      out[i] = Reply(std::move(b[i]));
    } else {
      out[i] = Reply(StatusReply(rs[i].id, Error::Eof()));
    }
    start += len;
  }
}

std::optional<Buffer> HandleWrite(const Request& r, HandleTable& table, bool may_wait,
                                  Meter& meter, Kernel& kernel) {
  std::shared_ptr<OpenFile> f = table.Lookup(r.handle);
  if (!f) return StatusReply(r.id, Error::Errno(EBADF));
  if (r.offset > uint64_t{INT64_MAX}) {
    return StatusReply(r.id, Error::Path("writeat", f->path(), Error::Message("negative offset")));
  }
  if (r.data.empty()) return StatusReply(r.id, std::nullopt);
  FileUse use(f.get());
  if (!use.ok()) return StatusReply(r.id, ClosedError("write", *f));
  // Writes to the page cache rarely wait: only timing tells when they do.
  Pacing& p = f->pacing();
  const bool timed = !InMemory(*f, kernel);
  if (!may_wait && timed && p.writes.on_workers()) return std::nullopt;
  std::optional<Timing> timing;
  if (timed) timing.emplace(meter, may_wait ? Timing::Judge::kByClock : p.writes.judge_here());
  // Written from the received packet's own bytes.
  size_t put = 0;
  Outcome out;
  while (put < r.data.size()) {
    size_t done;
    // Past 2^63 the system refuses the offset (EINVAL): no overflow here.
    const uint64_t at = r.offset + put;
    int err = at > uint64_t{INT64_MAX}
                  ? EINVAL
                  : sys::Pwrite(f->fd(), r.data.data() + put, r.data.size() - put,
                                static_cast<off_t>(at), &done);
    if (err != 0) {
      out = Error::Path("write", f->path(), Error::Errno(err));
      break;
    }
    if (done == 0) {
      out = Error::Path("write", f->path(), Error::Message("unexpected EOF"));
      break;
    }
    put += done;
  }
  if (timing) p.writes.Note(may_wait, timing->Result());
  return StatusReply(r.id, out);
}

void HandleWriteRun(const Request* rs, size_t n, HandleTable& table, Reply* out, Meter& meter,
                    Kernel& kernel) {
  size_t whole = 0;  // WRITEs the one call wrote whole
  std::shared_ptr<OpenFile> f = table.Lookup(rs[0].handle);
  struct iovec v[kMaxRunPieces];
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    v[i] = {const_cast<char*>(rs[i].data.data()), rs[i].data.size()};
    total += rs[i].data.size();
  }
  // One past 2^63 is refused, as alone: that one is left to fail by itself.
  if (f && n <= kMaxRunPieces && rs[0].offset <= uint64_t{INT64_MAX} - total) {
    FileUse use(f.get());
    if (use.ok()) {
      Timing timing(meter, Timing::Judge::kByClock);
      size_t done = 0;
      const int err = sys::Pwritev(f->fd(), v, static_cast<int>(n),
                                   static_cast<off_t>(rs[0].offset), &done);
      if (!InMemory(*f, kernel)) f->pacing().writes.Note(true, timing.Result());
      if (err == 0) {
        while (whole < n && rs[whole].data.size() <= done) done -= rs[whole++].data.size();
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    out[i] = Reply(i < whole ? StatusReply(rs[i].id, std::nullopt)
                             : *HandleWrite(rs[i], table, true, meter, kernel));
  }
}

}  // namespace stdsftp
