// qdmm config: the settings the module takes from a configuration file (or
// from none), key by key and as the pools will use them.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "qdhost/config_service.h"
#include "run_options.h"
#include "settings_table.h"
#include "text_format.h"

namespace qdmm::tool {
namespace {

// Filled by the option parser before showConfig runs; an empty file name selects the built-in
// defaults.
struct ConfigRequest {
  std::string file;
  bool json = false;
};

// Both the text and the JSON output use these words, so changing one changes what readers of the
// JSON see. "?" is reached only for a value outside the enumerators.
const char* stateText(KeyState s) {
  switch (s) {
    case KeyState::Default: return "default";
    case KeyState::Configured: return "configured";
    case KeyState::Invalid: return "invalid";
  }
  return "?";
}

// Tells three cases apart: no path key, a key with an empty value, which turns reports off, and a
// directory. The key is tested first because the other two answers name it.
std::string reportLine(const EffectiveSettings& s) {
  if (s.reportPathKey.empty())
    return std::string("none configured (qdmm run writes them to ") + kDefaultReportDir + " unless --report-dir says otherwise)";
  if (s.reportPath.empty()) return "off (" + s.reportPathKey + " is empty)";
  return s.reportPath + " (from " + s.reportPathKey + ")";
}

void printText(const ConfigRequest& r, const qdhost::ConfigService& config, const EffectiveSettings& s) {
  std::printf("Configuration: %s\n\n[%s]\n", r.file.empty() ? "built-in defaults" : r.file.c_str(), kMemorySection);
  for (const KeyReading& k : s.keys) {
    // An invalid key has no number to show, so its text appears in quotes instead, for example
    // 'abc'.
    const std::string value = k.state == KeyState::Invalid ? "'" + k.text + "'" : std::to_string(k.value);
    std::printf("  %-42s %12s  %s\n", k.key, value.c_str(), stateText(k.state));
  }
  std::printf("\n[%s]\n", kIoSection);
  // Both path keys are looked up in the configuration itself, because the settings name only the
  // one reports are taken from. A value that is present but empty still counts as configured.
  for (const char* key : {"FSReportPath", "EventLogPath"}) {
    const std::optional<std::string> v = config.value(kIoSection, key);
    std::printf("  %-42s %12s  %s\n", key, v ? v->c_str() : "-", v ? "configured" : "not set");
  }
  std::printf("\nEffective settings (B-tree chunks with qdmm run's nodes of %u and %u bytes)\n", kLargeNodeSize,
              kSmallNodeSize);
  std::printf("  %-11s %13s %7s %6s %8s %9s %13s\n", "class", "chunk bytes", "nodes", "grow", "release", "max pool",
              "initial pool");
  for (int c = 0; c < kClassCount; ++c) {
    const ClassSettings& k = s.classes[c];
    // A node count of 0 means the class has no nodes to show and prints as a dash. The temporary
    // strings made by grouped live until printf returns, so their c_str() pointers hold for the
    // call.
    std::printf("  %-11s %13s %7s %6u %8u %9u %13u\n", kClassNames[c], grouped(k.chunkBytes).c_str(),
                k.nodes ? grouped(k.nodes).c_str() : "-", k.growCount, k.releaseCount, k.maxCommonPool,
                k.initialCommonPool);
  }
  std::printf("  workspace zones: %u chunk(s) each when a workspace is made, %u more whenever a zone runs out\n",
              s.initialSessionPool, s.sessionGrowCount);
  std::printf("  reports: %s\n", reportLine(s).c_str());
}

// Builds one document in which null marks what does not apply: a default key has null text, an
// invalid key keeps its text but has a null value, and a class without nodes has null for both
// node fields. ordered_json keeps members in the order they are inserted, so the output follows
// the order written here.
void printJson(const ConfigRequest& r, const EffectiveSettings& s) {
  using json = nlohmann::ordered_json;
  json keys = json::array();
  for (const KeyReading& k : s.keys)
    keys.push_back({{"section", kMemorySection},
                    {"key", k.key},
                    {"state", stateText(k.state)},
                    {"text", k.state == KeyState::Default ? json(nullptr) : json(k.text)},
                    {"value", k.state == KeyState::Invalid ? json(nullptr) : json(k.value)},
                    {"default", k.defaultValue}});
  json classes = json::object();
  for (int c = 0; c < kClassCount; ++c) {
    const ClassSettings& k = s.classes[c];
    classes[kClassNames[c]] = {{"chunk_bytes", k.chunkBytes},
                               {"nodes", k.nodes ? json(k.nodes) : json(nullptr)},
                               {"node_bytes", k.nodes ? json(k.nodeBytes) : json(nullptr)},
                               {"grow_count", k.growCount},
                               {"release_count", k.releaseCount},
                               {"max_common_pool", k.maxCommonPool},
                               {"initial_common_pool", k.initialCommonPool}};
  }
  // report_path separates two cases: null when no path key is set, and an empty string when the
  // key is there but turns reports off. "valid" is false exactly when showConfig goes on to return
  // kExitFailure.
  const json doc = {{"config", r.file.empty() ? json(nullptr) : json(r.file)},
                    {"valid", !s.invalid.has_value()},
                    {"keys", keys},
                    {"classes", classes},
                    {"initial_session_pool", s.initialSessionPool},
                    {"session_grow_count", s.sessionGrowCount},
                    {"report_path", s.reportPathKey.empty() ? json(nullptr) : json(s.reportPath)},
                    {"report_path_key", s.reportPathKey.empty() ? json(nullptr) : json(s.reportPathKey)}};
  std::printf("%s\n", doc.dump(2).c_str());
}

int showConfig(const ConfigRequest& r) {
  qdhost::ConfigService config;
  std::string error;
  // Without a file nothing is loaded, and the settings are derived from the configuration as
  // constructed. A file that fails to load ends the command before anything reaches stdout.
  if (!r.file.empty() && !config.load(r.file, &error)) {
    std::fprintf(stderr, "qdmm: %s\n", error.c_str());
    return kExitBadInput;
  }
  // The module's node sizes are not in the file, so the ones qdmm run uses are assumed; the B-tree
  // figures hold for those sizes.
  const EffectiveSettings s = deriveSettings(config, kLargeNodeSize, kSmallNodeSize);
  // The settings are printed even when a key is invalid, so the user can see which one. The
  // complaint follows on stderr, which keeps the JSON on stdout parseable.
  r.json ? printJson(r, s) : printText(r, config, s);
  if (!s.invalid) return kExitOk;
  std::fprintf(stderr, "qdmm: config file %s: %s; the module's set-up would fail\n", r.file.c_str(),
               describeInvalid(s.keys[*s.invalid]).c_str());
  return kExitFailure;
}

}  // namespace

Command addConfigCommand(CLI::App& app) {
  // The parser writes into the request after this function has returned, so it cannot be a local
  // object. The returned action holds a shared pointer to it and must therefore outlive parsing,
  // as the options refer to its fields without owning them.
  auto request = std::make_shared<ConfigRequest>();
  CLI::App* cli = app.add_subcommand(
      "config", "show the settings the module takes from a configuration file: each key, and the pools they make");
  cli->add_option("--config", request->file,
                  "the server's configuration file (INI sections \"MemoryManagement\" and \"I/O Management\"); "
                  "default: none, the built-in settings")
      ->type_name("FILE");
  cli->add_flag("--json", request->json, "print the settings as JSON");
  return {cli, [request] { return showConfig(*request); }};
}

}  // namespace qdmm::tool
