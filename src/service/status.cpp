#include "service/status.h"

#include <cerrno>

namespace stdsftp {
namespace {

// Linux error numbers 1 to 133; empty slots take the "errno N" form.
constexpr const char* kErrnoTexts[134] = {
    nullptr,  // 0
    "operation not permitted",  // 1
    "no such file or directory",  // 2
    "no such process",  // 3
    "interrupted system call",  // 4
    "input/output error",  // 5
    "no such device or address",  // 6
    "argument list too long",  // 7
    "exec format error",  // 8
    "bad file descriptor",  // 9
    "no child processes",  // 10
    "resource temporarily unavailable",  // 11
    "cannot allocate memory",  // 12
    "permission denied",  // 13
    "bad address",  // 14
    "block device required",  // 15
    "device or resource busy",  // 16
    "file exists",  // 17
    "invalid cross-device link",  // 18
    "no such device",  // 19
    "not a directory",  // 20
    "is a directory",  // 21
    "invalid argument",  // 22
    "too many open files in system",  // 23
    "too many open files",  // 24
    "inappropriate ioctl for device",  // 25
    "text file busy",  // 26
    "file too large",  // 27
    "no space left on device",  // 28
    "illegal seek",  // 29
    "read-only file system",  // 30
    "too many links",  // 31
    "broken pipe",  // 32
    "numerical argument out of domain",  // 33
    "numerical result out of range",  // 34
    "resource deadlock avoided",  // 35
    "file name too long",  // 36
    "no locks available",  // 37
    "function not implemented",  // 38
    "directory not empty",  // 39
    "too many levels of symbolic links",  // 40
    nullptr,  // 41
    "no message of desired type",  // 42
    "identifier removed",  // 43
    "channel number out of range",  // 44
    "level 2 not synchronized",  // 45
    "level 3 halted",  // 46
    "level 3 reset",  // 47
    "link number out of range",  // 48
    "protocol driver not attached",  // 49
    "no CSI structure available",  // 50
    "level 2 halted",  // 51
    "invalid exchange",  // 52
    "invalid request descriptor",  // 53
    "exchange full",  // 54
    "no anode",  // 55
    "invalid request code",  // 56
    "invalid slot",  // 57
    nullptr,  // 58
    "bad font file format",  // 59
    "device not a stream",  // 60
    "no data available",  // 61
    "timer expired",  // 62
    "out of streams resources",  // 63
    "machine is not on the network",  // 64
    "package not installed",  // 65
    "object is remote",  // 66
    "link has been severed",  // 67
    "advertise error",  // 68
    "srmount error",  // 69
    "communication error on send",  // 70
    "protocol error",  // 71
    "multihop attempted",  // 72
    "RFS specific error",  // 73
    "bad message",  // 74
    "value too large for defined data type",  // 75
    "name not unique on network",  // 76
    "file descriptor in bad state",  // 77
    "remote address changed",  // 78
    "can not access a needed shared library",  // 79
    "accessing a corrupted shared library",  // 80
    ".lib section in a.out corrupted",  // 81
    "attempting to link in too many shared libraries",  // 82
    "cannot exec a shared library directly",  // 83
    "invalid or incomplete multibyte or wide character",  // 84
    "interrupted system call should be restarted",  // 85
    "streams pipe error",  // 86
    "too many users",  // 87
    "socket operation on non-socket",  // 88
    "destination address required",  // 89
    "message too long",  // 90
    "protocol wrong type for socket",  // 91
    "protocol not available",  // 92
    "protocol not supported",  // 93
    "socket type not supported",  // 94
    "operation not supported",  // 95
    "protocol family not supported",  // 96
    "address family not supported by protocol",  // 97
    "address already in use",  // 98
    "cannot assign requested address",  // 99
    "network is down",  // 100
    "network is unreachable",  // 101
    "network dropped connection on reset",  // 102
    "software caused connection abort",  // 103
    "connection reset by peer",  // 104
    "no buffer space available",  // 105
    "transport endpoint is already connected",  // 106
    "transport endpoint is not connected",  // 107
    "cannot send after transport endpoint shutdown",  // 108
    "too many references: cannot splice",  // 109
    "connection timed out",  // 110
    "connection refused",  // 111
    "host is down",  // 112
    "no route to host",  // 113
    "operation already in progress",  // 114
    "operation now in progress",  // 115
    "stale NFS file handle",  // 116
    "structure needs cleaning",  // 117
    "not a XENIX named type file",  // 118
    "no XENIX semaphores available",  // 119
    "is a named type file",  // 120
    "remote I/O error",  // 121
    "disk quota exceeded",  // 122
    "no medium found",  // 123
    "wrong medium type",  // 124
    "operation canceled",  // 125
    "required key not available",  // 126
    "key has expired",  // 127
    "key has been revoked",  // 128
    "key was rejected by service",  // 129
    "owner died",  // 130
    "state not recoverable",  // 131
    "operation not possible due to RF-kill",  // 132
    "unknown error 133",  // 133
};

constexpr const char* kCodeTexts[9] = {
    "OK",           "EOF",           "no such file",
    "permission denied", "failure",  "bad message",
    "no connection", "connection lost", "operation unsupported",
};

uint32_t ErrnoRule(int err) {
  if (err == EPERM) return SSH_FX_PERMISSION_DENIED;
  if (err == ENOENT) return SSH_FX_NO_SUCH_FILE;
  return SSH_FX_FAILURE;
}

}  // namespace

std::string ErrnoText(int err) {
  if (err > 0 && err < 134 && kErrnoTexts[err] != nullptr) {
    return kErrnoTexts[err];
  }
  return "errno " + std::to_string(err);
}

Error Error::Errno(int err) {
  Error e;
  e.kind_ = Kind::kErrno;
  e.errno_ = err;
  return e;
}

Error Error::Path(std::string_view op, std::string_view path,
                  const Error& cause) {
  Error e;
  e.kind_ = Kind::kPath;
  e.op_ = op;
  e.path_ = path;
  e.cause_is_errno_ = cause.kind_ == Kind::kErrno;
  e.cause_errno_ = cause.errno_value();
  e.text_ = cause.Text();
  return e;
}

Error Error::TwoPath(std::string_view op, std::string_view path,
                     std::string_view path2, const Error& cause) {
  Error e = Path(op, path, cause);
  e.kind_ = Kind::kTwoPath;
  e.path2_ = path2;
  return e;
}

Error Error::Syscall(std::string_view call, const Error& cause) {
  Error e = Path(call, "", cause);
  e.kind_ = Kind::kSyscall;
  return e;
}

Error Error::Code(uint32_t status_code) {
  Error e;
  e.kind_ = Kind::kStatusCode;
  e.errno_ = static_cast<int>(status_code);
  return e;
}

Error Error::Eof() {
  Error e;
  e.kind_ = Kind::kEof;
  return e;
}

Error Error::Message(std::string_view text) {
  Error e;
  e.kind_ = Kind::kMessage;
  e.text_ = text;
  return e;
}

std::string Error::Text() const {
  switch (kind_) {
    case Kind::kErrno:
      return ErrnoText(errno_);
    case Kind::kPath:
      return op_ + " " + path_ + ": " + text_;
    case Kind::kTwoPath:
      return op_ + " " + path_ + " " + path2_ + ": " + text_;
    case Kind::kSyscall:
      return op_ + ": " + text_;
    case Kind::kStatusCode: {
      auto code = static_cast<uint32_t>(errno_);
      return code < 9 ? kCodeTexts[code] : "failure";
    }
    case Kind::kEof:
      return "EOF";
    case Kind::kMessage:
      return text_;
  }
  return text_;
}

uint32_t Error::StatusCode() const {
  // The tests run in this fixed order; the first that decides wins.
  bool wrapped = kind_ == Kind::kPath || kind_ == Kind::kTwoPath ||
                 kind_ == Kind::kSyscall;
  if (wrapped ? (cause_is_errno_ && cause_errno_ == ENOENT)
              : errno_value() == ENOENT) {
    return SSH_FX_NO_SUCH_FILE;
  }
  switch (kind_) {
    case Kind::kErrno:
      return ErrnoRule(errno_);
    case Kind::kPath:
      return cause_is_errno_ ? ErrnoRule(cause_errno_) : SSH_FX_FAILURE;
    case Kind::kStatusCode:
      return static_cast<uint32_t>(errno_);
    case Kind::kEof:
      return SSH_FX_EOF;
    default:
      return SSH_FX_FAILURE;
  }
}

Buffer StatusReply(uint32_t id, const Outcome& outcome) {
  std::string text = outcome ? outcome->Text() : std::string();
  Buffer b = BeginPacket(SSH_FXP_STATUS, 4 + 1 + 4 + 4 + 4 + text.size() + 4);
  b.U32(id);
  b.U32(outcome ? outcome->StatusCode() : SSH_FX_OK);
  b.String(text);
  b.String("");  // language tag, always empty
  FinishPacket(b);
  return b;
}

}  // namespace stdsftp
