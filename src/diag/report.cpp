// How a report stays safe while other threads work. A full report (4582)
// sets reportInProgress and holds reportLock for writing: new FSGETs and
// FSRESIZEs wait on entry. Before it reads an owner's chunks it waits until
// that owner (a workspace, or the global pool) is outside its report section
// (pools/locks.h), and the owner cannot enter again until the report is over,
// so nothing it reads changes or goes back to the OS under it. Workspace
// records are read under registryLock, under which a record is published and
// retired, so a workspace destroyed meanwhile is simply not found. Reports of
// other codes read the calling workspace from its own thread and the global
// pool under globalPoolLock. The walks (block/block_walk.h) stay within each
// chunk's bounds: a damaged size word ends a chunk's walk, a damaged chunk
// list ends the list's.
#include "diag/report.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "block/block.h"
#include "block/block_walk.h"
#include "config/settings.h"
#include "fs/handle_scope.h"
#include "fs/owner_of.h"
#include "fs/workspace_memory.h"
#include "global/deferred_release.h"
#include "global/global_pool.h"
#include "pools/common_pool.h"
#include "pools/locks.h"
#include "qdos/qdos.h"
#include "services/event_log.h"
#include "services/imports.h"

namespace qdmm {

std::atomic<uint32_t> g_reportCounter{1};

namespace {

using namespace block;

constexpr uint16_t kWorkspaceOnly = QD_REPORT_WORKSPACE;
constexpr uint16_t kFull = QD_REPORT_FULL;
constexpr uint32_t kMaxListed = 1024;
constexpr int kTypeCount = 267;  // types 1..266 by number

const char* const kClientTypeLabels[8] = {
    "Unspecified", "Desktop", "Web", "Batch", "ODBC", "Spreadsheet", "API", "Administration"};

int asInt(uint32_t v) { return static_cast<int>(v); }

// Counts of one workspace, zeroed for each workspace listed.
struct Tally {
  uint32_t bytes = 0;
  uint32_t count = 0;
  void add(uint32_t b) {
    bytes += b;
    ++count;
  }
};

struct WorkspaceTallies {
  Tally type[kTypeCount];  // index 1..266
  Tally unknownType;
  Tally freeBlocks;
  Tally zone[kZoneCount];
  Tally unknownZone;
  uint32_t chunks = 0;
  uint32_t blocksInUse = 0;
  uint32_t bytesInUse = 0;

  void addInUse(uint16_t t, uint16_t z, uint32_t requested) {
    if (t >= 1 && t <= 266) {
      type[t].add(requested);
    } else {
      unknownType.add(requested);
    }
    const auto zone16 = static_cast<int16_t>(z);
    const int zoneIndex = zone16 == -1 ? 0 : zone16;
    if (zoneIndex >= 0 && zoneIndex < kZoneCount) {
      zone[zoneIndex].add(requested);
    } else {
      unknownZone.add(requested);
    }
    ++blocksInUse;
    bytesInUse += requested;
  }
};

class ReportWriter {
 public:
  ReportWriter(QdHandle h, uint16_t code, FILE* out) : h_(h), code_(code), out_(out) {}

  void write() {
    std::fputs("\n* * * * * * * FSREPORT START * * * * * * *\n", out_);
    if (code_ != kWorkspaceOnly) {
      commonPools();
      globalPool();
    }
    sessionPools();
    std::fputs("\n* * * * * * * FSREPORT END * * * * * * *\n\n", out_);
  }

 private:
  void commonPools() {
    std::fputs("\n******** Common Pool Report ********\n", out_);
    std::fprintf(out_, "  Number of PERMZONE chunks: %d\n", asInt(freeChunksOf(kPerm)));
    std::fprintf(out_, "  Size of PERMZONE chunks:   %d\n", asInt(chunkSizeOf(kPerm)));
    std::fprintf(out_, "  Number of TEMPZONE chunks: %d\n", asInt(freeChunksOf(kTemp)));
    std::fprintf(out_, "  Size of TEMPZONE chunks:   %d\n", asInt(chunkSizeOf(kTemp)));
  }

  // The name ModuleDirectory gives a module handle, always terminated within
  // the 32-byte buffer, whatever the directory leaves in it.
  void moduleName(uint32_t handle, char (&name)[32]) {
    std::memset(name, 0, sizeof name);
    moduleDirectory()->moduleName(handle, name, sizeof name);
    name[sizeof name - 1] = '\0';
  }

  // Every sub-pool's chunks in turn, as one list: the report names no
  // sub-pool, and accounts every byte of each.
  void globalPool() {
    std::fputs("\n******** Global Pool Report ********\n", out_);
    bool any = false;
    for (uint32_t i = 0; i < subPoolCount(); ++i) {
      if (code_ == kFull) {
        waitUntilParked(g_subPools[i].walkBusy);
        waitUntilParked(g_subPools[i].deferring);
        any |= globalChunks(i);
      } else {
        GlobalPoolGuard lock(i);
        ReportWalk walk(i);
        any |= globalChunks(i);
      }
    }
    if (!any) std::fputs("  The global pool is empty.\n", out_);
  }

  bool globalChunks(uint32_t subPool) {
    ChunkDescriptor* head = g_subPools[subPool].store.chunks;
    if (head == nullptr) return false;
    chunklist::forEach(head, [&](const ChunkDescriptor* d) { globalChunk(d); });
    return true;
  }

  void globalChunk(const ChunkDescriptor* d) {
    Tally btleaf, btroot;
    if (d->chunkClass == kPerm) {
      std::fprintf(out_, "\n  Examining global chunk of %d bytes of PERMZONE:\n", asInt(d->size));
    } else if (d->chunkClass == kTemp) {
      std::fprintf(out_, "\n  Examining global chunk of %d bytes of TEMPZONE:\n", asInt(d->size));
    }
    char name[32];
    if (d->big) {
      const uint32_t owner = block::owner(d->base);
      if (owner != 0) {
        moduleName(owner, name);
        std::fprintf(out_, "    This is a BIG chunk owned by %s\n      (modHandle = 0X%X).\n", name, owner);
      } else {
        std::fputs("    This is a BIG chunk owned by an unidentified module.\n", out_);
      }
      return;
    }
    std::fputs(
        "             Module Name     Module ID    TYPE         Bytes\n"
        "             -----------     ---------    ----         -----\n",
        out_);
    forEachBlock(d->base, d->size, [&](Byte* b, uint32_t size, bool free) {
      if (free) {
        std::fprintf(out_, "                    FREE            NA      NA    %10d\n", asInt(size));
        return;
      }
      if (deferred(b)) {
        // Released by its caller; its release waits for the sub-pool's lock.
        std::fprintf(out_, "                DEFERRED            NA      NA    %10d\n", asInt(size));
        return;
      }
      const uint32_t owner = block::owner(b);
      const uint16_t t = typeAtomic(b);
      if (owner == 0) {
        std::fprintf(out_, "                 UNKNOWN            NA    %4d    %10d\n", t, asInt(requestedSize(b)));
        return;
      }
      if (t == QD_TYPE_BTLEAF) {
        btleaf.add(requestedSize(b));
      } else if (t == QD_TYPE_BTROOT) {
        btroot.add(requestedSize(b));
      } else {
        moduleName(owner, name);
        std::fprintf(out_, "    %20s    0X%X    %4d    %10d\n", name, owner, t, asInt(requestedSize(b)));
      }
    });
    if (btleaf.count != 0)
      std::fprintf(out_, "\n    TYPE: BTLEAF    Total Bytes: %10d    Count: %10d\n", asInt(btleaf.bytes), asInt(btleaf.count));
    if (btroot.count != 0)
      std::fprintf(out_, "\n    TYPE: BTROOT    Total Bytes: %10d    Count: %10d\n", asInt(btroot.bytes), asInt(btroot.count));
  }

  void sessionPools() {
    std::fputs("\n******** Session Pool Report ********\n", out_);
    if (code_ == kFull) {
      uint32_t ids[kMaxListed];
      uint32_t count = workspaceManager()->wmListWorkspaces(ids, kMaxListed);
      if (count > kMaxListed) count = kMaxListed;
      std::fprintf(out_, "  Number of active worksapces: %d\n", asInt(count));
      for (uint32_t i = 0; i < count; ++i) listedWorkspace(ids[i]);
    } else if (!isGlobalHandle(h_)) {
      // A global handle has no workspace of its own to list.
      const WorkspaceMemory* ws = workspaceOf(h_);
      workspaceHeading(ws->header.ownerId);
      workspaceTables(ws);
    }
  }

  void workspaceHeading(uint32_t id) {
    std::fprintf(out_, "\n  Examining chunks assigned to workspace 0X%X:\n", id);
  }

  void listedWorkspace(uint32_t id) {
    workspaceHeading(id);
    MutexGuard registry(g_locks.registryLock);
    auto* ws = static_cast<WorkspaceMemory*>(workspaceManager()->wmGetModData(id, g_moduleHandle));
    if (ws == nullptr) return;
    sessions(id);
    waitUntilParked(ws->walkBusy);
    workspaceTables(ws);
  }

  void sessions(uint32_t id) {
    void* cursor = nullptr;
    for (int number = 1; sessionDirectory()->nextSession(&cursor, id) == 0; ++number) {
      const auto* entry = static_cast<const QdSessionEntry*>(cursor);
      QdSessionInfo info;
      std::memcpy(&info, static_cast<const char*>(entry->data) + QD_SESSION_INFO_OFFSET, sizeof info);
      std::fprintf(out_, "\n    Session %d information\n", number);
      std::fprintf(out_, "      Machine: %.*s\n", field(info.machine), info.machine);
      std::fprintf(out_, "      User ID: %.*s\n", field(info.userId), info.userId);
      std::fprintf(out_, "      Client Type: %s\n", clientTypeLabel(info.clientType));
      std::fprintf(out_, "      Command: %.*s\n", field(info.command), info.command);
    }
  }

  // A text field printed up to its terminator, and never past its end.
  template <size_t N>
  static int field(const char (&text)[N]) {
    return static_cast<int>(strnlen(text, N));
  }

  void workspaceTables(const WorkspaceMemory* ws) {
    WorkspaceTallies t;
    chunklist::forEach(ws->store.chunks, [&](const ChunkDescriptor* d) {
      ++t.chunks;
      if (d->big) {
        // A big chunk holds one block in use at its base: it counts like any
        // other allocated block of the workspace. Only its header words are
        // read, at fixed offsets inside the allocation, so its size word need
        // not be trusted.
        Byte* b = d->base;
        t.addInUse(typeAtomic(b), zone(b), requestedSize(b));
        return;
      }
      forEachBlock(d->base, d->size, [&](Byte* b, uint32_t size, bool free) {
        if (free) {
          t.freeBlocks.add(size);
        } else {
          t.addInUse(typeAtomic(b), zone(b), requestedSize(b));
        }
      });
    });
    std::fprintf(out_, "\n  Total chunks for this workspace: %d\n", asInt(t.chunks));
    std::fputs("\n    TYPE   Total Bytes    Count\n    ----   -----------    -----\n", out_);
    if (t.unknownType.bytes != 0)
      std::fprintf(out_, "    UNKNOWN %10d %8d\n", asInt(t.unknownType.bytes), asInt(t.unknownType.count));
    for (int type = 1; type <= 266; ++type)
      if (t.type[type].bytes != 0)
        std::fprintf(out_, "    %4d    %10d %8d\n", type, asInt(t.type[type].bytes), asInt(t.type[type].count));
    if (t.freeBlocks.bytes != 0)
      std::fprintf(out_, "    FREE    %10d %8d\n", asInt(t.freeBlocks.bytes), asInt(t.freeBlocks.count));
    std::fputs("\n    ZONE          Size    Count\n    ----          ----    -----\n", out_);
    for (int z = 0; z < kZoneCount; ++z)
      if (t.zone[z].bytes != 0)
        std::fprintf(out_, "    %4d    %10d %8d\n", z, asInt(t.zone[z].bytes), asInt(t.zone[z].count));
    if (t.unknownZone.bytes != 0)
      std::fprintf(out_, "    ????    %10d %8d\n", asInt(t.unknownZone.bytes), asInt(t.unknownZone.count));
    std::fprintf(out_, "\n    Total Bytes Allocated for this workspace: %d\n", asInt(t.bytesInUse));
    // Without a block in use there is nothing to divide by: the averages are 0.
    const uint32_t average = t.blocksInUse != 0 ? t.bytesInUse / t.blocksInUse : 0;
    std::fprintf(out_, "    Average Allocated Block Size for this workspace: %d\n", asInt(average));
    std::fprintf(out_, "    Average Allocated Block Size for this session: %d\n", asInt(average));
  }

  QdHandle h_;
  uint16_t code_;
  FILE* out_;
};

}  // namespace

namespace {

// The directory, "/fsreport_", two 10-digit numbers, "_" and ".log".
constexpr size_t kFileNameSize = kReportPathSize + 64;

// A report cut short (a full disk, a file-size limit) cannot be told from a
// whole one by its reader: it is removed, and the event log says so once.
void reportNotWritten(const char* path) {
  std::remove(path);
  char text[kFileNameSize + 48];
  std::snprintf(text, sizeof text, "Write of report file %s failed in FSREPORT()", path);
  logEvent(text);
}

// Opens the next report file for writing and leaves its name in path; null
// (with a number still used up) when it cannot be opened. The running number
// starts at 1 with every load of the module, so a process that loads it
// again (or anything else) may already hold a name in the directory: a
// regular file there is left alone and the next number is taken, so no
// report ever replaces another. Anything else at the name, such as a FIFO a
// reader waits on, is opened as it is.
FILE* openNextReport(char (&path)[kFileNameSize]) {
  for (;;) {
    const uint32_t number = g_reportCounter.fetch_add(1, std::memory_order_relaxed);
    std::snprintf(path, sizeof path, "%s/fsreport_%u_%u.log", g_settings.reportPath, qdosProcessId(), number);
    if (FILE* out = std::fopen(path, "wx")) return out;  // created: the name was free
    std::error_code ec;
    const std::filesystem::file_type kind = std::filesystem::status(path, ec).type();
    if (kind == std::filesystem::file_type::regular) continue;
    if (ec || kind == std::filesystem::file_type::not_found) return nullptr;
    return std::fopen(path, "w");
  }
}

}  // namespace

const char* clientTypeLabel(uint32_t code) { return code < 8 ? kClientTypeLabels[code] : "Other"; }

namespace {

// A report of the code; section: the report section the calling thread
// is in when it meets a shortage inside an allocator call, left while a
// full report runs (null: none).
void writeReport(QdHandle h, uint16_t code, uint16_t explicitFlag, std::atomic<uint32_t>* section) {
  if (g_settings.reportPath[0] == '\0') return;
  const bool full = code == kFull;
  // The section this thread itself may be in (a shortage inside its own
  // allocation): left while the report runs, so that other reports and the
  // owners waiting for this one never wait for it.
  std::atomic<uint32_t>* own = nullptr;
  if (full) {
    if (configService()->queryFlag() == 1 && workspaceStatus()->workspaceFlag(h) == 0 && explicitFlag == 1) return;
    // Only the shortage path (explicitFlag 0) runs inside its owner's
    // section: an explicit request comes from outside any allocator call.
    if (explicitFlag == 0 && section != nullptr && section->load(std::memory_order_relaxed) != 0) {
      own = section;
      Section(*own).leave();
    }
    beginFullReport();
    qdosSleep(5000);
  }

  char path[kFileNameSize];
  if (FILE* out = openNextReport(path)) {
    ReportWriter(h, code, out).write();
    // The stream's error flag is sticky, so one look after the last line
    // sees every write that failed; fclose answers for the buffered rest.
    const bool written = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !written) reportNotWritten(path);
  }

  if (full) {
    endFullReport();
    if (own != nullptr) Section(*own).enter();
  }
}

}  // namespace

void FSREPORT(QdHandle h, uint16_t code, uint16_t explicitFlag) {
  writeReport(h, code, explicitFlag, explicitFlag == 0 && code == kFull ? ownerOf(h).section : nullptr);
}

void shortageReport(QdHandle h, std::atomic<uint32_t>* section) { writeReport(h, kFull, 0, section); }

void FSREPORTREQUEST(QdHandle h, const QdReportRequest* request) {
  // A handle that names nothing of ours has no workspace to list and no
  // section to look at: the request is refused as the report gate refuses
  // one, with nothing written and no number used.
  if (resolveHandle(h).refused()) return;
  // A record that names no code (none at all, no argument list, no first
  // argument) is a request without an argument.
  uint16_t code = QD_REPORT_WORKSPACE;
  if (request != nullptr && request->argCount != 0) {
    const void* const* args;
    std::memcpy(&args, request->argList, sizeof args);
    if (args != nullptr && args[0] != nullptr) std::memcpy(&code, args[0], sizeof code);
  }
  FSREPORT(h, code, 1);
}

}  // namespace qdmm
