// SPDX-License-Identifier: MIT
// A Session over memory, and the check of everything it wrote: well-formed
// frames, one reply per request of accepted type, in arrival order, each of a
// shape its request may have, and the right reason for the end of reading.
#ifndef STDSFTP_FUZZ_ENGINE_CHECK_H_
#define STDSFTP_FUZZ_ENGINE_CHECK_H_

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reference.h"
#include "service/locks.h"
#include "service/session.h"
#include "service/status.h"

namespace stdsftp::fuzz {

// Reports a broken property and stops, so libFuzzer records the input.
[[noreturn]] inline void Broken(const std::string& what, size_t reply = 0) {
  std::fprintf(stderr, "engine check failed (reply %zu): %s\n", reply, what.c_str());
  std::abort();
}

// How the memory stream hands its input over and takes the output.
struct StreamPlan {
  size_t chunk = 0;             // most bytes per Read; 0: as many as asked
  bool eof_with_data = false;   // the last Read reports the end with its bytes
  bool read_fails = false;      // the input ends in a failed Read, not EOF
  size_t fail_writes_after = 0; // Writes after this many fail; 0: none fail
};

class MemoryStream final : public Stream {
 public:
  MemoryStream(std::string_view in, StreamPlan plan) : in_(in), plan_(plan) {}

  Result Read(uint8_t* buf, size_t n) override {
    size_t left = in_.size() - at_;
    if (left == 0) {
      if (plan_.read_fails) return {0, ReadFailure()};
      return {0, Error::Eof()};
    }
    size_t k = n < left ? n : left;
    if (plan_.chunk != 0 && k > plan_.chunk) k = plan_.chunk;
    std::copy(in_.data() + at_, in_.data() + at_ + k, buf);
    at_ += k;
    if (at_ == in_.size() && plan_.eof_with_data && !plan_.read_fails) {
      return {k, Error::Eof()};
    }
    return {k, std::nullopt};
  }

  Result Write(const struct iovec* pieces, size_t count) override {
    MutexLock lock(mu_);
    ++writes_;
    if (plan_.fail_writes_after != 0 && writes_ > plan_.fail_writes_after) {
      return {0, Error::Path("write", "/dev/stdout", Error::Errno(EPIPE))};
    }
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
      out_.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
      n += pieces[i].iov_len;
    }
    return {n, std::nullopt};
  }

  Outcome Close() override {
    MutexLock lock(mu_);
    ++closes_;
    return std::nullopt;
  }

  static Error ReadFailure() {
    return Error::Path("read", "/dev/stdin", Error::Errno(EIO));
  }

  // Valid once the session's Run has returned, with no other task left.
  const std::string& out() const STDSFTP_NO_THREAD_SAFETY_ANALYSIS { return out_; }
  int closes() const STDSFTP_NO_THREAD_SAFETY_ANALYSIS { return closes_; }
  bool writes_failed() const STDSFTP_NO_THREAD_SAFETY_ANALYSIS {
    return plan_.fail_writes_after != 0 && writes_ > plan_.fail_writes_after;
  }

 private:
  std::string_view in_;
  size_t at_ = 0;  // reading task only
  const StreamPlan plan_;
  Mutex mu_;
  std::string out_ STDSFTP_GUARDED_BY(mu_);
  size_t writes_ STDSFTP_GUARDED_BY(mu_) = 0;
  int closes_ STDSFTP_GUARDED_BY(mu_) = 0;
};

// The 99-byte SSH_FXP_VERSION packet, built from the protocol's table.
inline std::string ExpectedVersion() {
  std::string v;
  auto u32 = [&](uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<char>(x >> s));
  };
  auto str = [&](std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    v.append(s);
  };
  u32(95);
  v.push_back(2);
  u32(3);
  str("hardlink@openssh.com");
  str("1");
  str("posix-rename@openssh.com");
  str("1");
  str("statvfs@openssh.com");
  str("2");
  return v;
}

// Checks one reply body (after the type byte) against its request.
class ReplyChecker {
 public:
  void Check(const ModelRequest& q, uint8_t type, std::string_view body, size_t i) {
    i_ = i;
    if (q.type == 1) return;  // the VERSION bytes are compared whole
    Need(body.size() >= 4, "reply shorter than its id");
    Need(Be32(body, 0) == q.id(), "reply carries another request's id");
    switch (type) {
      case 101: return Status(q, body);
      case 102: return HandleReply(q, body);
      case 103: return Data(q, body);
      case 104: return Name(q, body);
      case 105:
        Need(q.type == 17 || q.type == 7 || q.type == 8, "ATTRS for this request");
        Need(body.size() == 4 + 24, "ATTRS of the wrong length");
        FileStatus(body.substr(4));
        return;
      case 201:
        Need(q.type == 200 && q.Str(1) == "statvfs@openssh.com", "EXTENDED_REPLY");
        Need(body.size() == 4 + 88, "statvfs reply of the wrong length");
        Need(Be64(body, 4 + 64) == 0, "file-system id not 0");
        return;
      default:
        Broken("reply type " + std::to_string(type), i_);
    }
  }

 private:
  void Need(bool ok, const std::string& what) {
    if (!ok) Broken(what, i_);
  }

  void Status(const ModelRequest& q, std::string_view body) {
    Need(body.size() >= 16, "STATUS too short");
    uint32_t code = Be32(body, 4);
    uint32_t n = Be32(body, 8);
    Need(body.size() == 16 + size_t{n}, "STATUS length does not match its message");
    std::string_view msg = body.substr(12, n);
    Need(Be32(body, 12 + n) == 0, "language tag not empty");
    Need(code <= 4 || code == 8, "status code " + std::to_string(code));
    Need((code == 0) == msg.empty(), "message empty exactly when OK");
    if (code == 1) {
      Need(msg == "EOF", "EOF status with another message");
      Need(q.type == 5 || q.type == 12, "EOF for a request that has no end");
    }
    if (code == 8) {
      Need(q.type == 200 && msg == "operation unsupported", "code 8");
      std::string_view name = q.Str(1);
      Need(name != "statvfs@openssh.com" && name != "posix-rename@openssh.com" &&
               name != "hardlink@openssh.com",
           "code 8 for an advertised extension");
    }
    if (code == 0) {
      Need(q.type != 200 || q.Str(1) != "statvfs@openssh.com", "OK for statvfs");
      Need(q.type != 3 && q.type != 11 && q.type != 5 && q.type != 12 &&
               q.type != 7 && q.type != 8 && q.type != 17 && q.type != 16 &&
               q.type != 19 && q.type != 1,
           "OK for a request that answers with data");
      if (q.type == 6) Need(q.Num(2) < (uint64_t{1} << 63), "WRITE at a negative offset");
    }
    if (q.type == 5 || q.type == 6) {
      if (q.Num(2) >= (uint64_t{1} << 63) && msg != "bad file descriptor") {
        Need(msg.ends_with(": negative offset"), "negative offset text");
      }
    }
  }

  void HandleReply(const ModelRequest& q, std::string_view body) {
    Need(q.type == 3 || q.type == 11, "HANDLE for this request");
    Need(body.size() >= 8 && body.size() == 8 + size_t{Be32(body, 4)}, "HANDLE length");
    // Handles are numbered by successful opens, and opens run one at a time
    // in arrival order, so they arrive counting up from 1.
    Need(body.substr(8) == std::to_string(++opens_), "handle out of sequence");
  }

  void Data(const ModelRequest& q, std::string_view body) {
    Need(q.type == 5, "DATA for this request");
    Need(body.size() >= 8 && body.size() == 8 + size_t{Be32(body, 4)}, "DATA length");
    size_t n = body.size() - 8;
    Need(n <= 32768 && n <= q.Num(3), "DATA longer than asked");
    Need(q.Num(2) < (uint64_t{1} << 63), "DATA at a negative offset");
  }

  void FileStatus(std::string_view b) {
    Need(Be32(b, 0) == 0x0D, "file-status flags");
    uint32_t type = Be32(b, 12) & 0170000;
    Need(type == 0100000 || type == 0040000 || type == 0120000 || type == 0020000 ||
             type == 0060000 || type == 0010000 || type == 0140000,
         "permissions type bits");
    Need((Be32(b, 12) & ~uint32_t{0177777}) == 0, "permissions above the type bits");
    Need(Be32(b, 16) == Be32(b, 20), "atime differs from mtime");
  }

  void Name(const ModelRequest& q, std::string_view body) {
    Need(q.type == 12 || q.type == 16 || q.type == 19, "NAME for this request");
    Need(body.size() >= 8, "NAME too short");
    uint32_t count = Be32(body, 4);
    size_t at = 8;
    auto str = [&](std::string_view* out) {
      Need(body.size() - at >= 4, "NAME entry cut");
      uint32_t n = Be32(body, at);
      Need(body.size() - at - 4 >= n, "NAME string cut");
      *out = body.substr(at + 4, n);
      at += 4 + size_t{n};
    };
    if (q.type != 12) {
      Need(count == 1, "READLINK/REALPATH with other than one entry");
      std::string_view file, longname;
      str(&file);
      str(&longname);
      Need(file == longname, "longname is not the path");
      Need(body.substr(at) == std::string_view("\0\0\0\0", 4), "not the empty block");
      if (q.type == 16) {
        Need(file == ModelClean(file), "REALPATH result not clean");
        std::string_view path = q.Str(1);
        if (!path.empty() && path[0] == '/') {
          Need(file == ModelClean(path), "REALPATH of an absolute path");
        }
      }
      return;
    }
    Need(count >= 1 && count <= 128, "READDIR batch size");
    for (uint32_t e = 0; e < count; ++e) {
      std::string_view file, longname;
      str(&file);
      str(&longname);
      Need(!file.empty() && file != "." && file != ".." &&
               file.find('/') == std::string_view::npos,
           "READDIR entry name");
      Need(longname.size() > file.size() && longname.ends_with(file) &&
               longname[longname.size() - file.size() - 1] == ' ',
           "long name does not end with the name");
      Need(body.size() - at >= 24, "READDIR attributes cut");
      FileStatus(body.substr(at, 24));
      at += 24;
    }
    Need(at == body.size(), "bytes after the NAME entries");
  }

  size_t i_ = 0;
  uint32_t opens_ = 0;
};

// Runs one session over `in` and checks it; aborts on the first broken rule.
inline void RunAndCheck(std::string_view in, const StreamPlan& plan) {
  ModelStream model =
      ModelFrames(in, plan.read_fails ? MemoryStream::ReadFailure().Text() : "");
  MemoryStream stream(in, plan);
  Outcome end;
  {
    Session session(stream);
    end = session.Run();
  }
  std::string end_text = end ? end->Text() : "no failure";
  // A reply that cannot be written ends the session, however reading went.
  const std::string want_end = stream.writes_failed() ? "write /dev/stdout: broken pipe" : model.end;
  if (end_text != want_end || (want_end == "EOF") != (end && end->IsEof())) {
    Broken("reading ended with \"" + end_text + "\", not \"" + want_end + "\"");
  }
  // Reading stops at a failed write, perhaps before the packet that closes.
  const int closes = model.closed ? 1 : 0;
  if (stream.writes_failed() ? stream.closes() > closes : stream.closes() != closes) Broken("Close calls");

  std::string_view out = stream.out();
  ReplyChecker checker;
  static const std::string kVersion = ExpectedVersion();
  size_t at = 0, i = 0;
  for (; at < out.size(); ++i) {
    if (i >= model.requests.size()) Broken("more replies than requests", i);
    if (out.size() - at < 5 || out.size() - at - 4 < Be32(out, at)) {
      // Only a reply cut short by a failing Write may end the output early.
      if (!stream.writes_failed()) Broken("truncated reply frame", i);
      return;
    }
    uint32_t len = Be32(out, at);
    if (len < 1) Broken("empty reply frame", i);
    std::string_view frame = out.substr(at, 4 + size_t{len});
    at += frame.size();
    const ModelRequest& q = model.requests[i];
    if (q.type == 1) {
      if (frame != kVersion) Broken("VERSION reply bytes", i);
      continue;
    }
    checker.Check(q, static_cast<uint8_t>(frame[4]), frame.substr(5), i);
  }
  if (!stream.writes_failed() && i != model.requests.size()) {
    Broken(std::to_string(model.requests.size() - i) + " requests unanswered", i);
  }
}

}  // namespace stdsftp::fuzz

#endif  // STDSFTP_FUZZ_ENGINE_CHECK_H_
