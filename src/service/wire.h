// SPDX-License-Identifier: MIT
// Wire encoding of SFTP version 3: packet types and constants, an owning
// byte buffer that replies are built in, a field reader with the decoder
// contract (stop at the first incomplete field, later fields zero or empty),
// and the decoded request record that travels between the session's tasks.
//
// Thread contract: values of these types are owned by one task at a time and
// moved between tasks; nothing here is shared.
#ifndef STDSFTP_SERVICE_WIRE_H_
#define STDSFTP_SERVICE_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace stdsftp {

// Packet types.
inline constexpr uint8_t SSH_FXP_INIT = 1;
inline constexpr uint8_t SSH_FXP_VERSION = 2;
inline constexpr uint8_t SSH_FXP_OPEN = 3;
inline constexpr uint8_t SSH_FXP_CLOSE = 4;
inline constexpr uint8_t SSH_FXP_READ = 5;
inline constexpr uint8_t SSH_FXP_WRITE = 6;
inline constexpr uint8_t SSH_FXP_LSTAT = 7;
inline constexpr uint8_t SSH_FXP_FSTAT = 8;
inline constexpr uint8_t SSH_FXP_SETSTAT = 9;
inline constexpr uint8_t SSH_FXP_FSETSTAT = 10;
inline constexpr uint8_t SSH_FXP_OPENDIR = 11;
inline constexpr uint8_t SSH_FXP_READDIR = 12;
inline constexpr uint8_t SSH_FXP_REMOVE = 13;
inline constexpr uint8_t SSH_FXP_MKDIR = 14;
inline constexpr uint8_t SSH_FXP_RMDIR = 15;
inline constexpr uint8_t SSH_FXP_REALPATH = 16;
inline constexpr uint8_t SSH_FXP_STAT = 17;
inline constexpr uint8_t SSH_FXP_RENAME = 18;
inline constexpr uint8_t SSH_FXP_READLINK = 19;
inline constexpr uint8_t SSH_FXP_SYMLINK = 20;
inline constexpr uint8_t SSH_FXP_STATUS = 101;
inline constexpr uint8_t SSH_FXP_HANDLE = 102;
inline constexpr uint8_t SSH_FXP_DATA = 103;
inline constexpr uint8_t SSH_FXP_NAME = 104;
inline constexpr uint8_t SSH_FXP_ATTRS = 105;
inline constexpr uint8_t SSH_FXP_EXTENDED = 200;
inline constexpr uint8_t SSH_FXP_EXTENDED_REPLY = 201;

// Status codes.
inline constexpr uint32_t SSH_FX_OK = 0;
inline constexpr uint32_t SSH_FX_EOF = 1;
inline constexpr uint32_t SSH_FX_NO_SUCH_FILE = 2;
inline constexpr uint32_t SSH_FX_PERMISSION_DENIED = 3;
inline constexpr uint32_t SSH_FX_FAILURE = 4;
inline constexpr uint32_t SSH_FX_BAD_MESSAGE = 5;
inline constexpr uint32_t SSH_FX_NO_CONNECTION = 6;
inline constexpr uint32_t SSH_FX_CONNECTION_LOST = 7;
inline constexpr uint32_t SSH_FX_OP_UNSUPPORTED = 8;

// Open flags.
inline constexpr uint32_t SSH_FXF_READ = 0x01;
inline constexpr uint32_t SSH_FXF_WRITE = 0x02;
inline constexpr uint32_t SSH_FXF_APPEND = 0x04;
inline constexpr uint32_t SSH_FXF_CREAT = 0x08;
inline constexpr uint32_t SSH_FXF_TRUNC = 0x10;
inline constexpr uint32_t SSH_FXF_EXCL = 0x20;

// Attribute flags.
inline constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
inline constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
inline constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
inline constexpr uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;
inline constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// Limits.
inline constexpr uint32_t kMaxPacket = 262144;  // length field, type included
inline constexpr uint32_t kMaxReadData = 32768;  // data of one SSH_FXP_DATA

// Extension names, compared byte for byte.
inline constexpr std::string_view kExtHardlink = "hardlink@openssh.com";
inline constexpr std::string_view kExtPosixRename = "posix-rename@openssh.com";
inline constexpr std::string_view kExtStatvfs = "statvfs@openssh.com";

// An owning byte buffer whose bytes are left uninitialised when it grows, so a
// reply can reserve room for file data and have pread fill it in place.
class Buffer {
 public:
  Buffer() = default;
  // Room for `capacity` bytes.
  explicit Buffer(size_t capacity);
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // Sets the size; bytes beyond the old size are uninitialised.
  void Resize(size_t n);
  void Append(const void* p, size_t n);
  void Append(std::string_view s) { Append(s.data(), s.size()); }
  void U8(uint8_t v) { Append(&v, 1); }
  void U32(uint32_t v);
  void U64(uint64_t v);
  void String(std::string_view s);
  void PutU32At(size_t offset, uint32_t v);

 private:
  void Grow(size_t need);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// Starts a reply packet: a length field to be filled by FinishPacket, then the
// type byte.
Buffer BeginPacket(uint8_t type, size_t reserve = 64);
// Puts the number of bytes after the length field into the length field.
void FinishPacket(Buffer& packet);

inline uint32_t LoadU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 |
         uint32_t{p[3]};
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Reads fields in order. At the first incomplete field it stops for good:
// that field and every later one read as zero or empty, and ok() is false.
class FieldReader {
 public:
  explicit FieldReader(std::string_view bytes) : rest_(bytes) {}
  uint32_t U32();
  uint64_t U64();
  std::string_view String();
  std::string_view Rest() const { return ok_ ? rest_ : std::string_view(); }
  bool AtEnd() const { return rest_.empty(); }
  bool ok() const { return ok_; }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// A decoded request. The views point into the packet's bytes, which `hold`
// keeps alive, so they stay valid when the request is moved between tasks.
struct Request {
  uint8_t type = 0;
  uint32_t arrival = 0;  // 1 for the first packet of the session
  uint32_t id = 0;
  std::string_view path;     // path, filename, old path, target, existing path
  std::string_view path2;    // new path, link path
  std::string_view handle;
  std::string_view data;     // WRITE data; SETSTAT/FSETSTAT attribute data
  std::string_view ext_name; // SSH_FXP_EXTENDED
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t pflags = 0;
  uint32_t attr_flags = 0;
  bool bad = false;  // decoding stopped with "packet too short"
  std::shared_ptr<const void> hold;  // owner of the packet's bytes
};

// Whether a type byte is one of the accepted request types.
bool IsAcceptedType(uint8_t type);

// Decodes `packet` (type byte and body) into a request of an accepted type;
// sets `bad` when the body ends before a field is complete. `hold` owns the
// bytes `packet` views.
Request Decode(std::string_view packet, std::shared_ptr<const void> hold);
// The same for a packet in a buffer of its own, which the request takes.
Request Decode(Buffer packet);

// The SSH_FXP_NAME layout, shared by READDIR, READLINK and REALPATH.
class NameReply {
 public:
  explicit NameReply(uint32_t id, size_t reserve = 256);
  // Appends one entry: filename, longname, then the attribute block bytes.
  void Add(std::string_view filename, std::string_view longname,
           std::string_view attrs);
  uint32_t count() const { return count_; }
  Buffer Finish();

 private:
  Buffer packet_;
  uint32_t count_ = 0;
};

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_WIRE_H_
