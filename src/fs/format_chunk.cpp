#include "fs/block.h"
#include "fs/fs_ops.h"

namespace qdmm {

using namespace block;

void* FormatChunk(QdHandle h, std::byte* region, uint32_t size, uint16_t zone, bool sentinels) {
  // The block must hold two tags and two links; with sentinels that takes a
  // region of 48 bytes.
  if (size < kMinBlock + (sentinels ? 2 * kSentinelBytes : 0)) return nullptr;
  Byte* b = region;
  uint32_t blockBytes = size;
  if (sentinels) {
    store<uint32_t>(region, 0);
    store<uint32_t>(region + size - kSentinelBytes, 0);
    b = region + kSentinelBytes;
    blockBytes = size - 2 * kSentinelBytes;
  }
  store<uint32_t>(b + 4, 0);  // spareWord: never interpreted
  writeTags(b, blockBytes, false);
  setRequestedSize(b, 0);
  setZone(b, zone);
  return bodyOf(b, isGlobalHandle(h) ? kGlobalLayout : kWorkspaceLayout);
}

}  // namespace qdmm
