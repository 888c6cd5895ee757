// The free-storage report files read back whole: every section, chunk,
// block line, session and table row, as the module wrote them
// (docs/report-format.md). Module names and session texts may hold
// spaces; a block line is told apart by its columns, not by its words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qdmm::tool {

struct GlobalBlockLine {
  bool free = false;
  bool deferred = false;    // released, its release waiting for its sub-pool's lock (DEFERRED)
  bool ownerKnown = false;  // false: an UNKNOWN line (owner word 0), a free or a deferred block
  std::string owner;        // the module's name
  uint32_t ownerId = 0;
  int32_t type = 0;
  uint64_t bytes = 0;       // free or deferred: the whole block; in use: the requested size
};

struct GlobalChunk {
  std::string chunkClass;  // "Perm", "Temp" or "B-tree" (the two B-tree classes share the missing heading)
  std::optional<uint64_t> size;  // from the heading; B-tree chunks have none
  bool big = false;
  std::string bigOwner;          // empty: an unidentified module
  std::optional<uint32_t> bigOwnerId;
  std::vector<GlobalBlockLine> blocks;
  uint64_t btleafBytes = 0, btleafCount = 0;  // owned B-tree blocks, not listed one by one
  uint64_t btrootBytes = 0, btrootCount = 0;
};

struct SessionLines {
  unsigned number = 0;
  std::string machine, user, clientType, command;
};

struct TableRow {
  std::string label;  // "UNKNOWN", "FREE", "????" or the type or zone number
  uint64_t bytes = 0;
  uint64_t count = 0;
};

struct WorkspaceLines {
  uint32_t id = 0;
  bool listed = false;  // false: only its heading (it was being destroyed)
  std::vector<SessionLines> sessions;
  uint64_t chunks = 0;
  std::vector<TableRow> types, zones;
  uint64_t allocatedBytes = 0;
  uint64_t averageBlock = 0;
  uint64_t freeBytes = 0, freeBlocks = 0;  // the TYPE table's FREE row
  uint64_t inUseBlocks() const;            // the TYPE rows but FREE
};

struct CommonPools {
  uint64_t permChunks = 0, permChunkSize = 0, tempChunks = 0, tempChunkSize = 0;
};

struct Report {
  std::string path;
  bool complete = false;  // reached the end line
  std::optional<CommonPools> commonPools;
  bool hasGlobalPool = false;
  std::vector<GlobalChunk> globalChunks;
  std::optional<uint64_t> activeWorkspaces;  // full reports only
  std::vector<WorkspaceLines> workspaces;
  // "full" (every workspace), "pools" (pools and the calling workspace), "workspace"
  std::string kind() const;
};

// The most workspaces a full report lists: the workspace manager is asked
// for at most this many.
constexpr uint64_t kMostListedWorkspaces = 1024;

// Reads one report. Nothing, with "file:line: why" in *error, when a line
// is not one the report writes where it stands; a file cut short is read
// as far as it goes (complete stays false).
std::optional<Report> readReportFile(const std::string& path, std::string* error);
std::optional<Report> parseReport(const std::string& text, const std::string& path, std::string* error);

}  // namespace qdmm::tool
