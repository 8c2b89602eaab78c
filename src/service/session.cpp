#include "service/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "service/attributes.h"
#include "service/directories.h"
#include "service/extensions.h"
#include "service/paths.h"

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
    std::scoped_lock lock(mu_);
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
    std::scoped_lock lock(mu_);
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
    : stream_(stream),
      scheduler_([this](const Request& r) { return Place(r); },
                 [this](Request& r, bool may_wait) { return Handle(r, may_wait); },
                 [this](Reply* replies, size_t count) { WriteReplies(replies, count); }) {
  pieces_.reserve(kMaxUnanswered + 1);  // a write of replies never allocates
}

Outcome Session::Run() {
  splice_ = stream_.CanSplice();
  splice_input_ = stream_.CanSpliceInput();
  reader_ = std::this_thread::get_id();
  Outcome end = Serve();
  scheduler_.Finish();
  {
    std::scoped_lock lock(output_mu_);
    WriteHeld();
  }
  table_.CloseAll();
  return end;
}

namespace {

// Room kept at the end of an input block for a packet that a read begins:
// one of up to 64 KiB of data, as clients send, is never cut.
constexpr size_t kTail = (64 << 10) + 64;
// Fewer bytes of a WRITE's data left in the input are read rather than
// spliced: a splice costs more than copying that little.
constexpr uint32_t kSpliceMin = 8 << 10;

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
    size_t need = 4;  // bytes the next packet takes, as far as known
    while (end - begin >= 4) {
      const uint32_t len = LoadU32(block.get() + begin);
      if (len > kMaxPacket) return Error::Message("packet too long");
      if (len == 0) return Error::Message("packet too short");
      need = 4 + size_t{len};
      if (end - begin < need) {
        // A WRITE whose data go on past what was read: the rest goes from the
        // input straight into the file.
        std::string_view have(reinterpret_cast<const char*>(block.get()) + begin + 4,
                              end - begin - 4);
        if (!splice_input_ || ended || have.empty() || !TakeSpliced(have, len, block)) break;
        if (input_end_) return std::move(input_end_);
        begin = end;
        need = 4;
        break;
      }
      std::string_view packet(reinterpret_cast<const char*>(block.get()) + begin + 4, len);
      begin += need;
      need = 4;
      more_read_ = end - begin >= 4 && end - begin - 4 >= LoadU32(block.get() + begin);
      if (Outcome failed = Take(packet, block)) return failed;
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
    size_t want = room > kTail ? room - kTail : begin + need - end;
    // Behind a spliced WRITE the next packet is most likely another: its
    // header alone is read, so that all its data can be spliced.
    if (head_read_ > 0 && begin == end && want > head_read_) want = head_read_;
    {
      std::scoped_lock lock(output_mu_);
      WriteHeld();
    }
    Stream::Result r = stream_.Read(block.get() + end, want);
    end += r.n;
    ended = std::move(r.err);  // whole packets that came with it go first
  }
}

Outcome Session::Take(std::string_view packet, const std::shared_ptr<uint8_t>& block) {
  head_read_ = 0;
  const auto type = static_cast<uint8_t>(packet[0]);
  const uint32_t arrival = ++arrivals_;
  if (!IsAcceptedType(type)) {
    std::scoped_lock lock(output_mu_);
    WriteHeld();
    (void)stream_.Close();
    return Error::Message("unsupported packet type " + std::to_string(type));
  }
  Request r = Decode(packet, block);
  r.arrival = arrival;
  const bool bad = r.bad;
  if (bad) {
    // Still carried out with what was decoded, and answered; then the end.
    std::scoped_lock lock(output_mu_);
    WriteHeld();
    (void)stream_.Close();
  }
  scheduler_.Submit(std::move(r));
  if (bad) return Error::Message("packet too short");
  return std::nullopt;
}

bool Session::TakeSpliced(std::string_view have, uint32_t len,
                          const std::shared_ptr<uint8_t>& block) {
  if (static_cast<uint8_t>(have[0]) != SSH_FXP_WRITE) return false;
  FieldReader f(have.substr(1));
  const uint32_t id = f.U32();
  const std::string_view handle = f.String();
  const uint64_t offset = f.U64();
  const uint32_t count = f.U32();
  if (!f.ok()) return false;  // the header is not all here yet
  const std::string_view data = f.Rest();
  const size_t header = have.size() - data.size();
  // Only data that end exactly where the packet does, of a size worth a
  // splice, at offsets a file can have; anything else is decoded whole.
  if (header + count != len || count - data.size() < kSpliceMin ||
      offset > uint64_t{INT64_MAX} - count) {
    return false;
  }
  // Where every write lands at the end, and where writes wait for storage
  // (they go to a worker, the input read on meanwhile), the data are copied.
  std::shared_ptr<OpenFile> file = table_.Lookup(handle);
  if (!file || file->appends() || file->writes_wait() || file->splice_in_unsupported()) {
    return false;
  }
  Request r;
  r.type = SSH_FXP_WRITE;
  r.arrival = ++arrivals_;
  r.id = id;
  r.handle = handle;
  r.offset = offset;
  r.data = data;
  r.pending = static_cast<uint32_t>(count - data.size());
  r.hold = block;
  head_read_ = 4 + header;
  scheduler_.Submit(std::move(r));
  return true;
}

int Session::Splice(int fd, off_t* offset, size_t n, size_t* done) {
  int err = stream_.SpliceInput(fd, offset, n, done);
  if (err == 0 && *done == 0) input_end_ = Error::Message("unexpected EOF");
  return err;
}

void Session::Read(uint8_t* buf, size_t n, size_t* done) {
  Stream::Result r = stream_.Read(buf, n);
  *done = r.n;
  if (r.n > 0) return;
  // An end inside a packet cuts it short; a failure is reported as it is.
  input_end_ = r.err && !r.err->IsEof() ? std::move(r.err) : Error::Message("unexpected EOF");
}

Placement Session::Place(const Request& r) const {
  Placement p;
  if (r.type != SSH_FXP_READ && r.type != SSH_FXP_WRITE) return p;
  p.data = true;
  std::shared_ptr<OpenFile> f = table_.Lookup(r.handle);
  if (!f) return p;  // fails at once, touching nothing
  p.has_file = true;
  p.dev = f->dev();
  p.ino = f->ino();
  p.writes = r.type == SSH_FXP_WRITE;
  p.whole_file = p.writes && f->appends();
  const uint64_t n =
      p.writes ? r.data.size() + r.pending : std::min<uint64_t>(r.length, kMaxReadData);
  p.takes_input = r.pending > 0;
  p.begin = r.offset;
  p.end = r.offset > UINT64_MAX - n ? UINT64_MAX : r.offset + n;
  return p;
}

// An allocation that fails fails this request alone, as "cannot allocate
// memory"; the session goes on.
std::optional<Reply> Session::Handle(Request& r, bool may_wait) try {
  if (r.type == SSH_FXP_READ) return HandleRead(r, table_, may_wait, splice_ ? &table_.pipes() : nullptr);
  if (r.type == SSH_FXP_WRITE) {
    std::optional<Buffer> b = HandleWrite(r, table_, may_wait, this);
    if (!b) return std::nullopt;
    return Reply{std::move(*b)};
  }
  return Reply{Command(r)};
} catch (const std::bad_alloc&) {
  return Reply{StatusReply(r.id, Error::Errno(ENOMEM))};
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

bool Session::Hold(const Reply* replies, size_t count) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (replies[i].piped > 0) return false;
    n += replies[i].packet.size();
  }
  if (n > kHeldSize - held_size_) return false;
  for (size_t i = 0; i < count; ++i) {
    const Buffer& b = replies[i].packet;
    if (b.empty()) continue;
    std::memcpy(held_ + held_size_, b.data(), b.size());
    held_size_ += b.size();
  }
  return true;
}

void Session::WriteHeld() {
  if (held_size_ == 0) return;
  const struct iovec held = {held_, held_size_};
  held_size_ = 0;
  (void)stream_.Write(&held, 1);
}

void Session::WriteReplies(Reply* replies, size_t count) {
  std::scoped_lock lock(output_mu_);
  // The reading task keeps its small replies back while more packets are
  // read: the next write takes them along.
  if (std::this_thread::get_id() == reader_ && more_read_ && Hold(replies, count)) return;
  // Replies that cannot be written are dropped; the session goes on.
  pieces_.clear();
  if (held_size_ > 0) pieces_.push_back({held_, held_size_});
  held_size_ = 0;
  for (size_t i = 0; i < count; ++i) {
    Reply& r = replies[i];
    pieces_.push_back({r.packet.data(), r.packet.size()});
    if (r.piped == 0) continue;
    // The header and all before it, then the data straight from its pipe.
    (void)stream_.Write(pieces_.data(), pieces_.size());
    pieces_.clear();
    PipePool::Pipe pipe{sys::Fd(r.pipe_read), sys::Fd(r.pipe_write)};
    Stream::Result moved = stream_.Splice(pipe.read.get(), r.piped);
    // A pipe not emptied goes, with what is left in it.
    if (!moved.err && moved.n == r.piped) table_.pipes().Put(std::move(pipe));
  }
  if (!pieces_.empty()) (void)stream_.Write(pieces_.data(), pieces_.size());
}

}  // namespace stdsftp
