// `qdmm run` end to end: the built program drives the built
// module through the simulated server, and its summary, exit status, report
// files and messages are checked from outside, as an operator or a script
// sees them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using namespace qdmm::tooltest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using nlohmann::json;

// Runs qdmm with stderr (and stdout) on a pseudo-terminal; answers all it wrote.
std::string runOnTerminal(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<char*> argv = argvOf(args);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = read(master, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  close(master);
  waitpid(pid, nullptr, 0);
  return text;
}


std::vector<fs::path> reportFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("fsreport_", 0) == 0) files.push_back(e.path());
  return files;
}

json parsedSummary(const ToolRun& run) {
  json doc = json::parse(run.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << run.out;
  return doc;
}

TEST(QdmmRun, ShortRunVerifiesItsStampsAndReturnsAllMemoryWithoutProgressOffTerminal) {
  TempDir cwd;
  const ToolRun run = runQdmm({"run", "--ops", "4000", "--threads", "2", "--sessions", "3"}, cwd.path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");  // no terminal: no progress line
  EXPECT_THAT(run.out, HasSubstr("all memory returned"));
  EXPECT_THAT(run.out, HasSubstr("Result: passed"));
  EXPECT_THAT(run.out, HasSubstr("0 corruptions"));
  // Sessions that end take their workspaces with what is left in them; the
  // global blocks the workload shares it releases itself.
  EXPECT_THAT(run.out, HasSubstr("\nLeaks: "));
  EXPECT_THAT(run.out, HasSubstr("\n  global pool: no block left at tear-down\n"));
  // The default report directory is made under the current one, with at
  // least the closing full report in it.
  const std::vector<fs::path> files = reportFiles(cwd.path() / "qdmm-reports");
  ASSERT_FALSE(files.empty());
  bool full = false;
  for (const fs::path& f : files) full |= readFile(f).find("Number of active worksapces: 3") != std::string::npos;
  EXPECT_TRUE(full);
}

TEST(QdmmRun, JsonSummaryHasItsKeysAndAddsUp) {
  TempDir cwd;
  const ToolRun run =
      runQdmm({"run", "--ops", "6000", "--threads", "2", "--seed", "7", "--json", "--report-dir", "r"}, cwd.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json s = parsedSummary(run);
  for (const char* key : {"options", "seconds", "operations", "operations_total", "latency_ns", "os", "classes",
                          "big_chunks", "low_memory_episodes", "event_log", "reports", "stamps", "signals",
                          "memory_returned", "passed"})
    EXPECT_TRUE(s.contains(key)) << key;
  EXPECT_EQ(s["passed"], true);
  EXPECT_EQ(s["memory_returned"], true);
  ASSERT_TRUE(s["leak_report"].is_array());
  for (const json& l : s["leak_report"])
    EXPECT_THAT(l.get<std::string>(), AnyOf(StartsWith("Leak report for workspace 0X"), StartsWith("  type ")))
        << "only workspaces: " << l;
  EXPECT_EQ(s["options"]["seed"], 7);
  EXPECT_EQ(s["stamps"]["corruptions"], 0);
  EXPECT_GT(s["stamps"]["verified"].get<uint64_t>(), 1000u);

  uint64_t sum = 0;
  for (const auto& [key, op] : s["operations"].items()) sum += op["count"].get<uint64_t>();
  EXPECT_EQ(sum, s["operations_total"].get<uint64_t>());
  for (const char* op : {"fsget", "fsrls", "fsget_node", "fsresize_grow", "fscopy", "global_fsget", "arcreate",
                         "arinsert", "ardelete", "fsreport"})
    EXPECT_GT(s["operations"][op]["count"].get<uint64_t>(), 0u) << op;

  for (const char* op : {"fsget", "fsrls"}) {
    const json& l = s["latency_ns"][op];
    EXPECT_GT(l["count"].get<uint64_t>(), 0u) << op;
    EXPECT_LE(l["p50"].get<uint64_t>(), l["p90"].get<uint64_t>()) << op;
    EXPECT_LE(l["p90"].get<uint64_t>(), l["p99"].get<uint64_t>()) << op;
    EXPECT_LE(l["p99"].get<uint64_t>(), l["max"].get<uint64_t>()) << op;
  }

  const json& os = s["os"];
  EXPECT_GT(os["chunks_taken"].get<uint64_t>(), 0u);
  EXPECT_EQ(os["chunks_taken"], os["chunks_returned"]);
  EXPECT_EQ(os["chunks_refused"], 0);
  EXPECT_EQ(os["live_chunks"], 0);
  EXPECT_EQ(os["live_descriptors"], 0);

  // The reports listed are exactly the files written, in order, the last
  // one the closing full report.
  const json& files = s["reports"]["files"];
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files.size(), reportFiles(cwd.path() / "r").size());
  EXPECT_EQ(files.back()["kind"], "full");
  for (const json& f : files) EXPECT_TRUE(fs::exists(cwd.path() / f["path"].get<std::string>())) << f["path"];
}

TEST(QdmmRun, ChunkLimitDrivesTheLowMemoryPathAndTheRunStillReturnsEverything) {
  TempDir cwd;
  // No chunk from the OS after set-up: the first refill the pools cannot
  // serve meets a refusal (in 200 runs of this size every one did).
  const ToolRun run = runQdmm({"run", "--ops", "150000", "--threads", "2", "--sessions", "4", "--os-chunk-limit", "0",
                               "--json", "--event-log", "events.log"},
                              cwd.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const json s = parsedSummary(run);
  // --event-log: every line the module logged, each with its UTC time.
  std::istringstream events(readFile(cwd.path() / "events.log"));
  const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z Memory Mgr: .+)");
  uint64_t lines = 0, lowLines = 0;
  for (std::string line; std::getline(events, line); ++lines) {
    EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    lowLines += line.find("memory is low") != std::string::npos;
  }
  EXPECT_EQ(lines, s["event_log"]["lines"].get<uint64_t>());
  EXPECT_GT(lowLines, 0u);
  EXPECT_GT(s["low_memory_episodes"].get<uint64_t>(), 0u);
  EXPECT_GT(s["os"]["chunks_refused"].get<uint64_t>(), 0u);
  EXPECT_GT(s["signals"]["out_of_memory"].get<uint64_t>(), 0u);
  EXPECT_EQ(s["signals"]["errors"], 0);
  // Every episode writes a full report, and the run's own closing one comes on top.
  EXPECT_GE(s["reports"]["full"].get<uint64_t>(), s["low_memory_episodes"].get<uint64_t>() + 1);
  bool lowNotice = false;
  for (const auto& [text, n] : s["event_log"]["by_text"].items()) lowNotice |= text.find("memory is low") != std::string::npos;
  EXPECT_TRUE(lowNotice);
  EXPECT_EQ(s["stamps"]["corruptions"], 0);
  EXPECT_EQ(s["memory_returned"], true);
  EXPECT_EQ(s["os"]["live_chunks"], 0);
}

TEST(QdmmRun, BadInputGivesOneClearLineAndANonZeroExit) {
  TempDir cwd;
  {
    std::ofstream(cwd / "syntax.ini") << "[MemoryManagement\nInitialSessionPoolSize = 2\n";
    std::ofstream(cwd / "value.ini") << "[MemoryManagement]\nInitialSessionPoolSize = two\n";
  }
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"run", "--bogus"}, "--bogus"},
      {{"run", "--config", "missing.ini"}, "cannot open config file missing.ini"},
      {{"run", "--config", "syntax.ini"}, "syntax.ini: syntax error at line 1"},
      {{"run", "--config", "value.ini"}, "InitialSessionPoolSize = 'two'"},
      {{"run", "--threads", "0"}, "--threads"},
      {{"run", "--ops", "10", "--seconds", "1"}, "--ops excludes --seconds"},
      {{"run", "--threads", "4", "--sessions", "2"}, "--sessions (2) must be at least --threads (4)"},
      {{"config", "--config", "missing.ini"}, "cannot open config file missing.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun run = runQdmm(c.args, cwd.path());
    EXPECT_EQ(run.exitCode, 2);  // a usage error
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("qdmm: "));
    EXPECT_THAT(run.err, HasSubstr(c.says));
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
  }
  EXPECT_FALSE(fs::exists(cwd.path() / "qdmm-reports"));  // nothing ran
}

TEST(QdmmRun, UnwritableReportDirectoryOnlyDisablesReports) {
  TempDir cwd;
  std::ofstream(cwd / "plain-file") << "not a directory\n";
  const ToolRun run = runQdmm({"run", "--ops", "3000", "--threads", "2", "--report-dir", "plain-file/reports"}, cwd.path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err, StartsWith("qdmm: warning: reports disabled"));
  EXPECT_THAT(run.err, HasSubstr("plain-file/reports"));
  EXPECT_EQ(lineCount(run.err), 1u) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Reports: none"));
  EXPECT_THAT(run.out, HasSubstr("all memory returned"));
}

TEST(QdmmRun, ConfigFileReachesTheModuleAndReportDirOptionOverridesItsPath) {
  TempDir cwd;
  std::ofstream(cwd / "server.ini") << "[MemoryManagement]\nPermanentMemoryChunkSize = 100000\n"
                                       "[I/O Management]\nFSReportPath = from-config\n";
  struct Case {
    std::vector<std::string> extra;
    std::string dir;
  };
  const Case cases[] = {{{}, "from-config"}, {{"--report-dir", "from-option"}, "from-option"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    std::vector<std::string> args{"run", "--config", "server.ini", "--ops", "3000", "--threads", "2", "--json"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ToolRun run = runQdmm(args, cwd.path());
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const json s = parsedSummary(run);
    EXPECT_EQ(s["reports"]["directory"], c.dir);
    // The module itself reports the rounded chunk size it took from the file.
    const std::string last = readFile(cwd.path() / s["reports"]["files"].back()["path"].get<std::string>());
    EXPECT_THAT(last, HasSubstr("Size of PERMZONE chunks:   100016"));
    EXPECT_THAT(last, HasSubstr("Size of TEMPZONE chunks:   262160"));
  }
}

// Sets an environment variable for the scope (qdmm inherits it).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

TEST(QdmmRun, FindsAModuleThatLosesContentsOrLeaksAChunk) {
  const char* built = std::getenv("QDMM_MODULE_PATH");
  const ScopedEnv real("QDMM_REAL_MODULE", built != nullptr && *built != '\0' ? built : QDMM_MODULE_FILE);
  struct Case {
    const char* fault;
    std::string summarySays;
    std::string reasonSays;
  };
  const Case cases[] = {
      {"resize", "problem: contents lost by FSRESIZE", "stamp or model checks failed"},
      {"leak", "NOT all returned: 1 chunks (4096 bytes) not returned to the OS", "memory was left behind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir cwd;
    const ScopedEnv fault("QDMM_FAULT", c.fault);
    const ToolRun run = runQdmm({"--module", QDMM_FAULTY_MODULE, "run", "--ops", "20000", "--threads", "2"}, cwd.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.out, HasSubstr(c.summarySays));
    EXPECT_THAT(run.out, HasSubstr("Result: FAILED"));
    EXPECT_THAT(run.err, StartsWith("qdmm: run failed: "));
    EXPECT_THAT(run.err, HasSubstr(c.reasonSays));
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
  }
}

// Global blocks the workload never released are freed by the module at
// tear-down (all memory still comes back), and the summary names them, by
// owner module and type, through the module's leak report, which the run
// turns on.
TEST(QdmmRun, SummaryNamesTheGlobalBlocksLeftAllocatedAtTearDown) {
  const char* built = std::getenv("QDMM_MODULE_PATH");
  const ScopedEnv real("QDMM_REAL_MODULE", built != nullptr && *built != '\0' ? built : QDMM_MODULE_FILE);
  const ScopedEnv fault("QDMM_FAULT", "forget");
  TempDir cwd;
  const ToolRun run =
      runQdmm({"--module", QDMM_FAULTY_MODULE, "run", "--ops", "20000", "--threads", "2", "--json"}, cwd.path());
  const json s = parsedSummary(run);
  EXPECT_EQ(s["memory_returned"], true);
  const json& lines = s["leak_report"];
  ASSERT_TRUE(lines.is_array());
  std::vector<std::string> global;
  for (const json& l : lines) {
    const std::string text = l.get<std::string>();
    if (text.starts_with("Leak report for the global pool: ") || !global.empty()) global.push_back(text);
  }
  ASSERT_GE(global.size(), 2u) << run.out;
  unsigned blocks = 0, listed = 0;
  ASSERT_EQ(std::sscanf(global[0].c_str(), "Leak report for the global pool: %u blocks", &blocks), 1) << global[0];
  for (std::size_t i = 1; i < global.size(); ++i) {
    unsigned n = 0;
    const std::size_t at = global[i].find("type ");
    ASSERT_THAT(global[i], StartsWith("  owner ")) << global[i];
    ASSERT_NE(at, std::string::npos) << global[i];
    ASSERT_EQ(std::sscanf(global[i].c_str() + at, "type %*u: %u blocks", &n), 1) << global[i];
    listed += n;
  }
  EXPECT_GT(blocks, 0u);
  EXPECT_EQ(listed, blocks) << "the owner lines add up to the total";

  TempDir again;
  const ToolRun text = runQdmm({"--module", QDMM_FAULTY_MODULE, "run", "--ops", "20000", "--threads", "2"}, again.path());
  EXPECT_THAT(text.out, HasSubstr("\n  Leak report for the global pool: "));
  EXPECT_THAT(text.out, HasSubstr("\n    owner "));
}

// An std::bad_alloc anywhere in a run (here from the free-storage table in
// a server thread, or from the module's entry at set-up), or a thread that
// could not be started for want of memory, is a failed run with one line
// that says so, never a crash.
TEST(QdmmRun, RunningOutOfMemoryIsAFailedRunWithAMessage) {
  const char* built = std::getenv("QDMM_MODULE_PATH");
  const ScopedEnv real("QDMM_REAL_MODULE", built != nullptr && *built != '\0' ? built : QDMM_MODULE_FILE);
  struct Case {
    const char* fault;
    std::string says;  // after "qdmm: run failed: "
  };
  const Case cases[] = {
      {"nomemory",
       "out of memory (std::bad_alloc) during the workload; the server was stopped and all memory returned\n"},
      {"nomemory-setup", "out of memory (std::bad_alloc) during set-up\n"},
      {"nothread-setup", "a thread could not be started (Resource temporarily unavailable) during set-up\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir cwd;
    const ScopedEnv fault("QDMM_FAULT", c.fault);
    const ToolRun run = runQdmm({"--module", QDMM_FAULTY_MODULE, "run", "--ops", "20000", "--threads", "2"}, cwd.path());
    EXPECT_EQ(run.exitCode, 1) << "-1: ended by a signal";
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("qdmm: run failed: " + c.says));
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
  }
}

// A module's event-log lines and version answers, and the paths the run is
// given, may hold control characters and bytes that are not UTF-8: the
// summary, the event-log file and the run's page spell them out, the JSON
// summary escapes them as JSON does and stays valid.
TEST(QdmmRun, ControlCharactersFromTheModuleAndThePathsNeverReachTheOutputRaw) {
  const char* built = std::getenv("QDMM_MODULE_PATH");
  const ScopedEnv real("QDMM_REAL_MODULE", built != nullptr && *built != '\0' ? built : QDMM_MODULE_FILE);
  const ScopedEnv fault("QDMM_FAULT", "noisy");
  const std::string spelled = "Module \\x1B]0;owned\\x07 says \\x1B[2J\\x7F\\x9B hello";
  const std::string dir = "r\x1b[1m";
  TempDir cwd;
  const std::vector<std::string> args{"--module", QDMM_FAULTY_MODULE, "run", "--ops", "4000", "--threads", "2",
                                      "--report-dir", dir, "--event-log", "events.log"};
  const ToolRun text = runQdmm(args, cwd.path());
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(firstRawControl(text.out), std::string::npos) << text.out;
  EXPECT_THAT(text.out, HasSubstr("  " + spelled + "\n"));
  EXPECT_THAT(text.out, HasSubstr(" in r\\x1B[1m (1 full)"));
  const std::string events = readFile(cwd.path() / "events.log");
  EXPECT_EQ(firstRawControl(events), std::string::npos) << events;
  EXPECT_THAT(events, HasSubstr("Z Memory Mgr: " + spelled + "\n"));
  const std::string page = readFile(cwd.path() / dir / "index.html");
  EXPECT_EQ(firstRawControl(page), std::string::npos);
  EXPECT_THAT(page, HasSubstr(spelled));

  std::vector<std::string> jsonArgs = args;
  jsonArgs.push_back("--json");
  const ToolRun js = runQdmm(jsonArgs, cwd.path());
  ASSERT_EQ(js.exitCode, 0) << js.err;
  EXPECT_EQ(firstRawControl(js.out), std::string::npos) << js.out;
  const json s = parsedSummary(js);
  EXPECT_EQ(s["reports"]["directory"], dir);
  EXPECT_EQ(s["event_log"]["by_text"]["Module \x1b]0;owned\x07 says \x1b[2J\x7f\xef\xbf\xbd hello"], 1)
      << s["event_log"]["by_text"].dump();

  const ToolRun version = runQdmm({"--module", QDMM_FAULTY_MODULE, "version"}, cwd.path());
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(firstRawControl(version.out), std::string::npos) << version.out;
  EXPECT_THAT(version.out, HasSubstr("\\x1B[31m\n"));
}

// A count whose chunks take about all the process may map: the pool that
// refills takes chunk after chunk until the system refuses one, and the
// run then fails wherever memory is wanted next (a workspace, a thread,
// qdmm's own allocations, the module's set-up). Whichever it is, the one
// line on stderr says which setting asked for how much at once and what the
// process may map. The same limit leaves a run with the built-in settings
// whole.
TEST(QdmmRun, ARunShortOfMemoryNamesTheSettingThatAskedForIt) {
  if (!kAddressSpaceLimitsWork) GTEST_SKIP() << "a sanitizer's program cannot start under an address-space limit";
  const struct {
    const char* name;
    std::string ini;
    rlim_t addressSpace;
    std::string says;  // empty: the run passes and names nothing
  } cases[] = {
      {"-1, lowered to the ceiling", "IncrementSizeForCommonPool = -1", 4'096'000'000,
       "IncrementSizeForCommonPool = -1 (lowered to 16384) asks for 16384 chunks of 262160 bytes at once, 4.0 GiB, "
       "at every Perm and Temp refill; the process may map at most 3.8 GiB (its address-space limit, ulimit -v)\n"},
      {"a count as written", "IncrementSizeForCommonPool = 8000", 2'048'000'000,
       "IncrementSizeForCommonPool = 8000 asks for 8000 chunks of 262160 bytes at once, 2.0 GiB, at every Perm and "
       "Temp refill; the process may map at most 1.9 GiB (its address-space limit, ulimit -v)\n"},
      {"chunks of every class for the global pool",
       "InitialSessionPoolSize = 256\nPermanentMemoryChunkSize = 8000000", 2'048'000'000,
       "InitialSessionPoolSize = 256 asks for 256 chunks of each of the four classes at once, 2.0 GiB, for the "
       "global pool and every new workspace; the process may map at most 1.9 GiB"},
      {"the built-in settings", "", 4'096'000'000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    std::ofstream(cwd / "server.ini") << "[MemoryManagement]\n" << c.ini << "\n";
    const ToolRun run = runQdmmWithLimit({"run", "--config", "server.ini", "--ops", "20000"}, cwd.path(),
                                         RLIMIT_AS, c.addressSpace);
    if (c.says.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_THAT(run.err, Not(HasSubstr("asks for"))) << run.err;
      continue;
    }
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_THAT(run.err, StartsWith("qdmm: "));
    EXPECT_THAT(run.err, HasSubstr("; " + c.says));
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
  }
}

// A report file that could not be written (removed by the module, with its
// event-log line) or that was cut short (by a module that does not check its
// writes) is counted and warned about, and the run does not pass.
TEST(QdmmRun, ReportsNotWrittenOrTruncatedFailTheRun) {
  TempDir cwd;
  const std::vector<std::string> args{"run", "--ops", "4000", "--threads", "2", "--report-dir", "r"};
  // Report files of at most 100 bytes: every one fails.
  const ToolRun limited = runQdmmWithLimit(args, cwd.path(), RLIMIT_FSIZE, 100);
  EXPECT_EQ(limited.exitCode, 1) << limited.err;
  EXPECT_THAT(limited.out, HasSubstr("Result: FAILED"));
  EXPECT_THAT(limited.out, Not(HasSubstr("Result: passed")));
  EXPECT_THAT(limited.out, HasSubstr("NOT WRITTEN: 7 report files could not be written and were removed"));
  EXPECT_THAT(limited.out, HasSubstr("all memory returned"));
  EXPECT_THAT(limited.err, StartsWith("qdmm: warning: 7 report files could not be written and were removed "
                                      "(event log: Write of report file r/fsreport_"));
  // The run's page does not fit either, and is not left half written.
  EXPECT_THAT(limited.err, HasSubstr("\nqdmm: warning: run page not written: cannot write r/index.html\n"));
  EXPECT_THAT(limited.err, HasSubstr("\nqdmm: run failed: 7 report files not written\n"));
  EXPECT_EQ(lineCount(limited.err), 3u) << limited.err;
  EXPECT_TRUE(reportFiles(cwd.path() / "r").empty());
  EXPECT_FALSE(fs::exists(cwd.path() / "r" / "index.html"));

  const char* built = std::getenv("QDMM_MODULE_PATH");
  const ScopedEnv real("QDMM_REAL_MODULE", built != nullptr && *built != '\0' ? built : QDMM_MODULE_FILE);
  const ScopedEnv fault("QDMM_FAULT", "truncate");
  const ScopedEnv where("QDMM_FAULT_DIR", "r");
  std::vector<std::string> faulty{"--module", QDMM_FAULTY_MODULE};
  faulty.insert(faulty.end(), args.begin(), args.end());
  faulty.push_back("--json");
  const ToolRun cut = runQdmm(faulty, cwd.path());
  EXPECT_EQ(cut.exitCode, 1) << cut.err;
  const json s = parsedSummary(cut);
  EXPECT_EQ(s["passed"], false);
  EXPECT_EQ(s["reports"]["not_written"], 0);
  EXPECT_EQ(s["reports"]["truncated"], 7);
  EXPECT_EQ(s["reports"]["files"][0]["complete"], false);
  EXPECT_THAT(cut.err, HasSubstr("qdmm: warning: 7 report files in r are truncated\n"));
  EXPECT_THAT(cut.err, HasSubstr("qdmm: run failed: 7 report files truncated\n"));
}

// Ctrl-C once the workload runs (its progress line is on the terminal): the
// workers stop, the module is torn down and the partial summary still
// proves that all memory came back.
TEST(QdmmRun, CtrlCStopsTheWorkloadAndPrintsThePartialSummary) {
  TempDir cwd;
  std::vector<char*> argv = argvOf({"run", "--seconds", "600", "--threads", "2"});
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(cwd.path().c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string text;
  char chunk[4096];
  ssize_t n;
  bool sent = false;
  while ((n = read(master, chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
    if (!sent && text.find("qdmm run [") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(sent) << text;
  ASSERT_TRUE(WIFEXITED(status)) << text;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_THAT(text, HasSubstr("INTERRUPTED (Ctrl-C) after"));
  EXPECT_THAT(text, HasSubstr("Memory: all memory returned"));
  EXPECT_THAT(text, HasSubstr("Result: passed (interrupted)"));
  EXPECT_THAT(text, HasSubstr("qdmm: run interrupted: the summary is partial"));
}

TEST(QdmmRun, ShowsProgressOnATerminal) {
  TempDir cwd;
  const std::string text = runOnTerminal({"run", "--ops", "300000", "--threads", "2"}, cwd.path());
  EXPECT_THAT(text, HasSubstr("qdmm run ["));
  EXPECT_THAT(text, HasSubstr("ops/s"));
  EXPECT_THAT(text, HasSubstr("left"));
  EXPECT_THAT(text, HasSubstr("all memory returned"));
}

}  // namespace
