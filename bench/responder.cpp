// SPDX-License-Identifier: MIT
// stdsftp-responder: the upload reference. One thread reads WRITE packets
// from standard input, writes their data with pwrite, and answers
// SSH_FX_OK on standard output: the plain copying loop a server's upload is
// measured against, as the bare pipe is for downloads.
//
// It answers only what the benchmark's upload sends: INIT, OPEN, WRITE and
// CLOSE (anything else gets SSH_FX_OP_UNSUPPORTED). Input is read in large
// pieces and the replies to every packet of one read leave in one write.
// Exits 0 at the end of input between packets, 1 on anything else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kWrite = 6;
constexpr uint8_t kStatus = 101, kHandle = 102;
constexpr uint32_t kOk = 0, kFailure = 4, kUnsupported = 8;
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
  void End() {
    uint32_t n = static_cast<uint32_t>(b_.size() - start_ - 4);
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

std::vector<int> files;  // by handle number; -1 once closed

int FileOf(std::string_view handle) {
  unsigned long n = 0;
  for (char c : handle) n = n * 10 + static_cast<unsigned>(c - '0');
  return n < files.size() && !handle.empty() ? files[n] : -1;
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
  if (type == kWrite) {
    int fd = FileOf(f.String());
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
    if (fd < 0) {
      out.Status(id, kFailure);
      return;
    }
    std::string handle = std::to_string(files.size());
    files.push_back(fd);
    out.Begin(kHandle);
    out.U32(id);
    out.U32(static_cast<uint32_t>(handle.size()));
    out.b_.insert(out.b_.end(), handle.begin(), handle.end());
    out.End();
  } else if (type == kClose) {
    std::string_view handle = f.String();
    int fd = FileOf(handle);
    if (fd >= 0) files[std::stoul(std::string(handle))] = -1;
    out.Status(id, fd >= 0 && close(fd) == 0 ? kOk : kFailure);
  } else {
    out.Status(id, kUnsupported);
  }
}

}  // namespace

int main() {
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
