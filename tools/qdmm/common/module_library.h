// The memory-manager module loaded with dlopen, as a server would load it.
#pragma once

#include <optional>
#include <string>

#include "qdmm/module.h"

namespace qdmm::tool {

class ModuleLibrary {
 public:
  // Loads the library at path and finds its exports. On failure returns
  // nothing and sets error to one line saying why.
  static std::optional<ModuleLibrary> open(const std::string& path, std::string& error);

  ModuleLibrary(ModuleLibrary&& other) noexcept;
  ModuleLibrary& operator=(ModuleLibrary&&) = delete;
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;
  ~ModuleLibrary();

  QdModverQueryFn modverQuery() const { return modverQuery_; }

 private:
  ModuleLibrary(void* handle, QdModverQueryFn modverQuery)
      : handle_(handle), modverQuery_(modverQuery) {}

  void* handle_;
  QdModverQueryFn modverQuery_;
};

// Loads the module that options select (see resolveModulePath); on failure
// prints the reason as one line on stderr and returns nothing.
std::optional<ModuleLibrary> openSelectedModule(const std::string& modulePathOption);

}  // namespace qdmm::tool
