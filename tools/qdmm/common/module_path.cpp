#include "module_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qdmm::tool {
namespace {

namespace fs = std::filesystem;

// Set by the build: where the module is built, its file name, and the
// library directory relative to the binary directory of an installation.
constexpr const char* kBuildModuleDir = QDMM_BUILD_MODULE_DIR;
constexpr const char* kModuleFileName = QDMM_MODULE_FILE_NAME;
constexpr const char* kLibDirFromBinDir = QDMM_LIBDIR_FROM_BINDIR;

fs::path executableDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self.parent_path();
}

}  // namespace

std::optional<std::string> resolveModulePath(const std::string& option, std::string& error) {
  if (!option.empty()) return option;
  if (const char* env = std::getenv("QDMM_MODULE_PATH"); env != nullptr && *env != '\0')
    return std::string(env);

  const fs::path installed = (executableDir() / kLibDirFromBinDir / kModuleFileName).lexically_normal();
  const fs::path built = fs::path(kBuildModuleDir) / kModuleFileName;
  for (const fs::path& candidate : {installed, built}) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  error = "no memory-manager module at " + installed.string() + " or " + built.string() +
          "; give --module PATH or set QDMM_MODULE_PATH";
  return std::nullopt;
}

}  // namespace qdmm::tool
