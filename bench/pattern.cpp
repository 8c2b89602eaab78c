// SPDX-License-Identifier: MIT
#include "pattern.h"

#include <algorithm>
#include <cstring>

namespace stdsftp::bench {

// The extra kChunk bytes let a slice starting as late as kPeriod - 1 run a full chunk without
// wrapping.
Pattern::Pattern() : table_(kPeriod + kChunk) {
  // splitmix64: fixed seed, so every run and every tool agree on the bytes.
  uint64_t state = 0x5f7d2c1e9a3b4d61;
  // The table size is a multiple of 8, so the last 8-byte copy ends exactly at its end.
  for (size_t i = 0; i < table_.size(); i += 8) {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    std::memcpy(&table_[i], &z, 8);
  }
}

const uint8_t* Pattern::At(uint64_t offset) const {
  // Offset 8388618 is byte 10 of chunk 256: 256 * 4099 % 2^20 = 768, so At returns table_ + 778.
  uint64_t start = (offset / kChunk * kStride) % kPeriod;
  return table_.data() + start + offset % kChunk;
}

bool Pattern::Matches(uint64_t offset, const uint8_t* p, size_t n) const {
  while (n > 0) {
    // At is contiguous only within a chunk: offset 32760 with n = 20 compares 8 bytes, then 12.
    size_t take = std::min(n, ChunkRest(offset));
    if (std::memcmp(At(offset), p, take) != 0) return false;
    offset += take;
    p += take;
    n -= take;
  }
  return true;
}

void Pattern::Fill(uint64_t offset, uint8_t* p, size_t n) const {
  while (n > 0) {
    // Stopping at the chunk's end makes the next At call jump to the following chunk's slice.
    size_t take = std::min(n, ChunkRest(offset));
    std::memcpy(p, At(offset), take);
    offset += take;
    p += take;
    n -= take;
  }
}

}  // namespace stdsftp::bench
