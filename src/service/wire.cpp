// SPDX-License-Identifier: MIT
#include "service/wire.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace stdsftp {

// Builds reply packets and decodes request packets, with big-endian integers and length-prefixed
// strings. A reply starts in BeginPacket, which leaves a gap for the length; fields are then
// appended, and FinishPacket comes last because it derives the length from the final size. A
// request goes through Decode, which reads its fields with a FieldReader and checks once at the
// end whether they were complete. The decoded fields are views, so the request carries an owner of
// the bytes along with them.
Buffer::Buffer(size_t capacity) { Grow(capacity); }

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  // Without this check a self-move would free the block and then keep pointing at it.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Buffer::~Buffer() { std::free(data_); }

void Buffer::Grow(size_t need) {
  if (need <= capacity_) return;
  // Exactly what the first use asks (a DATA reply knows its size), doubling
  // after that.
  size_t cap = capacity_ == 0 ? (need < 64 ? 64 : need) : capacity_ * 2;
  // Doubling may fall short of one large append: with capacity 100, a need of 101 gives 200, but a
  // need of 500 gives 500.
  if (cap < need) cap = need;
  // realloc keeps the bytes already written; the new tail is uninitialised.
  void* p = std::realloc(data_, cap);
  // data_ is still unchanged here, so when realloc fails the old block stays owned and the
  // destructor frees it.
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
  capacity_ = cap;
}

void Buffer::Resize(size_t n) {
  Grow(n);
  size_ = n;
}

void Buffer::Append(const void* p, size_t n) {
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n == 0) return;
  Grow(size_ + n);
  std::memcpy(data_ + size_, p, n);
  size_ += n;
}

void Buffer::U32(uint32_t v) {
  uint8_t b[4];
  StoreU32(b, v);
  Append(b, 4);
}

void Buffer::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

void Buffer::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  Append(s);
}

// Overwrites bytes in place without growing or checking, so offset + 4 must lie within the current
// size.
void Buffer::PutU32At(size_t offset, uint32_t v) { StoreU32(data_ + offset, v); }

Buffer BeginPacket(uint8_t type, size_t reserve) {
  Buffer b(reserve < 5 ? 5 : reserve);
  b.Resize(4);
  b.U8(type);
  return b;
}

void FinishPacket(Buffer& packet) {
  // The length excludes its own four bytes: a type byte and an id make 9 bytes in the buffer and a
  // length of 5.
  packet.PutU32At(0, static_cast<uint32_t>(packet.size() - 4));
}

uint32_t FieldReader::U32() {
  if (!ok_ || rest_.size() < 4) {
    ok_ = false;
    return 0;
  }
  uint32_t v = LoadU32(reinterpret_cast<const uint8_t*>(rest_.data()));
  rest_.remove_prefix(4);
  return v;
}

uint64_t FieldReader::U64() {
  if (!ok_ || rest_.size() < 8) {
    ok_ = false;
    return 0;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(rest_.data());
  uint64_t v = uint64_t{LoadU32(p)} << 32 | LoadU32(p + 4);
  rest_.remove_prefix(8);
  return v;
}

std::string_view FieldReader::String() {
  if (!ok_ || rest_.size() < 4) {
    ok_ = false;
    return {};
  }
  uint32_t n = LoadU32(reinterpret_cast<const uint8_t*>(rest_.data()));
  // Subtracting from the size, known to be at least 4, cannot wrap, whereas 4 + n in 32 bits would
  // turn 0xFFFFFFFF into 3.
  if (rest_.size() - 4 < n) {
    ok_ = false;  // an incomplete string is empty, never cut short
    return {};
  }
  std::string_view s = rest_.substr(4, n);
  rest_.remove_prefix(4 + size_t{n});
  return s;
}

bool IsAcceptedType(uint8_t type) {
  return (type >= SSH_FXP_OPEN && type <= SSH_FXP_SYMLINK) ||
         type == SSH_FXP_INIT || type == SSH_FXP_EXTENDED;
}

Request Decode(Buffer packet) {
  auto owned = std::make_shared<Buffer>(std::move(packet));
  // Taken only once the buffer has its final place on the heap, and before `owned` is moved from;
  // moving the pointer leaves the bytes where they are.
  std::string_view bytes = owned->view();
  return Decode(bytes, std::move(owned));
}

Request Decode(std::string_view packet, std::shared_ptr<const void> hold) {
  Request r;
  r.hold = std::move(hold);
  // Needs a packet of at least one byte.
  r.type = static_cast<uint8_t>(packet[0]);
  FieldReader f(packet.substr(1));
  switch (r.type) {
    case SSH_FXP_INIT:
      f.U32();  // version, not used
      // Ends on any input, since String either consumes at least four bytes or clears ok().
      while (f.ok() && !f.AtEnd()) {
        f.String();  // extension name and data, not used
        f.String();
      }
      break;
    case SSH_FXP_OPEN:
      r.id = f.U32();
      r.path = f.String();
      r.pflags = f.U32();
      r.attr_flags = f.U32();
      // Rest checks nothing, so an attribute block that is too short does not set `bad` here.
      r.data = f.Rest();  // the attribute fields, fetched when used
      break;
    case SSH_FXP_CLOSE:
    case SSH_FXP_FSTAT:
    case SSH_FXP_READDIR:
      r.id = f.U32();
      r.handle = f.String();
      break;
    case SSH_FXP_READ:
      r.id = f.U32();
      r.handle = f.String();
      r.offset = f.U64();
      r.length = f.U32();
      break;
    case SSH_FXP_WRITE:
      r.id = f.U32();
      r.handle = f.String();
      r.offset = f.U64();
      r.data = f.String();
      break;
    case SSH_FXP_LSTAT:
    case SSH_FXP_STAT:
    case SSH_FXP_REMOVE:
    case SSH_FXP_RMDIR:
    case SSH_FXP_REALPATH:
    case SSH_FXP_READLINK:
    case SSH_FXP_OPENDIR:
      r.id = f.U32();
      r.path = f.String();
      break;
    case SSH_FXP_MKDIR:
      r.id = f.U32();
      r.path = f.String();
      r.attr_flags = f.U32();
      r.data = f.Rest();
      break;
    case SSH_FXP_RENAME:
    case SSH_FXP_SYMLINK:
      r.id = f.U32();
      r.path = f.String();
      r.path2 = f.String();
      break;
    case SSH_FXP_SETSTAT:
      r.id = f.U32();
      r.path = f.String();
      r.attr_flags = f.U32();
      r.data = f.Rest();  // fetched field by field when applied
      break;
    case SSH_FXP_FSETSTAT:
      r.id = f.U32();
      r.handle = f.String();
      r.attr_flags = f.U32();
      r.data = f.Rest();
      break;
    case SSH_FXP_EXTENDED: {
      r.id = f.U32();
      r.ext_name = f.String();
      if (!f.ok()) break;
      // An unknown name is answered without looking further: not bad.
      if (r.ext_name == kExtStatvfs) {
        r.path = f.String();
      } else if (r.ext_name == kExtPosixRename || r.ext_name == kExtHardlink) {
        r.path = f.String();
        r.path2 = f.String();
      }
      break;
    }
    default:
      break;
  }
  // Bytes left over after the last field do not make a request bad.
  r.bad = !f.ok();
  return r;
}

NameReply::NameReply(uint32_t id, size_t reserve)
    : packet_(BeginPacket(SSH_FXP_NAME, reserve)) {
  packet_.U32(id);
  packet_.U32(0);  // count, filled by Finish
}

void NameReply::Add(std::string_view filename, std::string_view longname,
                    std::string_view attrs) {
  packet_.String(filename);
  packet_.String(longname);
  packet_.Append(attrs);
  ++count_;
}

Buffer NameReply::Finish() {
  // The count sits after the length (4), the type (1) and the id (4), hence offset 9.
  packet_.PutU32At(9, count_);
  FinishPacket(packet_);
  // Buffer cannot be copied, and a member is not moved implicitly on return. This empties packet_,
  // so Finish is called once, after the last Add.
  return std::move(packet_);
}

}  // namespace stdsftp
