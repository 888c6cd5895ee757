// The allocation traces of real programs (zstd-compressed 24-byte records,
// see the traces folder's README), turned once into a replay: a list of steps
// on slots of the replay's own, so that the timed loop does no address
// lookups. A slot is a live block of the traced program; slot numbers are
// reused once their block is released, so the slot table is as large as the
// program's peak count of live blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench::trace {

enum class Op : uint8_t {
  kGet,        // malloc, or realloc of a null or unknown block
  kGetZeroed,  // calloc: an allocation, then every byte cleared
  kRelease,    // free
  kResize,     // realloc of a live block
};

struct Step {
  uint32_t slot;
  uint32_t size;  // 0 for kRelease
  Op op;
};

struct Replay {
  std::vector<Step> steps;
  uint32_t slots = 0;            // slot numbers used: 0 .. slots - 1
  uint64_t records = 0;          // records in the trace
  uint64_t skipped = 0;          // frees of null or unknown blocks, failed calls
  uint64_t impliedReleases = 0;  // a live address handed out again: its block was released unseen
};

// The names of the traces in dir: every NAME.bin or NAME.bin.zst, sorted.
std::vector<std::string> names(const std::string& dir);

// The replay of dir/NAME.bin (raw records), else of dir/NAME.bin.zst
// (decompressed through the zstd program). Loaded once per process and kept.
// Throws std::runtime_error with a one-line reason when the trace cannot be
// read.
const Replay& replay(const std::string& dir, const std::string& name);

}  // namespace bench::trace
