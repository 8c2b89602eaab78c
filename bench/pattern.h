// SPDX-License-Identifier: MIT
// File content that depends on its offset, so a transfer can be checked
// without keeping a copy of the file.
//
// Byte o of every test file is table[(o / kChunk * kStride) % kPeriod +
// o % kChunk]: any range inside one 32 KiB chunk is one contiguous slice of
// the table, so writers send straight from it and readers check with one
// memcmp. Two chunks hold the same bytes only when they lie 2^20 chunks
// (32 GiB) apart, so data served from the wrong offset does not pass.
//
// Thread contract: immutable after construction.
#ifndef STDSFTP_BENCH_PATTERN_H_
#define STDSFTP_BENCH_PATTERN_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stdsftp::bench {

inline constexpr size_t kChunk = 32768;

class Pattern {
 public:
  Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // The bytes at `offset`, contiguous up to the end of its chunk.
  const uint8_t* At(uint64_t offset) const;
  // How many bytes from `offset` up to the end of its chunk.
  static size_t ChunkRest(uint64_t offset) {
    return kChunk - static_cast<size_t>(offset % kChunk);
  }
  // Whether p[0, n) is the content at [offset, offset + n); any range.
  bool Matches(uint64_t offset, const uint8_t* p, size_t n) const;
  // Copies the content at [offset, offset + n) into p; any range.
  void Fill(uint64_t offset, uint8_t* p, size_t n) const;

 private:
  static constexpr uint64_t kPeriod = uint64_t{1} << 20;
  static constexpr uint64_t kStride = 4099;  // odd: full period of chunks
  std::vector<uint8_t> table_;               // kPeriod + kChunk bytes
};

}  // namespace stdsftp::bench

#endif  // STDSFTP_BENCH_PATTERN_H_
