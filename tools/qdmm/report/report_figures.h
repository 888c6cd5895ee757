// What an operator asks of a report first, worked out from its lines: who
// holds the memory, which module holds the global pool, and whether free
// memory is scattered in partly used chunks or sits in whole free chunks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/report_reader.h"

namespace qdmm::tool {

struct WorkspaceFigures {
  uint32_t id = 0;
  bool listed = false;
  uint64_t chunks = 0;
  uint64_t inUseBytes = 0;   // requested sizes of the blocks in use
  uint64_t freeBytes = 0;    // whole sizes of the free blocks
  uint64_t heldBytes = 0;    // in use + free: what the workspace keeps from others
  uint64_t inUseBlocks = 0;  // from the TYPE rows: rows of 0 bytes are not written, so at least this many
  uint64_t freeBlocks = 0;
  std::string who;           // "user@machine (client type) command", first session; more counted
};

// The global pool's blocks of one owner module and type.
struct OwnerFigures {
  std::string owner;  // "(owner word 0)" for UNKNOWN lines
  std::optional<uint32_t> ownerId;
  std::string type;   // the number, "BTLEAF", "BTROOT" or "BIG" (a big chunk's block)
  uint64_t blocks = 0;
  uint64_t bytes = 0;  // requested sizes; for BIG the chunk's size
};

// One chunk class as the report shows it. The two B-tree classes are one
// row: their global chunks carry no heading that would tell them apart.
struct ClassFigures {
  std::string chunkClass;
  std::optional<uint64_t> commonPoolChunks;  // Perm and Temp only
  std::optional<uint64_t> chunkSize;
  uint64_t globalChunks = 0;       // regular chunks of the global pool
  uint64_t globalBigChunks = 0;
  uint64_t whollyFreeChunks = 0;   // one free block and nothing else
  uint64_t freeInWhollyFree = 0;   // bytes
  uint64_t partlyUsedChunks = 0;
  uint64_t freeInPartlyUsed = 0;   // bytes: the free space that is fragmentation
  uint64_t freeBlocksInPartlyUsed = 0;
  uint64_t largestFreeInPartlyUsed = 0;
  uint64_t freeBlocks = 0;
  uint64_t largestFree = 0;
  uint64_t totalFree() const { return freeInWhollyFree + freeInPartlyUsed; }
};

struct ReportFigures {
  std::vector<WorkspaceFigures> workspaces;  // by bytes held, most first
  std::vector<OwnerFigures> owners;          // by bytes, most first
  std::vector<OwnerFigures> modules;         // the same summed over the types (type empty)
  std::vector<ClassFigures> classes;         // Perm, Temp, B-tree
  // A full report that lists kMostListedWorkspaces: there may be more.
  bool workspaceListFull = false;
  uint64_t workspaceFreeBytes = 0, workspaceFreeBlocks = 0, workspaceChunks = 0, workspaceInUseBytes = 0;
};

ReportFigures figuresOf(const Report& r);

}  // namespace qdmm::tool
