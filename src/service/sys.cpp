// SPDX-License-Identifier: MIT
#include "service/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "service/locks.h"
#include "service/zone.h"

namespace stdsftp::sys {
namespace {

// A NUL-terminated copy of a peer's path. Short paths stay on the stack.
class CPath {
 public:
  explicit CPath(std::string_view p) {
    ok_ = p.find('\0') == std::string_view::npos;
    if (!ok_) return;
    if (p.size() < sizeof(small_)) {
      // An empty view may carry a null pointer, which memcpy must not see.
      if (!p.empty()) std::memcpy(small_, p.data(), p.size());
      small_[p.size()] = '\0';
      str_ = small_;
    } else {
      big_.assign(p);
      str_ = big_.c_str();
    }
  }
  // A zero byte would cut the path short: refuse it as the kernel would a
  // bad argument.
  bool ok() const { return ok_; }
  const char* c_str() const { return str_; }

 private:
  bool ok_;
  const char* str_ = nullptr;
  char small_[256];
  std::string big_;
};

// Repeats `call` while it fails with EINTR; returns 0 or the errno.
template <typename F>
int Retry(F call) {
  for (;;) {
    if (call() >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Calls `call` with the path as a C string, repeating it on EINTR.
template <typename F>
int WithPath(std::string_view path, F call) {
  CPath p(path);
  if (!p.ok()) return EINVAL;
  return Retry([&] { return call(p.c_str()); });
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)Close();  // as in the destructor
    fd_ = other.Release();
  }
  return *this;
}

// Whoever must know whether closing failed calls Close() first.
Fd::~Fd() { (void)Close(); }

int Fd::Close() {
  if (fd_ < 0) return 0;
  // No retry on EINTR: the descriptor is gone either way on Linux, so an
  // interruption is no failure.
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 || errno == EINTR ? 0 : errno;
}

int Open(std::string_view path, int flags, mode_t mode, Fd* out) {
  CPath p(path);
  if (!p.ok()) return EINVAL;
  int fd;
  int err = Retry([&] { return fd = ::open(p.c_str(), flags | O_CLOEXEC, mode); });
  if (err == 0) *out = Fd(fd);
  return err;
}

int Stat(std::string_view path, struct stat* out) {
  return WithPath(path, [&](const char* p) { return ::stat(p, out); });
}

int Lstat(std::string_view path, struct stat* out) {
  return WithPath(path, [&](const char* p) { return ::lstat(p, out); });
}

int Fstat(int fd, struct stat* out) {
  return Retry([&] { return ::fstat(fd, out); });
}

int Mkdir(std::string_view path, mode_t mode) {
  return WithPath(path, [&](const char* p) { return ::mkdir(p, mode); });
}

int Unlink(std::string_view path) {
  return WithPath(path, [&](const char* p) { return ::unlink(p); });
}

int Rmdir(std::string_view path) {
  return WithPath(path, [&](const char* p) { return ::rmdir(p); });
}

int Rename(std::string_view from, std::string_view to) {
  CPath a(from), b(to);
  if (!a.ok() || !b.ok()) return EINVAL;
  return Retry([&] { return ::rename(a.c_str(), b.c_str()); });
}

int Symlink(std::string_view target, std::string_view link) {
  CPath a(target), b(link);
  if (!a.ok() || !b.ok()) return EINVAL;
  return Retry([&] { return ::symlink(a.c_str(), b.c_str()); });
}

int Link(std::string_view existing, std::string_view link) {
  CPath a(existing), b(link);
  if (!a.ok() || !b.ok()) return EINVAL;
  // Flags 0: a symbolic link given as `existing` is linked itself.
  return Retry(
      [&] { return ::linkat(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 0); });
}

int Readlink(std::string_view path, std::string* out) {
  CPath p(path);
  if (!p.ok()) return EINVAL;
  // A link's content has no length limit of its own: grow until it fits.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n;
    int err = Retry([&] { return n = ::readlink(p.c_str(), buf.data(), buf.size()); });
    if (err != 0) return err;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      *out = std::move(buf);
      return 0;
    }
    buf.resize(buf.size() * 2);
  }
}

int Getcwd(std::string* out) {
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::strlen(buf.c_str()));
      *out = std::move(buf);
      return 0;
    }
    if (errno == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (errno != EINTR) return errno;
  }
}

int Statfs(std::string_view path, struct statfs* out) {
  return WithPath(path, [&](const char* p) { return ::statfs(p, out); });
}

int Truncate(std::string_view path, off_t length) {
  return WithPath(path, [&](const char* p) { return ::truncate(p, length); });
}

int Ftruncate(int fd, off_t length) {
  return Retry([&] { return ::ftruncate(fd, length); });
}

int Chmod(std::string_view path, mode_t mode) {
  return WithPath(path, [&](const char* p) { return ::chmod(p, mode); });
}

int Fchmod(int fd, mode_t mode) {
  return Retry([&] { return ::fchmod(fd, mode); });
}

int Chown(std::string_view path, uid_t uid, gid_t gid) {
  return WithPath(path, [&](const char* p) { return ::chown(p, uid, gid); });
}

int Fchown(int fd, uid_t uid, gid_t gid) {
  return Retry([&] { return ::fchown(fd, uid, gid); });
}

int Utimens(std::string_view path, const struct timespec times[2]) {
  return WithPath(path, [&](const char* p) { return ::utimensat(AT_FDCWD, p, times, 0); });
}

int Futimens(int fd, const struct timespec times[2]) {
  return Retry([&] { return ::futimens(fd, times); });
}

namespace {

// The zone TZ names, as the C library finds it: TZ unset, /etc/localtime;
// empty or "UTC", UTC; after a leading ':' is dropped, an absolute path names
// the file, another name one under /usr/share/zoneinfo. A value that names
// no readable zone file (a rule such as "JST-9" included) gives UTC.
Zone LoadZone(const char* tz) {
  std::string path = "/etc/localtime";
  if (tz != nullptr) {
    std::string_view v(tz);
    if (!v.empty() && v[0] == ':') v.remove_prefix(1);
    if (v.empty() || v == "UTC") return Zone();
    path = v[0] == '/' ? std::string(v) : "/usr/share/zoneinfo/" + std::string(v);
  }
  Fd fd;
  if (Open(path, O_RDONLY, 0, &fd) != 0) return Zone();
  // Zone files are a few KiB; anything far larger is none.
  constexpr size_t kMax = 256 * 1024, kPiece = 8192;
  std::string bytes;
  size_t got = 0;
  do {
    const size_t have = bytes.size();
    bytes.resize(have + kPiece);
    if (Read(fd.get(), bytes.data() + have, kPiece, &got) != 0) return Zone();
    bytes.resize(have + got);
  } while (got > 0 && bytes.size() <= kMax);
  return bytes.size() <= kMax ? Zone::Parse(bytes).value_or(Zone()) : Zone();
}

// The zone LocalTime uses, shared by every task.
struct LoadedZone {
  Mutex mu;
  bool loaded STDSFTP_GUARDED_BY(mu) = false;
  std::optional<std::string> tz STDSFTP_GUARDED_BY(mu);  // the TZ it was read for
  Zone zone STDSFTP_GUARDED_BY(mu);
};

}  // namespace

void LocalTime(time_t t, struct tm* out) {
  // Read at the first call and kept; read anew only when TZ has changed
  // since, as a test changes it. Without the memory to read it, UTC this
  // time.
  static LoadedZone cache;
  MutexLock lock(cache.mu);
  const char* tz = std::getenv("TZ");
  if (!cache.loaded || cache.tz.has_value() != (tz != nullptr) ||
      (tz != nullptr && *cache.tz != tz)) {
    try {
      cache.zone = LoadZone(tz);
      cache.tz = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
      cache.loaded = true;
    } catch (const std::bad_alloc&) {
      cache.zone = Zone();
      cache.loaded = false;
    }
  }
  if (!cache.zone.LocalTime(t, out)) *out = {};
}

int Pread(int fd, void* buf, size_t n, off_t offset, size_t* done) {
  ssize_t got;
  int err = Retry([&] { return got = ::pread(fd, buf, n, offset); });
  *done = err == 0 ? static_cast<size_t>(got) : 0;
  return err;
}

int Pwrite(int fd, const void* buf, size_t n, off_t offset, size_t* done) {
  ssize_t put;
  int err = Retry([&] { return put = ::pwrite(fd, buf, n, offset); });
  *done = err == 0 ? static_cast<size_t>(put) : 0;
  return err;
}

int Preadv(int fd, const struct iovec* v, int count, off_t offset, size_t* done) {
  ssize_t got;
  int err = Retry([&] { return got = ::preadv(fd, v, count, offset); });
  *done = err == 0 ? static_cast<size_t>(got) : 0;
  return err;
}

int AdviseRandom(int fd) { return ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM); }

int Pwritev(int fd, const struct iovec* v, int count, off_t offset, size_t* done) {
  ssize_t put;
  int err = Retry([&] { return put = ::pwritev(fd, v, count, offset); });
  *done = err == 0 ? static_cast<size_t>(put) : 0;
  return err;
}

int PreadNowait(int fd, void* buf, size_t n, off_t offset, size_t* done) {
  struct iovec v = {buf, n};
  ssize_t got;
  int err = Retry([&] { return got = ::preadv2(fd, &v, 1, offset, RWF_NOWAIT); });
  *done = err == 0 ? static_cast<size_t>(got) : 0;
  return err;
}

// Linux numbers every call since 424 alike on every architecture, each from
// its own base: cachestat came two after futex_waitv, whatever the base.
// Older C library headers know neither.
#if defined(__NR_cachestat)
#define STDSFTP_NR_CACHESTAT __NR_cachestat
#elif defined(__NR_futex_waitv)
#define STDSFTP_NR_CACHESTAT (__NR_futex_waitv + 2)
#endif

int Cachestat(int fd, uint64_t offset, uint64_t n, CacheState* out) {
#ifdef STDSFTP_NR_CACHESTAT
  // The kernel's layouts: whole 64-bit words, alike on every architecture.
  struct {
    uint64_t off, len;
  } range = {offset, n};
  struct {
    uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
  } cs = {};
  int err = Retry([&] { return ::syscall(STDSFTP_NR_CACHESTAT, fd, &range, &cs, 0u); });
  if (err == 0) *out = {cs.nr_cache, cs.nr_evicted};
  return err;
#else
  (void)fd;
  (void)offset;
  (void)n;
  (void)out;
  return ENOSYS;
#endif
}

int FstatfsType(int fd, uint64_t* type) {
  struct statfs st;
  int err = Retry([&] { return ::fstatfs(fd, &st); });
  // f_type is signed and of the word's width on some targets: the magic
  // numbers are compared as their low 32 bits.
  if (err == 0) *type = static_cast<uint32_t>(st.f_type);
  return err;
}

uint64_t ThreadSleeps() {
  struct rusage ru;
  if (::getrusage(RUSAGE_THREAD, &ru) != 0) return 0;
  return static_cast<uint64_t>(ru.ru_nvcsw);
}

int Pipe(Fd* read_end, Fd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  *read_end = Fd(fds[0]);
  *write_end = Fd(fds[1]);
  return 0;
}

static_assert(sizeof(off_t) == sizeof(loff_t), "offsets are 64-bit everywhere");

int Splice(int in, off_t* in_offset, int out, size_t n, size_t* done, bool nonblock) {
  const unsigned flags = SPLICE_F_MOVE | (nonblock ? SPLICE_F_NONBLOCK : 0u);
  ssize_t moved;
  int err = Retry([&] {
    return moved = ::splice(in, reinterpret_cast<loff_t*>(in_offset), out, nullptr, n, flags);
  });
  *done = err == 0 ? static_cast<size_t>(moved) : 0;
  return err;
}

int PipeSize(int fd, size_t* out) {
  int n;
  int err = Retry([&] { return n = ::fcntl(fd, F_GETPIPE_SZ); });
  *out = err == 0 ? static_cast<size_t>(n) : 0;
  return err;
}

int SetPipeSize(int fd, size_t want, size_t* got) {
  int n;
  int err = Retry([&] { return n = ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(want)); });
  *got = err == 0 ? static_cast<size_t>(n) : 0;
  return err;
}

int Unread(int fd, size_t* out) {
  *out = 0;
  // A reader gone takes nothing more: what the pipe holds stays there.
  struct pollfd p = {fd, 0, 0};
  int err = Retry([&] { return ::poll(&p, 1, 0); });
  if (err != 0) return err;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return EPIPE;
  struct stat st;
  err = Retry([&] { return ::fstat(fd, &st); });
  if (err != 0) return err;
  // A pipe counts what it holds; a socket what its peer has not yet taken.
  const unsigned long request = S_ISSOCK(st.st_mode) ? SIOCOUTQ : FIONREAD;
  int n = 0;
  err = Retry([&] { return ::ioctl(fd, request, &n); });
  *out = err == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  return err;
}

OutputKind KindOfOutput(int fd) {
  struct stat st;
  if (Retry([&] { return ::fstat(fd, &st); }) != 0) return OutputKind::kOther;
  if (S_ISFIFO(st.st_mode)) return OutputKind::kPipe;
  if (!S_ISSOCK(st.st_mode)) return OutputKind::kOther;
  int domain = 0, type = 0;
  socklen_t n = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &n) != 0) return OutputKind::kOther;
  n = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0) return OutputKind::kOther;
  return domain == AF_UNIX && type == SOCK_STREAM ? OutputKind::kUnixStream : OutputKind::kOther;
}

int AwaitReady(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  return Retry([&] { return ::poll(&p, 1, -1); });
}

uint64_t PageSize() {
  static const uint64_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint64_t>(n) : uint64_t{4096};
  }();
  return size;
}

int64_t MonotonicMicros() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
}

int Getdents(int fd, void* buf, size_t n, size_t* done) {
  ssize_t got;
  int err = Retry([&] { return got = ::getdents64(fd, buf, n); });
  *done = err == 0 ? static_cast<size_t>(got) : 0;
  return err;
}

int Read(int fd, void* buf, size_t n, size_t* done) {
  ssize_t got;
  int err = Retry([&] { return got = ::read(fd, buf, n); });
  *done = err == 0 ? static_cast<size_t>(got) : 0;
  return err;
}

int Writev(int fd, const struct iovec* pieces, size_t count, size_t* done) {
  ssize_t put;
  int err = Retry([&] { return put = ::writev(fd, pieces, static_cast<int>(count)); });
  *done = err == 0 ? static_cast<size_t>(put) : 0;
  return err;
}

struct timespec Now() {
  struct timespec ts {};
  // Cannot fail for this clock and a valid pointer.
  (void)clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int Dup2(int from, int to) {
  return Retry([&] { return ::dup2(from, to); });
}

int DefaultSignal(int sig) {
  if (::signal(sig, SIG_DFL) == SIG_ERR) return errno;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  return ::sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0 ? 0 : errno;
}

void Exit(int status) { ::_exit(status); }

}  // namespace stdsftp::sys
