/*
 * Answers the module's query for a workspace's flag through the C table, using the next scripted
 * value or else 0.
 */
#include "qdhost/workspace_status.h"

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

QdStatus cWorkspaceFlag(QdHandle workspace) {
  return Host::current().status().workspaceFlag(workspace);
}

}  // namespace

WorkspaceStatus::WorkspaceStatus() {
  table_.workspaceFlag = cWorkspaceFlag;
  detail::fillPlaceholders(table_, detail::TableId::WorkspaceStatus);
}

// The handle is logged but neither read nor checked, so the answer does not depend on the
// workspace.
QdStatus WorkspaceStatus::workspaceFlag(QdHandle workspace) {
  const auto scripted = flagCue_.next();
  const QdStatus answer = scripted ? static_cast<QdStatus>(*scripted) : 0;
  detail::recordCall({"workspaceFlag", {detail::addressOf(workspace)}, {}, answer});
  return answer;
}

}  // namespace qdhost
