// SPDX-License-Identifier: MIT
// The operating system, one thin function per call.
//
// Each function returns 0 or the errno of the failure, which callers must
// look at: a dropped result says at that line why it may be. Calls
// interrupted by a signal are repeated inside, so EINTR never reaches a
// caller. Paths arrive as
// the peer's bytes; a path holding a zero byte cannot be handed to the system
// and fails with EINVAL before any call. Descriptors are opened close-on-exec.
//
// Thread contract: every function is safe to call from any task.
#ifndef STDSFTP_SERVICE_SYS_H_
#define STDSFTP_SERVICE_SYS_H_

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/uio.h>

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
  [[nodiscard]] int Close();

 private:
  int fd_ = -1;
};

[[nodiscard]] int Open(std::string_view path, int flags, mode_t mode, Fd* out);
[[nodiscard]] int Stat(std::string_view path, struct stat* out);
[[nodiscard]] int Lstat(std::string_view path, struct stat* out);
[[nodiscard]] int Fstat(int fd, struct stat* out);
[[nodiscard]] int Mkdir(std::string_view path, mode_t mode);
[[nodiscard]] int Unlink(std::string_view path);
[[nodiscard]] int Rmdir(std::string_view path);
[[nodiscard]] int Rename(std::string_view from, std::string_view to);
[[nodiscard]] int Symlink(std::string_view target, std::string_view link);
[[nodiscard]] int Link(std::string_view existing, std::string_view link);
[[nodiscard]] int Readlink(std::string_view path, std::string* out);
[[nodiscard]] int Getcwd(std::string* out);
[[nodiscard]] int Statfs(std::string_view path, struct statfs* out);
[[nodiscard]] int Truncate(std::string_view path, off_t length);
[[nodiscard]] int Ftruncate(int fd, off_t length);
[[nodiscard]] int Chmod(std::string_view path, mode_t mode);
[[nodiscard]] int Fchmod(int fd, mode_t mode);
[[nodiscard]] int Chown(std::string_view path, uid_t uid, gid_t gid);
[[nodiscard]] int Fchown(int fd, uid_t uid, gid_t gid);
[[nodiscard]] int Utimens(std::string_view path, const struct timespec times[2]);
[[nodiscard]] int Futimens(int fd, const struct timespec times[2]);

// The local time of `t`: the zone TZ names (a zone file, or UTC when it names
// none that can be found), else /etc/localtime, else UTC. The zone is read
// at the first call, and again only once TZ has changed.
void LocalTime(time_t t, struct tm* out);

// One positional read or write; *done gets the bytes moved.
[[nodiscard]] int Pread(int fd, void* buf, size_t n, off_t offset, size_t* done);
[[nodiscard]] int Pwrite(int fd, const void* buf, size_t n, off_t offset, size_t* done);
// The same of `count` pieces, as one call: *done may be short of their sum.
[[nodiscard]] int Preadv(int fd, const struct iovec* v, int count, off_t offset, size_t* done);
// Tells the kernel that `fd` is read at random: no readahead of its own, so
// a read or splice asks the file system for just what it asks.
[[nodiscard]] int AdviseRandom(int fd);
[[nodiscard]] int Pwritev(int fd, const struct iovec* v, int count, off_t offset, size_t* done);
// A positional read that fails with EAGAIN rather than wait for storage
// (EOPNOTSUPP where the file system cannot tell).
[[nodiscard]] int PreadNowait(int fd, void* buf, size_t n, off_t offset, size_t* done);
// The page-cache state of [offset, offset + n) of the file: pages cached and
// pages evicted. ENOSYS where the kernel has no cachestat(2) (before Linux
// 6.5, or under an emulator that does not know it).
struct CacheState {
  uint64_t cached = 0;
  uint64_t evicted = 0;
};
[[nodiscard]] int Cachestat(int fd, uint64_t offset, uint64_t n, CacheState* out);
// The file system's type (statfs f_type) of the file open as `fd`.
[[nodiscard]] int FstatfsType(int fd, uint64_t* type);
// Times the calling thread has given up its processor to wait (its voluntary
// context switches) so far.
uint64_t ThreadSleeps();
// A pipe, both ends close-on-exec.
[[nodiscard]] int Pipe(Fd* read_end, Fd* write_end);
// One splice of up to n bytes from `in` (at *in_offset, advanced, when not
// null) to `out`; *done gets the bytes moved, 0 at the end of `in`. With
// `nonblock` a full pipe fails it with EAGAIN instead of waiting.
[[nodiscard]] int Splice(int in, off_t* in_offset, int out, size_t n, size_t* done,
                         bool nonblock = false);
// The bytes a pipe holds at most, and an attempt to change that (the size it
// got comes back in *got).
[[nodiscard]] int PipeSize(int fd, size_t* out);
[[nodiscard]] int SetPipeSize(int fd, size_t want, size_t* got);
// Bytes written to the pipe or socket `fd` that its reader has not yet taken
// (for a socket: the memory its queue still holds, at least the bytes);
// EPIPE once the reader has gone.
[[nodiscard]] int Unread(int fd, size_t* out);
// What kind of output `fd` is, as far as spliced data are concerned: where
// Unread can tell that the reader has taken them up (a pipe or FIFO, a Unix
// stream socket), or not (anything else: a TCP socket counts bytes as taken
// once acknowledged, while the receiver may still hold the pages).
enum class OutputKind { kPipe, kUnixStream, kOther };
OutputKind KindOfOutput(int fd);
// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or has failed or
// hung up, however long that takes: for a non-blocking descriptor that
// answered EAGAIN.
[[nodiscard]] int AwaitReady(int fd, short events);
// The system's page size, the unit of the page cache.
uint64_t PageSize();
// Microseconds of a clock that never goes back.
int64_t MonotonicMicros();
// One getdents64; *done gets the bytes of records, 0 at the end.
[[nodiscard]] int Getdents(int fd, void* buf, size_t n, size_t* done);

// One read or gather write at the descriptor's own position; *done gets the
// bytes moved, 0 at the end of input.
[[nodiscard]] int Read(int fd, void* buf, size_t n, size_t* done);
[[nodiscard]] int Writev(int fd, const struct iovec* pieces, size_t count,
                         size_t* done);

// The wall-clock time.
struct timespec Now();

// Whether `fd` is an open descriptor.
bool IsOpen(int fd);
// Makes `to` a copy of `from`, closing what `to` was (dup2).
[[nodiscard]] int Dup2(int from, int to);
// Gives `sig` its default action and unblocks it, whatever was inherited.
[[nodiscard]] int DefaultSignal(int sig);
// Ends the process at once: no exit handlers, no flushing.
[[noreturn]] void Exit(int status);

}  // namespace stdsftp::sys

#endif  // STDSFTP_SERVICE_SYS_H_
