// Global-pool blocks in transit between server threads: a thread puts a block
// it made into a slot and takes out whatever another thread left there, so
// global blocks are resized and released by threads other than the one that
// made them, as the server's shared caches do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace qdmm::tool {

// A block the run holds, with the identity its stamp is made from.
struct Block {
  void* body = nullptr;
  uint32_t size = 0;  // requested size: the stamped bytes
  uint16_t zone = 0;
  uint16_t type = 0;
  uint64_t id = 0;
};

struct GlobalBlock {
  Block block;
  unsigned owner = 0;  // index of the owner module's global handle
};

class Exchange {
 public:
  explicit Exchange(std::size_t slots) : slots_(slots) {}

  // Puts b (or nothing) into the slot and hands back what was there.
  std::optional<GlobalBlock> swap(std::size_t slot, std::optional<GlobalBlock> b) {
    std::lock_guard lock(mutex_);
    std::optional<GlobalBlock>& s = slots_[slot % slots_.size()];
    std::optional<GlobalBlock> old = s;
    s = b;
    return old;
  }

  // Empties every slot.
  std::vector<GlobalBlock> drain() {
    std::lock_guard lock(mutex_);
    std::vector<GlobalBlock> all;
    for (std::optional<GlobalBlock>& s : slots_)
      if (s) all.push_back(*s), s.reset();
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::optional<GlobalBlock>> slots_;
};

}  // namespace qdmm::tool
