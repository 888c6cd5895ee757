/*
 * Keeps a list of made-up sessions per workspace and lets the module walk it with a cursor through
 * the C table. A template set beforehand is turned into sessions by populate, or add appends a
 * single one. nextSession hands out addresses of entries inside the sessions, so those must stay
 * put until remove drops the workspace's list. The template and the lists share mutex_.
 */
#include "qdhost/session_directory.h"

#include <algorithm>
#include <cstring>

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

QdStatus cNextSession(void** cursor, uint32_t workspaceId) {
  return Host::current().sessions().nextSession(cursor, workspaceId);
}

// Cuts text that does not fit and terminates it in any case: a field of 4 turns "abcdef" into
// "abc".
template <std::size_t N>
void copyText(char (&field)[N], const std::string& text) {
  const std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

SessionDirectory::SessionDirectory() {
  table_.nextSession = cNextSession;
  detail::fillPlaceholders(table_, detail::TableId::SessionDirectory);
}

void SessionDirectory::setTemplate(std::vector<SessionProfile> sessions) {
  std::lock_guard lock(mutex_);
  template_ = std::move(sessions);
}

void SessionDirectory::setTemplate(std::size_t count, const SessionProfile& profile) {
  setTemplate(std::vector<SessionProfile>(count, profile));
}

std::vector<SessionProfile> SessionDirectory::sessionTemplate() const {
  std::lock_guard lock(mutex_);
  return template_;
}

// Works on a copy of the template, so mutex_ is free again when add takes it for each session.
// Calling it twice for a workspace appends the sessions twice.
void SessionDirectory::populate(std::uint32_t workspaceId) {
  for (const SessionProfile& profile : sessionTemplate()) add(workspaceId, profile);
}

void SessionDirectory::add(std::uint32_t workspaceId, const SessionProfile& profile) {
  // Allocated on its own so that its address survives growth of the vector; the previous entry's
  // link, entry.data and the module's cursors all point into it.
  auto session = std::make_unique<Session>();
  std::memset(session->data, kHeaderFill, kDataHeaderBytes);
  QdSessionInfo info{};
  info.clientType = profile.clientType;
  copyText(info.userId, profile.userId);
  copyText(info.machine, profile.machine);
  copyText(info.command, profile.command);
  // The info block starts right after the filled header bytes, not at the start of data.
  std::memcpy(session->data + kDataHeaderBytes, &info, sizeof info);
  session->entry.data = session->data;
  std::lock_guard lock(mutex_);
  auto& list = sessions_[workspaceId];
  if (!list.empty()) list.back()->entry.first = &session->entry;
  list.push_back(std::move(session));
}

void SessionDirectory::remove(std::uint32_t workspaceId) {
  // Declared before the lock, hence destroyed after it: the sessions are freed with mutex_
  // released. Cursors into them are dangling from then on.
  std::vector<std::unique_ptr<Session>> gone;
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(workspaceId);
  if (it == sessions_.end()) return;
  gone = std::move(it->second);
  sessions_.erase(it);
}

std::size_t SessionDirectory::count(std::uint32_t workspaceId) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(workspaceId);
  return it == sessions_.end() ? 0 : it->second.size();
}

QdStatus SessionDirectory::nextSession(void** cursor, std::uint32_t workspaceId) {
  const void* before = cursor ? *cursor : nullptr;
  QdStatus answer = 1;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(workspaceId);
    if (cursor && it != sessions_.end()) {
      const auto& list = it->second;
      std::size_t next = 0;
      if (*cursor) {
        auto at = std::find_if(list.begin(), list.end(),
                               [&](const auto& s) { return &s->entry == *cursor; });
        // A null cursor starts at index 0. With three sessions, a cursor on the second gives next
        // = 2, the third; a cursor on the third, or one not found in this list, gives 3, so the
        // answer is 1 and the cursor is left as it was.
        next = at == list.end() ? list.size() : static_cast<std::size_t>(at - list.begin()) + 1;
      }
      if (next < list.size()) {
        *cursor = &list[next]->entry;
        answer = 0;
      }
    }
  }
  detail::recordCall({"nextSession", {detail::addressOf(cursor), detail::addressOf(before), workspaceId},
                      {}, answer});
  return answer;
}

}  // namespace qdhost
