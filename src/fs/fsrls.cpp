#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "fs/handle_scope.h"
#include "global/global_ops.h"
#include "owner_chunks/release.h"

namespace qdmm {

using namespace block;

namespace {

// Signals the code of a release that releaseOwned refused.
[[gnu::cold]] [[gnu::noreturn]] [[gnu::noinline]] void releaseRefused(QdHandle h, const WorkspaceMemory* ws,
                                                                       carve::Released refusal) {
  const char* code = refusal == carve::Released::kBadZone       ? "FSRLS01"
                     : refusal == carve::Released::kAlreadyFree ? "FSRLS02"
                                                                : "FSRLS03";
  signalRoutedError(h, directRoute(ws), code);
}

// FSRLS on a workspace: compiled into each caller, the entry above all.
[[gnu::always_inline]] inline void releaseIn(QdHandle h, WorkspaceMemory* ws, void* body) {
  if (body == nullptr) return;
  Byte* b = blockOfBody(body, kWorkspaceLayout);
  const Owner owner = workspaceOwner(ws);
  if (zone(b) != 0) poisonReleasing(owner, b, body);
  const carve::Released outcome = releaseOwned(owner, b);
  if (outcome != carve::Released::kDone) [[unlikely]]
    releaseRefused(h, ws, outcome);
}

}  // namespace

// A handle that names nothing of ours has no free list to take a block
// back: the release is refused with FSRLS's code for a block it cannot
// trust, except for a null block, which is nothing to release.
void FSRLS(QdHandle h, void* body) {
  HandleSection section(h);
  if (WorkspaceMemory* ws = section.workspace()) [[likely]] {
    releaseIn(h, ws, body);
    return;
  }
  if (section.refused()) [[unlikely]] {
    if (body != nullptr) refuseHandle("FSRLS03");
    return;
  }
  GlobalFSRLS(ownerIdOf(h), body, 0);
}

void fsRls(QdHandle h, void* body) {
  if (isGlobalHandle(h)) {
    GlobalFSRLS(ownerIdOf(h), body, 0);
    return;
  }
  releaseIn(h, workspaceOf(h), body);
}

}  // namespace qdmm
