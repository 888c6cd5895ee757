/*
 * Looks up a module's name by handle in the ModuleManager and writes it into the caller's buffer.
 * The C entry returns nothing, so only the buffer tells how the lookup went.
 */
#include "qdhost/module_directory.h"

#include <algorithm>
#include <cstring>

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

void cModuleName(uint32_t moduleHandle, char* buffer, uint32_t size) {
  Host::current().directory().moduleName(moduleHandle, buffer, size);
}

}  // namespace

ModuleDirectory::ModuleDirectory() {
  table_.moduleName = cModuleName;
  detail::fillPlaceholders(table_, detail::TableId::ModuleDirectory);
}

void ModuleDirectory::moduleName(std::uint32_t moduleHandle, char* buffer, std::uint32_t size) {
  const auto name = Host::current().modules().nameOf(moduleHandle);
  if (name && size > 0) {
    // Leaves room for the terminator: "orders" with size 4 becomes "ord". The size test above
    // keeps size - 1 from wrapping.
    const std::size_t n = std::min<std::size_t>(name->size(), size - 1);
    std::memcpy(buffer, name->data(), n);
    buffer[n] = '\0';
  } else if (!name && unknown_ == UnknownHandle::Garbage) {
    // In any other mode an unknown handle leaves the buffer untouched.
    std::memset(buffer, kGarbageByte, size);
  }
  detail::recordCall({"moduleName", {moduleHandle, detail::addressOf(buffer), size},
                      {name ? *name : std::string()}, 0});
}

}  // namespace qdhost
