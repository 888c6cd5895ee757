// The kinds of operation the run's workload performs, with the names the
// summary prints (label) and the JSON keys (key).
#pragma once

#include <cstddef>

namespace qdmm::tool {

enum class Op : unsigned {
  FsGet,          // FSGET in zones 2-4, a block that fits a chunk
  FsGetBig,       // FSGET larger than a chunk: a big chunk of its own
  FsGetZone0,     // FSGET in zone 0 (the server's zone-zero storage)
  NodeGet,        // FSGET of a B-tree node in zone 5 or 6
  FsRls,          // FSRLS of a workspace block
  NodeRls,        // FSRLS of a B-tree node
  FsResizeGrow,
  FsResizeShrink,
  FsCopy,
  FsCopyDouble,
  GlobalGet,      // FSGET through an owner module's global handle
  GlobalRls,
  GlobalResize,
  ArCreate,       // ARCREATE, ARCREATEFILL, ARCREATEDIRECT
  ArGrow,         // ARGROW, ARGROWFILL
  ArExtend,
  ArAppend,
  ArInsert,
  ArDelete,
  ArShrink,
  ArSetCount,
  ArCopy,
  ArFree,         // ARFREE, ARFREEDIRECT
  Report,         // FSREPORT requests of the workload
  WorkspaceOpen,  // a user session's workspace made during the run
  WorkspaceClose, // ... and destroyed during the run
  Count_
};

constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::Count_);

struct OpName {
  const char* label;
  const char* key;
};

constexpr OpName kOpNames[kOpCount] = {
    {"FSGET zones 2-4", "fsget"},
    {"FSGET big chunk", "fsget_big"},
    {"FSGET zone 0", "fsget_zone0"},
    {"FSGET B-tree node", "fsget_node"},
    {"FSRLS", "fsrls"},
    {"FSRLS B-tree node", "fsrls_node"},
    {"FSRESIZE grow", "fsresize_grow"},
    {"FSRESIZE shrink", "fsresize_shrink"},
    {"FSCOPY", "fscopy"},
    {"FSCOPYDOUBLE", "fscopydouble"},
    {"global FSGET", "global_fsget"},
    {"global FSRLS", "global_fsrls"},
    {"global FSRESIZE", "global_fsresize"},
    {"ARCREATE", "arcreate"},
    {"ARGROW", "argrow"},
    {"AREXTEND", "arextend"},
    {"ARAPPEND", "arappend"},
    {"ARINSERT", "arinsert"},
    {"ARDELETE", "ardelete"},
    {"ARSHRINK", "arshrink"},
    {"ARSETCOUNT", "arsetcount"},
    {"ARCOPY", "arcopy"},
    {"ARFREE", "arfree"},
    {"FSREPORT", "fsreport"},
    {"workspace created", "workspace_created"},
    {"workspace destroyed", "workspace_destroyed"},
};

inline const OpName& nameOf(Op op) { return kOpNames[static_cast<std::size_t>(op)]; }

}  // namespace qdmm::tool
