// The free-storage report: a plain-text snapshot of the common pools, the
// global pool and one or all workspaces, written to a new file in the report
// directory. It never changes the pools and never fails its caller.
#pragma once

#include <atomic>
#include <cstdint>

#include "qdmm/qdmm.h"

namespace qdmm {

// Running number of the next report file: 1 when the module is loaded,
// advanced on every attempt to open a file and past every name already taken
// by a regular file in the report directory.
extern std::atomic<uint32_t> g_reportCounter;

// code 4581: the calling workspace only; 4582: every section and every active
// workspace, with new allocations held off; anything else: every section and
// the calling workspace. explicitFlag: 1 through the free-storage interface,
// 0 from the shortage path.
void FSREPORT(QdHandle h, uint16_t code, uint16_t explicitFlag);

// The full report of a shortage: explicitFlag 0, written by the thread that
// met it while it is in the report section of the owner whose refill failed
// (section), which it leaves while the report runs. That owner need not be
// the one the handle resolves to: a thread fills the global pool's first
// sub-pool at FSBTREESIZE whatever sub-pool serves it.
void shortageReport(QdHandle h, std::atomic<uint32_t>* section);

// FsInterface slot 16: the code is the 16-bit integer the request's first
// argument points at, or 4581 without arguments.
void FSREPORTREQUEST(QdHandle h, const QdReportRequest* request);

// The display label of a session's client-type code.
const char* clientTypeLabel(uint32_t code);

}  // namespace qdmm
