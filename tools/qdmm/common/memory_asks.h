// How much memory each setting makes the module ask for at once, set
// against how much this process may map. A refill takes its chunks one by
// one until the system refuses one, and keeps what it got: a count that
// asks for about as much as the process may map leaves nothing for the
// server's threads, its workspaces or its own allocations, and they fail
// with messages that name no setting. qdmm run names the setting when a run
// fails for lack of memory; qdmm config warns before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings_table.h"

namespace qdmm::tool {

// One setting's largest request: chunks taken at once.
struct MemoryAsk {
  std::size_t key;         // the integer key (EffectiveSettings::keys) that sets the count
  uint32_t count;          // the count set-up uses
  uint64_t chunkBytes;     // the bytes of one chunk; 0 for a workspace's chunks of every class
  uint64_t bytes;          // in all
  std::string when;        // "at every Perm and Temp refill", "for every new workspace"
};

// Every setting's request with the settings s makes, in key order.
std::vector<MemoryAsk> memoryAsks(const EffectiveSettings& s);

// The most this process may map, and the limit that says so.
struct MappingLimit {
  uint64_t bytes;
  const char* what;  // "its address-space limit, ulimit -v"
};

// The least of the address-space (RLIMIT_AS) and data (RLIMIT_DATA) limits
// this process runs under, which the processes it starts inherit; none when
// both are unlimited.
std::optional<MappingLimit> mappingLimit();

// The requests that take a quarter of limit or more, the largest first: with
// the rest of the server's memory on top, one of them, or two classes
// refilling, fill what the process may map.
std::vector<MemoryAsk> asksNear(const std::vector<MemoryAsk>& asks, uint64_t limit);

// "IncrementSizeForCommonPool = -1 (lowered to 16384) asks for 16384 chunks
// of 262160 bytes at once, 4.0 GiB, at every Perm and Temp refill",
// printable.
std::string askText(const EffectiveSettings& s, const MemoryAsk& a);
// "the process may map at most 3.8 GiB (its address-space limit, ulimit -v)"
std::string limitText(const MappingLimit& limit);

// The asks near the process's limit and the limit, as one phrase; empty
// when there is no limit or no ask near it.
std::string oversizedAsks(const EffectiveSettings& s);

}  // namespace qdmm::tool
