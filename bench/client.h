// SPDX-License-Identifier: MIT
// The client end of one SFTP version 3 session on two pipes, built for
// speed: requests are encoded into one buffer (file data stays where the
// caller keeps it) and sent together by one writev; replies are taken from
// large reads and parsed in place.
//
// Thread contract: one thread owns a Client. A Reply points into the
// client's buffer and is valid until the next call of Next.
#ifndef STDSFTP_BENCH_CLIENT_H_
#define STDSFTP_BENCH_CLIENT_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace stdsftp::bench {

inline constexpr uint8_t SSH_FXP_INIT = 1;
inline constexpr uint8_t SSH_FXP_VERSION = 2;
inline constexpr uint8_t SSH_FXP_OPEN = 3;
inline constexpr uint8_t SSH_FXP_CLOSE = 4;
inline constexpr uint8_t SSH_FXP_READ = 5;
inline constexpr uint8_t SSH_FXP_WRITE = 6;
inline constexpr uint8_t SSH_FXP_OPENDIR = 11;
inline constexpr uint8_t SSH_FXP_READDIR = 12;
inline constexpr uint8_t SSH_FXP_STAT = 17;
inline constexpr uint8_t SSH_FXP_STATUS = 101;
inline constexpr uint8_t SSH_FXP_HANDLE = 102;
inline constexpr uint8_t SSH_FXP_DATA = 103;
inline constexpr uint8_t SSH_FXP_NAME = 104;
inline constexpr uint8_t SSH_FXP_ATTRS = 105;

inline constexpr uint32_t SSH_FX_OK = 0;
inline constexpr uint32_t SSH_FX_EOF = 1;

inline constexpr uint32_t SSH_FXF_READ = 0x01;
inline constexpr uint32_t SSH_FXF_WRITE = 0x02;
inline constexpr uint32_t SSH_FXF_CREAT = 0x08;
inline constexpr uint32_t SSH_FXF_TRUNC = 0x10;

inline constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
inline constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
inline constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
inline constexpr uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;
inline constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// Takes fields from a reply body; a field that runs past the end fails the
// run.
class Fields {
 public:
  Fields(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
  uint32_t U32();
  uint64_t U64();
  std::string_view String();
  // Skips one attribute block.
  void SkipAttrs();
  size_t left() const { return static_cast<size_t>(end_ - p_); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

struct Reply {
  uint8_t type = 0;
  uint32_t id = 0;                // none for SSH_FXP_VERSION
  const uint8_t* body = nullptr;  // after the id
  size_t size = 0;
  Fields fields() const { return Fields(body, size); }
  // Fails the run unless this is a status with `code`.
  void ExpectStatus(uint32_t code, std::string_view what) const;
  // The status code and message, for failure texts.
  std::string Describe() const;
};

class Client {
 public:
  Client(int to_server, int from_server);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends SSH_FXP_INIT and waits for SSH_FXP_VERSION.
  void Init();

  // Requests, queued until Flush.
  void PutOpen(uint32_t id, std::string_view path, uint32_t pflags);
  void PutClose(uint32_t id, std::string_view handle);
  void PutRead(uint32_t id, std::string_view handle, uint64_t offset,
               uint32_t length);
  // `data` is sent from where it lies: it must stay valid until Flush.
  void PutWrite(uint32_t id, std::string_view handle, uint64_t offset,
                const uint8_t* data, uint32_t length);
  void PutStat(uint32_t id, std::string_view path);
  void PutOpendir(uint32_t id, std::string_view path);
  void PutReaddir(uint32_t id, std::string_view handle);
  // The most bytes one writev carries; a request is never split for it.
  void set_max_write(size_t bytes) { max_write_ = bytes; }
  bool HasQueued() const {
    return !segments_.empty() || out_.size() > flushed_to_;
  }
  void Flush();

  // The next reply, read from the server as needed.
  Reply Next();
  // Whether a whole reply is buffered, so Next will not block.
  bool HasReply() const;

  // One request, one reply: flushes and waits.
  Reply Call();
  // OPEN or OPENDIR through Call; returns the handle.
  std::string Open(uint32_t id, std::string_view path, uint32_t pflags);
  std::string Opendir(uint32_t id, std::string_view path);
  void Close(uint32_t id, std::string_view handle);

 private:
  struct Segment {
    const uint8_t* external;  // nullptr: bytes of out_ from `offset`
    size_t offset;
    size_t size;
  };

  void Begin(uint8_t type);
  void End(size_t external_bytes = 0);
  void U8(uint8_t v) { out_.push_back(v); }
  void U32(uint32_t v);
  void U64(uint64_t v);
  void String(std::string_view s);

  const int to_server_;
  const int from_server_;
  std::vector<uint8_t> out_;
  size_t packet_start_ = 0;  // of the packet being encoded
  size_t flushed_to_ = 0;    // out_ bytes already in segments_
  std::vector<Segment> segments_;
  std::vector<iovec> iov_;  // Flush's, kept to spare an allocation per batch
  size_t max_write_ = SIZE_MAX;
  std::vector<uint8_t> in_;
  size_t in_start_ = 0, in_end_ = 0;
};

}  // namespace stdsftp::bench

#endif  // STDSFTP_BENCH_CLIENT_H_
