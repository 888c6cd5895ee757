// qdmm config [FILE]: checks a configuration file against the memory
// manager's rules and shows the settings it makes, key by key and as the
// pools will use them. Errors fail the check (exit status 1); warnings do
// not.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "common/command.h"
#include "common/json_text.h"
#include "common/run_defaults.h"
#include "common/settings_table.h"
#include "common/text_format.h"
#include "config_check.h"
#include "finding.h"
#include "ini_file.h"
#include "qdhost/config_service.h"

namespace qdmm::tool {
namespace {

// Both fields may name the file. checkAndShow settles which one counts and refuses two different
// ones.
struct ConfigRequest {
  std::string file;        // the positional FILE
  std::string optionFile;  // --config FILE, the older spelling
  bool json = false;
};

// These words appear in the JSON output as well as in the table, so changing one changes what
// scripts read.
const char* stateText(KeyState s) {
  switch (s) {
    case KeyState::Default: return "default";
    case KeyState::Configured: return "configured";
    case KeyState::Invalid: return "invalid";
  }
  return "?";
}

std::string reportLine(const EffectiveSettings& s) {
  // The key, not the path, tells whether anything was configured: deriveSettings records the key
  // even when its value is empty, and that case means "off".
  if (s.reportPathKey.empty())
    return std::string("none configured (qdmm run writes them to ") + kDefaultReportDir + " unless --report-dir says otherwise)";
  if (s.reportPath.empty()) return "off (" + s.reportPathKey + " is empty)";
  return s.reportPath + " (from " + s.reportPathKey + ")";
}

// Each comparison adds 1 or 0.
std::size_t countOf(const std::vector<Finding>& findings, Severity sev) {
  std::size_t n = 0;
  for (const Finding& f : findings) n += f.severity == sev;
  return n;
}

// "c.ini:3: error: [MemoryManagement] Key: message (did you mean X?) -> the module uses N",
// the file's names and values in it printable.
std::string findingLine(const std::string& file, const Finding& f) {
  std::string line = file;
  if (f.line != 0) line += ":" + std::to_string(f.line);
  line += std::string(": ") + severityText(f.severity) + ": [" + f.section + "]";
  if (!f.key.empty()) line += " " + f.key;
  line += ": " + f.message;
  if (!f.suggestion.empty()) line += " (did you mean " + f.suggestion + "?)";
  // Tests whether a number is present, not its value, so a replacement of 0 is still printed.
  if (f.uses) line += "; the module uses " + std::to_string(*f.uses);
  // Escaping the finished line once covers the file name, section, key and message together.
  return printable(line);
}

// Prints from the raw to the derived: the findings, the keys as read, the settings the pools get,
// and last the verdict.
void printText(const std::string& file, const qdhost::ConfigService& config, const EffectiveSettings& s,
               const std::vector<Finding>& findings) {
  std::printf("Configuration: %s\n", file.empty() ? "built-in defaults" : printable(file).c_str());
  if (!findings.empty()) std::printf("\n");
  for (const Finding& f : findings) std::printf("%s\n", findingLine(file, f).c_str());
  std::printf("\n[%s]\n", kMemorySection);
  for (const KeyReading& k : s.keys) {
    // For an invalid key, value holds only the default, so the configured text is shown in quotes
    // instead.
    const std::string value = k.state == KeyState::Invalid ? "'" + printable(k.text) + "'" : std::to_string(k.value);
    std::printf("  %-42s %12s  %s\n", k.key, value.c_str(), stateText(k.state));
  }
  std::printf("\n[%s]\n", kIoSection);
  // These values come straight from the configuration, not from the derived settings. A path that
  // deriveSettings passed over as too long is therefore still listed as configured here, while the
  // "reports:" line below names the path that was chosen.
  for (const char* key : {"FSReportPath", "EventLogPath"}) {
    const std::optional<std::string> v = config.value(kIoSection, key);
    std::printf("  %-42s %12s  %s\n", key, v ? printable(*v).c_str() : "-", v ? "configured" : "not set");
  }
  std::printf("\nEffective settings (B-tree chunks with qdmm run's nodes of %u and %u bytes)\n", kLargeNodeSize,
              kSmallNodeSize);
  std::printf("  %-11s %13s %7s %6s %8s %9s %13s\n", "class", "chunk bytes", "nodes", "grow", "release", "max pool",
              "initial pool");
  for (int c = 0; c < kClassCount; ++c) {
    const ClassSettings& k = s.classes[c];
    // A chunk size of 0 means the B-tree chunk went over the limit, and a node count of 0 is what
    // Perm and Temp have. The temporary strings behind c_str() live until the printf call ends.
    std::printf("  %-11s %13s %7s %6u %8u %9u %13u\n", kClassNames[c],
                k.chunkBytes ? grouped(k.chunkBytes).c_str() : "too large", k.nodes ? grouped(k.nodes).c_str() : "-",
                k.growCount, k.releaseCount, k.maxCommonPool, k.initialCommonPool);
  }
  std::printf("  workspace zones: %u chunk(s) each when a workspace is made, %u more whenever a zone runs out\n",
              s.initialSessionPool, s.sessionGrowCount);
  std::printf("  reports: %s\n", printable(reportLine(s)).c_str());
  const std::size_t errors = countOf(findings, Severity::Error), warnings = countOf(findings, Severity::Warning);
  // Only errors decide the verdict: no errors and three warnings still read "Check passed: 0
  // errors, 3 warnings".
  std::printf("\n%s: %zu error%s, %zu warning%s\n", errors ? "Check failed" : "Check passed", errors,
              errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
}

void printJson(const std::string& file, const EffectiveSettings& s, const std::vector<Finding>& findings) {
  using json = nlohmann::ordered_json;
  // ordered_json keeps members in the order they are written here. null marks a value that does
  // not exist, and json(...) wraps both branches of each conditional because they need one common
  // type.
  json keys = json::array();
  // A default key has no text, and an invalid one has no value, so a reader never takes the
  // fallback default for a configured number.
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
    // The same zeros that the text table shows as "too large" and "-" become null. node_bytes
    // follows nodes, so Perm and Temp get null for both.
    classes[kClassNames[c]] = {{"chunk_bytes", k.chunkBytes ? json(k.chunkBytes) : json(nullptr)},
                               {"nodes", k.nodes ? json(k.nodes) : json(nullptr)},
                               {"node_bytes", k.nodes ? json(k.nodeBytes) : json(nullptr)},
                               {"grow_count", k.growCount},
                               {"release_count", k.releaseCount},
                               {"max_common_pool", k.maxCommonPool},
                               {"initial_common_pool", k.initialCommonPool}};
  }
  json list = json::array();
  // Besides the separate fields, "text" carries the very line that the text output prints for the
  // finding.
  for (const Finding& f : findings)
    list.push_back({{"severity", severityText(f.severity)},
                    {"section", f.section},
                    {"key", f.key.empty() ? json(nullptr) : json(f.key)},
                    {"line", f.line ? json(f.line) : json(nullptr)},
                    {"message", f.message},
                    {"suggestion", f.suggestion.empty() ? json(nullptr) : json(f.suggestion)},
                    {"uses", f.uses ? json(*f.uses) : json(nullptr)},
                    {"text", findingLine(file, f)}});
  const std::size_t errors = countOf(findings, Severity::Error);
  // report_path has three cases: null when no key gave a path, an empty string when the key
  // switches reports off, and otherwise the path itself.
  const json doc = {{"config", file.empty() ? json(nullptr) : json(file)},
                    {"valid", errors == 0},
                    {"errors", errors},
                    {"warnings", countOf(findings, Severity::Warning)},
                    {"findings", list},
                    {"keys", keys},
                    {"classes", classes},
                    {"initial_session_pool", s.initialSessionPool},
                    {"session_grow_count", s.sessionGrowCount},
                    {"report_path", s.reportPathKey.empty() ? json(nullptr) : json(s.reportPath)},
                    {"report_path_key", s.reportPathKey.empty() ? json(nullptr) : json(s.reportPathKey)}};
  std::printf("%s\n", jsonText(doc).c_str());
}

// Gives the usage status when the file is named twice or cannot be loaded, the failure status when
// the check finds errors, and otherwise success, warnings or not.
int checkAndShow(const ConfigRequest& r) {
  // The paths are compared as text. Giving the same spelling twice is accepted, but "a.ini" with
  // "./a.ini" is refused.
  if (!r.file.empty() && !r.optionFile.empty() && r.file != r.optionFile) {
    std::fprintf(stderr, "qdmm: config: give the file once, either as FILE or with --config\n");
    return kExitUsage;
  }
  const std::string file = r.file.empty() ? r.optionFile : r.file;
  qdhost::ConfigService config;
  std::vector<IniEntry> entries;
  // Without a file both config and entries stay empty, and what follows shows the built-in
  // defaults.
  if (!file.empty()) {
    std::string error;
    // The file is read twice for two views of it: scanIni keeps the entries with their line
    // numbers for the findings, and ConfigService supplies the values that the settings are
    // derived from. Both must succeed before anything is printed.
    std::optional<std::vector<IniEntry>> scanned = scanIni(file, &error);
    if (!scanned || !config.load(file, &error)) {
      std::fprintf(stderr, "qdmm: %s\n", printable(error).c_str());
      return kExitUsage;
    }
    entries = std::move(*scanned);
  }
  const EffectiveSettings s = deriveSettings(config, kLargeNodeSize, kSmallNodeSize);
  const std::vector<Finding> findings = checkConfig(entries, s);
  r.json ? printJson(file, s, findings) : printText(file, config, s, findings);
  // Flushed before the error line goes to stderr, so that the report comes first when both streams
  // end up in the same place.
  std::fflush(stdout);
  const std::size_t errors = countOf(findings, Severity::Error);
  if (errors == 0) return kExitOk;
  std::fprintf(stderr, "qdmm: config file %s: %zu error%s; the module must not be started with it\n",
               printable(file).c_str(),
               errors, errors == 1 ? "" : "s");
  return kExitFailure;
}

}  // namespace

Command addConfigCommand(CLI::App& app) {
  // Shared with the action returned below, because CLI11 fills the fields during parsing, after
  // this function has ended.
  auto request = std::make_shared<ConfigRequest>();
  CLI::App* cli = app.add_subcommand(
      "config",
      "check a configuration file against the memory manager's rules and show the settings it makes: unknown keys, "
      "values out of range or adjusted by the module, combinations to avoid, report directories that cannot be "
      "written");
  // Not required, since running without a file is a valid way to see the defaults. The type name
  // "FILE" is also what makes the bash completion offer file names here.
  cli->add_option("FILE", request->file,
                  "the server's configuration file (INI sections \"MemoryManagement\" and \"I/O Management\"); "
                  "default: none, the built-in settings")
      ->type_name("FILE");
  cli->add_option("--config", request->optionFile, "the same file, as qdmm run takes it")->type_name("FILE");
  cli->add_flag("--json", request->json, "print the findings and the settings as JSON");
  cli->footer("Exit status: 0 when the check finds no error (warnings allowed), 1 when it finds errors, 2 when the "
              "file cannot be read or parsed or the command line is wrong.");
  return {cli, [request] { return checkAndShow(*request); }};
}

}  // namespace qdmm::tool
