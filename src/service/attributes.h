// SPDX-License-Identifier: MIT
// Attribute blocks: the 24-byte file-status block the service sends, the empty
// block, SSH_FXP_ATTRS, the fetching of fields from a received block, and the
// SETSTAT / FSETSTAT changes that apply one.
//
// Thread contract: encoding and fetching are pure. SetStat and FSetStat run
// as commands, one at a time; FSetStat's caller holds a use of the descriptor.
#ifndef STDSFTP_SERVICE_ATTRIBUTES_H_
#define STDSFTP_SERVICE_ATTRIBUTES_H_

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "service/status.h"
#include "service/wire.h"

namespace stdsftp {

inline constexpr size_t kFileStatusSize = 24;
inline constexpr uint32_t kFileStatusFlags = 0x0000000D;

// The permissions word: permission bits and the type bits of the file type.
uint32_t PermissionsWord(mode_t mode);
// Writes the 24-byte file-status block of `st` to `out`.
void EncodeFileStatus(const struct stat& st, uint8_t out[kFileStatusSize]);
// The empty attribute block: a zero flags word.
inline constexpr std::string_view kEmptyAttrs{"\0\0\0\0", 4};
// SSH_FXP_ATTRS for a request id and a status record.
Buffer AttrsReply(uint32_t id, const struct stat& st);

// Fetches the fields a received block announces, each from its own place in
// the layout (size, uid, gid, permissions, atime, mtime). A fetch fails when
// the data ends before the field is complete.
class AttrFields {
 public:
  AttrFields(uint32_t flags, std::string_view data) : flags_(flags), data_(data) {}
  bool Size(uint64_t* size) const;
  bool Owner(uint32_t* uid, uint32_t* gid) const;
  bool Permissions(uint32_t* permissions) const;
  // The mode bits of the permissions sent, or `fallback` where none can be
  // fetched: what a file or directory is created with.
  mode_t CreationMode(mode_t fallback) const;
  bool Times(uint32_t* atime, uint32_t* mtime) const;

 private:
  // Reads `count` words of 4 bytes at byte `offset`.
  bool Words(size_t offset, size_t count, uint32_t* out) const;
  size_t OwnerOffset() const;
  size_t PermissionsOffset() const;
  size_t TimesOffset() const;

  uint32_t flags_;
  std::string_view data_;
};

// SSH_FXP_SETSTAT on a path. Returns the status reply.
Buffer SetStat(uint32_t id, std::string_view path, uint32_t flags,
               std::string_view data);
// SSH_FXP_FSETSTAT on an open descriptor; `path` is the one it was opened with
// and names it in failures.
Buffer FSetStat(uint32_t id, int fd, std::string_view path, uint32_t flags,
                std::string_view data);

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_ATTRIBUTES_H_
