#include "service/session.h"

#include <cerrno>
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

Session::Session(Stream& stream)
    : stream_(stream),
      scheduler_([this](Request& r) { return Handle(r); },
                 [this](const struct iovec* pieces, size_t count) {
                   WriteReplies(pieces, count);
                 }) {}

Outcome Session::ReadFull(uint8_t* buf, size_t n, bool started) {
  size_t got = 0;
  while (got < n) {
    Stream::Result r = stream_.Read(buf + got, n - got);
    got += r.n;
    if (r.err) {
      if (got == n) break;  // a final read may report the end with the bytes
      if (!r.err->IsEof()) return r.err;
      if (got == 0 && !started) return Error::Eof();
      return Error::Message("unexpected EOF");
    }
  }
  return std::nullopt;
}

Outcome Session::Run() {
  if (int err = scheduler_.Start(); err != 0) {
    scheduler_.Finish();
    return Error::Syscall("thread", Error::Errno(err));
  }
  Outcome end;
  for (;;) {
    uint8_t len_bytes[4];
    if ((end = ReadFull(len_bytes, 4, false))) break;
    uint32_t len = LoadU32(len_bytes);
    if (len > kMaxPacket) {
      end = Error::Message("packet too long");
      break;
    }
    if (len == 0) {
      end = Error::Message("packet too short");
      break;
    }
    // A buffer of exactly the packet's length: nothing past it is read.
    Buffer packet(len, write_lead_);
    packet.Resize(len);
    // An end of input before the body's first byte ends the session as one
    // between packets does.
    if ((end = ReadFull(packet.data(), len, false))) break;
    uint8_t type = packet.data()[0];
    uint32_t arrival = ++arrivals_;
    if (!IsAcceptedType(type)) {
      std::scoped_lock lock(output_mu_);
      (void)stream_.Close();
      end = Error::Message("unsupported packet type " + std::to_string(type));
      break;
    }
    Request r = Decode(std::move(packet));
    r.arrival = arrival;
    if (r.type == SSH_FXP_WRITE && !r.data.empty()) {
      // Place the next packets so that WRITE data like this one's starts on
      // a cache line, where the kernel copies it fastest.
      auto at = static_cast<size_t>(
          reinterpret_cast<const uint8_t*>(r.data.data()) - r.packet.data());
      write_lead_ = (kBufferAlign - at % kBufferAlign) % kBufferAlign;
    }
    bool bad = r.bad;
    if (bad) {
      // Still carried out with what was decoded, and answered; then the end.
      std::scoped_lock lock(output_mu_);
      (void)stream_.Close();
    }
    scheduler_.Submit(std::move(r));
    if (bad) {
      end = Error::Message("packet too short");
      break;
    }
  }
  scheduler_.Finish();
  table_.CloseAll();
  return end;
}

Buffer Session::Handle(Request& r) {
  switch (r.type) {
    case SSH_FXP_INIT: return VersionReply();
    case SSH_FXP_OPEN: return HandleOpen(r, table_);
    case SSH_FXP_CLOSE: return HandleClose(r, table_);
    case SSH_FXP_READ: return HandleRead(r, table_);
    case SSH_FXP_WRITE: return HandleWrite(r, table_);
    case SSH_FXP_FSTAT: return HandleFstat(r, table_);
    case SSH_FXP_LSTAT: return HandleLstat(r);
    case SSH_FXP_STAT: return HandleStat(r);
    case SSH_FXP_SETSTAT: return SetStat(r.id, r.path, r.attr_flags, r.data);
    case SSH_FXP_FSETSTAT: {
      std::shared_ptr<OpenFile> f = table_.Lookup(r.handle);
      if (!f) return StatusReply(r.id, Error::Errno(EBADF));
      // FSETSTAT and CLOSE share the command lane: the descriptor stays open.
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

void Session::WriteReplies(const struct iovec* pieces, size_t count) {
  std::scoped_lock lock(output_mu_);
  // Replies that cannot be written are dropped; the session goes on.
  (void)stream_.Write(pieces, count);
}

}  // namespace stdsftp
