// What a call has entered when it raises a signal: its workspace's report
// section (HandleSection) and, in the flag variants, the workspace's
// directErrors or softFailure flag (WorkspaceFlagScope). The global pool's
// section and every lock are let go before any signal is raised, so the
// workspace's record is all there is to leave.
#include "fs/handle_scope.h"
#include "pools/locks.h"
#include "services/errors.h"

namespace qdmm {

void leaveBeforeSignal(QdHandle h) {
  lockrank::assertNoneHeld();
  WorkspaceMemory* ws = resolveHandle(h).workspace;
  if (ws == nullptr) return;
  // One thread at a time serves a workspace, and the thread that raises the
  // signal is that thread: it alone writes these words now. The workspace's
  // blocks are as consistent as between two calls (nothing is changed before
  // a signal), so a report may walk them from here on.
  ws->directErrors = 0;
  ws->softFailure = 0;
  Section(ws->walkBusy).leave();
}

}  // namespace qdmm
