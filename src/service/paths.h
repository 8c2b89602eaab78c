// SPDX-License-Identifier: MIT
// The path requests: STAT, LSTAT, MKDIR, RMDIR, REMOVE, RENAME, SYMLINK,
// READLINK and REALPATH. Paths go to the system exactly as the peer sent them;
// only REALPATH computes a path, lexically.
//
// Thread contract: stateless; the handlers run as commands, one at a time.
#ifndef STDSFTP_SERVICE_PATHS_H_
#define STDSFTP_SERVICE_PATHS_H_

#include <string>
#include <string_view>

#include "service/status.h"
#include "service/wire.h"

namespace stdsftp {

Buffer HandleStat(const Request& r);
Buffer HandleLstat(const Request& r);
Buffer HandleMkdir(const Request& r);
Buffer HandleRmdir(const Request& r);
Buffer HandleRemove(const Request& r);
Buffer HandleRename(const Request& r);
Buffer HandleSymlink(const Request& r);
Buffer HandleReadlink(const Request& r);
Buffer HandleRealpath(const Request& r);

// The rename procedure, shared with posix-rename: an existing directory at the
// new path is never replaced unless it is another name of the old path.
[[nodiscard]] Outcome RenamePath(std::string_view from, std::string_view to);

// Lexical cleaning of an absolute path: runs of slashes, "." and ".."
// elements, no trailing slash except for "/".
std::string CleanPath(std::string_view path);

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_PATHS_H_
