// The session directory: the sessions of each workspace, walked with
// nextSession(&cursor, workspaceId).
//
// Every session is a QdSessionEntry {first = the next entry of the workspace
// or null, data = the session's data}. The data block holds kDataHeaderBytes
// (32) bytes of server-private header, filled with kHeaderFill, followed by
// the 320-byte QdSessionInfo: client type, user id, machine and command, each
// text zero-terminated and truncated to its field.
//
// nextSession with *cursor null delivers the first session; with *cursor at a
// delivered entry, the one after it. It answers 0 and sets *cursor while it
// delivered a session, and 1 when there are no more (or the workspace or the
// cursor is unknown), leaving *cursor alone.
//
// Host::createWorkspace gives each new workspace the sessions of the template
// (one session by default); tests change the template or add sessions to a
// workspace. Entries stay valid until their workspace is destroyed.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdmm/services.h"

namespace qdhost {

struct SessionProfile {
  std::uint32_t clientType = 1;
  std::string userId = "analyst";
  std::string machine = "workstation-1";
  std::string command = "query";
};

class SessionDirectory {
 public:
  static constexpr std::size_t kDataHeaderBytes = QD_SESSION_INFO_OFFSET;
  static constexpr unsigned char kHeaderFill = 0x5A;

  SessionDirectory();
  SessionDirectory(const SessionDirectory&) = delete;
  SessionDirectory& operator=(const SessionDirectory&) = delete;

  const QdSessionDirectory* table() const { return &table_; }

  // The sessions every new workspace gets.
  void setTemplate(std::vector<SessionProfile> sessions);
  // count sessions, all described by profile.
  void setTemplate(std::size_t count, const SessionProfile& profile);
  std::vector<SessionProfile> sessionTemplate() const;

  // Gives the workspace the template's sessions.
  void populate(std::uint32_t workspaceId);
  // Adds one session at the end of the workspace's list.
  void add(std::uint32_t workspaceId, const SessionProfile& profile);
  // Forgets the workspace's sessions.
  void remove(std::uint32_t workspaceId);
  std::size_t count(std::uint32_t workspaceId) const;

  // The operation behind the table.
  QdStatus nextSession(void** cursor, std::uint32_t workspaceId);

 private:
  struct Session {
    QdSessionEntry entry{};
    alignas(8) unsigned char data[kDataHeaderBytes + sizeof(QdSessionInfo)];
  };

  QdSessionDirectory table_{};
  mutable std::mutex mutex_;
  std::vector<SessionProfile> template_{SessionProfile{}};
  std::map<std::uint32_t, std::vector<std::unique_ptr<Session>>> sessions_;
};

}  // namespace qdhost
