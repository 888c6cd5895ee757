// QDMALLOC_OPTIONS: the library's settings, read once from the environment
// when the allocator starts, without allocating.
//
//   QDMALLOC_OPTIONS=stats=1,log=/tmp/qd.log,GlobalSubPools=8
//
// log=PATH       event-log lines go to PATH (appended, created mode 0600)
//                instead of stderr
// stats=1        a summary at exit, to the log destination
// chunk_budget=N for tests: after start-up, the next N chunk allocations
//                succeed and later ones fail (qdosSetChunkBudget)
// Every key of section MemoryManagement (docs/configuration.md) is handed
// to the module's configuration reads by name; any other key draws a
// warning line and is ignored.
#pragma once

#include <cstdint>

namespace qdmalloc {

struct Options {
  int logFd;            // where event-log lines and the summary go (2: stderr)
  bool stats;
  int64_t chunkBudget;  // -1: none set
};

extern Options g_options;

// Reads QDMALLOC_OPTIONS, opens the log, and writes a warning line for each
// entry it does not know.
void readOptions();

// The configuration service's read of (section, key): QD_CONFIG_FOUND with
// the value, QD_CONFIG_ABSENT, or 2 (a value that is not a number). Only
// MemoryManagement keys are ever found.
uint32_t readConfigValue(const char* section, const char* key, uint32_t* value);

// One line (a newline is added) to the log destination, in one write.
void writeLine(int fd, const char* text);

}  // namespace qdmalloc
