// SPDX-License-Identifier: MIT
// SSH_FXP_EXTENDED: "statvfs@openssh.com", "posix-rename@openssh.com" and
// "hardlink@openssh.com"; every other name is answered as unsupported.
//
// Thread contract: stateless; runs as a command, one at a time.
#ifndef STDSFTP_SERVICE_EXTENSIONS_H_
#define STDSFTP_SERVICE_EXTENSIONS_H_

#include <sys/statfs.h>

#include "service/wire.h"

namespace stdsftp {

// The 97-byte SSH_FXP_EXTENDED_REPLY of statvfs for a statfs result.
Buffer StatvfsReply(uint32_t id, const struct statfs& st);

Buffer HandleExtended(const Request& r);

}  // namespace stdsftp

#endif  // STDSFTP_SERVICE_EXTENSIONS_H_
