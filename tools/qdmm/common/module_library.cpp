/*
 * Loads a module with dlopen and keeps its handle beside the modverQuery pointer found in it.
 * ModuleLibrary closes the handle when destroyed, so the pointer must not be used after that.
 * openSelectedModule resolves the path, then opens it, and a failure of either step is printed
 * from the same error string.
 */
#include "module_library.h"

#include <dlfcn.h>

#include <cstdio>

#include "module_path.h"
#include "text_format.h"

namespace qdmm::tool {

std::optional<ModuleLibrary> ModuleLibrary::open(const std::string& path, std::string& error) {
  // RTLD_LOCAL: the module's symbols stay its own, as in the server.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror may return null, and a std::string cannot be built from that.
    const char* reason = dlerror();
    error = "cannot load the memory-manager module: " + std::string(reason ? reason : path);
    return std::nullopt;
  }
  void* query = dlsym(handle, "modverQuery");
  if (query == nullptr) {
    error = path + " is not a memory-manager module: it does not export modverQuery";
    dlclose(handle);
    return std::nullopt;
  }
  return ModuleLibrary(handle, reinterpret_cast<QdModverQueryFn>(query));
}

// The source gives up its handle, so its destructor skips dlclose and the library is closed once.
ModuleLibrary::ModuleLibrary(ModuleLibrary&& other) noexcept
    : handle_(other.handle_), modverQuery_(other.modverQuery_) {
  other.handle_ = nullptr;
  other.modverQuery_ = nullptr;
}

ModuleLibrary::~ModuleLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::optional<ModuleLibrary> openSelectedModule(const std::string& modulePathOption) {
  std::string error;
  if (const std::optional<std::string> path = resolveModulePath(modulePathOption, error)) {
    if (std::optional<ModuleLibrary> module = ModuleLibrary::open(*path, error)) return module;
  }
  std::fprintf(stderr, "qdmm: %s\n", printable(error).c_str());
  return std::nullopt;
}

}  // namespace qdmm::tool
