// SPDX-License-Identifier: MIT
#include "service/status.h"

#include <cerrno>
#include <iterator>

namespace stdsftp {
namespace {

// The texts by meaning, keyed by the target's own constants: the numbers
// differ between processors (MIPS numbers ELOOP 90, x86 and ARM 40). The
// constants POSIX leaves out are Linux's own; a target without one has no
// row for it. A value with no row takes the "errno N" form.
constexpr ErrnoTextRow kErrnoRows[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
#ifdef ENOTBLK
    {ENOTBLK, "block device required"},
#endif
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {EDOM, "numerical argument out of domain"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {ENOMSG, "no message of desired type"},
    {EIDRM, "identifier removed"},
#ifdef ECHRNG
    {ECHRNG, "channel number out of range"},
#endif
#ifdef EL2NSYNC
    {EL2NSYNC, "level 2 not synchronized"},
#endif
#ifdef EL3HLT
    {EL3HLT, "level 3 halted"},
#endif
#ifdef EL3RST
    {EL3RST, "level 3 reset"},
#endif
#ifdef ELNRNG
    {ELNRNG, "link number out of range"},
#endif
#ifdef EUNATCH
    {EUNATCH, "protocol driver not attached"},
#endif
#ifdef ENOCSI
    {ENOCSI, "no CSI structure available"},
#endif
#ifdef EL2HLT
    {EL2HLT, "level 2 halted"},
#endif
#ifdef EBADE
    {EBADE, "invalid exchange"},
#endif
#ifdef EBADR
    {EBADR, "invalid request descriptor"},
#endif
#ifdef EXFULL
    {EXFULL, "exchange full"},
#endif
#ifdef ENOANO
    {ENOANO, "no anode"},
#endif
#ifdef EBADRQC
    {EBADRQC, "invalid request code"},
#endif
#ifdef EBADSLT
    {EBADSLT, "invalid slot"},
#endif
#ifdef EBFONT
    {EBFONT, "bad font file format"},
#endif
    {ENOSTR, "device not a stream"},
    {ENODATA, "no data available"},
    {ETIME, "timer expired"},
    {ENOSR, "out of streams resources"},
#ifdef ENONET
    {ENONET, "machine is not on the network"},
#endif
#ifdef ENOPKG
    {ENOPKG, "package not installed"},
#endif
#ifdef EREMOTE
    {EREMOTE, "object is remote"},
#endif
    {ENOLINK, "link has been severed"},
#ifdef EADV
    {EADV, "advertise error"},
#endif
#ifdef ESRMNT
    {ESRMNT, "srmount error"},
#endif
#ifdef ECOMM
    {ECOMM, "communication error on send"},
#endif
    {EPROTO, "protocol error"},
    {EMULTIHOP, "multihop attempted"},
#ifdef EDOTDOT
    {EDOTDOT, "RFS specific error"},
#endif
    {EBADMSG, "bad message"},
    {EOVERFLOW, "value too large for defined data type"},
#ifdef ENOTUNIQ
    {ENOTUNIQ, "name not unique on network"},
#endif
#ifdef EBADFD
    {EBADFD, "file descriptor in bad state"},
#endif
#ifdef EREMCHG
    {EREMCHG, "remote address changed"},
#endif
#ifdef ELIBACC
    {ELIBACC, "can not access a needed shared library"},
#endif
#ifdef ELIBBAD
    {ELIBBAD, "accessing a corrupted shared library"},
#endif
#ifdef ELIBSCN
    {ELIBSCN, ".lib section in a.out corrupted"},
#endif
#ifdef ELIBMAX
    {ELIBMAX, "attempting to link in too many shared libraries"},
#endif
#ifdef ELIBEXEC
    {ELIBEXEC, "cannot exec a shared library directly"},
#endif
    {EILSEQ, "invalid or incomplete multibyte or wide character"},
#ifdef ERESTART
    {ERESTART, "interrupted system call should be restarted"},
#endif
#ifdef ESTRPIPE
    {ESTRPIPE, "streams pipe error"},
#endif
#ifdef EUSERS
    {EUSERS, "too many users"},
#endif
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ENOPROTOOPT, "protocol not available"},
    {EPROTONOSUPPORT, "protocol not supported"},
#ifdef ESOCKTNOSUPPORT
    {ESOCKTNOSUPPORT, "socket type not supported"},
#endif
    {EOPNOTSUPP, "operation not supported"},
#ifdef EPFNOSUPPORT
    {EPFNOSUPPORT, "protocol family not supported"},
#endif
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
#ifdef ESHUTDOWN
    {ESHUTDOWN, "cannot send after transport endpoint shutdown"},
#endif
#ifdef ETOOMANYREFS
    {ETOOMANYREFS, "too many references: cannot splice"},
#endif
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
#ifdef EHOSTDOWN
    {EHOSTDOWN, "host is down"},
#endif
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ESTALE, "stale NFS file handle"},
#ifdef EUCLEAN
    {EUCLEAN, "structure needs cleaning"},
#endif
#ifdef ENOTNAM
    {ENOTNAM, "not a XENIX named type file"},
#endif
#ifdef ENAVAIL
    {ENAVAIL, "no XENIX semaphores available"},
#endif
#ifdef EISNAM
    {EISNAM, "is a named type file"},
#endif
#ifdef EREMOTEIO
    {EREMOTEIO, "remote I/O error"},
#endif
    {EDQUOT, "disk quota exceeded"},
#ifdef ENOMEDIUM
    {ENOMEDIUM, "no medium found"},
#endif
#ifdef EMEDIUMTYPE
    {EMEDIUMTYPE, "wrong medium type"},
#endif
    {ECANCELED, "operation canceled"},
#ifdef ENOKEY
    {ENOKEY, "required key not available"},
#endif
#ifdef EKEYEXPIRED
    {EKEYEXPIRED, "key has expired"},
#endif
#ifdef EKEYREVOKED
    {EKEYREVOKED, "key has been revoked"},
#endif
#ifdef EKEYREJECTED
    {EKEYREJECTED, "key was rejected by service"},
#endif
    {EOWNERDEAD, "owner died"},
    {ENOTRECOVERABLE, "state not recoverable"},
#ifdef ERFKILL
    {ERFKILL, "operation not possible due to RF-kill"},
#endif
#ifdef EHWPOISON
    {EHWPOISON, "unknown error 133"},
#endif
};

// Two rows with one key would leave the second unreachable.
constexpr bool KeysDistinctAndPositive() {
  // Each row is compared with the rows before it, so every pair is met once. The function is
  // constexpr because the static_assert below runs it at compile time, at no cost to the running
  // program.
  for (size_t i = 0; i < std::size(kErrnoRows); ++i) {
    // Zero is kept out because errno_value() uses 0 to say that an error holds no errno.
    if (kErrnoRows[i].err <= 0) return false;
    for (size_t j = 0; j < i; ++j) {
      if (kErrnoRows[i].err == kErrnoRows[j].err) return false;
    }
  }
  return true;
}
// Adding a row for an alias stops the build here: Linux gives EWOULDBLOCK the value of EAGAIN, for
// instance, so both cannot have a row.
static_assert(KeysDistinctAndPositive(), "errno rows need distinct positive keys");

// The index is the SSH_FX status code itself, from 0 for OK to 8 for an unsupported operation, so
// the order must not change. Error::Text() repeats the bound 9 and must follow any change in the
// size.
constexpr const char* kCodeTexts[9] = {
    "OK",           "EOF",           "no such file",
    "permission denied", "failure",  "bad message",
    "no connection", "connection lost", "operation unsupported",
};

// Maps a bare errno to a status code. Two values have a code of their own; any other, 0 included,
// becomes SSH_FX_FAILURE, and the reply's text is then what tells such errors apart.
uint32_t ErrnoRule(int err) {
  if (err == EPERM) return SSH_FX_PERMISSION_DENIED;
  if (err == ENOENT) return SSH_FX_NO_SUCH_FILE;
  return SSH_FX_FAILURE;
}

}  // namespace

// The span points into a constant array of static lifetime, so callers may keep it as long as they
// like.
std::span<const ErrnoTextRow> ErrnoTextRows() { return kErrnoRows; }

// A linear search, so the result does not depend on the order of the rows. A value without a row,
// zero and negative ones included, is printed as a number: 9999 gives "errno 9999".
std::string ErrnoText(int err) {
  for (const ErrnoTextRow& row : kErrnoRows) {
    if (row.err == err) return row.text;
  }
  return "errno " + std::to_string(err);
}

// Stores the number unchecked; the text and the status code are worked out from it when asked for.
Error Error::Errno(int err) {
  Error e;
  e.kind_ = Kind::kErrno;
  e.errno_ = err;
  return e;
}

// Wraps a cause by flattening it: its text is rendered now, and of its other fields just a bare
// errno survives. Path("open", "/a", Errno(ENOENT)) later reads "open /a: no such file or
// directory". TwoPath and Syscall build on this, so a change here reaches them too.
Error Error::Path(std::string_view op, std::string_view path,
                  const Error& cause) {
  Error e;
  e.kind_ = Kind::kPath;
  // The views are copied into owned strings, so the error may outlive the buffers the caller
  // passed.
  e.op_ = op;
  e.path_ = path;
  // False for a cause that is itself wrapped, even if an errno lies deeper. Such an error keeps
  // the inner words in its text, as in "a /x: b /y: input/output error", but its status code is
  // SSH_FX_FAILURE.
  e.cause_is_errno_ = cause.kind_ == Kind::kErrno;
  // Going through errno_value() rather than errno_ matters: a status-code cause keeps its code in
  // errno_, and that number must not pass for an errno.
  e.cause_errno_ = cause.errno_value();
  e.text_ = cause.Text();
  return e;
}

Error Error::TwoPath(std::string_view op, std::string_view path,
                     std::string_view path2, const Error& cause) {
  Error e = Path(op, path, cause);
  // Must follow the call to Path, which sets kPath. The kind chooses both the layout of the text
  // and the branch in StatusCode().
  e.kind_ = Kind::kTwoPath;
  e.path2_ = path2;
  return e;
}

Error Error::Syscall(std::string_view call, const Error& cause) {
  // The path stays empty, and Text() leaves it out for this kind, so the result reads "call:
  // cause" without a stray space.
  Error e = Path(call, "", cause);
  e.kind_ = Kind::kSyscall;
  return e;
}

Error Error::Code(uint32_t status_code) {
  Error e;
  e.kind_ = Kind::kStatusCode;
  // The code shares the errno_ field, with kind_ telling the two uses apart. A code above INT_MAX
  // is stored as a negative number and comes back unchanged when cast to uint32_t again.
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

// Puts the text together from the recorded parts on each call. For wrapped kinds text_ already
// holds the cause's rendered text, so nothing is looked up again.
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
      // The cast to unsigned comes before the bound check, so a code stored as a negative number
      // fails the test instead of indexing before the table. Code 3 gives "permission denied",
      // code 31 gives "failure".
      auto code = static_cast<uint32_t>(errno_);
      return code < 9 ? kCodeTexts[code] : "failure";
    }
    case Kind::kEof:
      return "EOF";
    case Kind::kMessage:
      return text_;
  }
  // Reached just for a kind_ outside the enumerators; the function needs a return on this path
  // too.
  return text_;
}

uint32_t Error::StatusCode() const {
  // The tests run in this fixed order; the first that decides wins.
  bool wrapped = kind_ == Kind::kPath || kind_ == Kind::kTwoPath ||
                 kind_ == Kind::kSyscall;
  // ENOENT is tested ahead of the kinds, so it gives SSH_FX_NO_SUCH_FILE for two-path and syscall
  // errors as well, which the switch below would turn into a failure.
  if (wrapped ? (cause_is_errno_ && cause_errno_ == ENOENT)
              : errno_value() == ENOENT) {
    return SSH_FX_NO_SUCH_FILE;
  }
  switch (kind_) {
    case Kind::kErrno:
      return ErrnoRule(errno_);
    case Kind::kPath:
      // A path error takes the code of its errno cause: EPERM gives SSH_FX_PERMISSION_DENIED here,
      // while the same cause in a two-path or syscall error ends in the default branch as
      // SSH_FX_FAILURE.
      return cause_is_errno_ ? ErrnoRule(cause_errno_) : SSH_FX_FAILURE;
    case Kind::kStatusCode:
      // Returned as given, even beyond the 9 codes that have a text.
      return static_cast<uint32_t>(errno_);
    case Kind::kEof:
      return SSH_FX_EOF;
    default:
      return SSH_FX_FAILURE;
  }
}

// An empty outcome means success and is sent as SSH_FX_OK with an empty message. Otherwise code
// and text both come from the one Error, so they describe the same failure.
Buffer StatusReply(uint32_t id, const Outcome& outcome) {
  std::string text = outcome ? outcome->Text() : std::string();
  // The sum covers the packet's length field, its type byte, the id, the status code, the
  // message's length and bytes, and the length of the empty language tag. A text of 23 bytes makes
  // 44. A field added below must be counted here too.
  Buffer b = BeginPacket(SSH_FXP_STATUS, 4 + 1 + 4 + 4 + 4 + text.size() + 4);
  b.U32(id);
  b.U32(outcome ? outcome->StatusCode() : SSH_FX_OK);
  b.String(text);
  b.String("");  // language tag, always empty
  FinishPacket(b);
  return b;
}

}  // namespace stdsftp
