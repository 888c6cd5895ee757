/*
 * Collects the storage class descriptors the module registers through the C table and answers each
 * call with a number, where 0 stands for refusal.
 */
#include "qdhost/storage_class_registry.h"

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

uint32_t cRegisterStorageClass(const void* descriptor) {
  return Host::current().storageClasses().registerStorageClass(descriptor);
}

}  // namespace

StorageClassRegistry::StorageClassRegistry() {
  table_.registerStorageClass = cRegisterStorageClass;
  detail::fillPlaceholders(table_, detail::TableId::StorageClassRegistry);
}

std::vector<const QdStorageClassDescriptor*> StorageClassRegistry::descriptors() const {
  std::lock_guard lock(mutex_);
  return descriptors_;
}

// Stores the pointer, not a copy, so the descriptor must outlive its use through descriptors(). A
// scripted 0 stores nothing; another scripted value replaces the answer but the descriptor is
// still added.
std::uint32_t StorageClassRegistry::registerStorageClass(const void* descriptor) {
  const auto scripted = registerCue_.next();
  std::uint32_t answer = 0;
  if (!(scripted && *scripted == 0)) {
    std::lock_guard lock(mutex_);
    descriptors_.push_back(static_cast<const QdStorageClassDescriptor*>(descriptor));
    // Taken after the push, so the first descriptor gets 1 and 0 stays free for refusal.
    answer = static_cast<std::uint32_t>(descriptors_.size());
  }
  if (scripted) answer = *scripted;
  detail::recordCall({"registerStorageClass", {detail::addressOf(descriptor)}, {}, answer});
  return answer;
}

}  // namespace qdhost
