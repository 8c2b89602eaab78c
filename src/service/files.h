// Open files and handles: the handle table, the open step, and the OPEN, READ,
// WRITE, FSTAT and CLOSE requests.
//
// Thread contract: HandleTable is shared by every worker. Register, Lookup and
// Release take its readers-writer lock; Lookup holds it for the lookup only,
// never across input or output. An OpenFile's descriptor is used only between
// a successful Begin() and its End(); Close() waits for those uses to end and
// makes every later Begin() fail, so a descriptor is never closed under an
// operation nor used once released. The directory cursor is touched only by
// the command lane.
#ifndef STDSFTP_SERVICE_FILES_H_
#define STDSFTP_SERVICE_FILES_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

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
  OpenFile(sys::Fd fd, std::string_view path);
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // The path exactly as the peer sent it in the OPEN or OPENDIR.
  const std::string& path() const { return path_; }
  // Valid only between a successful Begin() and End().
  int fd() const { return fd_.get(); }

  // Starts a use of the descriptor; false once Close() has begun.
  bool Begin();
  void End();
  // Refuses new uses, waits for those under way, then closes. Returns the
  // close's errno or 0. Called once.
  int Close();

  // Command lane only.
  DirCursor* cursor() { return cursor_.get(); }
  DirCursor* MakeCursor();

 private:
  static constexpr uint32_t kClosing = 1u << 31;

  sys::Fd fd_;
  const std::string path_;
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
  // Stores the file under the next handle string and returns it.
  std::string Register(std::shared_ptr<OpenFile> file);
  // The file under `handle`, or null. Keys are compared byte for byte.
  std::shared_ptr<OpenFile> Lookup(std::string_view handle) const;

  struct Released {
    bool found = false;
    int close_err = 0;
    std::string path;
  };
  // Removes the entry, then closes its file with the lock held.
  Released Release(std::string_view handle);
  // Closes every file left; errors are ignored.
  void CloseAll();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<OpenFile>, std::less<>> files_;  // guarded by mu_
  int32_t counter_ = 0;  // guarded by mu_
};

// The open step shared with OPENDIR: opens, registers, and returns the
// SSH_FXP_HANDLE reply, or the status reply of the failure.
Buffer OpenStep(uint32_t id, HandleTable& table, std::string_view path,
                uint32_t pflags);

Buffer HandleOpen(const Request& r, HandleTable& table);
Buffer HandleRead(const Request& r, HandleTable& table);
Buffer HandleWrite(const Request& r, HandleTable& table);
Buffer HandleFstat(const Request& r, HandleTable& table);
Buffer HandleClose(const Request& r, HandleTable& table);

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_FILES_H_
