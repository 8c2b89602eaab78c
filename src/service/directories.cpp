// SPDX-License-Identifier: MIT
#include "service/directories.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "service/attributes.h"
#include "service/sys.h"

namespace stdsftp {
namespace {

// Indexed by tm_mon, which counts from 0.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Layout of one getdents64 record.
constexpr size_t kInoOff = 0;
// The record starts with an 8-byte inode number and an 8-byte offset, then the 2-byte record
// length; one type byte at 18 separates that from the name.
constexpr size_t kReclenOff = 16;
constexpr size_t kNameOff = 19;

// Writes ten characters and a terminator in the style of ls: a regular file with mode 04755 gives
// "-rwsr-xr-x", a directory with 01777 gives "drwxrwxrwt".
void TypeWord(mode_t m, char w[11]) {
  switch (m & S_IFMT) {
    case S_IFDIR: w[0] = 'd'; break;
    case S_IFCHR: w[0] = 'c'; break;
    case S_IFBLK: w[0] = 'b'; break;
    case S_IFLNK: w[0] = 'l'; break;
    case S_IFSOCK: w[0] = 's'; break;
    case S_IFIFO: w[0] = 'p'; break;
    default: w[0] = '-'; break;
  }
  // One character shows two bits. A capital letter means the special bit is set without the
  // execute bit: 04644 gives "-rwSr--r--".
  auto exec = [&](mode_t x, mode_t special, char both, char alone) {
    if ((m & x) && (m & special)) return both;
    if (m & special) return alone;
    return (m & x) ? 'x' : '-';
  };
  w[1] = (m & 0400) ? 'r' : '-';
  w[2] = (m & 0200) ? 'w' : '-';
  w[3] = exec(0100, 04000, 's', 'S');
  w[4] = (m & 040) ? 'r' : '-';
  w[5] = (m & 020) ? 'w' : '-';
  w[6] = exec(010, 02000, 's', 'S');
  w[7] = (m & 04) ? 'r' : '-';
  w[8] = (m & 02) ? 'w' : '-';
  w[9] = exec(01, 01000, 't', 'T');
  w[10] = '\0';
}

}  // namespace

// Link count and owner are fixed, not taken from `st`: 0 for a directory and 1 for anything else,
// with "root" as both user and group.
void AppendLongName(std::string* out, std::string_view name,
                    const struct stat& st, const struct timespec& now) {
  char type[11];
  TypeWord(st.st_mode, type);
  struct tm tm;
  sys::LocalTime(st.st_mtim.tv_sec, &tm);
  // Strictly older than six months (to the nanosecond) shows the year.
  time_t limit_s = now.tv_sec - kAgeThreshold;
  // With `now` at 20000000.5 s the limit is 4232000.5 s: a file changed at 4232000.4 shows its
  // year, one changed at exactly 4232000.5 its clock time. Times in the future also show the
  // clock.
  bool old = st.st_mtim.tv_sec < limit_s ||
             (st.st_mtim.tv_sec == limit_s && st.st_mtim.tv_nsec < now.tv_nsec);
  char when[32];
  if (old) {
    // Widened first: the years of the latest times a tm holds pass INT_MAX.
    std::snprintf(when, sizeof when, "%lld", tm.tm_year + 1900LL);
  } else {
    std::snprintf(when, sizeof when, "%02d:%02d", tm.tm_hour, tm.tm_min);
  }
  // The range check keeps the index inside the table.
  const char* month = (tm.tm_mon >= 0 && tm.tm_mon < 12) ? kMonths[tm.tm_mon] : "Jan";
  char head[128];
  int n = std::snprintf(head, sizeof head, "%s %4d %-8s %-8s %8lld %s %2d %5s ",
                        type, S_ISDIR(st.st_mode) ? 0 : 1, "root", "root",
                        static_cast<long long>(st.st_size), month, tm.tm_mday, when);
  // snprintf reports the length the text would have had: never take more
  // than the buffer holds.
  if (n > 0) out->append(head, std::min(static_cast<size_t>(n), sizeof head - 1));
  // Appended on its own, so the size of `head` never cuts a long name.
  out->append(name);
}

std::string LongName(std::string_view name, const struct stat& st,
                     const struct timespec& now) {
  std::string out;
  AppendLongName(&out, name, st, now);
  return out;
}

Buffer HandleOpendir(const Request& r, HandleTable& table) {
  struct stat st;
  if (int err = sys::Stat(r.path, &st); err != 0) {
    return StatusReply(r.id, Error::Path("stat", r.path, Error::Errno(err)));
  }
  // Checked before the open, so a path that is no directory gets no handle.
  if (!S_ISDIR(st.st_mode)) {
    return StatusReply(r.id, Error::Path("", r.path, Error::Errno(ENOTDIR)));
  }
  // O_DIRECTORY: should the path be swapped for a FIFO since the stat, the
  // open fails with ENOTDIR instead of waiting for a writer.
  return OpenStep(r.id, table, r.path, SSH_FXF_READ, 0644, O_DIRECTORY);
}

// Gathers up to kMaxBatch entries for one reply. The cursor belongs to the open file and keeps its
// place between requests, so a batch that fills up in the middle of a buffer goes on from there
// next time.
Buffer HandleReaddir(const Request& r, HandleTable& table) {
  std::shared_ptr<OpenFile> f = table.Lookup(r.handle);
  if (!f) return StatusReply(r.id, Error::Errno(EBADF));
  // Declared after `f`, so it is destroyed first and ends the use while the object still exists.
  // Until then a Close() waits.
  FileUse use(f.get());
  if (!use.ok()) return StatusReply(r.id, Error::Errno(EBADF));
  DirCursor* c = f->MakeCursor();
  NameReply reply(r.id, 16384);
  std::string joined = f->path();
  joined += '/';
  // Length of the directory path with its slash. Each entry cuts `joined` back to this and adds
  // its name, reusing one string for the whole batch.
  const size_t prefix = joined.size();
  std::string longname;
  uint8_t block[kFileStatusSize];
  while (reply.count() < kMaxBatch) {
    // The buffer is refilled only once its records are used up. A new cursor has both values at 0,
    // so the first request reads at once.
    if (c->pos >= c->valid) {
      size_t got;
      if (int err = sys::Getdents(f->fd(), c->buf.get(), DirCursor::kSize, &got); err != 0) {
        return StatusReply(r.id, Error::Path("readdirent", f->path(), Error::Errno(err)));
      }
      c->valid = got;
      c->pos = 0;
      if (got == 0) break;
    }
    const uint8_t* rec = c->buf.get() + c->pos;
    const size_t start = c->pos;
    uint64_t ino;
    uint16_t reclen;
    std::memcpy(&ino, rec + kInoOff, sizeof ino);
    std::memcpy(&reclen, rec + kReclenOff, sizeof reclen);
    // Moved on before any of the checks below, so a skipped record is not met again.
    c->pos += reclen;
    if (ino == 0) continue;
    const char* name_p = reinterpret_cast<const char*>(rec + kNameOff);
    // The name ends at a zero byte and may be followed by padding; the search stays within the
    // record, so a length of 24 leaves at most 5 bytes.
    std::string_view name(name_p, strnlen(name_p, reclen - kNameOff));
    if (name == "." || name == "..") continue;
    joined.resize(prefix);
    joined += name;
    struct stat st;
    // A symbolic link is listed as itself, so one whose target is missing still appears.
    if (int err = sys::Lstat(joined, &st); err != 0) {
      if (err == ENOENT) continue;  // gone since the directory was read
      if (reply.count() > 0) {
        // Send what was gathered; the next READDIR starts with this record
        // and reports its failure, so nothing is lost.
        c->pos = start;
        break;
      }
      return StatusReply(r.id, Error::Path("lstat", joined, Error::Errno(err)));
    }
    const struct timespec now = sys::Now();
    longname.clear();
    AppendLongName(&longname, name, st, now);
    EncodeFileStatus(st, block);
    reply.Add(name, longname,
              std::string_view(reinterpret_cast<const char*>(block), sizeof block));
  }
  // No entries here means the directory has ended: the break after a failed lstat needs at least
  // one entry gathered.
  if (reply.count() == 0) return StatusReply(r.id, Error::Eof());
  return reply.Finish();
}

}  // namespace stdsftp
