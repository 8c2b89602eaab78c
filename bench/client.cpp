// SPDX-License-Identifier: MIT
#include "client.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "process.h"

namespace stdsftp::bench {

namespace {

// Replies larger than this are a broken server, not a big directory.
constexpr size_t kMaxReply = 16 << 20;
// Each read asks for at least this much room, so replies arrive in as few
// system calls as the pipe allows.
constexpr size_t kReadRoom = 1 << 20;

uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}

}  // namespace

// Checks the room before it loads, then steps past the four bytes, so calls take fields strictly
// in order. U64, String and SkipAttrs all rely on this check.
uint32_t Fields::U32() {
  if (left() < 4) Fail("reply too short");
  uint32_t v = Load32(p_);
  p_ += 4;
  return v;
}

// Two separate statements fix the order, high half first. With 6 bytes left the first half is
// taken and the second fails the run.
uint64_t Fields::U64() {
  uint64_t hi = U32();
  return hi << 32 | U32();
}

// The view points into the reply's bytes, nothing is copied, so it goes stale with the Reply. The
// length is compared with what is left after the length field itself.
std::string_view Fields::String() {
  uint32_t n = U32();
  if (left() < n) Fail("reply too short");
  std::string_view s(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return s;
}

// Fields must be taken in this order because each is present only if its flag is set. The U64
// calls for UIDGID and ACMODTIME each skip a pair of 32-bit values at once.
void Fields::SkipAttrs() {
  uint32_t flags = U32();
  if (flags & SSH_FILEXFER_ATTR_SIZE) U64();
  if (flags & SSH_FILEXFER_ATTR_UIDGID) U64();
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) U32();
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) U64();
  if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
    for (uint32_t n = U32(); n > 0; --n) {
      String();
      String();
    }
  }
}

std::string Reply::Describe() const {
  if (type != SSH_FXP_STATUS) return "reply type " + std::to_string(type);
  Fields f = fields();
  uint32_t code = f.U32();
  // The message is taken only if its length field can be there, so a status that ends after the
  // code is still described.
  std::string text(f.left() >= 4 ? f.String() : std::string_view());
  return "status " + std::to_string(code) + " \"" + text + "\"";
}

void Reply::ExpectStatus(uint32_t code, std::string_view what) const {
  if (type == SSH_FXP_STATUS && fields().U32() == code) return;
  Fail(std::string(what) + ": " + Describe());
}

// The descriptors are borrowed: nothing in this class closes them. The input buffer starts at 4
// MiB, four times the room each read asks for.
Client::Client(int to_server, int from_server)
    : to_server_(to_server), from_server_(from_server), in_(4 * kReadRoom) {
  out_.reserve(64 << 10);
}

// Remembers the packet's start as an index, not a pointer, since out_ may move as it grows. Each
// Begin needs its End before the next one, or the length stays 0.
void Client::Begin(uint8_t type) {
  packet_start_ = out_.size();
  U32(0);  // the length, set by End
  U8(type);
}

// The length leaves out its own four bytes but counts data sent from elsewhere. A CLOSE with a
// 4-byte handle adds 17 bytes to out_, so the length is 13.
void Client::End(size_t external_bytes) {
  uint32_t len =
      static_cast<uint32_t>(out_.size() - packet_start_ - 4 + external_bytes);
  uint8_t* p = &out_[packet_start_];
  p[0] = static_cast<uint8_t>(len >> 24);
  p[1] = static_cast<uint8_t>(len >> 16);
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
}

void Client::U32(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  out_.insert(out_.end(), b, b + 4);
}

void Client::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

void Client::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
}

void Client::Init() {
  Begin(SSH_FXP_INIT);
  // The protocol version stands where other requests carry their id.
  U32(3);
  End();
  Flush();
  Reply r = Next();
  if (r.type != SSH_FXP_VERSION) Fail("INIT: " + r.Describe());
}

void Client::PutOpen(uint32_t id, std::string_view path, uint32_t pflags) {
  Begin(SSH_FXP_OPEN);
  U32(id);
  String(path);
  U32(pflags);
  U32(0);  // no attributes
  End();
}

void Client::PutClose(uint32_t id, std::string_view handle) {
  Begin(SSH_FXP_CLOSE);
  U32(id);
  String(handle);
  End();
}

void Client::PutRead(uint32_t id, std::string_view handle, uint64_t offset,
                     uint32_t length) {
  Begin(SSH_FXP_READ);
  U32(id);
  String(handle);
  U64(offset);
  U32(length);
  End();
}

void Client::PutWrite(uint32_t id, std::string_view handle, uint64_t offset,
                      const uint8_t* data, uint32_t length) {
  Begin(SSH_FXP_WRITE);
  U32(id);
  String(handle);
  U64(offset);
  U32(length);
  End(length);
  // The data is not copied into out_, so the batch is cut here: first all bytes encoded since the
  // last cut, this header included, then the caller's data. Requests queued earlier thus keep
  // their place in the stream.
  segments_.push_back({nullptr, flushed_to_, out_.size() - flushed_to_});
  segments_.push_back({data, 0, length});
  flushed_to_ = out_.size();
}

void Client::PutStat(uint32_t id, std::string_view path) {
  Begin(SSH_FXP_STAT);
  U32(id);
  String(path);
  End();
}

void Client::PutOpendir(uint32_t id, std::string_view path) {
  Begin(SSH_FXP_OPENDIR);
  U32(id);
  String(path);
  End();
}

void Client::PutReaddir(uint32_t id, std::string_view handle) {
  Begin(SSH_FXP_READDIR);
  U32(id);
  String(handle);
  End();
}

void Client::Flush() {
  // Requests after the last PutWrite, or all of them if there was none, are not in a segment yet.
  if (out_.size() > flushed_to_) {
    segments_.push_back({nullptr, flushed_to_, out_.size() - flushed_to_});
    flushed_to_ = out_.size();
  }
  std::vector<iovec>& iov = iov_;
  iov.clear();
  // Offsets become pointers only now, when out_ will not grow again before the bytes are written.
  for (const Segment& s : segments_) {
    const uint8_t* p = s.external ? s.external : out_.data() + s.offset;
    iov.push_back({const_cast<uint8_t*>(p), s.size});
  }
  size_t at = 0;
  while (at < iov.size()) {
    // At most max_write_ bytes a call (but at least one piece).
    size_t n = 0, bytes = 0;
    // A limit of 100 with pieces of 40, 50 and 30 bytes sends the first two, 90 bytes, and leaves
    // the third. The test for n == 0 lets a piece above the limit through, which would otherwise
    // never be sent.
    while (at + n < iov.size() && n < IOV_MAX &&
           (n == 0 || bytes + iov[at + n].iov_len <= max_write_)) {
      bytes += iov[at + n].iov_len;
      ++n;
    }
    ssize_t w = writev(to_server_, &iov[at], static_cast<int>(n));
    if (w < 0) {
      if (errno == EINTR) {
        CheckWatchdog();
        continue;
      }
      FailErrno("write to the server");
    }
    size_t left = static_cast<size_t>(w);
    // A short write is resumed, not repeated. If pieces of 29 and 100 bytes are followed by a
    // result of 60, the first is dropped and the second goes on 31 bytes in, with 69 left.
    while (at < iov.size() && left >= iov[at].iov_len) {
      left -= iov[at].iov_len;
      ++at;
    }
    if (left > 0) {
      iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + left;
      iov[at].iov_len -= left;
    }
  }
  segments_.clear();
  out_.clear();
  flushed_to_ = 0;
}

// Testing for four bytes first keeps the unsigned subtraction from wrapping.
bool Client::HasReply() const {
  size_t have = in_end_ - in_start_;
  return have >= 4 && have - 4 >= Load32(&in_[in_start_]);
}

Reply Client::Next() {
  for (;;) {
    size_t have = in_end_ - in_start_;
    size_t need = 4;
    if (have >= 4) {
      uint32_t len = Load32(&in_[in_start_]);
      // The length comes from the server, so it is bounded before it sizes the buffer. Zero is
      // refused because the type byte must be there and size is len - 1.
      if (len == 0 || len > kMaxReply) Fail("bad reply length");
      need = 4 + size_t{len};
      if (have >= need) {
        const uint8_t* p = &in_[in_start_ + 4];
        // The reply counts as consumed already, but its bytes stay in place until a later call
        // moves or overwrites them.
        in_start_ += need;
        Reply r;
        r.type = p[0];
        r.body = p + 1;
        r.size = len - 1;
        if (r.type != SSH_FXP_VERSION) {
          if (r.size < 4) Fail("reply too short");
          r.id = Load32(r.body);
          r.body += 4;
          r.size -= 4;
        }
        return r;
      }
    }
    // Make room: move the partial reply to the front when the tail is short
    // of room, and grow only for a reply larger than the buffer.
    if (in_.size() - in_end_ < kReadRoom || in_.size() - in_start_ < need) {
      // The ranges may overlap, hence memmove. This is what invalidates the Reply handed out
      // before.
      std::memmove(in_.data(), in_.data() + in_start_, have);
      in_start_ = 0;
      in_end_ = have;
      if (in_.size() < need + kReadRoom) in_.resize(need + kReadRoom);
    }
    size_t got =
        ReadSome(from_server_, in_.data() + in_end_, in_.size() - in_end_);
    if (got == 0) Fail("the server closed its output");
    in_end_ += got;
  }
}

// The reply is not matched to an id, so no earlier request may still be awaiting its answer.
Reply Client::Call() {
  Flush();
  return Next();
}

std::string Client::Open(uint32_t id, std::string_view path, uint32_t pflags) {
  PutOpen(id, path, pflags);
  Reply r = Call();
  if (r.type != SSH_FXP_HANDLE)
    Fail("OPEN " + std::string(path) + ": " + r.Describe());
  // The handle is copied out, since the next reply may overwrite the buffer it lies in.
  return std::string(r.fields().String());
}

std::string Client::Opendir(uint32_t id, std::string_view path) {
  PutOpendir(id, path);
  Reply r = Call();
  if (r.type != SSH_FXP_HANDLE)
    Fail("OPENDIR " + std::string(path) + ": " + r.Describe());
  return std::string(r.fields().String());
}

void Client::Close(uint32_t id, std::string_view handle) {
  PutClose(id, handle);
  Call().ExpectStatus(SSH_FX_OK, "CLOSE");
}

}  // namespace stdsftp::bench
