// Block stamps: every byte of a block the run holds is a function of the
// block's identity and the byte's offset, so a byte that the allocator lets
// another block (or its own bookkeeping) overwrite is found when the block is
// checked before its release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qdmm::tool {

// The 8 stamp bytes of word w (offsets 8w .. 8w+7) of block id.
inline uint64_t stampWord(uint64_t id, uint64_t w) {
  uint64_t x = id * 0x9E3779B97F4A7C15ull + w * 0xD1B54A32D192ED03ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  return x ^ (x >> 29);
}

inline uint8_t stampByte(uint64_t id, uint64_t offset) {
  return static_cast<uint8_t>(stampWord(id, offset / 8) >> (8 * (offset % 8)));
}

// Writes the stamp of bytes [from, to) of block id at p.
inline void stamp(void* p, uint64_t id, uint64_t from, uint64_t to) {
  auto* b = static_cast<uint8_t*>(p);
  uint64_t i = from;
  for (; i < to && i % 8 != 0; ++i) b[i] = stampByte(id, i);
  for (; i + 8 <= to; i += 8) {
    const uint64_t w = stampWord(id, i / 8);
    std::memcpy(b + i, &w, 8);  // bodies are 8-aligned, but nothing here relies on it
  }
  for (; i < to; ++i) b[i] = stampByte(id, i);
}

// True when bytes [from, to) at p hold the stamp of block id.
inline bool stamped(const void* p, uint64_t id, uint64_t from, uint64_t to) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t i = from;
  for (; i < to && i % 8 != 0; ++i)
    if (b[i] != stampByte(id, i)) return false;
  for (; i + 8 <= to; i += 8) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    if (w != stampWord(id, i / 8)) return false;
  }
  for (; i < to; ++i)
    if (b[i] != stampByte(id, i)) return false;
  return true;
}

// True when all n bytes at p are zero.
inline bool allZero(const void* p, uint64_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (uint64_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace qdmm::tool
