// qdmm version [KEY]: the module's answers to its version keys, asked
// through its exported modverQuery exactly as a server asks them.
#include <cstdio>
#include <memory>

#include "common/command.h"
#include "common/module_library.h"
#include "common/text_format.h"
#include "seams/tool.h"

namespace qdmm::tool {
namespace {

constexpr uint32_t kAnswerBufferSize = 256;

struct VersionRequest {
  std::string key;
  CLI::Option* keyOption = nullptr;  // not given: every key
};

int listAllKeys(QdModverQueryFn query) {
  int status = kExitOk;
  for (const char* key : tool_seam::kVersionKeys) {
    char answer[kAnswerBufferSize];
    if (query(key, answer, sizeof answer) == 0) {
      std::printf("%s=%s\n", key, printable(answer).c_str());
    } else {
      std::fprintf(stderr, "qdmm: the module gives no answer for %s\n", key);
      status = kExitFailure;
    }
  }
  return status;
}

int answerOneKey(QdModverQueryFn query, const std::string& key) {
  char answer[kAnswerBufferSize];
  if (query(key.c_str(), answer, sizeof answer) != 0) {
    std::fprintf(stderr, "qdmm: unknown version key '%s'\n", printable(key).c_str());
    return kExitFailure;
  }
  std::printf("%s\n", printable(answer).c_str());
  return kExitOk;
}

}  // namespace

Command addVersionCommand(CLI::App& app, const CommonOptions& options) {
  // Shared because the parser writes into key, and the returned action reads it, after this
  // function has returned.
  auto request = std::make_shared<VersionRequest>();
  CLI::App* cli = app.add_subcommand(
      "version", "print the module's version answers, one KEY=VALUE line per key");
  request->keyOption = cli->add_option("key", request->key, "print only the answer for this key");
  // options is captured by reference and must outlive the command; its modulePath is read only
  // when the command runs.
  return {cli, [request, &options] {
            const std::optional<ModuleLibrary> module = openSelectedModule(options.modulePath);
            if (!module) return kExitUsage;
            // The option's count, not an empty key, decides: an empty argument given explicitly is
            // still asked as a key.
            return request->keyOption->count() == 0
                       ? listAllKeys(module->modverQuery())
                       : answerOneKey(module->modverQuery(), request->key);
          }};
}

}  // namespace qdmm::tool
