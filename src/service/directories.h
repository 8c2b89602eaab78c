// SPDX-License-Identifier: MIT
// Directory listing: OPENDIR, READDIR and the ls-style long name.
//
// Thread contract: both handlers run as commands, which run one at a time,
// so a handle's directory cursor is never used by two requests at once.
#ifndef STDSFTP_SERVICE_DIRECTORIES_H_
#define STDSFTP_SERVICE_DIRECTORIES_H_

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <string_view>

#include "service/files.h"
#include "service/wire.h"

namespace stdsftp {

inline constexpr size_t kMaxBatch = 128;
inline constexpr time_t kAgeThreshold = 15768000;  // 182.5 days

// The long name of a directory entry, listed at the instant `now`.
std::string LongName(std::string_view name, const struct stat& st,
                     const struct timespec& now);
// The same, appended to `out` without a temporary string.
void AppendLongName(std::string* out, std::string_view name,
                    const struct stat& st, const struct timespec& now);

Buffer HandleOpendir(const Request& r, HandleTable& table);
Buffer HandleReaddir(const Request& r, HandleTable& table);

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_DIRECTORIES_H_
