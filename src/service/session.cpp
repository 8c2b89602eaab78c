// SPDX-License-Identifier: MIT
#include "service/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "service/attributes.h"
#include "service/data.h"
#include "service/directories.h"
#include "service/extensions.h"
#include "service/paths.h"
#include "service/sys.h"

namespace stdsftp {

Buffer VersionReply() {
  Buffer b = BeginPacket(SSH_FXP_VERSION, 99);
  b.U32(3);
  b.String(kExtHardlink);
  b.String("1");
  b.String(kExtPosixRename);
  b.String("1");
  b.String(kExtStatvfs);
  b.String("2");
  FinishPacket(b);
  return b;
}

InputPool::~InputPool() {
  for (uint8_t* b : free_) delete[] b;
}

std::shared_ptr<uint8_t> InputPool::Get() {
  uint8_t* block = nullptr;
  {
    MutexLock lock(mu_);
    if (!free_.empty()) {
      block = free_.back();
      free_.pop_back();
    }
  }
  if (block == nullptr) block = new uint8_t[kBlockSize];
  // The pool outlives every holder: requests are done before it goes.
  return std::shared_ptr<uint8_t>(block, [this](uint8_t* b) { Put(b); });
}

void InputPool::Put(uint8_t* block) {
  {
    MutexLock lock(mu_);
    if (free_.size() < kKept) {
      free_.push_back(block);
      return;
    }
  }
  delete[] block;
}

namespace {

// A block of input, or none when memory is exhausted.
std::shared_ptr<uint8_t> TryGet(InputPool& pool) {
  try {
    return pool.Get();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

Session::Session(Stream& stream)
    : stream_(stream), writer_(stream, pipes_, kMaxUnanswered), scheduler_(*this) {
  table_.SetSparePipes(&pipes_);
}

Outcome Session::Run() {
  splice_ = stream_.CanSplice();
  Outcome end = Serve();
  scheduler_.Finish();
  table_.CloseAll();
  // Once replies could no longer be written, that is how the session ended.
  if (Outcome lost = writer_.why_lost()) return lost;
  return end;
}

namespace {

// Room kept at the end of an input block for a packet that a read begins:
// one of up to 64 KiB of data, as clients send, is never cut.
constexpr size_t kTail = (64 << 10) + 64;

}  // namespace

Outcome Session::Serve() {
  // Input is read in as large pieces as the stream gives, into a block that
  // whole packets are decoded from in place: a WRITE's data is written from
  // where it was received.
  std::shared_ptr<uint8_t> block = TryGet(input_);
  if (!block) return Error::Errno(ENOMEM);
  size_t begin = 0, end = 0;  // the bytes of block not yet decoded
  Outcome ended;              // how the last read ended the input, if it did
  for (;;) {
    // Nothing more is read once no reply can be written.
    if (writer_.lost()) return std::nullopt;
    size_t need = 4;  // bytes the next packet takes, as far as known
    while (end - begin >= 4) {
      const uint32_t len = LoadU32(block.get() + begin);
      if (len > kMaxPacket) return Error::Message("packet too long");
      if (len == 0) return Error::Message("packet too short");
      need = 4 + size_t{len};
      if (end - begin < need) break;
      std::string_view packet(reinterpret_cast<const char*>(block.get()) + begin + 4, len);
      begin += need;
      need = 4;
      more_input_ = begin < end;
      more_requests_ = end - begin >= 4 && end - begin - 4 >= LoadU32(block.get() + begin);
      if (Outcome failed = Take(packet, block)) return failed;
      if (writer_.lost()) return std::nullopt;
    }
    if (ended) {
      if (!ended->IsEof()) return ended;
      // An end before a packet's length, or right after it, ends the session
      // as one between packets does; anywhere else it cuts a packet short.
      const size_t left = end - begin;
      if (left == 0 || left == 4) return Error::Eof();
      return Error::Message("unexpected EOF");
    }
    // A packet that would cross the block's end, or a block used up, goes on
    // in a fresh block; only the bytes of a packet cut there are copied.
    if (begin + need > InputPool::kBlockSize ||
        (begin == end && InputPool::kBlockSize - end <= kTail)) {
      std::shared_ptr<uint8_t> next = TryGet(input_);
      // Without memory for the input nothing more can be read or answered.
      if (!next) return Error::Errno(ENOMEM);
      std::copy(block.get() + begin, block.get() + end, next.get());
      end -= begin;
      begin = 0;
      block = std::move(next);
    }
    // Reads leave a tail in which any packet they begin fits whole; within
    // the tail only the packet begun is read, so that none is cut.
    const size_t room = InputPool::kBlockSize - end;
    const size_t want = room > kTail ? room - kTail : begin + need - end;
    Stream::Result r = stream_.Read(block.get() + end, want);
    end += r.n;
    ended = std::move(r.err);  // whole packets that came with it go first
  }
}

Outcome Session::Take(std::string_view packet, const std::shared_ptr<uint8_t>& block) {
  const auto type = static_cast<uint8_t>(packet[0]);
  const uint32_t arrival = ++arrivals_;
  if (!IsAcceptedType(type)) {
    (void)writer_.Close();
    return Error::Message("unsupported packet type " + std::to_string(type));
  }
  Request r = Decode(packet, block);
  r.arrival = arrival;
  const bool bad = r.bad;
  if (bad) {
    // Still carried out with what was decoded, and answered; then the end.
    (void)writer_.Close();
  }
  scheduler_.Submit(std::move(r));
  if (bad) return Error::Message("packet too short");
  return std::nullopt;
}

Placement Session::Place(const Request& r) {
  Placement p;
  if (r.type != SSH_FXP_READ && r.type != SSH_FXP_WRITE) {
    // What may cut or extend a file whose spliced data are still on their
    // way to the peer: placed on that file, it waits for them alone. A path
    // or handle stands for what it stands for once every request before it
    // is done (the scheduler places it again where one may change that);
    // one that names no file waits for nothing.
    const bool sets_size = (r.type == SSH_FXP_SETSTAT || r.type == SSH_FXP_FSETSTAT) &&
                           (r.attr_flags & SSH_FILEXFER_ATTR_SIZE);
    p.resizes = sets_size || (r.type == SSH_FXP_OPEN && (r.pflags & SSH_FXF_TRUNC));
    if (!p.resizes) return p;
    if (r.type == SSH_FXP_FSETSTAT) {
      std::shared_ptr<OpenFile> f = table_.Lookup(r.handle);
      if (!f) return p;  // fails, changing nothing
      p.dev = f->dev();
      p.ino = f->ino();
    } else {
      struct stat st;
      if (sys::Stat(r.path, &st) != 0) return p;
      p.dev = st.st_dev;
      p.ino = st.st_ino;
    }
    p.has_file = true;
    p.writes = true;
    p.whole_file = true;
    return p;
  }
  std::shared_ptr<OpenFile> f = table_.Lookup(r.handle);
  if (!f) {
    p.data = true;  // fails at once, touching nothing
    return p;
  }
  return PlaceData(r, *f);
}

// An allocation that fails fails this request alone, as "cannot allocate
// memory"; the session goes on.
std::optional<Reply> Session::Handle(Request& r, bool may_wait) try {
  if (r.type == SSH_FXP_READ) return HandleRead(r, table_, may_wait, splice_ ? &pipes_ : nullptr);
  if (r.type == SSH_FXP_WRITE) {
    std::optional<Buffer> b = HandleWrite(r, table_, may_wait);
    if (!b) return std::nullopt;
    return Reply{std::move(*b)};
  }
  return Reply{Command(r)};
} catch (const std::bad_alloc&) {
  return NoMemoryReply(r.id);
}

void Session::HandleRun(const Request* rs, size_t n, Reply* out) try {
  if (rs[0].type == SSH_FXP_READ) {
    HandleReadRun(rs, n, table_, out, splice_ ? &pipes_ : nullptr);
  } else {
    HandleWriteRun(rs, n, table_, out);
  }
} catch (const std::bad_alloc&) {
  // Only a status could not be made: the data went where they would alone,
  // or reading them again is harmless.
  for (size_t i = 0; i < n; ++i) out[i] = NoMemoryReply(rs[i].id);
}

Buffer Session::Command(Request& r) {
  switch (r.type) {
    case SSH_FXP_INIT: return VersionReply();
    case SSH_FXP_OPEN: return HandleOpen(r, table_);
    case SSH_FXP_CLOSE: return HandleClose(r, table_);
    case SSH_FXP_FSTAT: return HandleFstat(r, table_);
    case SSH_FXP_LSTAT: return HandleLstat(r);
    case SSH_FXP_STAT: return HandleStat(r);
    case SSH_FXP_SETSTAT: return SetStat(r.id, r.path, r.attr_flags, r.data);
    case SSH_FXP_FSETSTAT: {
      std::shared_ptr<OpenFile> f = table_.Lookup(r.handle);
      if (!f) return StatusReply(r.id, Error::Errno(EBADF));
      FileUse use(f.get());
      if (!use.ok()) return StatusReply(r.id, Error::Errno(EBADF));
      return FSetStat(r.id, f->fd(), f->path(), r.attr_flags, r.data);
    }
    case SSH_FXP_OPENDIR: return HandleOpendir(r, table_);
    case SSH_FXP_READDIR: return HandleReaddir(r, table_);
    case SSH_FXP_REMOVE: return HandleRemove(r);
    case SSH_FXP_MKDIR: return HandleMkdir(r);
    case SSH_FXP_RMDIR: return HandleRmdir(r);
    case SSH_FXP_REALPATH: return HandleRealpath(r);
    case SSH_FXP_RENAME: return HandleRename(r);
    case SSH_FXP_READLINK: return HandleReadlink(r);
    case SSH_FXP_SYMLINK: return HandleSymlink(r);
    case SSH_FXP_EXTENDED: return HandleExtended(r);
    default: return StatusReply(r.id, Error::Code(SSH_FX_OP_UNSUPPORTED));
  }
}

void Session::Write(Reply* replies, size_t count) { writer_.Write(replies, count); }

std::optional<uint64_t> Session::Taken() { return writer_.Taken(); }

bool Session::MoreInput() { return more_input_; }

bool Session::MoreRequests() { return more_requests_; }

}  // namespace stdsftp
