// The storage-class registry (optional import): registerStorageClass keeps the
// descriptor's address, so a test can then call the class's operations, and
// answers the class's number (1, 2, ...). A scripted answer replaces it; a
// scripted 0 refuses the class, which is then not kept.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "qdhost/cue.h"
#include "qdmm/services.h"
#include "qdmm/storage_class.h"

namespace qdhost {

class StorageClassRegistry {
 public:
  StorageClassRegistry();
  StorageClassRegistry(const StorageClassRegistry&) = delete;
  StorageClassRegistry& operator=(const StorageClassRegistry&) = delete;

  const QdStorageClassRegistry* table() const { return &table_; }

  // Accepted descriptors, in registration order.
  std::vector<const QdStorageClassDescriptor*> descriptors() const;
  Cue& registerCue() { return registerCue_; }

  // The operation behind the table.
  std::uint32_t registerStorageClass(const void* descriptor);

 private:
  QdStorageClassRegistry table_{};
  mutable std::mutex mutex_;
  std::vector<const QdStorageClassDescriptor*> descriptors_;
  Cue registerCue_;
};

}  // namespace qdhost
