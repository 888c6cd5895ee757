// qdmm's command line as a user and a script meet it: the documented exit
// statuses for every kind of mistake, --version and help, and the manual
// page and bash completion made from the same option definitions as
// --help.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "tool_runner.h"

namespace {

using namespace qdmm::tooltest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs a shell command; answers its stdout (stderr goes along).
std::string shell(const std::string& command, int* status = nullptr) {
  return qdmm::test::commandOutput(command + " 2>&1", status);
}

TEST(QdmmCommandLine, ExitStatusesAreTheDocumentedOnes) {
  TempDir cwd;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of stdout ("" : stdout is empty)
    std::string err;  // a part of stderr ("" : stderr is empty)
  } cases[] = {
      {{}, 2, "", "qdmm: no command given; the commands are run, config, report, version, help"},
      {{"bogus"}, 2, "", "qdmm: unknown command 'bogus'; the commands are run, config, report, version, help"},
      {{"--module", "x.so", "bogus"}, 2, "", "unknown command 'bogus'"},
      {{"run", "--bogus"}, 2, "", "qdmm: The following argument was not expected: --bogus"},
      {{"run", "--threads", "0"}, 2, "", "--threads"},
      {{"run", "--ops", "10", "--seconds", "1"}, 2, "", "--ops excludes --seconds"},
      {{"run", "--threads", "4", "--sessions", "2"}, 2, "", "--sessions (2) must be at least --threads (4)"},
      {{"run", "--module", "/nonexistent/lib.so", "--ops", "10"}, 2, "", "qdmm: "},
      {{"run", "--event-log", "/nonexistent/dir/events.log", "--ops", "10"}, 2, "",
       "cannot open event log file /nonexistent/dir/events.log"},
      {{"help", "bogus"}, 2, "", "qdmm: help: unknown command 'bogus'"},
      {{"--version"}, 0, "qdmm " QDMM_VERSION "\n", ""},
      {{"--help"}, 0, "Exit status: 0 success; 1 the command ran and its checks failed", ""},
      {{"run", "--help"}, 0, "--event-log FILE", ""},
      {{"help"}, 0, "Subcommands:", ""},
      {{"help", "config"}, 0, "Usage: qdmm config [OPTIONS] [FILE]", ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    const ToolRun run = runQdmm(c.args, cwd.path());
    EXPECT_EQ(run.exitCode, c.status) << run.err;
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_THAT(run.out, HasSubstr(c.out));
    }
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_THAT(run.err, StartsWith("qdmm: "));
      EXPECT_THAT(run.err, HasSubstr(c.err));
      EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    }
  }
}

// The long options of every command, as --help-all lists them.
std::set<std::string> longOptions(const std::string& help) {
  std::set<std::string> names;
  const std::regex option(R"((?:^|[ ,])(--[a-z][a-z-]+))");
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) names.insert((*it)[1]);
  return names;
}

TEST(QdmmCommandLine, ManualPageShowsEveryOptionAndIsInstalled) {
  TempDir cwd;
  const std::string helpAll = runQdmm({"--help-all"}, cwd.path()).out;
  const std::set<std::string> options = longOptions(helpAll);
  ASSERT_TRUE(options.count("--event-log") && options.count("--report-dir") && options.count("--json"));
  int status = 0;
  const std::string page = shell("MANWIDTH=200 man -l " QDMM_MAN_PAGE " | col -b", &status);
  ASSERT_EQ(status, 0) << page;
  EXPECT_THAT(page, HasSubstr("EXIT STATUS"));
  for (const std::string& o : options) EXPECT_THAT(page, HasSubstr(o)) << "not in the manual page";

  // Installed where man and bash-completion look.
  const std::string prefix = (cwd.path() / "prefix").string();
  shell("\"" QDMM_CMAKE "\" --install \"" QDMM_BUILD_DIR "\" --prefix \"" + prefix + "\"", &status);
  ASSERT_EQ(status, 0);
  const std::string found = shell("man -M \"" + prefix + "/share/man\" -w qdmm", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(found, prefix + "/share/man/man1/qdmm.1\n");
  EXPECT_TRUE(fs::exists(prefix + "/share/bash-completion/completions/qdmm"));
}

// What the completion offers after the words typed so far (the last one
// being completed).
std::string complete(const std::string& typed, const fs::path& cwd) {
  const std::string script = "cd '" + cwd.string() + "' && source " QDMM_COMPLETION " && COMP_WORDS=(" + typed +
                             ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _qdmm && echo \"${COMPREPLY[*]}\"";
  return shell("bash -c '" + std::regex_replace(script, std::regex("'"), "'\\''") + "'");
}

TEST(QdmmCommandLine, BashCompletionOffersTheCommandsAndTheirOptions) {
  TempDir cwd;
  std::ofstream(cwd / "server.ini") << "\n";
  fs::create_directory(cwd.path() / "reports");
  const struct {
    std::string typed;
    std::string offered;
  } cases[] = {
      {"qdmm ''", "run config report version help --help -h --version --help-all --module"},
      {"qdmm co", "config"},
      {"qdmm run --rep", "--report-dir --report-pause-scale"},
      {"qdmm run --event", "--event-log"},
      {"qdmm config --j", "--json"},
      {"qdmm config serv", "server.ini"},
      {"qdmm run --config serv", "server.ini"},
      {"qdmm run --report-dir re", "reports"},
      {"qdmm run --threads ''", ""},
      {"qdmm help c", "config"},
      {"qdmm report re", "reports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(complete(c.typed, cwd.path()), c.offered + "\n");
  }
}

// scripts/run.sh builds what is needed first; everything the set-up and the
// build print goes to stderr, so its stdout is qdmm's alone and a script can
// pipe it (scripts/run.sh run --json | jq .).
TEST(QdmmCommandLine, RunScriptKeepsStdoutForQdmm) {
  TempDir cwd;
  int status = -1;
  const std::string out =
      shell("(cd '" + cwd.path().string() + "' && '" QDMM_SOURCE_DIR "/scripts/run.sh' --version 2>/dev/null)", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "qdmm " QDMM_VERSION "\n");
}

}  // namespace
