// SPDX-License-Identifier: MIT
#include "service/extensions.h"

#include "service/paths.h"
#include "service/status.h"
#include "service/sys.h"

namespace stdsftp {
namespace {

// Members that are 32-bit signed on some targets keep their sign when widened.
template <typename T>
uint64_t Widen(T v) {
  // A 32-bit -1 becomes 64 one bits, not 0x00000000FFFFFFFF.
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

}  // namespace

Buffer StatvfsReply(uint32_t id, const struct statfs& st) {
  // Length word, type byte and id take 9 bytes, and the eleven 64-bit figures 88. The peer tells
  // the figures apart by position alone, so their order must stay.
  Buffer b = BeginPacket(SSH_FXP_EXTENDED_REPLY, 97);
  b.U32(id);
  b.U64(Widen(st.f_bsize));
  b.U64(Widen(st.f_frsize));
  b.U64(static_cast<uint64_t>(st.f_blocks));
  b.U64(static_cast<uint64_t>(st.f_bfree));
  b.U64(static_cast<uint64_t>(st.f_bavail));
  b.U64(static_cast<uint64_t>(st.f_files));
  b.U64(static_cast<uint64_t>(st.f_ffree));
  b.U64(static_cast<uint64_t>(st.f_ffree));  // no separate figure exists
  b.U64(0);                                  // file-system id
  b.U64(Widen(st.f_flags));
  b.U64(Widen(st.f_namelen));
  FinishPacket(b);
  return b;
}

Buffer HandleExtended(const Request& r) {
  if (r.ext_name == kExtStatvfs) {
    struct statfs st;
    if (int err = sys::Statfs(r.path, &st); err != 0) {
      // This failure carries only the cause, without operation or path, unlike the one for links
      // below.
      return StatusReply(r.id, Error::Errno(err));
    }
    return StatvfsReply(r.id, st);
  }
  if (r.ext_name == kExtPosixRename) {
    return StatusReply(r.id, RenamePath(r.path, r.path2));
  }
  if (r.ext_name == kExtHardlink) {
    // Stays empty when the link is made, so the one reply below serves success and failure.
    Outcome out;
    if (int err = sys::Link(r.path, r.path2); err != 0) {
      out = Error::TwoPath("link", r.path, r.path2, Error::Errno(err));
    }
    return StatusReply(r.id, out);
  }
  // An unknown name still gets an answer under its request id, so the peer is not left waiting.
  return StatusReply(r.id, Error::Code(SSH_FX_OP_UNSUPPORTED));
}

}  // namespace stdsftp
