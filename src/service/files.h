// SPDX-License-Identifier: MIT
// Open files and handles: the handle table, the open step, and the OPEN,
// FSTAT and CLOSE requests. READ and WRITE are in data.h.
//
// Thread contract: HandleTable is shared by every task. Register, Lookup and
// Release take its readers-writer lock for the table only, never across
// input or output or a close. An OpenFile's descriptor is used only between
// a successful Begin() and its End(); Close() waits for those uses to end and
// makes every later Begin() fail, so a descriptor is never closed under an
// operation nor used once released. The directory cursor is touched only by
// commands, which run one at a time.
#ifndef STDSFTP_SERVICE_FILES_H_
#define STDSFTP_SERVICE_FILES_H_

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/locks.h"
#include "service/pacing.h"
#include "service/replies.h"
#include "service/status.h"
#include "service/sys.h"
#include "service/wire.h"

namespace stdsftp {

// Raw getdents64 records of a directory being listed.
struct DirCursor {
  static constexpr size_t kSize = 8192;
  std::unique_ptr<uint8_t[]> buf{new uint8_t[kSize]};
  size_t valid = 0;  // bytes of records in buf
  size_t pos = 0;    // next record to look at
};

class OpenFile {
 public:
  // `st` is the descriptor's status; `appends` whether it was opened so
  // that every write lands at the end.
  OpenFile(sys::Fd fd, std::string_view path, const struct stat& st, bool appends);
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // The path exactly as the peer sent it in the OPEN or OPENDIR.
  const std::string& path() const { return path_; }
  // Valid only between a successful Begin() and End().
  int fd() const { return fd_.get(); }
  // The file, whichever handle and path reach it.
  uint64_t dev() const { return dev_; }
  uint64_t ino() const { return ino_; }
  bool appends() const { return appends_; }

  // Where its reads and writes run, as learnt so far.
  Pacing& pacing() const { return pacing_; }

  // Starts a use of the descriptor; false once Close() has begun.
  bool Begin();
  void End();
  // Refuses new uses, waits for those under way, then closes. Returns the
  // close's errno or 0. Called once.
  [[nodiscard]] int Close();

  // Commands only, which run one at a time.
  DirCursor* cursor() { return cursor_.get(); }
  DirCursor* MakeCursor();

 private:
  static constexpr uint32_t kClosing = 1u << 31;

  sys::Fd fd_;
  const std::string path_;
  const uint64_t dev_, ino_;
  const bool appends_;
  mutable Pacing pacing_;
  std::atomic<uint32_t> uses_{0};  // kClosing | number of uses under way
  std::unique_ptr<DirCursor> cursor_;
};

// RAII use of an open file's descriptor.
class FileUse {
 public:
  explicit FileUse(OpenFile* f) : f_(f->Begin() ? f : nullptr) {}
  FileUse(const FileUse&) = delete;
  FileUse& operator=(const FileUse&) = delete;
  ~FileUse() {
    if (f_ != nullptr) f_->End();
  }
  bool ok() const { return f_ != nullptr; }

 private:
  OpenFile* f_;
};

class HandleTable {
 public:
  // Stores the file under the next handle string and returns it. Numbers
  // wrap after 2^32 registrations; one still in use is skipped.
  std::string Register(std::shared_ptr<OpenFile> file);
  // Numbering goes on after `number`, as it would after that many
  // registrations: lets tests reach the wrap.
  void ContinueAfter(int32_t number);
  // The file under `handle`, or null. Keys are compared byte for byte.
  std::shared_ptr<OpenFile> Lookup(std::string_view handle) const;

  struct [[nodiscard]] Released {
    bool found = false;
    int close_err = 0;
    std::string path;
  };
  // Removes the entry, then closes its file.
  Released Release(std::string_view handle);
  // Closes every file left; errors are ignored.
  void CloseAll();
  // Pipes kept for replies, which an open short of descriptors may close to
  // make room for files. Set before the first request.
  void SetSparePipes(PipePool* pipes) { spare_ = pipes; }
  // Closes the spare pipes; whether that freed any descriptor.
  bool FreeSpareDescriptors() { return spare_ != nullptr && spare_->Drain(); }

 private:
  mutable SharedMutex mu_;  // a leaf: held for the table only
  std::map<std::string, std::shared_ptr<OpenFile>, std::less<>> files_ STDSFTP_GUARDED_BY(mu_);
  int32_t counter_ STDSFTP_GUARDED_BY(mu_) = 0;
  PipePool* spare_ = nullptr;
};

// The open step shared with OPENDIR: opens (creating with `mode`, less the
// umask), registers, and returns the SSH_FXP_HANDLE reply, or the status
// reply of the failure. `extra_flags` go to open(2) besides those the
// pflags give.
Buffer OpenStep(uint32_t id, HandleTable& table, std::string_view path,
                uint32_t pflags, mode_t mode = 0644, int extra_flags = 0);

Buffer HandleOpen(const Request& r, HandleTable& table);
Buffer HandleFstat(const Request& r, HandleTable& table);
Buffer HandleClose(const Request& r, HandleTable& table);

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_FILES_H_
