// `qdmm config FILE` as a checker: each kind of mistake in a configuration
// file gives one finding of the right severity on the right key and line,
// with what the module will use; errors fail the check, warnings do not;
// the JSON carries the same findings as the text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

using namespace qdmm::tooltest;
using ::testing::HasSubstr;
using nlohmann::json;

// Parsing with exceptions turned off makes malformed output come back as a discarded value instead
// of a throw, so the failed expectation can print the raw stdout. That expectation is not fatal:
// the caller still gets the value, and a lookup by key in a discarded one throws.
json parsedSummary(const ToolRun& run) {
  json doc = json::parse(run.out, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << run.out;
  return doc;
}

// One row of expectations, matched against the JSON finding at the same position. Severity, key
// and line must be equal, while the message need only contain the given part, so wording around it
// may change freely.
struct Expected {
  std::string severity;  // "error" or "warning"
  std::string key;       // "" for a section or a combination
  unsigned line;         // 0: no line
  std::string says;      // a part of the message
  // Left unset this is still a check in the big table test: the finding's suggestion must then be
  // null, so a guess offered for a key with no near name fails the case.
  std::optional<std::string> suggestion = std::nullopt;
  // Unlike the suggestion, an unset value here means that nothing is compared. Set it where the
  // module replaces the configured number, for example 100000 by 100016.
  std::optional<uint32_t> uses = std::nullopt;
};

struct Case {
  std::string name;
  std::string ini;
  std::vector<Expected> findings;  // all of them, in order
};

TEST(QdmmConfig, FindsEveryLineTheModuleWouldMisreadIgnoreOrChange) {
  TempDir cwd;
  // This directory gives the clean cases a path that exists and can be written to; with "/none"
  // added, the same path becomes the missing one.
  fs::create_directory(cwd.path() / "reports");
  std::ofstream(cwd / "plain") << "a file\n";
  // The path has to be absolute, since a relative one draws a warning of its own and would add a
  // finding to cases meant to have none.
  const std::string absReports = (cwd.path() / "reports").string();
  // Expected chunk sizes are 16 more than a multiple of 32: 100000 becomes 100016, and 8 becomes
  // 48. A count of -3 is read as 2^32 - 3 = 4294967293 and lowered to 16384. The size 4294967290
  // must stop at 2147483632 and not wrap to a tiny number when rounded. A finding may name a key
  // the file lacks: 200 initial small B-tree chunks raise SmallBtreeMaxCommonPool to 5 + 200 =
  // 205, reported on the line that caused it. A misread section is reported on the line of its
  // first key, not on its header.
  const Case cases[] = {
      {"defaults are clean", "[MemoryManagement]\n", {}},
      {"clean tuning", "[MemoryManagement]\nPermanentMemoryChunkSize = 1000016\nIncrementSizeForSessionPool = 2\n"
                       "[I/O Management]\nFSReportPath = " + absReports + "\n[Other Module]\nAnything = 1\n", {}},
      {"misspelled key", "[MemoryManagement]\nPermanentMemoryChunkSise = 100000\n",
       {{"error", "PermanentMemoryChunkSise", 2, "unknown key", "PermanentMemoryChunkSize"}}},
      {"unknown key with no near name", "[MemoryManagement]\nColour = blue\n",
       {{"error", "Colour", 2, "unknown key", std::nullopt}}},
      {"keys read after the path are known", "[MemoryManagement]\nLeakReport = 1\nGlobalSubPools = 8\n", {}},
      {"sub-pools above the most", "[MemoryManagement]\nGlobalSubPools = 100\n",
       {{"warning", "GlobalSubPools", 2, "\"GlobalSubPools lowered to 64\""}}},
      {"sub-pools not a count", "[MemoryManagement]\nGlobalSubPools = many\n",
       {{"warning", "GlobalSubPools", 2, "takes its default of 4 sub-pools per CPU"}}},
      {"path key in the memory section", "[MemoryManagement]\nFSReportPath = " + absReports + "\n",
       {{"error", "FSReportPath", 2, "is read from section [I/O Management]"}}},
      {"misspelled section", "[MemoryManagment]\nInitialSessionPoolSize = 2\n",
       {{"error", "", 2, "section [MemoryManagment] is not read", "MemoryManagement"}}},
      {"near miss among another module's I/O keys", "[I/O Management]\nFSReportPth = x\nBufferCount = 8\n",
       {{"warning", "FSReportPth", 2, "not read by the memory manager", "FSReportPath"}}},
      {"key set twice", "[MemoryManagement]\nInitialSessionPoolSize = 2\nInitialSessionPoolSize = 3\n",
       {{"warning", "InitialSessionPoolSize", 3, "set again (first on line 2): only this value (3) counts"}}},
      {"not a number", "[MemoryManagement]\nInitialSessionPoolSize = two\n",
       {{"error", "InitialSessionPoolSize", 2, "GlobalConstructor() failed"}}},
      {"session refill of 0", "[MemoryManagement]\nIncrementSizeForSessionPool = 0\n",
       {{"error", "IncrementSizeForSessionPool", 2, "a refill adds no chunk"}}},
      {"negative count", "[MemoryManagement]\nInitialTempCommonPoolSize = -3\n",
       {{"error", "InitialTempCommonPoolSize", 2, "32-bit pattern 4294967293", std::nullopt, 16384}}},
      {"count above its ceiling", "[MemoryManagement]\nInitialSessionPoolSize = 1000\n",
       {{"error", "InitialSessionPoolSize", 2, "above the ceiling of 256 chunks", std::nullopt, 256}}},
      {"chunk size over the limit", "[MemoryManagement]\nTemporaryMemoryChunkSize = 3000000000\n",
       {{"error", "TemporaryMemoryChunkSize", 2, "too large for a block's size word", std::nullopt, 2147483632}}},
      {"chunk size too small", "[MemoryManagement]\nPermanentMemoryChunkSize = 8\n",
       {{"error", "PermanentMemoryChunkSize", 2, "too small to hold one block", std::nullopt, 48}}},
      {"chunk size within 15 of 2^32", "[MemoryManagement]\nPermanentMemoryChunkSize = 4294967290\n",
       {{"error", "PermanentMemoryChunkSize", 2, "too large for a block's size word", std::nullopt, 2147483632}}},
      {"chunk size rounded", "[MemoryManagement]\nPermanentMemoryChunkSize = 100000\n",
       {{"warning", "PermanentMemoryChunkSize", 2, "rounded up", std::nullopt, 100016}}},
      {"node count of 0", "[MemoryManagement]\nSmallBtreeMemoryChunkSize = 0\n",
       {{"warning", "SmallBtreeMemoryChunkSize", 2, "at least one node", std::nullopt, 1}}},
      {"node count too large for any node", "[MemoryManagement]\nLargeBtreeMemoryChunkSize = 70000000\n",
       {{"error", "LargeBtreeMemoryChunkSize", 2, "for any node size"}}},
      {"node count too large for qdmm run's nodes", "[MemoryManagement]\nLargeBtreeMemoryChunkSize = 9000000\n",
       {{"warning", "LargeBtreeMemoryChunkSize", 2, "FSBTREESIZE refuses it"}}},
      {"B-tree maximum raised", "[MemoryManagement]\nLargeBtreeMaxCommonPool = 5\n",
       {{"warning", "LargeBtreeMaxCommonPool", 2, "(10 + 20)", std::nullopt, 30}}},
      {"B-tree maximum raised by a larger initial pool", "[MemoryManagement]\nInitialSmallBtreeCommonPoolSize = 200\n",
       {{"warning", "SmallBtreeMaxCommonPool", 2, "(5 + 200)", std::nullopt, 205}}},
      {"release count of 0", "[MemoryManagement]\nDecrementThresholdForCommonPool = 0\n",
       {{"warning", "DecrementThresholdForCommonPool", 2, "never trimmed"}}},
      {"unused key", "[MemoryManagement]\nDecrementThresholdForSessionPool = 3\n",
       {{"warning", "DecrementThresholdForSessionPool", 2, "has no effect"}}},
      {"report directory missing", "[I/O Management]\nFSReportPath = " + absReports + "/none\n",
       {{"error", "FSReportPath", 2, "does not exist"}}},
      {"report directory a file", "[I/O Management]\nEventLogPath = " + (cwd.path() / "plain").string() + "\n",
       {{"error", "EventLogPath", 2, "is not a directory"}}},
      {"report directory not writable", "[I/O Management]\nFSReportPath = /proc\n",
       {{"error", "FSReportPath", 2, "cannot write in it"}}},
      {"report directory relative", "[I/O Management]\nFSReportPath = reports\n",
       {{"warning", "FSReportPath", 2, "is relative"}}},
      {"report directory empty", "[I/O Management]\nFSReportPath =\n",
       {{"warning", "FSReportPath", 2, "no report is written"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool reads it. Opening it also truncates it, so nothing of the previous case
    // remains.
    std::ofstream(cwd / "c.ini") << c.ini;
    const ToolRun run = runQdmm({"config", "c.ini", "--json"}, cwd.path());
    const json doc = parsedSummary(run);
    const json& got = doc["findings"];
    // The sizes must agree before the loop below indexes both lists. A mismatch ends the whole
    // test, so later cases are not run; the dump shows which finding was missing or extra.
    ASSERT_EQ(got.size(), c.findings.size()) << got.dump(2);
    bool anyError = false;
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
      const Expected& e = c.findings[i];
      const json& f = got[i];
      // Whether the check should fail is worked out from the expected table, not from the tool's
      // answer, so the exit status and the valid flag are tested independently of the severities
      // printed.
      anyError |= e.severity == "error";
      EXPECT_EQ(f["severity"], e.severity);
      EXPECT_EQ(f["key"], e.key.empty() ? json(nullptr) : json(e.key));
      EXPECT_EQ(f["line"], e.line ? json(e.line) : json(nullptr));
      EXPECT_THAT(f["message"].get<std::string>(), HasSubstr(e.says));
      EXPECT_EQ(f["suggestion"], e.suggestion ? json(*e.suggestion) : json(nullptr));
      if (e.uses) {
        EXPECT_EQ(f["uses"], *e.uses);
      }
    }
    // Warnings alone leave the status at 0. One error among them is enough for 1.
    EXPECT_EQ(run.exitCode, anyError ? 1 : 0) << run.err;
    EXPECT_EQ(doc["valid"], !anyError);
  }
}

// The operator's first file: every finding of the JSON is a line of the
// text, and the errors fail the check with one line on stderr.
TEST(QdmmConfig, TextAndJsonCarryTheSameFindings) {
  TempDir cwd;
  // The five errors are the refill of 0, the oversized chunk, the count of -1, the misspelled key
  // and the missing directory. The two warnings are the raised B-tree maximum and the memory taken
  // at set-up. That total is 16384 Perm chunks of 2147483632 bytes plus 6 Temp chunks of 262160
  // bytes, which makes 35184373399648.
  std::ofstream(cwd / "server.ini") << "[MemoryManagement]\nIncrementSizeForSessionPool = 0\n"
                                       "PermanentMemoryChunkSize = 4000000000\nInitialPermCommonPoolSize = -1\n"
                                       "PermanentMemoryChunkSise = 1\nLargeBtreeMaxCommonPool = 5\n"
                                       "[I/O Management]\nFSReportPath = /does/not/exist\n";
  const ToolRun text = runQdmm({"config", "server.ini"}, cwd.path());
  const ToolRun js = runQdmm({"config", "server.ini", "--json"}, cwd.path());
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(js.exitCode, 1);
  // The whole of stderr is compared, so a second line would fail here. It counts the errors and
  // leaves the warnings out.
  EXPECT_EQ(text.err, "qdmm: config file server.ini: 5 errors; the module must not be started with it\n");
  const json doc = parsedSummary(js);
  EXPECT_EQ(doc["errors"], 5);
  EXPECT_EQ(doc["warnings"], 2);
  EXPECT_EQ(doc["valid"], false);
  // The newline added to the text pins the end of the line, so a message that goes on further in
  // the text output does not match.
  for (const json& f : doc["findings"]) EXPECT_THAT(text.out, HasSubstr(f["text"].get<std::string>() + "\n"));
  EXPECT_THAT(text.out, HasSubstr("server.ini:2: error: [MemoryManagement] IncrementSizeForSessionPool: 0: "));
  // 16384 initial chunks of 2 GiB: more than any machine's memory.
  EXPECT_THAT(text.out, HasSubstr("server.ini: warning: [MemoryManagement]: the initial Perm and Temp pools take "
                                  "35184373399648 bytes at set-up"));
  EXPECT_THAT(text.out, HasSubstr("Check failed: 5 errors, 2 warnings\n"));
}

// A file that cannot be read, or a doubtful command line, ends with status 2 and an empty stdout.
// Status 1 is kept for a file that was read and found wrong, so a script can tell the two apart.
TEST(QdmmConfig, UnreadableFilesAreUsageErrors) {
  TempDir cwd;
  std::ofstream(cwd / "syntax.ini") << "[MemoryManagement\nInitialSessionPoolSize = 2\n";
  // Both files exist and parse, which leaves the file being given twice as the one mistake in the
  // last case.
  std::ofstream(cwd / "a.ini") << "\n";
  std::ofstream(cwd / "b.ini") << "\n";
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"config", "missing.ini"}, "qdmm: cannot open config file missing.ini\n"},
      {{"config", "--config", "missing.ini"}, "qdmm: cannot open config file missing.ini\n"},
      {{"config", "syntax.ini"}, "qdmm: config file syntax.ini: syntax error at line 1\n"},
      {{"config", "a.ini", "--config", "b.ini"}, "qdmm: config: give the file once, either as FILE or with --config\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ToolRun run = runQdmm(c.args, cwd.path());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.says);
  }
}

TEST(QdmmConfig, ShowsTheSettingsTheModuleDerives) {
  TempDir cwd;
  // Hides the outer Case inside this test. The text here holds keys alone, as the section header
  // is added when the file is written, and an empty class name means that the field sits at the
  // top level of the JSON.
  struct Case {
    std::string ini;
    std::string cls;
    std::string field;
    uint32_t expected;
  };
  // A common pool's maximum is the release count plus the initial pool. With a release count of 2
  // and 3 initial Temp chunks, Temp gets 2 + 3 = 5, while Perm keeps its default of 4 initial
  // chunks and gets 2 + 4 = 6. With -1 for both, each is first lowered to its ceiling, so the sum
  // is 16384 + 16384 = 32768 and does not wrap.
  const Case cases[] = {
      {"", "Perm", "chunk_bytes", 262160},
      {"", "Perm", "max_common_pool", 9},
      {"", "Temp", "max_common_pool", 11},
      {"", "LargeBtree", "max_common_pool", 100},
      {"", "LargeBtree", "chunk_bytes", 1000 * 256 + 16},  // nodes of 200 bytes take 256
      {"", "SmallBtree", "chunk_bytes", 100 * 96 + 16},    // nodes of 64 bytes take 96
      {"PermanentMemoryChunkSize = 100000", "Perm", "chunk_bytes", 100016},
      {"TemporaryMemoryChunkSize = 262161", "Temp", "chunk_bytes", 262192},
      {"TemporaryMemoryChunkSize = 3", "Temp", "chunk_bytes", 48},
      {"LargeBtreeMaxCommonPool = 5", "LargeBtree", "max_common_pool", 30},
      {"DecrementThresholdForCommonPool = 2\nInitialTempCommonPoolSize = 3", "Temp", "max_common_pool", 5},
      {"DecrementThresholdForCommonPool = 2\nInitialTempCommonPoolSize = 3", "Perm", "max_common_pool", 6},
      {"IncrementSizeForCommonPool = 7", "Temp", "grow_count", 7},
      {"SmallBtreeMemoryChunkSize = 0", "SmallBtree", "nodes", 1},
      {"PermanentMemoryChunkSize = 4294967280", "Perm", "chunk_bytes", 2147483632},
      // Counts stop at their ceilings, as the module's set-up lowers them.
      {"IncrementSizeForCommonPool = -1", "Temp", "grow_count", 16384},
      {"InitialLargeBtreeCommonPoolSize = -1", "LargeBtree", "initial_common_pool", 16384},
      {"DecrementThresholdForCommonPool = -1\nInitialPermCommonPoolSize = -1", "Perm", "max_common_pool", 32768},
      {"InitialSessionPoolSize = -1", "", "initial_session_pool", 256},
      {"IncrementSizeForSessionPool = 4294967295", "", "session_grow_count", 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini + " -> " + c.cls + "." + c.field);
    std::vector<std::string> args{"config", "--json"};
    // With no text the tool is run without a file, which shows the built-in defaults. A c.ini left
    // by an earlier case may still be there, but it is not named on the command line.
    if (!c.ini.empty()) {
      std::ofstream(cwd / "c.ini") << "[MemoryManagement]\n" << c.ini << "\n";
      args.insert(args.end(), {"--config", "c.ini"});
    }
    const ToolRun run = runQdmm(args, cwd.path());
    // Values the module lowers are errors of the check; the settings are
    // shown all the same.
    ASSERT_LE(run.exitCode, 1) << run.err;
    const json s = parsedSummary(run);
    const json& value = c.cls.empty() ? s[c.field] : s["classes"][c.cls][c.field];
    EXPECT_EQ(value.get<uint32_t>(), c.expected);
  }
}

// FSReportPath wins when both keys are set, and EventLogPath is used when it is absent. The path
// is shown as the file spells it, still relative.
TEST(QdmmConfig, ReportPathComesFromFSReportPathElseEventLogPath) {
  TempDir cwd;
  struct Case {
    std::string io;
    // Unset means that the JSON must hold null, which keeps "no path configured" apart from an
    // empty path.
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"EventLogPath = events", "events"},
      {"FSReportPath = reports\nEventLogPath = events", "reports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.io);
    std::ofstream(cwd / "c.ini") << "[I/O Management]\n" << c.io << "\n";
    const ToolRun run = runQdmm({"config", "--json", "--config", "c.ini"}, cwd.path());
    ASSERT_LE(run.exitCode, 1) << run.err;  // the directories do not exist: errors of the check
    const json s = parsedSummary(run);
    if (c.path) {
      EXPECT_EQ(s["report_path"], *c.path);
    } else {
      EXPECT_TRUE(s["report_path"].is_null());
    }
  }
}

// A count whose chunks take a quarter or more of what qdmm's process may map
// at once (the limits a server started from the same shell has too): a
// warning on its line that says how much it asks for. Without a limit the
// system grants such a request, and nothing is said.
TEST(QdmmConfig, WarnsOfACountThatAsksForMuchOfWhatTheProcessMayMap) {
  // Skipping leaves the test at once, so the case without a limit is not run either.
  if (!kAddressSpaceLimitsWork) GTEST_SKIP() << "a sanitizer's program cannot start under an address-space limit";
  TempDir cwd;
  // Marks a case that runs without a limit. It is never handed on as a limit: the choice of runner
  // below tests for it first, and the resource in such a row is then ignored.
  constexpr rlim_t kNone = 0;
  // The border is a quarter of the limit, 4096000000 / 4 = 1024000000 bytes. With chunks of 262160
  // bytes, 3907 of them take 1024259120 and draw the warning, while 3906 take 1023996960 and do
  // not. A count of -1 gives two findings on one line, the error first, and the warning reckons
  // with the lowered count of 16384.
  const struct {
    const char* name;
    std::string ini;
    int resource;
    rlim_t limit;
    std::vector<Expected> findings;
  } cases[] = {
      {"the ceiling under 4 GB", "IncrementSizeForCommonPool = 16384", RLIMIT_AS, 4'096'000'000,
       {{"warning", "IncrementSizeForCommonPool", 2,
         "IncrementSizeForCommonPool = 16384 asks for 16384 chunks of 262160 bytes at once, 4.0 GiB, at every Perm "
         "and Temp refill, a quarter or more of what this process may map: the process may map at most 3.8 GiB (its "
         "address-space limit, ulimit -v)"}}},
      {"the ceiling without a limit", "IncrementSizeForCommonPool = 16384", RLIMIT_AS, kNone, {}},
      {"a quarter of the limit", "IncrementSizeForCommonPool = 3907", RLIMIT_AS, 4'096'000'000,
       {{"warning", "IncrementSizeForCommonPool", 2, "asks for 3907 chunks of 262160 bytes at once, 976.8 MiB"}}},
      {"just under a quarter", "IncrementSizeForCommonPool = 3906", RLIMIT_AS, 4'096'000'000, {}},
      {"a B-tree refill", "IncrementSizeForLargeBtreeCommonPool = 16384", RLIMIT_AS, 4'096'000'000,
       {{"warning", "IncrementSizeForLargeBtreeCommonPool", 2,
         "asks for 16384 chunks of 256016 bytes at once, 3.9 GiB, at every LargeBtree refill"}}},
      {"-1 under a data limit", "InitialTempCommonPoolSize = -1", RLIMIT_DATA, 4'096'000'000,
       {{"error", "InitialTempCommonPoolSize", 2, "is negative"},
        {"warning", "InitialTempCommonPoolSize", 2,
         "InitialTempCommonPoolSize = -1 (lowered to 16384) asks for 16384 chunks of 262160 bytes at once, 4.0 GiB, "
         "at start-up, a quarter or more of what this process may map: the process may map at most 3.8 GiB (its "
         "data limit, ulimit -d)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(cwd / "c.ini") << "[MemoryManagement]\n" << c.ini << "\n";
    const std::vector<std::string> args{"config", "c.ini", "--json"};
    const ToolRun run =
        c.limit == kNone ? runQdmm(args, cwd.path()) : runQdmmWithLimit(args, cwd.path(), c.resource, c.limit);
    const json doc = parsedSummary(run);
    const json& got = doc["findings"];
    ASSERT_EQ(got.size(), c.findings.size()) << got.dump(2);
    // Suggestions, replacement values and the exit status are not compared in this test, so
    // setting them in its table would check nothing.
    for (std::size_t i = 0; i < c.findings.size(); ++i) {
      EXPECT_EQ(got[i]["severity"], c.findings[i].severity);
      EXPECT_EQ(got[i]["key"], c.findings[i].key);
      EXPECT_EQ(got[i]["line"], c.findings[i].line);
      EXPECT_THAT(got[i]["message"].get<std::string>(), HasSubstr(c.findings[i].says));
    }
  }
}

// A configuration file may hold control characters in its names and
// values; the check quotes them in findings and echoes the values it shows.
// On the terminal they are spelled out, in the JSON escaped as JSON does,
// and the run that refuses the file quotes them the same way.
TEST(QdmmConfig, ControlCharactersInTheFileNeverReachTheOutputRaw) {
  TempDir cwd;
  std::ofstream(cwd / "c.ini") << "[MemoryManagement]\nPerm\x1b[31mSize = 5\n"
                                  "InitialSessionPoolSize = t\x1b]0;x\x07wo\x7f\xc3\n"
                                  "[Memory\x1bManagement]\nInitialTempCommonPoolSize = 2\n"
                                  "[I/O Management]\nFSReportPath = /does/not/exist/\x1b[2J\x01r\xc2\x9b\n";
  const ToolRun text = runQdmm({"config", "c.ini"}, cwd.path());
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_EQ(firstRawControl(text.out), std::string::npos) << text.out;
  EXPECT_EQ(firstRawControl(text.err), std::string::npos) << text.err;
  for (const std::string& line :
       {std::string("c.ini:2: error: [MemoryManagement] Perm\\x1B[31mSize: unknown key Perm\\x1B[31mSize"),
        std::string("c.ini:3: error: [MemoryManagement] InitialSessionPoolSize: 't\\x1B]0;x\\x07wo\\x7F\\xC3' is not"),
        std::string("c.ini:5: error: [Memory\\x1BManagement]: section [Memory\\x1BManagement] is not read"),
        std::string("  InitialSessionPoolSize                     't\\x1B]0;x\\x07wo\\x7F\\xC3'  invalid\n"),
        std::string("  FSReportPath                               /does/not/exist/\\x1B[2J\\x01r\\u009B  configured\n")})
    EXPECT_THAT(text.out, HasSubstr(line));

  const ToolRun js = runQdmm({"config", "c.ini", "--json"}, cwd.path());
  EXPECT_EQ(firstRawControl(js.out), std::string::npos) << js.out;
  const json doc = parsedSummary(js);
  // The four are the unknown key, the value that is no number, the unread section and the missing
  // directory. The lookups by position below rely on this count and order.
  ASSERT_EQ(doc["findings"].size(), 4u) << doc["findings"].dump(2);
  // Parsing undoes the JSON escapes, so the original control bytes are back here although the
  // output just searched held none of them raw.
  EXPECT_EQ(doc["findings"][0]["key"], "Perm\x1b[31mSize");
  EXPECT_EQ(doc["findings"][2]["section"], "Memory\x1bManagement");
  EXPECT_EQ(doc["report_path"], "/does/not/exist/\x1b[2J\x01r\xc2\x9b");
  // Stays null if the key is not listed; the lookup of its text then yields null, and the
  // comparison fails instead of throwing.
  json session;
  for (const json& k : doc["keys"])
    if (k["key"] == "InitialSessionPoolSize") session = k;
  EXPECT_EQ(session["text"], "t\x1b]0;x\x07wo\x7f\xef\xbf\xbd");  // the stray byte as U+FFFD
  // A finding's text field carries the same spelled-out form as the terminal output, so the two
  // match even for names with control characters.
  for (const json& f : doc["findings"]) EXPECT_THAT(text.out, HasSubstr(f["text"].get<std::string>() + "\n"));

  // The same file gives status 2 here and 1 from the check: a run cannot start with it, whereas
  // the check did its work and found errors.
  const ToolRun run = runQdmm({"run", "--config", "c.ini"}, cwd.path());
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(firstRawControl(run.err), std::string::npos) << run.err;
  EXPECT_THAT(run.err, HasSubstr("InitialSessionPoolSize = 't\\x1B]0;x\\x07wo\\x7F\\xC3' is not a 32-bit decimal integer"));
}

}  // namespace
