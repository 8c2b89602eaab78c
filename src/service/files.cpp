// SPDX-License-Identifier: MIT
#include "service/files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "service/attributes.h"

namespace stdsftp {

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

DirCursor* OpenFile::MakeCursor() {
  if (!cursor_) cursor_ = std::make_unique<DirCursor>();
  return cursor_.get();
}

std::string HandleTable::Register(std::shared_ptr<OpenFile> file) {
  WriterLock lock(mu_);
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
  WriterLock lock(mu_);
  counter_ = number;
}

std::shared_ptr<OpenFile> HandleTable::Lookup(std::string_view handle) const {
  ReaderLock lock(mu_);
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second;
}

HandleTable::Released HandleTable::Release(std::string_view handle) {
  Released r;
  std::shared_ptr<OpenFile> file;
  {
    WriterLock lock(mu_);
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
    WriterLock lock(mu_);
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
