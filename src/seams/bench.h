// What the benchmarks (bench/) take of the module beyond the C ABI: the two
// entries a host is given to start the linked-in module with, and for the
// size index's benchmark (bench/index/) the structures it measures, which
// no table reaches: the block format, the free lists and the index itself.
// bench/ includes no other file of src/.
#pragma once

// modMain and modverQuery, for qdhost::Host::useModule.
#include "module/entry.h"
#include "module/version_query.h"

// The index beside the list walk it replaces, on blocks in the real format:
// Byte, the links and requiredSize (block.h), the chunk classes, a chunk
// size as set-up rounds it (settings.h), a class's list head and rover
// (free_store.h) and the index's search and hooks (size_index.h).
#include "block/block.h"
#include "block/chunk_class.h"
#include "config/settings.h"
#include "store/free_store.h"
#include "store/size_index.h"
