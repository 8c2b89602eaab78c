// SPDX-License-Identifier: MIT
// Attribute blocks. Received: each field is fetched from the place that the
// flags before it give, and only when it lies wholly inside the data. Sent:
// the 24-byte file-status block of any status record, with the type bits
// mapped and the times cut to 32 bits.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "reference.h"
#include "service/attributes.h"

namespace {

using stdsftp::fuzz::Be32;
using stdsftp::fuzz::Be64;

void Need(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "attributes check failed: %s\n", what);
    std::abort();
  }
}

// Every getter is called whatever the flags say; a clear flag only leaves `at` where it was, so
// the next field is expected at the same place. With flags 5, size is checked at 0, owner and
// permissions both at 8, and times at 12.
void CheckFetch(uint32_t flags, std::string_view data) {
  stdsftp::AttrFields f(flags, data);
  size_t at = 0;
  // Captures `at` by reference, so each call tests the current position. `at` may already lie past
  // the end, and adding to it avoids the wrap that data.size() - at would give.
  auto fits = [&](size_t n) { return data.size() >= at + n; };

  uint64_t size = 0;
  Need(f.Size(&size) == fits(8), "size fetched past the end");
  if (fits(8)) Need(size == Be64(data, at), "size value");
  if (flags & 1) at += 8;

  uint32_t uid = 0, gid = 0;
  Need(f.Owner(&uid, &gid) == fits(8), "owner fetched past the end");
  if (fits(8)) Need(uid == Be32(data, at) && gid == Be32(data, at + 4), "owner value");
  if (flags & 2) at += 8;

  uint32_t perm = 0;
  Need(f.Permissions(&perm) == fits(4), "permissions fetched past the end");
  if (fits(4)) Need(perm == Be32(data, at), "permissions value");
  if (flags & 4) at += 4;

  uint32_t atime = 0, mtime = 0;
  Need(f.Times(&atime, &mtime) == fits(8), "times fetched past the end");
  if (fits(8)) Need(atime == Be32(data, at) && mtime == Be32(data, at + 4), "times value");
}

// Spells the type bits out in octal instead of reusing the platform's S_IF values; an unknown
// type, such as 0, counts as a regular file.
uint32_t TypeBits(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return 0040000;
    case S_IFLNK: return 0120000;
    case S_IFCHR: return 0020000;
    case S_IFBLK: return 0060000;
    case S_IFIFO: return 0010000;
    case S_IFSOCK: return 0140000;
    default: return 0100000;
  }
}

void CheckEncode(std::string_view in) {
  // 4 bytes of mode, then 8 each for size, mtime and atime.
  if (in.size() < 28) return;
  struct stat st;
  std::memset(&st, 0, sizeof st);
  st.st_mode = static_cast<mode_t>(Be32(in, 0));
  st.st_size = static_cast<off_t>(Be64(in, 4));
  st.st_mtim.tv_sec = static_cast<time_t>(Be64(in, 12));
  st.st_atim.tv_sec = static_cast<time_t>(Be64(in, 20));
  uint8_t block[stdsftp::kFileStatusSize];
  stdsftp::EncodeFileStatus(st, block);
  std::string_view b(reinterpret_cast<const char*>(block), sizeof block);
  // 0x0D is 1 | 4 | 8: size, permissions and times without an owner, so the permissions word
  // directly follows the size, at 12.
  Need(Be32(b, 0) == 0x0D, "flags");
  Need(Be64(b, 4) == static_cast<uint64_t>(st.st_size), "size");
  Need(Be32(b, 12) == ((st.st_mode & 07777) | TypeBits(st.st_mode)), "permissions word");
  // Keeps the low 32 bits, so 0x100000005 becomes 5. Both time words must hold mtime; st_atim
  // comes from other input bytes, so using it would show.
  auto mt = static_cast<uint32_t>(static_cast<uint64_t>(st.st_mtim.tv_sec));
  Need(Be32(b, 16) == mt && Be32(b, 20) == mt, "times");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size >= 4) CheckFetch(Be32(in, 0), in.substr(4));
  CheckEncode(in);
  return 0;
}
