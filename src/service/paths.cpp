// SPDX-License-Identifier: MIT
#include "service/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "service/attributes.h"
#include "service/sys.h"

namespace stdsftp {
namespace {

Buffer StatReply(const Request& r, bool follow) {
  struct stat st;
  int err = follow ? sys::Stat(r.path, &st) : sys::Lstat(r.path, &st);
  if (err != 0) {
    return StatusReply(r.id, Error::Path(follow ? "stat" : "lstat", r.path,
                                         Error::Errno(err)));
  }
  return AttrsReply(r.id, st);
}

Buffer SinglePathName(uint32_t id, std::string_view path) {
  NameReply reply(id, 64 + 2 * path.size());
  reply.Add(path, path, kEmptyAttrs);
  return reply.Finish();
}

// The working directory REALPATH resolves against: PWD when it is absolute
// and names the same file as ".", else the system's answer.
[[nodiscard]] Outcome WorkingDirectory(std::string* out) {
  struct stat dot;
  if (int err = sys::Stat(".", &dot); err != 0) {
    return Error::Path("stat", ".", Error::Errno(err));
  }
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (sys::Stat(pwd, &st) == 0 && st.st_dev == dot.st_dev &&
        st.st_ino == dot.st_ino) {
      *out = pwd;
      return std::nullopt;
    }
  }
  if (int err = sys::Getcwd(out); err != 0) {
    return Error::Syscall("getwd", Error::Errno(err));
  }
  if (out->empty() || (*out)[0] != '/') {
    // Linux reports an unreachable directory as "(unreachable)/...".
    return Error::Syscall("getwd", Error::Errno(ENOENT));
  }
  return std::nullopt;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." right after the root goes; one after another ".." stays
      // (only reachable for relative input, which callers never pass).
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (path.empty() || path[0] != '/') {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  out.reserve(path.size());
  for (std::string_view p : parts) {
    out += '/';
    out += p;
  }
  if (out.empty()) return std::string(1, '/');
  return out;
}

Buffer HandleStat(const Request& r) { return StatReply(r, true); }
Buffer HandleLstat(const Request& r) { return StatReply(r, false); }

Buffer HandleMkdir(const Request& r) {
  // The permissions the peer sends, else 0755; less the umask either way.
  const mode_t mode = AttrFields(r.attr_flags, r.data).CreationMode(0755);
  int err = sys::Mkdir(r.path, mode);
  Outcome out;
  if (err != 0) out = Error::Path("mkdir", r.path, Error::Errno(err));
  return StatusReply(r.id, out);
}

Buffer HandleRmdir(const Request& r) {
  // rmdir alone: a file named in RMDIR must never be unlinked.
  int err = sys::Rmdir(r.path);
  Outcome out;
  if (err != 0) out = Error::Path("remove", r.path, Error::Errno(err));
  return StatusReply(r.id, out);
}

Buffer HandleRemove(const Request& r) {
  int unlink_err = sys::Unlink(r.path);
  if (unlink_err == 0) return StatusReply(r.id, std::nullopt);
  int rmdir_err = sys::Rmdir(r.path);
  if (rmdir_err == 0) return StatusReply(r.id, std::nullopt);
  int cause = rmdir_err == ENOTDIR ? unlink_err : rmdir_err;
  return StatusReply(r.id, Error::Path("remove", r.path, Error::Errno(cause)));
}

Outcome RenamePath(std::string_view from, std::string_view to) {
  auto fail = [&](int err) { return Error::TwoPath("rename", from, to, Error::Errno(err)); };
  struct stat dst;
  if (sys::Lstat(to, &dst) == 0 && S_ISDIR(dst.st_mode)) {
    struct stat src;
    if (int err = sys::Lstat(from, &src); err != 0) return fail(err);
    // Never replace a directory, not even an empty one; only two names of the
    // same directory may be renamed onto each other.
    if (from == to || src.st_dev != dst.st_dev || src.st_ino != dst.st_ino) {
      return fail(EEXIST);
    }
  }
  if (int err = sys::Rename(from, to); err != 0) return fail(err);
  return std::nullopt;
}

Buffer HandleRename(const Request& r) {
  return StatusReply(r.id, RenamePath(r.path, r.path2));
}

Buffer HandleSymlink(const Request& r) {
  // Target first, link path second.
  int err = sys::Symlink(r.path, r.path2);
  Outcome out;
  if (err != 0) out = Error::TwoPath("symlink", r.path, r.path2, Error::Errno(err));
  return StatusReply(r.id, out);
}

Buffer HandleReadlink(const Request& r) {
  std::string target;
  if (int err = sys::Readlink(r.path, &target); err != 0) {
    return StatusReply(r.id, Error::Path("readlink", r.path, Error::Errno(err)));
  }
  return SinglePathName(r.id, target);
}

Buffer HandleRealpath(const Request& r) {
  std::string full;
  if (!r.path.empty() && r.path[0] == '/') {
    full = r.path;
  } else {
    if (Outcome err = WorkingDirectory(&full)) return StatusReply(r.id, err);
    full += '/';
    full += r.path;
  }
  return SinglePathName(r.id, CleanPath(full));
}

}  // namespace stdsftp
