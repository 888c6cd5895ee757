#include "store/small_blocks.h"

#include <cstring>

#include "qdos/qdos.h"

namespace qdmm::sizeindex::smallblocks {

namespace {

constexpr uint32_t kSpareRecords = 4;  // records of returned chunks kept for reuse

struct Shape {
  uint8_t levels;
  uint32_t start[6];
  uint32_t words;
};

// Level 0: one bit per 32-byte granule of the chunk's blocks; each level
// above: one bit per word below, up to a single word.
Shape shapeOf(uint32_t size) {
  Shape s{};
  uint64_t bits = size > 2 * block::kSentinelBytes ? (size - 2 * block::kSentinelBytes) / block::kGranule : 0;
  if (bits == 0) bits = 1;
  uint32_t at = 0;
  for (;;) {
    const uint32_t words = static_cast<uint32_t>((bits + 63) / 64);
    s.start[s.levels++] = at;
    at += words;
    if (words == 1) break;
    bits = words;
  }
  s.words = at;
  return s;
}

uint64_t bitmapBytes(uint32_t size) { return uint64_t{shapeOf(size).words} * 8; }

// What is wrong with one record's own words, or null.
const char* recordProblem(const ChunkRecord* r) {
  uint64_t bits = 0;
  const Shape shape = shapeOf(r->size);
  const uint32_t words0 = shape.levels > 1 ? shape.start[1] : shape.words;
  for (uint32_t w = 0; w < words0; ++w) bits += static_cast<uint64_t>(std::popcount(level(r, 0)[w]));
  if (bits != r->free32) return "a chunk's count of free 32-byte blocks differs from its bitmap";
  for (int l = 1; l < r->levels; ++l) {
    const uint32_t below = shape.start[l] - shape.start[l - 1];
    for (uint32_t w = 0; w < below; ++w) {
      const bool mark = (level(r, l)[w >> 6] >> (w & 63)) & 1;
      if (mark != (level(r, l - 1)[w] != 0)) return "a chunk's summary bits disagree with its bitmap";
    }
  }
  return nullptr;
}

}  // namespace

uint64_t recordBytes(uint32_t size) { return sizeof(ChunkRecord) + bitmapBytes(size); }

ChunkRecord* make(ChunkRecord*& spare, int cls, Byte* base, uint32_t size) {
  const Shape shape = shapeOf(size);
  const uint64_t bytes = sizeof(ChunkRecord) + uint64_t{shape.words} * 8;
  // A chunk that comes and goes with each batch of work (a workspace's
  // only chunk, say) takes its predecessor's record instead of the heap's.
  ChunkRecord* r = nullptr;
  for (ChunkRecord** at = &spare; *at != nullptr; at = &(*at)->next32) {
    if ((*at)->size == size) {
      r = *at;
      *at = r->next32;
      break;
    }
  }
  if (r == nullptr) r = static_cast<ChunkRecord*>(qdosHeapAlloc(bytes));
  if (r == nullptr) return nullptr;
  std::memset(static_cast<void*>(r), 0, bytes);
  r->base = base;
  r->size = size;
  r->cls = static_cast<int16_t>(cls);
  r->levels = shape.levels;
  std::memcpy(r->levelStart, shape.start, sizeof shape.start);
  return r;
}

void retire(ChunkRecord*& spare, ChunkRecord* r) {
  // At most a few records wait for reuse: beyond them a returned chunk's
  // record goes back to the heap.
  uint32_t waiting = 0;
  for (const ChunkRecord* s = spare; s != nullptr && waiting < kSpareRecords; s = s->next32) ++waiting;
  if (waiting == kSpareRecords) {
    destroy(r);
    return;
  }
  r->next32 = spare;
  spare = r;
}

void destroy(ChunkRecord* r) { qdosHeapFree(r); }

void destroySpares(ChunkRecord*& spare) {
  while (ChunkRecord* r = spare) {
    spare = r->next32;
    destroy(r);
  }
}

void clearAll(ChunkRecord*& first) {
  // The records that hold a set bit are the linked ones: clearing their
  // bitmaps whole is bounded by their chunks' size and needs no member.
  while (ChunkRecord* r = first) {
    std::memset(r->words(), 0, bitmapBytes(r->size));
    r->free32 = 0;
    unlink(first, r);
  }
}

const char* verify(ChunkRecord* const* records, uint32_t count, const ChunkRecord* first, int cls,
                   uint64_t expected, const Byte*& where) {
  uint64_t total = 0, linked = 0, withAny = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const ChunkRecord* r = records[i];
    where = r->base;
    if (i > 0 && records[i - 1]->base + records[i - 1]->size > r->base)
      return "chunk records overlap or are out of order";
    if (r->cls != cls) continue;
    if (const char* e = recordProblem(r)) return e;
    total += r->free32;
    if (r->free32 != 0) ++withAny;
  }
  for (const ChunkRecord* r = first; r != nullptr; r = r->next32) {
    where = r->base;
    if (++linked > withAny || r->cls != cls || r->free32 == 0)
      return "the list of chunks with free 32-byte blocks is wrong";
  }
  where = nullptr;
  if (linked != withAny) return "a chunk with free 32-byte blocks is not linked";
  if (total != expected) return "the bitmaps hold blocks that are not free 32-byte members";
  return nullptr;
}

}  // namespace qdmm::sizeindex::smallblocks
