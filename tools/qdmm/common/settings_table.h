// The settings the module derives from the server's configuration, worked out
// on the tool's side so that `qdmm config` can show and check them and `qdmm
// run` can refuse a value the module's set-up would stop at before it starts.
//
// The rules are the module's own (settingsFrom, src/seams/tool.h): this file
// only reads the keys' texts the way the server's configuration service does
// and gives FSBTREESIZE's node sizes to the B-tree classes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qdhost/config_service.h"

namespace qdmm::tool {

constexpr const char* kMemorySection = "MemoryManagement";
constexpr const char* kIoSection = "I/O Management";

constexpr int kClassCount = 4;
constexpr const char* kClassNames[kClassCount] = {"Perm", "Temp", "LargeBtree", "SmallBtree"};

enum class KeyState { Default, Configured, Invalid };

struct KeyReading {
  const char* key;
  uint32_t defaultValue;
  KeyState state;
  std::string text;  // as configured (Configured, Invalid)
  uint32_t value;    // as read, or the default
};

struct ClassSettings {
  uint32_t chunkBytes;   // bytes of one chunk (B-tree classes: with the run's node sizes)
  uint32_t nodes;        // B-tree classes: nodes per chunk; 0 for Perm and Temp
  uint32_t nodeBytes;    // B-tree classes: rounded node size
  uint32_t growCount;
  uint32_t releaseCount;
  uint32_t maxCommonPool;
  uint32_t initialCommonPool;
};

// A value set-up raises or lowers, with the event-log line it writes.
struct Adjustment {
  std::size_t key;   // index into EffectiveSettings::keys
  std::string line;  // "IncrementSizeForCommonPool lowered to 16384"
};

struct EffectiveSettings {
  std::vector<KeyReading> keys;       // the nineteen integer keys, in reading order
  std::vector<Adjustment> adjustments;  // in the order set-up logs them
  std::optional<std::size_t> invalid; // the first key the module's set-up stops at
  std::array<ClassSettings, kClassCount> classes{};
  uint32_t initialSessionPool = 0;
  uint32_t sessionGrowCount = 0;
  std::string reportPath;             // empty: no reports
  std::string reportPathKey;          // the key it came from, empty when none
};

// largeNode and smallNode: the node sizes FSBTREESIZE will be given.
EffectiveSettings deriveSettings(const qdhost::ConfigService& config, uint32_t largeNode,
                                 uint32_t smallNode);

// "[MemoryManagement] Key = 'text' is not a 32-bit decimal integer"
std::string describeInvalid(const KeyReading& key);

// A request of n bytes needs a block of its own chunk when its block (n plus
// the header, rounded to 32 bytes) does not fit between a chunk's sentinels.
bool isBigRequest(uint32_t n, uint32_t chunkBytes, bool global);

}  // namespace qdmm::tool
