// SPDX-License-Identifier: MIT
#include "service/attributes.h"

#include <sys/stat.h>

#include "service/sys.h"

namespace stdsftp {
namespace {

// How a change reaches its file: through a path or an open descriptor.
struct Target {
  // Names the file in failures even when the change itself goes through the descriptor.
  std::string_view path;
  int fd = -1;  // -1: use the path
};

// Applies the flagged changes one by one and answers them with a single status. A system call that
// fails does not stop the later changes, and the last failure is the one reported: if chmod fails
// and chown works, the reply still carries the chmod failure. When a field is cut off, the changes
// already made stay made and the reply is "packet too short", whatever failed before.
Buffer ApplyChanges(uint32_t id, const Target& t, uint32_t flags,
                    std::string_view data) {
  AttrFields fields(flags, data);
  Outcome last;  // the failure of the last change that failed
  // Success leaves `last` alone, so a later change that works cannot hide an earlier failure.
  auto fail = [&](std::string_view op, int err) {
    if (err != 0) last = Error::Path(op, t.path, Error::Errno(err));
  };
  // Fixed order: size, permissions, times, owner. A change whose fields are
  // cut off stops this one and every later one.
  if (flags & SSH_FILEXFER_ATTR_SIZE) {
    uint64_t size;
    if (!fields.Size(&size)) return StatusReply(id, Error::Message("packet too short"));
    // 2^63 and more become negative lengths, which the system refuses.
    auto length = static_cast<off_t>(size);
    fail("truncate", t.fd >= 0 ? sys::Ftruncate(t.fd, length)
                               : sys::Truncate(t.path, length));
  }
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
    uint32_t perm;
    if (!fields.Permissions(&perm)) return StatusReply(id, Error::Message("packet too short"));
    // File type bits sent along are dropped: 0100644 becomes 0644.
    auto mode = static_cast<mode_t>(perm & 07777);
    fail("chmod", t.fd >= 0 ? sys::Fchmod(t.fd, mode) : sys::Chmod(t.path, mode));
  }
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    uint32_t atime, mtime;
    if (!fields.Times(&atime, &mtime)) return StatusReply(id, Error::Message("packet too short"));
    // The block carries whole seconds, so the nanoseconds stay zero.
    struct timespec ts[2] = {};
    ts[0].tv_sec = static_cast<time_t>(atime);
    ts[1].tv_sec = static_cast<time_t>(mtime);
    // Through the descriptor: after a rename the opened path may name another
    // file, whose times must not change.
    fail("chtimes", t.fd >= 0 ? sys::Futimens(t.fd, ts) : sys::Utimens(t.path, ts));
  }
  // In the block the owner stands before the permissions. It can be applied last because each
  // fetch works out its own offset instead of reading on from the previous field.
  if (flags & SSH_FILEXFER_ATTR_UIDGID) {
    uint32_t uid, gid;
    if (!fields.Owner(&uid, &gid)) return StatusReply(id, Error::Message("packet too short"));
    fail("chown", t.fd >= 0 ? sys::Fchown(t.fd, uid, gid)
                            : sys::Chown(t.path, uid, gid));
  }
  return StatusReply(id, last);
}

}  // namespace

// The type bits are spelled out as numbers, so the word sent does not depend on the platform's
// S_IF values. A directory with mode 0755 gives 0040755; set-id and sticky bits pass through the
// 07777 mask.
uint32_t PermissionsWord(mode_t mode) {
  uint32_t type;
  switch (mode & S_IFMT) {
    case S_IFDIR: type = 0040000; break;
    case S_IFLNK: type = 0120000; break;
    case S_IFCHR: type = 0020000; break;
    case S_IFBLK: type = 0060000; break;
    case S_IFIFO: type = 0010000; break;
    case S_IFSOCK: type = 0140000; break;
    default: type = 0100000; break;  // regular, and anything unknown
  }
  return (static_cast<uint32_t>(mode) & 07777) | type;
}

// The order is fixed by the flags word: size, permissions, then two times, with no owner
// announced. That makes 4 + 8 + 4 + 8 = 24 bytes, so `out` must have room for kFileStatusSize.
void EncodeFileStatus(const struct stat& st, uint8_t out[kFileStatusSize]) {
  auto size = static_cast<uint64_t>(st.st_size);
  // Modular cut to 32 bits, not clamped; the access time is never reported.
  auto mtime = static_cast<uint32_t>(static_cast<uint64_t>(st.st_mtim.tv_sec));
  StoreU32(out, kFileStatusFlags);
  // High word first: a size of 0x140000000 is sent as 1, then 0x40000000.
  StoreU32(out + 4, static_cast<uint32_t>(size >> 32));
  StoreU32(out + 8, static_cast<uint32_t>(size));
  StoreU32(out + 12, PermissionsWord(st.st_mode));
  // The flags announce a pair of times, so the modification time fills both places.
  StoreU32(out + 16, mtime);
  StoreU32(out + 20, mtime);
}

Buffer AttrsReply(uint32_t id, const struct stat& st) {
  // The length word, type byte, request id and block: 33 bytes in all.
  Buffer b = BeginPacket(SSH_FXP_ATTRS, 4 + 1 + 4 + kFileStatusSize);
  b.U32(id);
  uint8_t block[kFileStatusSize];
  EncodeFileStatus(st, block);
  b.Append(block, sizeof block);
  FinishPacket(b);
  return b;
}

// All or nothing: when the data is too short, `out` is not written. Two words at offset 8 need 16
// bytes of data, so 15 fail.
bool AttrFields::Words(size_t offset, size_t count, uint32_t* out) const {
  if (data_.size() < offset + 4 * count) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(data_.data()) + offset;
  for (size_t i = 0; i < count; ++i) out[i] = LoadU32(p + 4 * i);
  return true;
}

// Each offset adds the width of the announced fields that come before it. With size, owner and
// permissions all flagged, the owner is at 8, the permissions at 16 and the times at 20; without
// the size, each moves 8 bytes forward.
size_t AttrFields::OwnerOffset() const {
  return (flags_ & SSH_FILEXFER_ATTR_SIZE) ? 8 : 0;
}
size_t AttrFields::PermissionsOffset() const {
  return OwnerOffset() + ((flags_ & SSH_FILEXFER_ATTR_UIDGID) ? 8 : 0);
}
size_t AttrFields::TimesOffset() const {
  return PermissionsOffset() + ((flags_ & SSH_FILEXFER_ATTR_PERMISSIONS) ? 4 : 0);
}

// The size leads the block, so it needs no offset. The words 1 and 0 combine to 4294967296.
bool AttrFields::Size(uint64_t* size) const {
  uint32_t w[2];
  if (!Words(0, 2, w)) return false;
  *size = uint64_t{w[0]} << 32 | w[1];
  return true;
}

// Both words are fetched before either result is stored, so a cut-off pair leaves the caller's
// values untouched.
bool AttrFields::Owner(uint32_t* uid, uint32_t* gid) const {
  uint32_t w[2];
  if (!Words(OwnerOffset(), 2, w)) return false;
  *uid = w[0];
  *gid = w[1];
  return true;
}

bool AttrFields::Permissions(uint32_t* permissions) const {
  return Words(PermissionsOffset(), 1, permissions);
}

mode_t AttrFields::CreationMode(mode_t fallback) const {
  uint32_t perm;
  return Permissions(&perm) ? static_cast<mode_t>(perm & 07777) : fallback;
}

bool AttrFields::Times(uint32_t* atime, uint32_t* mtime) const {
  uint32_t w[2];
  if (!Words(TimesOffset(), 2, w)) return false;
  *atime = w[0];
  *mtime = w[1];
  return true;
}

Buffer SetStat(uint32_t id, std::string_view path, uint32_t flags,
               std::string_view data) {
  // The descriptor -1 makes every change use the path form of its call.
  return ApplyChanges(id, Target{path, -1}, flags, data);
}

Buffer FSetStat(uint32_t id, int fd, std::string_view path, uint32_t flags,
                std::string_view data) {
  return ApplyChanges(id, Target{path, fd}, flags, data);
}

}  // namespace stdsftp
