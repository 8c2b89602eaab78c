// The operating system, one thin function per call.
//
// Each function returns 0 or the errno of the failure. Calls interrupted by a
// signal are repeated inside, so EINTR never reaches a caller. Paths arrive as
// the peer's bytes; a path holding a zero byte cannot be handed to the system
// and fails with EINVAL before any call. Descriptors are opened close-on-exec.
//
// Thread contract: every function is safe to call from any task.
#ifndef STDSFTP_SERVICE_SYS_H_
#define STDSFTP_SERVICE_SYS_H_

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stdsftp::sys {

// A descriptor that closes itself. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports the close's errno (0 on success).
  int Close();

 private:
  int fd_ = -1;
};

int Open(std::string_view path, int flags, mode_t mode, Fd* out);
int Stat(std::string_view path, struct stat* out);
int Lstat(std::string_view path, struct stat* out);
int Fstat(int fd, struct stat* out);
int Mkdir(std::string_view path, mode_t mode);
int Unlink(std::string_view path);
int Rmdir(std::string_view path);
int Rename(std::string_view from, std::string_view to);
int Symlink(std::string_view target, std::string_view link);
int Link(std::string_view existing, std::string_view link);
int Readlink(std::string_view path, std::string* out);
int Getcwd(std::string* out);
int Statfs(std::string_view path, struct statfs* out);
int Truncate(std::string_view path, off_t length);
int Ftruncate(int fd, off_t length);
int Chmod(std::string_view path, mode_t mode);
int Fchmod(int fd, mode_t mode);
int Chown(std::string_view path, uid_t uid, gid_t gid);
int Fchown(int fd, uid_t uid, gid_t gid);
int Utimens(std::string_view path, const struct timespec times[2]);
int Futimens(int fd, const struct timespec times[2]);

// The local time of `t`: the zone TZ names (a zone file, or UTC when it names
// none that can be found), else /etc/localtime, else UTC.
void LocalTime(time_t t, struct tm* out);

// One positional read or write; *done gets the bytes moved.
int Pread(int fd, void* buf, size_t n, off_t offset, size_t* done);
int Pwrite(int fd, const void* buf, size_t n, off_t offset, size_t* done);
// A positional read that fails with EAGAIN rather than wait for storage
// (EOPNOTSUPP where the file system cannot tell).
int PreadNowait(int fd, void* buf, size_t n, off_t offset, size_t* done);
// A pipe, both ends close-on-exec.
int Pipe(Fd* read_end, Fd* write_end);
// One splice of up to n bytes from `in` (at *in_offset, advanced, when not
// null) to `out`; *done gets the bytes moved, 0 at the end of `in`.
int Splice(int in, off_t* in_offset, int out, size_t n, size_t* done);
// Whether output to `fd` can take spliced data: a pipe or a socket.
bool TakesSplice(int fd);
// Microseconds of a clock that never goes back.
int64_t MonotonicMicros();
// One getdents64; *done gets the bytes of records, 0 at the end.
int Getdents(int fd, void* buf, size_t n, size_t* done);

}  // namespace stdsftp::sys

#endif  // STDSFTP_SERVICE_SYS_H_
