// SPDX-License-Identifier: MIT
#include "service/replies.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace stdsftp {

std::optional<Pipe> PipePool::Get() {
  {
    MutexLock lock(mu_);
    if (!free_.empty()) {
      Pipe p = std::move(free_.back());
      free_.pop_back();
      return p;
    }
  }
  Pipe p;
  if (sys::Pipe(&p.read, &p.write) != 0) return std::nullopt;
  size_t got;
  // Shrinking is always allowed; a pipe that will not shrink still serves.
  if (cap_ > 0) (void)sys::SetPipeSize(p.write.get(), cap_, &got);
  return p;
}

void PipePool::Put(Pipe p) {
  MutexLock lock(mu_);
  if (free_.size() < kKept) free_.push_back(std::move(p));
}

std::optional<Pipe> PipePool::GetRun() {
  {
    MutexLock lock(mu_);
    if (run_.read.valid()) return std::move(run_);
  }
  Pipe p;
  if (sys::Pipe(&p.read, &p.write) != 0) return std::nullopt;
  return p;
}

void PipePool::PutRun(Pipe p) {
  MutexLock lock(mu_);
  if (!run_.read.valid()) run_ = std::move(p);
}

bool PipePool::Drain() {
  std::vector<Pipe> gone;
  Pipe run;
  {
    MutexLock lock(mu_);
    gone.swap(free_);
    run = std::move(run_);
  }
  return !gone.empty() || run.read.valid();
}

void Reply::SetHead(const uint8_t* p, size_t n) {
  head_size = std::min(n, kHeadRoom);
  std::memcpy(head, p, head_size);
}

Reply NoMemoryReply(uint32_t id) {
  // Must read as the errno table's text for ENOMEM, with its status code.
  constexpr std::string_view kText = "cannot allocate memory";
  Reply r;
  uint8_t* p = r.head;
  const auto put32 = [&p](uint32_t v) {
    StoreU32(p, v);
    p += 4;
  };
  put32(static_cast<uint32_t>(1 + 4 + 4 + 4 + kText.size() + 4));
  *p++ = SSH_FXP_STATUS;
  put32(id);
  put32(SSH_FX_FAILURE);
  put32(static_cast<uint32_t>(kText.size()));
  std::memcpy(p, kText.data(), kText.size());
  p += kText.size();
  put32(0);  // language tag, empty
  r.head_size = static_cast<size_t>(p - r.head);
  return r;
}

ReplyWriter::ReplyWriter(Stream& stream, PipePool& pipes, size_t most)
    : stream_(stream), pipes_(pipes), spill_(new uint8_t[kMaxReadData]) {
  // Each reply gives at most three pieces.
  pieces_.reserve(3 * most);
}

void ReplyWriter::Write(Reply* replies, size_t count) {
  MutexLock lock(output_mu_);
  if (lost_) return;  // nothing after it could be read
  if (hung_up_.load(std::memory_order_acquire)) {
    return Lose(Error::Path("write", "/dev/stdout", Error::Errno(EPIPE)));
  }
  // Replies go out in gather writes, each up to the next piped data.
  pieces_.clear();
  size_t whole = 0;
  const auto add = [&](const void* p, size_t n) STDSFTP_REQUIRES(output_mu_) {
    if (n == 0) return;
    pieces_.push_back({const_cast<void*>(p), n});
    whole += n;
  };
  for (size_t i = 0; i < count; ++i) {
    Reply& r = replies[i];
    add(r.head, r.head_size);
    add(r.packet.data(), r.packet.size());
    if (r.piped > 0) {
      // The fixed fields and all before them, then the data straight from
      // the reply's pipe.
      if (!Gather(whole) || !SpliceOut(r)) return;
      pieces_.clear();
      whole = 0;
    }
    add(r.tail.data(), r.tail.size());
  }
  (void)Gather(whole);
}

bool ReplyWriter::Gather(size_t whole) {
  if (whole == 0) return true;
  Stream::Result put = stream_.Write(pieces_.data(), pieces_.size());
  out_bytes_ += put.n;
  Seen();
  if (!put.err && put.n == whole) return true;
  Lose(put.err ? *put.err : Error::Message("write /dev/stdout: cut short"));
  return false;
}

bool ReplyWriter::SpliceOut(Reply& r) {
  const int pipe = r.pipe.read.get();
  Stream::Result moved = stream_.Splice(pipe, r.piped);
  out_bytes_ += moved.n;
  size_t left = r.piped - std::min(moved.n, r.piped);
  // Where the output refuses the splice, the rest is copied out of the pipe.
  while (left > 0) {
    size_t got;
    int err = sys::Read(pipe, spill_.get(), std::min<size_t>(left, kMaxReadData), &got);
    if (err != 0 || got == 0) {
      Lose(moved.err ? *moved.err : Error::Path("read", "reply pipe", Error::Errno(err != 0 ? err : EIO)));
      return false;
    }
    struct iovec piece = {spill_.get(), got};
    Stream::Result put = stream_.Write(&piece, 1);
    out_bytes_ += put.n;
    if (put.err || put.n != got) {
      Lose(put.err ? *put.err : Error::Message("write /dev/stdout: cut short"));
      return false;
    }
    left -= got;
  }
  // Counted once the data have left, never before: a count taken earlier
  // would call them taken up while the output still holds their pages.
  Seen();
  r.written_to = out_bytes_;
  r.piped = 0;
  pipes_.Put(std::move(r.pipe));
  return true;
}

void ReplyWriter::Lose(const Error& why) {
  Seen();
  lost_ = why;
  lost_flag_.store(true, std::memory_order_release);
  stream_.Abandon(why);
}

void ReplyWriter::Seen() {
  MutexLock lock(seen_mu_);
  out_seen_ = out_bytes_;
}

std::optional<uint64_t> ReplyWriter::Taken() {
  // The count first: bytes written after it only make the answer smaller.
  uint64_t written;
  {
    MutexLock lock(seen_mu_);
    written = out_seen_;
  }
  Stream::Result unread = stream_.Unread();
  // A reader that hung up has taken nothing more up, though it may yet read
  // what is queued for it (a socket shut down).
  if (unread.err && unread.err->errno_value() == EPIPE) {
    // The next write loses the output, as a failed one does: the session
    // ends as when the peer leaves.
    hung_up_.store(true, std::memory_order_release);
    return std::nullopt;
  }
  // An output that cannot say has nothing left to alias.
  if (unread.err) return written;
  return written > unread.n ? written - unread.n : 0;
}

Outcome ReplyWriter::Close() {
  MutexLock lock(output_mu_);
  return stream_.Close();
}

Outcome ReplyWriter::why_lost() {
  MutexLock lock(output_mu_);
  return lost_;
}

}  // namespace stdsftp
