#include "diag/check.h"

#include <cstdio>
#include <set>

#include "config/settings.h"
#include "global/global_pool.h"
#include "pools/common_pool.h"

namespace qdmm::check {

using namespace block;

namespace {

std::string describe(const char* what, const void* where) {
  char text[128];
  std::snprintf(text, sizeof text, "%s at %p", what, where);
  return text;
}

bool isBig(const ChunkDescriptor& d) { return d.big; }

template <class Visit>
void forEachChunk(ChunkDescriptor* head, Visit visit) {
  if (head == nullptr) return;
  ChunkDescriptor* d = head;
  do {
    visit(*d);
    d = d->next;
  } while (d != head);
}

}  // namespace

std::string chunk(const ChunkDescriptor& d) {
  if (isBig(d)) {
    if (blockSize(d.base) != d.size) return describe("big block size differs from its chunk", d.base);
    if (!tagsAgree(d.base)) return describe("big block tags differ", d.base);
    if (isFree(d.base)) return describe("big block marked free", d.base);
    return {};
  }
  if (sizeWord(d.base) != 0) return describe("start sentinel not 0", d.base);
  Byte* const end = d.base + d.size - kSentinelBytes;
  if (sizeWord(end) != 0) return describe("end sentinel not 0", end);
  bool previousFree = false;
  for (Byte* b = firstBlock(d.base); b < end;) {
    const uint32_t size = blockSize(b);
    if (size < kMinBlock) return describe("block smaller than 32 bytes", b);
    // A B-tree chunk made before FSBTREESIZE holds its node count in bytes:
    // its one block, never served, need not be a multiple of 32.
    const bool wholeChunk = b == firstBlock(d.base) && size == blockLimitOf(d.size);
    if (size % kGranule != 0 && !wholeChunk) return describe("block size not a multiple of 32", b);
    if (size > static_cast<uint64_t>(end - b)) return describe("block runs past its chunk", b);
    if (!tagsAgree(b)) return describe("head and tail tags differ", b);
    if (std::memcmp(b, tailOf(b, size), kTagBytes) != 0) return describe("tail is not a copy of the head", b);
    if (isFree(b) && previousFree) return describe("two adjacent free blocks", b);
    previousFree = isFree(b);
    b += size;
    if (b > end) return describe("blocks do not tile the chunk", b);
  }
  return {};
}

std::string freeList(FreeStore& s, int cls) {
  Byte* head = freelist::head(s, cls);
  Byte* rover = freelist::roverMember(s, cls);
  bool roverSeen = rover == head;
  Byte* prev = head;
  size_t steps = 0;
  for (Byte* m = nextMember(head); m != head; m = nextMember(m)) {
    if (++steps > (size_t{1} << 26)) return describe("free list does not close", head);
    if (prevMember(m) != prev) return describe("previous link broken", m);
    if (!isFree(m)) return describe("list member not free", m);
    if (!tagsAgree(m)) return describe("list member tags differ", m);
    if (m == rover) roverSeen = true;
    prev = m;
  }
  if (prevMember(head) != prev) return describe("list head's previous link broken", head);
  if (!roverSeen) return describe("rover not on its list", rover);
  return {};
}

std::string owner(FreeStore& s) {
  std::set<Byte*> listed[kClassCount];  // per class: a free block belongs on its chunk's class list
  size_t listedCount = 0;
  for (int cls = 0; cls < kClassCount; ++cls) {
    if (std::string e = freeList(s, cls); !e.empty()) return e;
    Byte* head = freelist::head(s, cls);
    for (Byte* m = nextMember(head); m != head; m = nextMember(m)) listed[cls].insert(m);
    listedCount += listed[cls].size();
  }
  std::string problem;
  size_t freeInChunks = 0;
  forEachChunk(s.chunks, [&](const ChunkDescriptor& d) {
    if (!problem.empty()) return;
    problem = chunk(d);
    if (!problem.empty() || isBig(d)) return;
    Byte* const end = d.base + d.size - kSentinelBytes;
    for (Byte* b = firstBlock(d.base); b < end; b += blockSize(b)) {
      if (!isFree(b)) continue;
      ++freeInChunks;
      if (listed[d.chunkClass].count(b) != 0) continue;
      bool elsewhere = false;
      for (const std::set<Byte*>& other : listed) elsewhere = elsewhere || other.count(b) != 0;
      problem = describe(elsewhere ? "free block on another class's list" : "free block missing from its list", b);
      return;
    }
  });
  if (!problem.empty()) return problem;
  if (freeInChunks != listedCount) return "free lists hold blocks outside the owner's chunks";
  return {};
}

std::string commonPools() {
  for (int cls = 0; cls < kClassCount; ++cls) {
    uint32_t length = 0;
    std::string problem;
    forEachChunk(g_pools.commonPool[cls], [&](const ChunkDescriptor& d) {
      ++length;
      if (d.owner != kNoOwner && problem.empty()) problem = describe("pool chunk has an owner", d.base);
      if (d.chunkClass != cls && problem.empty()) problem = describe("pool chunk of another class", d.base);
    });
    if (!problem.empty()) return problem;
    if (length != freeChunksOf(cls)) {
      char text[96];
      std::snprintf(text, sizeof text, "freeChunks[%d] is %u but the pool holds %u", cls, freeChunksOf(cls), length);
      return text;
    }
  }
  return {};
}

std::string all() {
  if (std::string e = commonPools(); !e.empty()) return "common pools: " + e;
  if (std::string e = owner(g_global.store); !e.empty()) return "global pool: " + e;
  return {};
}

}  // namespace qdmm::check
