// SPDX-License-Identifier: MIT
// stdsftp-responder: the transfer reference. One thread reads requests
// from standard input and answers them on standard output in order. A WRITE
// has its data written with pwrite and gets SSH_FX_OK: the plain copying
// loop a server's upload is measured against. A READ gets its DATA header
// written, then its bytes spliced from the file into the output where that
// is a pipe (copied with pread and write elsewhere): the one-thread
// splicing loop a server's download is measured against, as the bare pipe
// is their ceiling.
//
// It answers only what the benchmark's transfers send: INIT, OPEN, READ,
// WRITE and CLOSE (anything else gets SSH_FX_OP_UNSUPPORTED). Its files do
// not change while it reads them: a READ's length comes from the size at
// OPEN. Input is read in large pieces and the replies to every packet of
// one read leave together (spliced data in their place between them). Exits 0 at the end of
// input between packets, 1 on anything else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5,
                  kWrite = 6;
constexpr uint8_t kStatus = 101, kHandle = 102, kData = 103;
constexpr uint32_t kOk = 0, kEof = 1, kFailure = 4, kUnsupported = 8;
constexpr uint32_t kFlagRead = 1, kFlagWrite = 2, kFlagCreat = 8, kFlagTrunc = 16;
constexpr size_t kBuffer = 512 << 10;  // two packets of the largest size

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "stdsftp-responder: %s: %s\n", what, std::strerror(errno));
  _exit(1);
}

uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

class Out {
 public:
  void U8(uint8_t v) { b_.push_back(v); }
  void U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<uint8_t>(v >> s));
  }
  void Begin(uint8_t type) {
    start_ = b_.size();
    U32(0);
    U8(type);
  }
  // `following`: bytes of the packet that go out after the buffer.
  void End(size_t following = 0) {
    uint32_t n = static_cast<uint32_t>(b_.size() - start_ - 4 + following);
    for (int i = 0; i < 4; ++i) b_[start_ + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  }
  void Status(uint32_t id, uint32_t code) {
    Begin(kStatus);
    U32(id);
    U32(code);
    U32(0);  // message
    U32(0);  // language tag
    End();
  }
  void Flush() {
    size_t at = 0;
    while (at < b_.size()) {
      ssize_t n = write(1, b_.data() + at, b_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("write");
      at += static_cast<size_t>(n);
    }
    b_.clear();
  }
  std::vector<uint8_t> b_;

 private:
  size_t start_ = 0;
};

// A field that runs past the packet fails the responder: the benchmark's
// client never sends one.
struct Fields {
  const uint8_t* p;
  const uint8_t* end;
  uint32_t U32() {
    if (end - p < 4) Bad();
    uint32_t v = ::U32(p);
    p += 4;
    return v;
  }
  uint64_t U64() {
    uint64_t hi = U32();
    return hi << 32 | U32();
  }
  std::string_view String() {
    uint32_t n = U32();
    if (static_cast<size_t>(end - p) < n) Bad();
    std::string_view s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  [[noreturn]] static void Bad() {
    std::fputs("stdsftp-responder: packet too short\n", stderr);
    _exit(1);
  }
};

struct File {
  int fd;
  uint64_t size;  // at OPEN
};
std::vector<File> files;  // by handle number; fd -1 once closed
bool out_is_pipe;

const File* FileOf(std::string_view handle) {
  unsigned long n = 0;
  for (char c : handle) n = n * 10 + static_cast<unsigned>(c - '0');
  return n < files.size() && !handle.empty() && files[n].fd >= 0 ? &files[n]
                                                                 : nullptr;
}

// n bytes of fd at offset onto the output, after everything buffered.
bool SendData(int fd, uint64_t offset, size_t n, Out& out) {
  if (out_is_pipe) {
    out.Flush();
    loff_t at = static_cast<loff_t>(offset);
    while (n > 0) {
      ssize_t r = splice(fd, &at, 1, nullptr, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) Die("splice");
      if (r == 0) return false;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  size_t base = out.b_.size();
  out.b_.resize(base + n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, out.b_.data() + base + got, n - got,
                      static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void Serve(const uint8_t* packet, uint32_t len, Out& out) {
  Fields f{packet + 1, packet + len};
  const uint8_t type = packet[0];
  if (type == kInit) {
    out.Begin(kVersion);
    out.U32(3);
    out.End();
    return;
  }
  const uint32_t id = f.U32();
  if (type == kRead) {
    const File* file = FileOf(f.String());
    uint64_t offset = f.U64();
    uint32_t want = f.U32();
    if (!file) {
      out.Status(id, kFailure);
    } else if (offset >= file->size) {
      out.Status(id, kEof);
    } else {
      size_t n = static_cast<size_t>(std::min<uint64_t>(want, file->size - offset));
      out.Begin(kData);
      out.U32(id);
      out.U32(static_cast<uint32_t>(n));
      out.End(n);
      // The header promised n bytes: a file that shrank cannot be answered.
      if (!SendData(file->fd, offset, n, out)) {
        std::fputs("stdsftp-responder: the file shrank\n", stderr);
        _exit(1);
      }
    }
  } else if (type == kWrite) {
    const File* file = FileOf(f.String());
    int fd = file ? file->fd : -1;
    uint64_t offset = f.U64();
    std::string_view data = f.String();
    size_t put = 0;
    while (fd >= 0 && put < data.size()) {
      ssize_t n = pwrite(fd, data.data() + put, data.size() - put,
                         static_cast<off_t>(offset + put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    out.Status(id, put == data.size() ? kOk : kFailure);
  } else if (type == kOpen) {
    std::string path(f.String());
    uint32_t pflags = f.U32();
    int flags = (pflags & kFlagRead) && (pflags & kFlagWrite) ? O_RDWR
                : (pflags & kFlagWrite)                       ? O_WRONLY
                                                              : O_RDONLY;
    if (pflags & kFlagCreat) flags |= O_CREAT;
    if (pflags & kFlagTrunc) flags |= O_TRUNC;
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      out.Status(id, kFailure);
      return;
    }
    std::string handle = std::to_string(files.size());
    files.push_back({fd, static_cast<uint64_t>(st.st_size)});
    out.Begin(kHandle);
    out.U32(id);
    out.U32(static_cast<uint32_t>(handle.size()));
    out.b_.insert(out.b_.end(), handle.begin(), handle.end());
    out.End();
  } else if (type == kClose) {
    std::string_view handle = f.String();
    const File* file = FileOf(handle);
    int fd = file ? file->fd : -1;
    if (fd >= 0) files[std::stoul(std::string(handle))].fd = -1;
    out.Status(id, fd >= 0 && close(fd) == 0 ? kOk : kFailure);
  } else {
    out.Status(id, kUnsupported);
  }
}

}  // namespace

int main() {
  struct stat st;
  out_is_pipe = fstat(1, &st) == 0 && S_ISFIFO(st.st_mode);
  std::vector<uint8_t> in(kBuffer);
  Out out;
  size_t begin = 0, end = 0;
  for (;;) {
    ssize_t n = read(0, in.data() + end, in.size() - end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("read");
    if (n == 0) return begin == end ? 0 : 1;
    end += static_cast<size_t>(n);
    while (end - begin >= 4) {
      uint32_t len = U32(in.data() + begin);
      if (len == 0 || len > (256 << 10)) Fields::Bad();
      if (end - begin < 4 + size_t{len}) break;
      Serve(in.data() + begin + 4, len, out);
      begin += 4 + size_t{len};
    }
    if (!out.b_.empty()) out.Flush();
    // The packet begun goes to the front once a whole one might not fit.
    if (in.size() - begin < (256 << 10) + 4) {
      std::memmove(in.data(), in.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
  }
}
