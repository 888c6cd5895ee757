// A report request as other modules make it: slot 16 of the free-storage
// interface with a request record whose argument list holds the report code.
#pragma once

#include <cstdint>
#include <cstring>

#include "qdmm/fs.h"

namespace qdmm::tool {

// code < 0: a request without an argument (the module reports the calling
// workspace, code 4581); otherwise the 16-bit code as the one argument.
inline void requestReport(const QdFsInterface* fs, QdHandle h, int code) {
  auto value = static_cast<uint16_t>(code < 0 ? 0 : code);
  const void* args[1] = {&value};
  const void* const* list = args;
  QdReportRequest request{};
  request.argCount = code < 0 ? 0 : 1;
  std::memcpy(request.argList, &list, sizeof list);  // the field is unaligned
  fs->FSREPORT(h, &request);
}

}  // namespace qdmm::tool
