#include "service/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "service/attributes.h"

namespace stdsftp {
namespace {

constexpr size_t kDataHeader = 13;  // length, type, id, data count

Error ClosedError(std::string_view op, const OpenFile& f) {
  return Error::Path(op, f.path(), Error::Message("file already closed"));
}

}  // namespace

OpenFile::OpenFile(sys::Fd fd, std::string_view path)
    : fd_(std::move(fd)), path_(path) {}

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

DirCursor* OpenFile::MakeCursor() {
  if (!cursor_) cursor_ = std::make_unique<DirCursor>();
  return cursor_.get();
}

std::string HandleTable::Register(std::shared_ptr<OpenFile> file) {
  std::unique_lock lock(mu_);
  // Signed 32-bit, wrapping without undefined behaviour past 2^31 - 1.
  counter_ = static_cast<int32_t>(static_cast<uint32_t>(counter_) + 1);
  std::string handle = std::to_string(counter_);
  files_[handle] = std::move(file);
  return handle;
}

std::shared_ptr<OpenFile> HandleTable::Lookup(std::string_view handle) const {
  std::shared_lock lock(mu_);
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second;
}

HandleTable::Released HandleTable::Release(std::string_view handle) {
  std::unique_lock lock(mu_);
  Released r;
  auto it = files_.find(handle);
  if (it == files_.end()) return r;
  std::shared_ptr<OpenFile> file = std::move(it->second);
  files_.erase(it);
  r.found = true;
  r.path = file->path();
  r.close_err = file->Close();
  return r;
}

void HandleTable::CloseAll() {
  std::unique_lock lock(mu_);
  for (auto& [handle, file] : files_) (void)file->Close();
  files_.clear();
}

Buffer OpenStep(uint32_t id, HandleTable& table, std::string_view path,
                uint32_t pflags) {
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
  // Each flag on its own, as the peer gave it; never O_APPEND, since every
  // WRITE names its own offset.
  if (pflags & SSH_FXF_CREAT) flags |= O_CREAT;
  if (pflags & SSH_FXF_TRUNC) flags |= O_TRUNC;
  if (pflags & SSH_FXF_EXCL) flags |= O_EXCL;
  sys::Fd fd;
  if (int err = sys::Open(path, flags | O_LARGEFILE, 0644, &fd); err != 0) {
    return StatusReply(id, Error::Path("open", path, Error::Errno(err)));
  }
  std::string handle = table.Register(std::make_shared<OpenFile>(std::move(fd), path));
  Buffer b = BeginPacket(SSH_FXP_HANDLE, 16 + handle.size());
  b.U32(id);
  b.String(handle);
  FinishPacket(b);
  return b;
}

Buffer HandleOpen(const Request& r, HandleTable& table) {
  return OpenStep(r.id, table, r.path, r.pflags);
}

Buffer HandleRead(const Request& r, HandleTable& table) {
  std::shared_ptr<OpenFile> f = table.Lookup(r.handle);
  if (!f) return StatusReply(r.id, Error::Errno(EBADF));
  size_t n = r.length < kMaxReadData ? r.length : kMaxReadData;
  auto offset = static_cast<int64_t>(r.offset);
  if (offset < 0) {
    return StatusReply(r.id, Error::Path("readat", f->path(), Error::Message("negative offset")));
  }
  // The reply is built around the read buffer so the data is never copied.
  // The data lands on a cache line: the kernel copies aligned data fastest.
  Buffer b(kDataHeader + n, kBufferAlign - kDataHeader);
  b.Resize(kDataHeader + n);
  size_t got = 0;
  if (n > 0) {
    FileUse use(f.get());
    if (!use.ok()) return StatusReply(r.id, ClosedError("read", *f));
    while (got < n) {
      size_t done;
      int err = sys::Pread(f->fd(), b.data() + kDataHeader + got, n - got,
                           static_cast<off_t>(offset + static_cast<int64_t>(got)), &done);
      if (err != 0) {
        return StatusReply(r.id, Error::Path("read", f->path(), Error::Errno(err)));
      }
      if (done == 0) break;
      got += done;
    }
    if (got == 0) return StatusReply(r.id, Error::Eof());
  }
  b.Resize(kDataHeader + got);
  b.PutU32At(0, static_cast<uint32_t>(kDataHeader - 4 + got));
  b.data()[4] = SSH_FXP_DATA;
  b.PutU32At(5, r.id);
  b.PutU32At(9, static_cast<uint32_t>(got));
  return b;
}

Buffer HandleWrite(const Request& r, HandleTable& table) {
  std::shared_ptr<OpenFile> f = table.Lookup(r.handle);
  if (!f) return StatusReply(r.id, Error::Errno(EBADF));
  auto offset = static_cast<int64_t>(r.offset);
  if (offset < 0) {
    return StatusReply(r.id, Error::Path("writeat", f->path(), Error::Message("negative offset")));
  }
  if (r.data.empty()) return StatusReply(r.id, std::nullopt);
  FileUse use(f.get());
  if (!use.ok()) return StatusReply(r.id, ClosedError("write", *f));
  // Written from the received packet's own bytes.
  size_t put = 0;
  while (put < r.data.size()) {
    size_t done;
    int err = sys::Pwrite(f->fd(), r.data.data() + put, r.data.size() - put,
                          static_cast<off_t>(offset + static_cast<int64_t>(put)), &done);
    if (err != 0) {
      return StatusReply(r.id, Error::Path("write", f->path(), Error::Errno(err)));
    }
    if (done == 0) {
      return StatusReply(r.id, Error::Path("write", f->path(), Error::Message("unexpected EOF")));
    }
    put += done;
  }
  return StatusReply(r.id, std::nullopt);
}

Buffer HandleFstat(const Request& r, HandleTable& table) {
  std::shared_ptr<OpenFile> f = table.Lookup(r.handle);
  if (!f) return StatusReply(r.id, Error::Errno(EBADF));
  // FSTAT and CLOSE share the command lane, so the descriptor stays open.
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
