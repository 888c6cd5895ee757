// qdmm report FILE|DIR: reads free-storage report files and answers an
// operator's first questions: which session holds the most memory, which
// module holds the most of the global pool, and whether free memory is
// fragmented or only not yet used. For a directory: one line per report,
// then the latest full report (else the latest one) in detail.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/heap_map.h"
#include "common/json_text.h"
#include "common/report_reader.h"
#include "common/text_format.h"
#include "report_figures.h"

namespace qdmm::tool {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

struct ReportRequest {
  std::string path;
  bool json = false;
  std::string svg;  // --svg OUT: the heap map of the report shown in detail
};

// The report files of a directory in the order they were written: by
// process id, then by running number.
std::vector<std::string> reportFilesIn(const std::string& dir) {
  // The whole name must match, so fsreport_12_3.log.bak is left out, and both groups hold digits
  // only, as std::stoull below needs.
  const std::regex name(R"(fsreport_(\d+)_(\d+)\.log)");
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> found;
  std::error_code ec;
  // The error_code overloads keep a file-system error from throwing: it ends the loop, and the
  // names gathered so far are used. A directory that cannot be opened gives an empty list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::smatch m;
    if (std::regex_match(file, m, name)) found.emplace_back(std::stoull(m[1]), std::stoull(m[2]), it->path().string());
  }
  // Tuples compare the numbers as numbers, so fsreport_9_2.log comes before fsreport_9_10.log,
  // which a text sort would swap. shownInDetail relies on this order to find the latest report.
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& [pid, n, path] : found) paths.push_back(path);
  return paths;
}

// Rounds to a whole percent: 500 of 1500 is 33.3 and gives "33%". A whole of 0 gives "-" and
// avoids the division.
std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%.0f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buffer;
}

// "-" keeps a figure the report does not give apart from one it gives as 0.
std::string optionalNumber(const std::optional<uint64_t>& v) { return v ? grouped(*v) : "-"; }

// Takes its totals from figuresOf, as the detail view does, so the two agree. The workspace count
// and the common pools appear only when the report has them.
std::string oneLine(const Report& r) {
  const ReportFigures f = figuresOf(r);
  std::string line = printable(fs::path(r.path).filename().string()) + "  " + r.kind();
  if (r.activeWorkspaces) line += ", " + std::to_string(*r.activeWorkspaces) + " workspaces";
  line += ", workspaces " + bytesText(f.workspaceInUseBytes) + " in use, " + bytesText(f.workspaceFreeBytes) + " free";
  if (r.commonPools)
    line += ", common pools Perm " + std::to_string(r.commonPools->permChunks) + " Temp " +
            std::to_string(r.commonPools->tempChunks);
  if (!r.complete) line += ", CUT SHORT";
  return line;
}

void printHeading(const Report& r, const ReportFigures& f) {
  std::printf("Report %s: %s%s\n", printable(r.path).c_str(), r.kind().c_str(), r.complete ? "" : ", CUT SHORT (no end line)");
  // Returning here cannot lose the note below: workspaceListFull is set only when activeWorkspaces
  // has a value.
  if (!r.activeWorkspaces) return;
  std::printf("  %s active workspaces listed\n", grouped(*r.activeWorkspaces).c_str());
  if (f.workspaceListFull)
    std::printf("  NOTE: a full report lists at most %s workspaces: the server may have had more, and they are "
                "not in this report\n",
                grouped(kMostListedWorkspaces).c_str());
}

void printWorkspaces(const ReportFigures& f) {
  std::printf("\nWorkspaces by bytes held (in use + free in their chunks)\n");
  std::printf("  %-10s %7s %12s %12s %12s %8s %8s  %s\n", "workspace", "chunks", "held", "in use", "free", "blocks",
              "free blk", "first session");
  // "blocks": the TYPE rows' counts; a row of blocks that asked for 0 bytes
  // is not written, so this may fall short of the blocks in use.
  for (const WorkspaceFigures& w : f.workspaces) {
    // "0X" and at most eight hex digits of a 32-bit id: ten characters, which fit the buffer and
    // the column. An id of 26 shows as 0X1A.
    char id[16];
    std::snprintf(id, sizeof id, "0X%X", w.id);
    if (!w.listed) {
      std::printf("  %-10s (being destroyed while the report ran: nothing listed)\n", id);
      continue;
    }
    std::printf("  %-10s %7s %12s %12s %12s %8s %8s  %s\n", id, grouped(w.chunks).c_str(), grouped(w.heldBytes).c_str(),
                grouped(w.inUseBytes).c_str(), grouped(w.freeBytes).c_str(), grouped(w.inUseBlocks).c_str(),
                grouped(w.freeBlocks).c_str(), printable(w.who).c_str());
  }
  if (f.workspaces.empty()) std::printf("  none\n");
}

// An owner module's handle as the tables show it: "0X1A", or "-" for none.
std::string handleText(const std::optional<uint32_t>& ownerId) {
  char id[16] = "-";
  if (ownerId) std::snprintf(id, sizeof id, "0X%X", *ownerId);
  return id;
}

// Shows the same blocks twice: f.modules sums over the types and f.owners keeps them apart, so
// both tables add up to the same bytes. The two lists are filled together and are empty together.
void printGlobalPoolOwners(const ReportFigures& f) {
  std::printf("\nGlobal pool by owner module (bytes asked for, and big chunks whole)\n");
  std::printf("  %-24s %10s %8s %12s\n", "module", "handle", "blocks", "bytes");
  for (const OwnerFigures& o : f.modules)
    std::printf("  %-24s %10s %8s %12s\n", printable(o.owner).c_str(), handleText(o.ownerId).c_str(),
                grouped(o.blocks).c_str(),
                grouped(o.bytes).c_str());
  if (f.modules.empty()) std::printf("  no block in use\n");
  std::printf("\nGlobal pool by owner module and block type (bytes asked for; BIG: the big chunk's size)\n");
  std::printf("  %-24s %10s %8s %8s %12s\n", "module", "handle", "type", "blocks", "bytes");
  for (const OwnerFigures& o : f.owners)
    std::printf("  %-24s %10s %8s %8s %12s\n", printable(o.owner).c_str(), handleText(o.ownerId).c_str(), o.type.c_str(),
                grouped(o.blocks).c_str(), grouped(o.bytes).c_str());
  if (f.owners.empty()) std::printf("  no block in use\n");
}

// A big chunk counts in its own column and adds to none of the free-space ones. "free whole" and
// "free partly" add up to the class's free bytes, while "largest free" and "blocks" cover both
// kinds of regular chunk.
void printChunkClasses(const ReportFigures& f) {
  std::printf("\nChunk classes (common pools as reported; chunks and free space of the global pool)\n");
  std::printf("  %-7s %7s %11s %7s %5s %7s %12s %12s %12s %7s\n", "class", "pool", "chunk size", "chunks", "big",
              "w.free", "free whole", "free partly", "largest free", "blocks");
  for (const ClassFigures& k : f.classes)
    std::printf("  %-7s %7s %11s %7s %5s %7s %12s %12s %12s %7s\n", k.chunkClass.c_str(),
                optionalNumber(k.commonPoolChunks).c_str(), optionalNumber(k.chunkSize).c_str(),
                grouped(k.globalChunks).c_str(), grouped(k.globalBigChunks).c_str(),
                grouped(k.whollyFreeChunks).c_str(), grouped(k.freeInWhollyFree).c_str(),
                grouped(k.freeInPartlyUsed).c_str(), grouped(k.largestFree).c_str(), grouped(k.freeBlocks).c_str());
  std::printf("  (pool: unassigned chunks of the common pool, not reported for the B-tree classes; w.free: wholly "
              "free chunks)\n");
}

// Sets free space scattered in partly used chunks against whole free chunks. With free blocks of
// 500 and 100 bytes in a partly used chunk and one of 400 in a wholly free chunk, a class shows
// 600 against 400, and a largest block of 500, which is 50% of the free bytes.
void printFragmentation(const ReportFigures& f) {
  std::printf("\nFragmentation\n");
  for (const ClassFigures& k : f.classes) {
    // globalChunks leaves out big chunks, so a class that has only those is skipped too: it has no
    // free-space figures.
    if (k.globalChunks == 0) continue;
    std::printf("  global %-6s %s bytes free in %s partly used chunks (%s blocks, largest %s), %s in %s wholly "
                "free; the largest free block, %s bytes, is %s of the class's free bytes\n",
                k.chunkClass.c_str(), grouped(k.freeInPartlyUsed).c_str(), grouped(k.partlyUsedChunks).c_str(),
                grouped(k.freeBlocksInPartlyUsed).c_str(), grouped(k.largestFreeInPartlyUsed).c_str(),
                grouped(k.freeInWhollyFree).c_str(), grouped(k.whollyFreeChunks).c_str(),
                grouped(k.largestFree).c_str(), percent(k.largestFree, k.totalFree()).c_str());
  }
  if (f.workspaces.empty()) return;
  // The "-" stays when no chunk was counted, which avoids a division by zero. 30 free blocks in 12
  // chunks give "2.5".
  char perChunk[32] = "-";
  if (f.workspaceChunks)
    std::snprintf(perChunk, sizeof perChunk, "%.1f",
                  static_cast<double>(f.workspaceFreeBlocks) / static_cast<double>(f.workspaceChunks));
  std::printf("  workspaces: %s bytes free in %s blocks across %s chunks (%s free blocks per chunk)\n",
              grouped(f.workspaceFreeBytes).c_str(), grouped(f.workspaceFreeBlocks).c_str(),
              grouped(f.workspaceChunks).c_str(), perChunk);
  std::printf("    A workspace's chunks are not listed one by one: about one free block per chunk is untouched or\n"
              "    tail space (not fragmentation, e.g. the starting chunks every new workspace gets); many more\n"
              "    free blocks than chunks mean holes between blocks in use.\n");
}

// Works the figures out once for all sections. printFragmentation needs no test for a global pool:
// without one f.classes is empty, and only its workspace lines can appear.
void printDetail(const Report& r) {
  const ReportFigures f = figuresOf(r);
  printHeading(r, f);
  printWorkspaces(f);
  if (r.hasGlobalPool) {
    printGlobalPoolOwners(f);
    printChunkClasses(f);
  }
  printFragmentation(f);
}

// Unlisted workspaces stay in the array, so a consumer has to look at "listed" before using the
// counts. Numbers are written without the tables' grouping, and a workspace without a session gets
// null, not an empty string.
json workspacesJson(const ReportFigures& f) {
  json workspaces = json::array();
  for (const WorkspaceFigures& w : f.workspaces)
    workspaces.push_back({{"id", w.id},
                          {"listed", w.listed},
                          {"chunks", w.chunks},
                          {"held_bytes", w.heldBytes},
                          {"in_use_bytes", w.inUseBytes},
                          {"free_bytes", w.freeBytes},
                          {"in_use_blocks", w.inUseBlocks},
                          {"free_blocks", w.freeBlocks},
                          {"first_session", w.who.empty() ? json(nullptr) : json(w.who)}});
  return workspaces;
}

// The owners by module and type, or by module alone (withType false).
json ownersJson(const std::vector<OwnerFigures>& owners, bool withType) {
  json list = json::array();
  for (const OwnerFigures& o : owners) {
    json entry = {{"module", o.owner}, {"handle", o.ownerId ? json(*o.ownerId) : json(nullptr)}};
    // The JSON type keeps keys in insertion order, so this step puts "type" between "handle" and
    // "blocks". The rows by module alone have an empty type and leave the key out.
    if (withType) entry["type"] = o.type;
    entry["blocks"] = o.blocks;
    entry["bytes"] = o.bytes;
    list.push_back(std::move(entry));
  }
  return list;
}

// The optional figures become null when absent, as in the B-tree row, so they differ from a
// reported 0. The array is empty for a report without a global pool.
json classesJson(const ReportFigures& f) {
  json classes = json::array();
  for (const ClassFigures& k : f.classes)
    classes.push_back({{"class", k.chunkClass},
                       {"common_pool_chunks", k.commonPoolChunks ? json(*k.commonPoolChunks) : json(nullptr)},
                       {"chunk_size", k.chunkSize ? json(*k.chunkSize) : json(nullptr)},
                       {"global_chunks", k.globalChunks},
                       {"global_big_chunks", k.globalBigChunks},
                       {"wholly_free_chunks", k.whollyFreeChunks},
                       {"free_in_wholly_free", k.freeInWhollyFree},
                       {"partly_used_chunks", k.partlyUsedChunks},
                       {"free_in_partly_used", k.freeInPartlyUsed},
                       {"free_blocks_in_partly_used", k.freeBlocksInPartlyUsed},
                       {"largest_free_in_partly_used", k.largestFreeInPartlyUsed},
                       {"free_blocks", k.freeBlocks},
                       {"largest_free", k.largestFree},
                       {"total_free", k.totalFree()}});
  return classes;
}

json commonPoolsJson(const Report& r) {
  if (!r.commonPools) return json(nullptr);
  return {{"perm_chunks", r.commonPools->permChunks},
          {"perm_chunk_size", r.commonPools->permChunkSize},
          {"temp_chunks", r.commonPools->tempChunks},
          {"temp_chunk_size", r.commonPools->tempChunkSize}};
}

// Under the two global_pool keys, null means that the report has no global pool, and an empty
// array that it has one with no block in use. Every key is written in either case, so the shape
// stays the same.
json detailJson(const Report& r) {
  const ReportFigures f = figuresOf(r);
  return {{"path", r.path},
          {"kind", r.kind()},
          {"complete", r.complete},
          {"active_workspaces", r.activeWorkspaces ? json(*r.activeWorkspaces) : json(nullptr)},
          {"workspace_list_full", f.workspaceListFull},
          {"common_pools", commonPoolsJson(r)},
          {"workspaces", workspacesJson(f)},
          {"global_pool_by_module", r.hasGlobalPool ? ownersJson(f.modules, false) : json(nullptr)},
          {"global_pool", r.hasGlobalPool ? ownersJson(f.owners, true) : json(nullptr)},
          {"classes", classesJson(f)},
          {"workspace_totals",
           {{"chunks", f.workspaceChunks},
            {"in_use_bytes", f.workspaceInUseBytes},
            {"free_bytes", f.workspaceFreeBytes},
            {"free_blocks", f.workspaceFreeBlocks}}}};
}

// The report a directory shows in detail and draws: the latest full one,
// else the latest. reports is not empty.
const Report& shownInDetail(const std::vector<Report>& reports) {
  // Each full report replaces the one before it, so the last one wins: of the kinds full, other,
  // full, other the third is returned. The result refers into the vector, which must stay alive
  // and unchanged while it is used.
  const Report* shown = &reports.back();
  for (const Report& r : reports)
    if (r.kind() == "full") shown = &r;
  return *shown;
}

// Prints what could be read to stdout, then the errors to stderr, then draws the SVG. One
// unreadable file does not hide the others, but it makes the status 1.
int readReports(const ReportRequest& q) {
  std::error_code ec;
  const fs::file_status st = fs::status(q.path, ec);
  // Only a missing path is turned away here. Anything else that is not a directory is handled as a
  // single file, and a failure to read it comes back from readReportFile as an error text.
  if (st.type() == fs::file_type::not_found) {
    std::fprintf(stderr, "qdmm: report: %s does not exist\n", printable(q.path).c_str());
    return kExitUsage;
  }
  const bool dir = st.type() == fs::file_type::directory;
  const std::vector<std::string> paths = dir ? reportFilesIn(q.path) : std::vector<std::string>{q.path};
  // Only a directory can give an empty list. The path itself exists, so this is a failure and not
  // a usage error.
  if (paths.empty()) {
    std::fprintf(stderr, "qdmm: report: no report files (fsreport_<pid>_<n>.log) in %s\n", printable(q.path).c_str());
    return kExitFailure;
  }
  std::vector<Report> reports;
  std::vector<std::string> errors;
  for (const std::string& p : paths) {
    std::string error;
    if (std::optional<Report> r = readReportFile(p, &error))
      reports.push_back(std::move(*r));
    else
      errors.push_back(error);
  }
  // JSON details every report, not just one, and is printed even when none could be read:
  // "reports" is then empty and "unreadable" holds the reasons. The text form prints nothing to
  // stdout in that case.
  if (q.json) {
    json list = json::array();
    for (const Report& r : reports) list.push_back(detailJson(r));
    const json doc = {{"reports", list}, {"unreadable", errors}};
    std::printf("%s\n", jsonText(doc).c_str());
  } else if (!reports.empty()) {
    if (dir) {
      // This counts the files found, and the lines below cover the files read: with 3 files of
      // which 1 is unreadable, it says 3 and lists 2.
      std::printf("%zu report files in %s\n", paths.size(), printable(q.path).c_str());
      for (const Report& r : reports) std::printf("  %s\n", oneLine(r).c_str());
      std::printf("\n");
    }
    printDetail(shownInDetail(reports));
  }
  // stdout may be buffered and stderr is not, so without this flush the errors could come before
  // the report when both go to one place.
  std::fflush(stdout);
  for (const std::string& e : errors) std::fprintf(stderr, "qdmm: report: %s\n", printable(e).c_str());
  // Draws the report that the text form details, with --json as well. When no report could be
  // read, the output file is not touched.
  if (!q.svg.empty() && !reports.empty()) {
    std::FILE* out = std::fopen(q.svg.c_str(), "w");
    const std::string svg = heapMapSvg(shownInDetail(reports));
    // The order of the tests matters: the stream is checked before it is written to, and the
    // result of fclose counts because buffered text may fail only when flushed there, as on a full
    // disk.
    if (out == nullptr || std::fputs(svg.c_str(), out) < 0 || std::fclose(out) != 0) {
      std::fprintf(stderr, "qdmm: report: cannot write %s\n", printable(q.svg).c_str());
      return kExitUsage;
    }
  }
  return errors.empty() ? kExitOk : kExitFailure;
}

}  // namespace

// The request is shared because it must outlive this function: the options keep references to its
// fields, which the parser fills later, and the returned function holds a copy of the pointer and
// reads them after that.
Command addReportCommand(CLI::App& app) {
  auto q = std::make_shared<ReportRequest>();
  CLI::App* cli = app.add_subcommand(
      "report",
      "read free-storage report files: workspaces by bytes held, the global pool by owner module and block type, "
      "each chunk class's chunks and common pool, and how fragmented the free space is");
  cli->add_option("FILE|DIR", q->path, "a report file, or a directory of them (the latest full report in detail)")
      ->required()
      ->type_name("FILE|DIR");
  cli->add_flag("--json", q->json, "print every report's figures as JSON");
  cli->add_option("--svg", q->svg,
                  "also draw the heap map of the report shown in detail (the latest full one of a directory) into "
                  "OUT, as SVG: one band per global-pool chunk, blocks to scale, coloured by owner module")
      ->type_name("OUT");
  cli->footer("Exit status: 0 when every report file was read, 1 when one could not be read (each on stderr) or "
              "the directory holds none, 2 when the path does not exist.");
  return {cli, [q] { return readReports(*q); }};
}

}  // namespace qdmm::tool
