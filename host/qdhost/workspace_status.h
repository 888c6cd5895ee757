// Workspace status: workspaceFlag(handle) answers 0 unless scripted through
// flagCue() (the report's gate reads it together with the configuration
// service's queryFlag).
#pragma once

#include "qdhost/cue.h"
#include "qdmm/services.h"

namespace qdhost {

class WorkspaceStatus {
 public:
  WorkspaceStatus();
  WorkspaceStatus(const WorkspaceStatus&) = delete;
  WorkspaceStatus& operator=(const WorkspaceStatus&) = delete;

  const QdWorkspaceStatus* table() const { return &table_; }
  Cue& flagCue() { return flagCue_; }

  // The operation behind the table.
  QdStatus workspaceFlag(QdHandle workspace);

 private:
  QdWorkspaceStatus table_{};
  Cue flagCue_;
};

}  // namespace qdhost
