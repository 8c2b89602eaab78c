// SPDX-License-Identifier: MIT
// Error values and the status mapping.
//
// An Error records what failed: its kind, the operation word, the path or
// paths and the cause. Both the text the peer reads and the status code are
// derived from that record here, so no handler picks a code by hand. Texts
// come from a fixed errno table, never from the system's message catalogue.
//
// Thread contract: Error is a plain value, copied freely between tasks;
// every function here is pure.
#ifndef STDSFTP_SERVICE_STATUS_H_
#define STDSFTP_SERVICE_STATUS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "service/wire.h"

namespace stdsftp {

class [[nodiscard]] Error {
 public:
  enum class Kind : uint8_t {
    kErrno,       // bare operating-system error number
    kPath,        // op path: cause
    kTwoPath,     // op path path2: cause
    kSyscall,     // call: cause
    kStatusCode,  // the text of a status code
    kEof,         // the end-of-file marker, "EOF"
    kMessage,     // a fixed text
  };

  static Error Errno(int err);
  // `cause` is normally an errno or a plain message; it is kept one layer
  // deep, which is all the status mapping ever looks at.
  static Error Path(std::string_view op, std::string_view path,
                    const Error& cause);
  static Error TwoPath(std::string_view op, std::string_view path,
                       std::string_view path2, const Error& cause);
  static Error Syscall(std::string_view call, const Error& cause);
  static Error Code(uint32_t status_code);
  static Error Eof();
  static Error Message(std::string_view text);

  Kind kind() const { return kind_; }
  // The end-of-file marker itself, not wrapped in anything.
  bool IsEof() const { return kind_ == Kind::kEof; }
  // The errno of a bare errno value, or 0.
  int errno_value() const { return kind_ == Kind::kErrno ? errno_ : 0; }

  std::string Text() const;     // the peer reads exactly this
  uint32_t StatusCode() const;  // the mapping, in one place

 private:
  Error() = default;

  Kind kind_ = Kind::kMessage;
  int errno_ = 0;  // kErrno; kStatusCode keeps its code here
  std::string op_, path_, path2_;
  // The cause of a wrapped kind, flattened: whether it is a bare errno (and
  // which), and its text.
  bool cause_is_errno_ = false;
  int cause_errno_ = 0;
  std::string text_;  // kMessage: the text; wrapped kinds: the cause's text
};

// An operation's outcome: nothing on success, else the failure.
using Outcome = std::optional<Error>;

// The fixed text of an errno, or "errno N" where the table has none.
std::string ErrnoText(int err);

// One row of the errno text table: the target's errno value for a meaning,
// and its text.
struct ErrnoTextRow {
  int err;
  const char* text;
};
// Every row, in the table's order.
std::span<const ErrnoTextRow> ErrnoTextRows();

// The SSH_FXP_STATUS reply for a request id and an outcome.
Buffer StatusReply(uint32_t id, const Outcome& outcome);

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_STATUS_H_
