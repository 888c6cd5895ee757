// The leak report: with the setting "LeakReport" on, the blocks still
// allocated when their owner goes are logged, counted per owner and block
// type, so that a module that forgot its blocks hears of it instead of
// having them freed silently. Off (the default), nothing is walked and
// nothing is logged.
//
// Event-log lines, only when something is left:
//   Leak report for workspace 0X100: 3 blocks, 1200 bytes still allocated
//     type 7: 2 blocks, 800 bytes
//   Leak report for the global pool: 51 blocks, 5100 bytes still allocated
//     owner Sql Engine (0X2), type 7: 51 blocks, 5100 bytes
// Bytes are the sizes the callers asked for; a big chunk's block counts as
// one block. Zone-0 blocks live in the server's zone-zero storage, not in
// the module's chunks, and are not counted.
#pragma once

namespace qdmm {

struct WorkspaceMemory;

// wsDestruct, before the workspace's chunks go back: its blocks by type.
void reportWorkspaceLeaks(const WorkspaceMemory* ws);
// GlobalDestructor, before the global pool is emptied: its blocks by owner
// module and type.
void reportGlobalLeaks();

}  // namespace qdmm
