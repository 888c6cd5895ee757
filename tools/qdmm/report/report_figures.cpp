/*
 * Turns a parsed report into the totals that the text and JSON output show. figuresOf sums and
 * sorts the workspaces, then walks the global chunks once, handing each one to addChunk for its
 * class and to OwnerTally for its owners. The tally reaches the result only after the last chunk,
 * since its rows are sorted by final totals. The report itself is only read.
 */
#include "report_figures.h"

#include <algorithm>
#include <array>
#include <map>
#include <tuple>

namespace qdmm::tool {
namespace {

// Names the first session and counts the rest: three sessions end in "; +2 more". Without a
// session the result is empty, which the JSON output turns into null.
std::string whoOf(const WorkspaceLines& w) {
  if (w.sessions.empty()) return "";
  const SessionLines& s = w.sessions.front();
  std::string who = s.user + "@" + s.machine + " (" + s.clientType + ") " + s.command;
  if (w.sessions.size() > 1) who += "; +" + std::to_string(w.sessions.size() - 1) + " more";
  return who;
}

// Keeps globalChunks equal to whollyFreeChunks plus partlyUsedChunks; big chunks stay out of both
// and of the free figures.
void addChunk(ClassFigures& k, const GlobalChunk& c) {
  if (c.big) {
    ++k.globalBigChunks;
    return;
  }
  ++k.globalChunks;
  uint64_t free = 0, freeBlocks = 0, largest = 0;
  for (const GlobalBlockLine& b : c.blocks)
    if (b.free) free += b.bytes, ++freeBlocks, largest = std::max(largest, b.bytes);
  // B-tree blocks are counted apart from c.blocks, so a single free block does not prove the chunk
  // empty until those counts are 0 too. A chunk with no block lines counts as partly used.
  const bool whollyFree = c.blocks.size() == 1 && c.blocks.front().free && c.btleafCount + c.btrootCount == 0;
  if (whollyFree) {
    ++k.whollyFreeChunks;
    k.freeInWhollyFree += free;
  } else {
    ++k.partlyUsedChunks;
    k.freeInPartlyUsed += free;
    k.freeBlocksInPartlyUsed += freeBlocks;
    k.largestFreeInPartlyUsed = std::max(k.largestFreeInPartlyUsed, largest);
  }
  k.freeBlocks += freeBlocks;
  k.largestFree = std::max(k.largestFree, largest);
}

WorkspaceFigures workspaceFigures(const WorkspaceLines& w) {
  WorkspaceFigures x;
  x.id = w.id;
  x.listed = w.listed;
  x.chunks = w.chunks;
  x.inUseBytes = w.allocatedBytes;
  x.freeBytes = w.freeBytes;
  x.heldBytes = w.allocatedBytes + w.freeBytes;
  x.inUseBlocks = w.inUseBlocks();
  x.freeBlocks = w.freeBlocks;
  x.who = whoOf(w);
  return x;
}

// The workspaces by bytes held, most first, and their totals.
void addWorkspaces(ReportFigures& f, const Report& r) {
  for (const WorkspaceLines& w : r.workspaces) {
    WorkspaceFigures x = workspaceFigures(w);
    // The totals are added before x is moved into the list below.
    f.workspaceFreeBytes += x.freeBytes;
    f.workspaceFreeBlocks += x.freeBlocks;
    f.workspaceChunks += x.chunks;
    f.workspaceInUseBytes += x.inUseBytes;
    f.workspaces.push_back(std::move(x));
  }
  // Stable, so workspaces holding equal bytes keep the report's order.
  std::stable_sort(f.workspaces.begin(), f.workspaces.end(),
                   [](const WorkspaceFigures& a, const WorkspaceFigures& b) { return a.heldBytes > b.heldBytes; });
  f.workspaceListFull = r.activeWorkspaces && *r.activeWorkspaces >= kMostListedWorkspaces;
}

// The global pool's blocks in use summed by owner module, handle and type.
class OwnerTally {
 public:
  void count(const GlobalChunk& c) {
    if (c.big) {
      // A big chunk counts as one block of the chunk's whole size, or of 0 bytes when the report
      // gives no size.
      add(c.bigOwner.empty() ? "(unidentified module)" : c.bigOwner, c.bigOwnerId, "BIG", 1, c.size.value_or(0));
      return;
    }
    for (const GlobalBlockLine& b : c.blocks)
      if (!b.free && !b.deferred)
        add(b.ownerKnown ? b.owner : "(owner word 0)", b.ownerKnown ? std::optional(b.ownerId) : std::nullopt,
            std::to_string(b.type), 1, b.bytes);
    // The report names no owner for these: they are counted per chunk only.
    if (c.btleafCount) add("(an owner, not named)", std::nullopt, "BTLEAF", c.btleafCount, c.btleafBytes);
    if (c.btrootCount) add("(an owner, not named)", std::nullopt, "BTROOT", c.btrootCount, c.btrootBytes);
  }

  // f.owners by module and type and f.modules by module alone, most bytes
  // first.
  void into(ReportFigures& f) {
    // -1 stands for no handle; as handles are unsigned 32-bit values widened to 64 bits, it cannot
    // collide with one, not even with 0.
    std::map<std::pair<std::string, int64_t>, OwnerFigures> modules;
    for (auto& [key, o] : owners_) {
      OwnerFigures& m = modules[{o.owner, o.ownerId ? int64_t{*o.ownerId} : -1}];
      m.owner = o.owner;
      m.ownerId = o.ownerId;
      m.blocks += o.blocks;
      m.bytes += o.bytes;
      // Moves the row out, so it must follow the sums above, and into can be used only once per
      // tally.
      f.owners.push_back(std::move(o));
    }
    for (auto& [key, m] : modules) f.modules.push_back(std::move(m));
    const auto mostBytes = [](const OwnerFigures& a, const OwnerFigures& b) { return a.bytes > b.bytes; };
    // Equal byte counts keep the map's order: by owner, handle, then type.
    std::stable_sort(f.owners.begin(), f.owners.end(), mostBytes);
    std::stable_sort(f.modules.begin(), f.modules.end(), mostBytes);
  }

 private:
  void add(const std::string& owner, std::optional<uint32_t> id, const std::string& type, uint64_t n,
           uint64_t bytes) {
    OwnerFigures& o = owners_[{owner, id ? int64_t{*id} : -1, type}];
    o.owner = owner;
    o.ownerId = id;
    o.type = type;
    o.blocks += n;
    o.bytes += bytes;
  }

  std::map<std::tuple<std::string, int64_t, std::string>, OwnerFigures> owners_;
};

// Perm, Temp and B-tree, with the common pools the report shows.
std::array<ClassFigures, 3> emptyClasses(const Report& r) {
  // The positions are fixed: figuresOf picks a row by the same 0, 1, 2.
  std::array<ClassFigures, 3> k;
  k[0].chunkClass = "Perm";
  k[1].chunkClass = "Temp";
  k[2].chunkClass = "B-tree";
  if (r.commonPools) {
    k[0].commonPoolChunks = r.commonPools->permChunks;
    k[0].chunkSize = r.commonPools->permChunkSize;
    k[1].commonPoolChunks = r.commonPools->tempChunks;
    k[1].chunkSize = r.commonPools->tempChunkSize;
  }
  return k;
}

}  // namespace

ReportFigures figuresOf(const Report& r) {
  ReportFigures f;
  addWorkspaces(f, r);
  OwnerTally owners;
  std::array<ClassFigures, 3> classes = emptyClasses(r);
  for (const GlobalChunk& c : r.globalChunks) {
    // Any class other than Perm and Temp lands in the B-tree row.
    addChunk(classes[c.chunkClass == "Perm" ? 0 : c.chunkClass == "Temp" ? 1 : 2], c);
    owners.count(c);
  }
  owners.into(f);
  // Without a global pool the list stays empty, so no rows of zeros are shown.
  if (r.hasGlobalPool) f.classes.assign(classes.begin(), classes.end());
  return f;
}

}  // namespace qdmm::tool
