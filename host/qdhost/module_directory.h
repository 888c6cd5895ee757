// The module directory: moduleName(handle, buffer, size) writes the name the
// module manager knows for that module handle, zero-terminated and truncated
// to size - 1 characters.
//
// For a handle the module manager does not know, what lands in the buffer is
// programmable: by default the buffer is left as it was; in Garbage mode all
// `size` bytes are filled with kGarbageByte and no terminator, so a test can
// prove that the report never prints bytes the directory left undefined.
#pragma once

#include <atomic>
#include <cstdint>

#include "qdmm/services.h"

namespace qdhost {

class ModuleDirectory {
 public:
  enum class UnknownHandle { LeaveBuffer, Garbage };
  static constexpr unsigned char kGarbageByte = 0xCC;

  ModuleDirectory();
  ModuleDirectory(const ModuleDirectory&) = delete;
  ModuleDirectory& operator=(const ModuleDirectory&) = delete;

  const QdModuleDirectory* table() const { return &table_; }

  void setUnknownHandle(UnknownHandle mode) { unknown_ = mode; }

  // The operation behind the table.
  void moduleName(std::uint32_t moduleHandle, char* buffer, std::uint32_t size);

 private:
  QdModuleDirectory table_{};
  std::atomic<UnknownHandle> unknown_{UnknownHandle::LeaveBuffer};
};

}  // namespace qdhost
