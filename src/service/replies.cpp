// SPDX-License-Identifier: MIT
#include "service/replies.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace stdsftp {

std::optional<Pipe> PipePool::Get() {
  {
    std::scoped_lock lock(mu_);
    if (!free_.empty()) {
      Pipe p = std::move(free_.back());
      free_.pop_back();
      return p;
    }
  }
  Pipe p;
  if (sys::Pipe(&p.read, &p.write) != 0) return std::nullopt;
  // A user past the system's pipe allowance gets small pipes, and may not
  // grow them: such a pipe still serves, for what fits in it.
  size_t have = 0, grown = 0;
  if (sys::PipeSize(p.write.get(), &have) != 0) return std::nullopt;
  if (have < kWanted && sys::SetPipeSize(p.write.get(), kWanted, &grown) == 0) have = grown;
  p.capacity = have;
  return p;
}

void PipePool::Put(Pipe p) {
  std::scoped_lock lock(mu_);
  if (free_.size() < kKept) free_.push_back(std::move(p));
}

bool PipePool::Drain() {
  std::vector<Pipe> gone;
  {
    std::scoped_lock lock(mu_);
    gone.swap(free_);
  }
  return !gone.empty();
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

}  // namespace stdsftp
