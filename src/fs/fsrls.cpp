#include "fs/carve.h"
#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "global/global_ops.h"

namespace qdmm {

using namespace block;

void fsRls(QdHandle h, void* body) {
  if (isGlobalHandle(h)) {
    GlobalFSRLS(ownerIdOf(h), body, 0);
    return;
  }
  if (body == nullptr) return;
  WorkspaceMemory* ws = workspaceOf(h);
  switch (carve::release(h, ws->store, blockOfBody(body, kWorkspaceLayout), body)) {
    case carve::Released::kDone:
      return;
    case carve::Released::kBadZone:
      signalRoutedError(h, ws, "FSRLS01");
    case carve::Released::kAlreadyFree:
      signalRoutedError(h, ws, "FSRLS02");
    case carve::Released::kDamaged:
      signalRoutedError(h, ws, "FSRLS03");
  }
}

}  // namespace qdmm
