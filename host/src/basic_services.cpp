/*
 * Fills three service tables, two of which get one working operation each; both operations do
 * their work first and then record the call with its arguments, so the record describes a finished
 * call.
 */
#include "qdhost/basic_services.h"

#include <cstring>

#include "placeholders.h"
#include "qdhost/imports.h"
#include "record.h"

namespace qdhost {

BasicServices::BasicServices() {
  detail::fillPlaceholders(import1_, detail::TableId::Import1);
  identity_.sameInterface = &BasicServices::sameInterface;
  detail::fillPlaceholders(identity_, detail::TableId::InterfaceIdentity);
  memory_.moveBytes = &BasicServices::moveBytes;
  detail::fillPlaceholders(memory_, detail::TableId::MemoryUtilities);
}

QdStatus BasicServices::sameInterface(QdGuid importGuid, QdGuid questioned) {
  const QdStatus answer = qdGuidEqual(importGuid, questioned) ? 1 : 0;
  detail::recordCall({"sameInterface", {}, {guidText(importGuid), guidText(questioned)}, answer});
  return answer;
}

void BasicServices::moveBytes(void* destination, const void* source, std::uint32_t count) {
  // memmove lets the two ranges overlap; both must be valid for count bytes.
  std::memmove(destination, source, count);
  detail::recordCall(
      {"moveBytes", {detail::addressOf(destination), detail::addressOf(source), count}, {}, 0});
}

}  // namespace qdhost
