// SPDX-License-Identifier: MIT
// Long names of directory entries, for any status record and name, against
// a line built from the format's own description. Times are taken in UTC.
#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reference.h"
#include "service/directories.h"

namespace {

using stdsftp::fuzz::Be32;
using stdsftp::fuzz::Be64;

// Cuts the input into a 28-byte status header and a name, hands both to LongName, and rebuilds the
// expected line in two steps: mode word, link count, owners and size first, then the date and the
// name. A mismatch prints both lines and aborts. The initializer sets the zone to UTC beforehand,
// so that a local-time conversion agrees with the gmtime_r used here.
std::string TypeWord(mode_t m) {
  char t = '-';
  switch (m & S_IFMT) {
    case S_IFDIR: t = 'd'; break;
    case S_IFCHR: t = 'c'; break;
    case S_IFBLK: t = 'b'; break;
    case S_IFLNK: t = 'l'; break;
    case S_IFSOCK: t = 's'; break;
    case S_IFIFO: t = 'p'; break;
  }
  auto bit = [&](mode_t b, char c) { return (m & b) ? c : '-'; };
  // Case shows whether execute is set beneath the special bit: 04755 gives 's' for the owner,
  // 04644 gives 'S'.
  auto special = [&](mode_t x, mode_t s, char both, char alone) {
    if (m & s) return (m & x) ? both : alone;
    return (m & x) ? 'x' : '-';
  };
  return std::string{t, bit(0400, 'r'), bit(0200, 'w'), special(0100, 04000, 's', 'S'),
                     bit(040, 'r'), bit(020, 'w'), special(010, 02000, 's', 'S'),
                     bit(04, 'r'), bit(02, 'w'), special(01, 01000, 't', 'T')};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Returning -1 tells libFuzzer to keep the input out of the corpus; the fixed reads and
  // substr(28) below need these bytes.
  if (size < 28) return -1;
  struct stat st;
  std::memset(&st, 0, sizeof st);
  st.st_mode = static_cast<mode_t>(Be32(in, 0));
  st.st_size = static_cast<off_t>(Be64(in, 4));
  st.st_mtim.tv_sec = static_cast<time_t>(Be64(in, 12));
  st.st_mtim.tv_nsec = Be32(in, 20) % 1000000000;
  // The clock: any instant from 1970 to well past 2100.
  struct timespec now;
  now.tv_sec = static_cast<time_t>(Be32(in, 24)) * 2;
  // The mode's four bytes serve again as the clock's nanoseconds, so mode 0120777 means 41471 ns.
  now.tv_nsec = static_cast<long>(Be32(in, 0) % 1000000000);
  std::string_view name = in.substr(28);

  std::string got = stdsftp::LongName(name, st, now);

  char head[128];
  std::snprintf(head, sizeof head, "%s %4d %-8s %-8s %8lld ", TypeWord(st.st_mode).c_str(),
                S_ISDIR(st.st_mode) ? 0 : 1, "root", "root",
                static_cast<long long>(st.st_size));
  std::string want = head;
  struct tm tm;
  time_t mt = st.st_mtim.tv_sec;
  // Checks what holds without a calendar date, which is the whole test when gmtime_r cannot
  // represent the year. The size test comes before the index and keeps the head's own trailing
  // space from counting as the one before the name.
  bool ok = got.rfind(want, 0) == 0 && got.size() > want.size() + name.size() &&
            got.ends_with(name) && got[got.size() - name.size() - 1] == ' ';
  if (ok && gmtime_r(&mt, &tm) != nullptr) {
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t limit = now.tv_sec - 15768000;
    // Nanoseconds decide when the seconds equal the limit; a time in the future counts as recent.
    bool old = mt < limit || (mt == limit && st.st_mtim.tv_nsec < now.tv_nsec);
    char when[32], tail[64];
    if (old) {
      std::snprintf(when, sizeof when, "%lld", tm.tm_year + 1900LL);
    } else {
      std::snprintf(when, sizeof when, "%02d:%02d", tm.tm_hour, tm.tm_min);
    }
    std::snprintf(tail, sizeof tail, "%s %2d %5s ", kMonths[tm.tm_mon], tm.tm_mday, when);
    want += tail;
    want += name;
    ok = got == want;
  }
  if (!ok) {
    std::fprintf(stderr, "long name \"%s\"\n     want \"%s...\"\n", got.c_str(), want.c_str());
    std::abort();
  }
  return 0;
}
