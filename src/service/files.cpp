// SPDX-License-Identifier: MIT
#include "service/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "service/attributes.h"

namespace stdsftp {
namespace {

constexpr size_t kDataHeader = 13;  // length, type, id, data count
// A read or write that takes longer than this waited for storage.
constexpr int64_t kSlowMicros = 1000;

Error ClosedError(std::string_view op, const OpenFile& f) {
  return Error::Path(op, f.path(), Error::Message("file already closed"));
}

}  // namespace

OpenFile::OpenFile(sys::Fd fd, std::string_view path, const struct stat& st,
                   bool appends)
    : fd_(std::move(fd)),
      path_(path),
      dev_(static_cast<uint64_t>(st.st_dev)),
      ino_(static_cast<uint64_t>(st.st_ino)),
      appends_(appends) {}

bool OpenFile::Begin() {
  if (uses_.fetch_add(1, std::memory_order_acquire) & kClosing) {
    End();
    return false;
  }
  return true;
}

void OpenFile::End() {
  if (uses_.fetch_sub(1, std::memory_order_release) == (kClosing | 1)) {
    uses_.notify_all();
  }
}

int OpenFile::Close() {
  uint32_t v = uses_.fetch_or(kClosing, std::memory_order_acq_rel) | kClosing;
  while (v != kClosing) {
    uses_.wait(v, std::memory_order_acquire);
    v = uses_.load(std::memory_order_acquire);
  }
  return fd_.Close();
}

void OpenFile::NoteWrite(bool slow) {
  if (!slow) {
    if (slow_writes_.load(std::memory_order_relaxed) != 0) {
      slow_writes_.store(0, std::memory_order_relaxed);
    }
    return;
  }
  if (slow_writes_.fetch_add(1, std::memory_order_relaxed) + 1 >= kSlowWritesToWait) {
    policy_.fetch_or(kWritesWait, std::memory_order_relaxed);
  }
}

DirCursor* OpenFile::MakeCursor() {
  if (!cursor_) cursor_ = std::make_unique<DirCursor>();
  return cursor_.get();
}

std::string HandleTable::Register(std::shared_ptr<OpenFile> file) {
  std::unique_lock lock(mu_);
  std::string handle;
  do {
    // Signed 32-bit, wrapping without undefined behaviour past 2^31 - 1.
    // Far fewer than 2^32 files can be open, so a free number comes soon.
    counter_ = static_cast<int32_t>(static_cast<uint32_t>(counter_) + 1);
    handle = std::to_string(counter_);
  } while (files_.find(handle) != files_.end());
  files_.emplace(handle, std::move(file));
  return handle;
}

void HandleTable::ContinueAfter(int32_t number) {
  std::unique_lock lock(mu_);
  counter_ = number;
}

std::shared_ptr<OpenFile> HandleTable::Lookup(std::string_view handle) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second;
}

HandleTable::Released HandleTable::Release(std::string_view handle) {
  Released r;
  std::shared_ptr<OpenFile> file;
  {
    std::unique_lock lock(mu_);
    auto it = files_.find(handle);
    if (it == files_.end()) return r;
    file = std::move(it->second);
    files_.erase(it);
  }
  // Closed outside the lock: a close can wait (for uses, or for storage).
  r.found = true;
  r.path = file->path();
  r.close_err = file->Close();
  return r;
}

void HandleTable::CloseAll() {
  std::map<std::string, std::shared_ptr<OpenFile>, std::less<>> files;
  {
    std::unique_lock lock(mu_);
    files.swap(files_);
  }
  for (auto& [handle, file] : files) (void)file->Close();
}

Buffer OpenStep(uint32_t id, HandleTable& table, std::string_view path,
                uint32_t pflags, mode_t mode, int extra_flags) {
  int flags;
  if ((pflags & SSH_FXF_READ) && (pflags & SSH_FXF_WRITE)) {
    flags = O_RDWR;
  } else if (pflags & SSH_FXF_WRITE) {
    flags = O_WRONLY;
  } else if (pflags & SSH_FXF_READ) {
    flags = O_RDONLY;
  } else {
    return StatusReply(id, Error::Errno(EINVAL));
  }
  // Each flag on its own, as the peer gave it. With APPEND every write goes
  // to the end of the file, whatever offset it names: pwrite does that on
  // such a descriptor.
  if (pflags & SSH_FXF_APPEND) flags |= O_APPEND;
  if (pflags & SSH_FXF_CREAT) flags |= O_CREAT;
  if (pflags & SSH_FXF_TRUNC) flags |= O_TRUNC;
  if (pflags & SSH_FXF_EXCL) flags |= O_EXCL;
  sys::Fd fd;
  const int open_flags = flags | extra_flags | O_LARGEFILE;
  int err = sys::Open(path, open_flags, mode, &fd);
  // Out of descriptors: the pipes kept for replies make room for files.
  if ((err == EMFILE || err == ENFILE) && table.FreeSpareDescriptors()) {
    err = sys::Open(path, open_flags, mode, &fd);
  }
  if (err != 0) return StatusReply(id, Error::Path("open", path, Error::Errno(err)));
  // Which file it is, so that requests through other handles on it are
  // ordered with this one's.
  struct stat st;
  if ((err = sys::Fstat(fd.get(), &st)) != 0) {
    return StatusReply(id, Error::Path("open", path, Error::Errno(err)));
  }
  std::string handle = table.Register(
      std::make_shared<OpenFile>(std::move(fd), path, st, (pflags & SSH_FXF_APPEND) != 0));
  Buffer b = BeginPacket(SSH_FXP_HANDLE, 16 + handle.size());
  b.U32(id);
  b.String(handle);
  FinishPacket(b);
  return b;
}

Buffer HandleOpen(const Request& r, HandleTable& table) {
  // A new file gets the permissions the peer sends (a private key stays
  // private, a script executable), less the umask.
  const mode_t mode = AttrFields(r.attr_flags, r.data).CreationMode(0644);
  return OpenStep(r.id, table, r.path, r.pflags, mode);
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

// Whether [offset, offset + n) is in the page cache, judged by its last
// byte (or, past the end of the file, its first): data is read ahead in
// order, so the rest is there too.
enum class Cached { kYes, kNo, kCannotTell };
Cached ProbeCache(int fd, uint64_t offset, size_t n) {
  uint8_t byte;
  const uint64_t last = offset + n - 1;
  for (uint64_t at : {last > uint64_t{INT64_MAX} ? offset : last, offset}) {
    size_t done;
    int err = sys::PreadNowait(fd, &byte, 1, static_cast<off_t>(at), &done);
    if (err == EAGAIN) return Cached::kNo;
    if (err == EOPNOTSUPP) return Cached::kCannotTell;
    if (err != 0 || done == 1) return Cached::kYes;  // a failure shows in the read
  }
  return Cached::kYes;  // the end of the file: nothing to wait for
}

// Reads from `at` into `into` until `n` bytes or the end of the file; *got
// gets the bytes read. With *nowait it fails with EAGAIN rather than wait for
// storage, and clears *nowait where the file system cannot tell. Returns the
// errno of a failure.
int ReadAt(OpenFile& f, uint8_t* into, size_t n, uint64_t at, bool* nowait, size_t* got) {
  *got = 0;
  while (*got < n) {
    // No file reaches past 2^63: the end, not an overflowing offset.
    const uint64_t pos = at + *got;
    if (pos > uint64_t{INT64_MAX}) break;
    const auto off = static_cast<off_t>(pos);
    size_t done;
    int err = *nowait ? sys::PreadNowait(f.fd(), into + *got, n - *got, off, &done)
                      : sys::Pread(f.fd(), into + *got, n - *got, off, &done);
    if (*nowait && err == EOPNOTSUPP) {
      f.SetNowaitUnsupported();
      *nowait = false;
      continue;
    }
    if (err != 0) return err;
    if (done == 0) break;
    *got += done;
  }
  return 0;
}

// The data moved into a private pipe, as much as it takes without waiting;
// the rest copied behind it. The count is exactly what the header
// announces, even if the file shrinks meanwhile. Nothing where the file
// cannot be spliced from.
std::optional<Reply> ReadSpliced(const Request& r, OpenFile& f, size_t n, PipePool& pipes) {
  std::optional<Pipe> pipe = pipes.Get();
  if (!pipe) return std::nullopt;
  auto at = static_cast<off_t>(r.offset);
  size_t got = 0;
  bool end = false;
  while (got < n) {
    size_t done;
    // Never waits for room: nothing drains this pipe until the reply is
    // written, which is after this returns.
    int err = sys::Splice(f.fd(), &at, pipe->write.get(), n - got, &done, /*nonblock=*/true);
    if (err == EAGAIN) break;  // full: the rest is copied
    if (err == EINVAL && got == 0) {
      f.SetSpliceUnsupported();
      pipes.Put(std::move(*pipe));
      return std::nullopt;
    }
    if (err != 0) {
      if (got == 0) pipes.Put(std::move(*pipe));  // else it goes, data and all
      return Reply{StatusReply(r.id, Error::Path("read", f.path(), Error::Errno(err)))};
    }
    if (done == 0) {
      end = true;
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
    if (int err = ReadAt(f, reply.tail.data(), n - got, r.offset + got, &nowait, &copied)) {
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
std::optional<Reply> ReadCopied(const Request& r, OpenFile& f, size_t n, bool nowait) {
  Buffer b = DataHeader(r.id, n, n);
  b.Resize(kDataHeader + n);
  size_t got;
  if (int err = ReadAt(f, b.data() + kDataHeader, n, r.offset, &nowait, &got)) {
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
                                PipePool* pipes) {
  std::shared_ptr<OpenFile> f = table.Lookup(r.handle);
  if (!f) return Reply{StatusReply(r.id, Error::Errno(EBADF))};
  const size_t n = r.length < kMaxReadData ? r.length : kMaxReadData;
  if (r.offset > uint64_t{INT64_MAX}) {
    return Reply{StatusReply(r.id, Error::Path("readat", f->path(), Error::Message("negative offset")))};
  }
  if (n == 0) return Reply{DataHeader(r.id, 0, 0)};
  if (!may_wait && f->reads_wait()) return std::nullopt;
  FileUse use(f.get());
  if (!use.ok()) return Reply{StatusReply(r.id, ClosedError("read", *f))};
  const bool splice = pipes != nullptr && !f->splice_unsupported();
  if (!may_wait && splice && !f->nowait_unsupported()) {
    switch (ProbeCache(f->fd(), r.offset, n)) {
      case Cached::kNo: return std::nullopt;
      case Cached::kCannotTell: f->SetNowaitUnsupported(); break;
      case Cached::kYes: break;
    }
  }
  // Where the system cannot tell whether data is cached, the first read
  // that took long sends this file's reads where they may wait.
  const bool timed = !may_wait && f->nowait_unsupported();
  const int64_t start = timed ? sys::MonotonicMicros() : 0;
  std::optional<Reply> reply;
  if (splice) reply = ReadSpliced(r, *f, n, *pipes);
  if (!reply) reply = ReadCopied(r, *f, n, !may_wait && !timed);
  if (reply && timed && sys::MonotonicMicros() - start > kSlowMicros) f->SetReadsWait();
  return reply;
}

std::optional<Buffer> HandleWrite(const Request& r, HandleTable& table, bool may_wait) {
  std::shared_ptr<OpenFile> f = table.Lookup(r.handle);
  if (!f) return StatusReply(r.id, Error::Errno(EBADF));
  if (r.offset > uint64_t{INT64_MAX}) {
    return StatusReply(r.id, Error::Path("writeat", f->path(), Error::Message("negative offset")));
  }
  if (r.data.empty()) return StatusReply(r.id, std::nullopt);
  // Writes to the page cache rarely wait: they run where they arrive until
  // those of this file take long, and then go where waiting delays nothing.
  if (!may_wait && f->writes_wait()) return std::nullopt;
  FileUse use(f.get());
  if (!use.ok()) return StatusReply(r.id, ClosedError("write", *f));
  const int64_t start = may_wait ? 0 : sys::MonotonicMicros();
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
  if (!may_wait) f->NoteWrite(sys::MonotonicMicros() - start > kSlowMicros);
  return StatusReply(r.id, out);
}

Buffer HandleFstat(const Request& r, HandleTable& table) {
  std::shared_ptr<OpenFile> f = table.Lookup(r.handle);
  if (!f) return StatusReply(r.id, Error::Errno(EBADF));
  FileUse use(f.get());
  if (!use.ok()) return StatusReply(r.id, Error::Errno(EBADF));
  struct stat st;
  if (int err = sys::Fstat(f->fd(), &st); err != 0) {
    return StatusReply(r.id, Error::Path("stat", f->path(), Error::Errno(err)));
  }
  return AttrsReply(r.id, st);
}

Buffer HandleClose(const Request& r, HandleTable& table) {
  HandleTable::Released rel = table.Release(r.handle);
  if (!rel.found) return StatusReply(r.id, Error::Errno(EBADF));
  Outcome out;
  if (rel.close_err != 0) out = Error::Path("close", rel.path, Error::Errno(rel.close_err));
  return StatusReply(r.id, out);
}

}  // namespace stdsftp
