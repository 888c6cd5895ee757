// What the main program qdmm (tools/) takes of the module's sources beyond
// the C ABI and the library it loads: the setting rules that `qdmm config`
// checks a file against and that `qdmm run` refuses a value by before the
// module's set-up would, the node-block size FSBTREESIZE gives a B-tree
// chunk, and the keys modverQuery answers. The rules are linked in from
// qdmm_core, so the tool and the module cannot disagree on them; every
// answer about a running module still comes from the loaded library.
// tools/ includes no other file of src/.
#pragma once

#include <cstddef>
#include <cstdint>

#include "block/block.h"
#include "block/chunk_class.h"
#include "config/settings.h"
#include "module/version_query.h"

namespace qdmm::tool_seam {

// --- section MemoryManagement ---------------------------------------------------

// The integer keys in reading order, each with its default and its ceiling,
// and the keys read after them (whose answers never fail the set-up).
using qdmm::IntegerKeyFacts;
using qdmm::integerKey;
using qdmm::kIntegerKeyCount;
using qdmm::kLaterMemoryKeys;

// What set-up makes of the values found: rounding, floors, ceilings, the
// derived maxima, and every line it logs for a value it raises or lowers.
using qdmm::Settings;
using qdmm::settingsFrom;

// GlobalSubPools: the default per CPU and the most sub-pools there are.
using qdmm::kMostSubPools;
using qdmm::kSubPoolsPerCpu;

// The buffer the report path is read into, terminator included: a longer
// path is passed over.
using qdmm::kReportPathSize;

// The chunk classes, which index the per-class values of Settings.
using qdmm::kClassCount;
using qdmm::kLargeBtree;
using qdmm::kPerm;
using qdmm::kSmallBtree;
using qdmm::kTemp;

// --- FSBTREESIZE -----------------------------------------------------------------

// The block a B-tree node of n bytes takes in its chunk.
using qdmm::block::nodeBlockSize;

// --- modverQuery -----------------------------------------------------------------

// The version keys in the module's lookup order.
using qdmm::kVersionKeys;

}  // namespace qdmm::tool_seam
