// The library's own host: the fixed tables a server hands the module (the
// bootstrap and registration tables, the resolver, the lister, the host
// object with its event log, and the thirteen import services), with no
// allocation anywhere. It starts the module in the server's order.
//
// Policy of this host:
// - configuration: MemoryManagement values from QDMALLOC_OPTIONS
//   (options.h); no report directory, so the module writes no report files;
// - the error services and an event-log line "system error ..." (a fault the
//   module met on a soft path) print the module's text and a line saying the
//   program was stopped on stderr, and abort(): the heap is not touched
//   again;
// - the two optional imports (storage-class registry, performance data)
//   are not offered.
#pragma once

#include <atomic>
#include <cstdint>

#include "qdmm/qdmm.h"

namespace qdmalloc {

// The module's free-storage interface once startModule has succeeded.
extern const QdFsInterface* g_fs;
// The handle every block of the program is allocated under: a global handle
// of the client module kClientOwner.
extern QdHandle g_handle;
constexpr uint32_t kClientOwner = 2;
// The module's "... memory is low" notices: each starts a low-memory
// episode of a chunk class.
extern std::atomic<uint64_t> g_lowMemoryEpisodes;

// modMain, modResolve, modListExports, modCheckImports, modConstruct and
// FSBTREESIZE; false (with a line on stderr) when a step fails.
bool startModule();

// Writes the lines on stderr (and on the log file, if there is one) and
// aborts.
[[noreturn]] void stopProgram(const char* what, const char* detail);

}  // namespace qdmalloc
