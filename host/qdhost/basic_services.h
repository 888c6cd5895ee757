// The three small imports: import 1 (resolved, never called), the interface
// identity (sameInterface: field-wise GUID equality) and the memory utilities
// (moveBytes: an overlap-safe copy). Each call is recorded.
#pragma once

#include <cstdint>

#include "qdmm/services.h"

namespace qdhost {

class BasicServices {
 public:
  BasicServices();
  BasicServices(const BasicServices&) = delete;
  BasicServices& operator=(const BasicServices&) = delete;

  const QdImport1* import1() const { return &import1_; }
  const QdInterfaceIdentity* identity() const { return &identity_; }
  const QdMemoryUtilities* memory() const { return &memory_; }

  // The operations behind the tables.
  static QdStatus sameInterface(QdGuid importGuid, QdGuid questioned);
  static void moveBytes(void* destination, const void* source, std::uint32_t count);

 private:
  QdImport1 import1_{};
  QdInterfaceIdentity identity_{};
  QdMemoryUtilities memory_{};
};

}  // namespace qdhost
