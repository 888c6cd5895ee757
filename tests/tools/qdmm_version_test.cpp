// `qdmm version` end to end: the built program loads the built module and
// prints its answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "support/command_output.h"

// POSIX leaves this declaration to the program. runQdmm walks the list to build the child's
// environment without changing the test's own.
extern char** environ;

namespace {

using ::testing::HasSubstr;

struct ToolRun {
  // Stays -1 when the pipes cannot be made, and is set to -1 when the child does not exit by
  // itself, so it never equals a status the tests expect.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs qdmm with args; QDMM_MODULE_PATH is set to modulePath, or removed
// from the environment when there is none.
ToolRun runQdmm(const std::vector<std::string>& args, const std::optional<std::string>& modulePath) {
  std::vector<std::string> env;
  // The 17 characters compared include the '=', so a variable whose name merely starts with
  // QDMM_MODULE_PATH is kept. Dropping the inherited entry first means the child sees the caller's
  // choice or none.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "QDMM_MODULE_PATH=", 17) != 0) env.emplace_back(*e);
  if (modulePath) env.push_back("QDMM_MODULE_PATH=" + *modulePath);

  // The pointers refer to the strings in args, which outlive the call; execve wants them non-const
  // and the list closed by a null.
  std::vector<char*> argv{const_cast<char*>(QDMM_TOOL_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Taken only once env is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // The duplicates on stdout and stderr are all the child needs. The originals go so that the
    // program does not inherit spare pipe ends.
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit keeps the forked copy from running the test program's
    // exit handlers or flushing its buffered output a second time.
    _exit(127);
  }
  // The parent gives up its write ends before reading; while it held them, a read to the end of
  // either pipe would never see end of file.
  close(out[1]);
  close(err[1]);
  ToolRun run;
  run.out = qdmm::test::readAll(out[0]);  // the outputs are small: no pipe fills while the other is read
  run.err = qdmm::test::readAll(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The module under test: the one ctest names, else the one this test was built with.
std::string builtModule() {
  const char* env = std::getenv("QDMM_MODULE_PATH");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : QDMM_MODULE_FILE;
}

size_t lineCount(const std::string& text) {
  size_t n = 0;
  // Counts newlines, not pieces of text: "a\nb" gives 1, so a last line without its newline is not
  // counted.
  for (char c : text) n += c == '\n';
  return n;
}

// The output is compared as one string, so a changed order, a missing key or a stray blank fails
// as surely as a wrong value. Keys with an empty value still get their line.
TEST(QdmmVersion, PrintsEveryKeyInLookupOrder) {
  const ToolRun run = runQdmm({"version"}, builtModule());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            "COPYRIGHT_STRING=Copyright (c) qdmemmgr developers. All rights reserved.\n"
            "MODULE_NAME=Memory Mgr\n"
            "MAJOR_VER=9\n"
            "MINOR_VER=0\n"
            "MINOR_ENHANCE=1\n"
            "BASE_DEV_PATCH=0\n"
            "PROD_LINE_PATCH=1\n"
            "BUILD=72202\n"
            "EXECUTION_FORM=Multi-threaded\n"
            "OS_FAMILY=Win32\n"
            "PLATFORM=Microsoft Windows NT\n"
            "PROCESS_ENVIRONMENT=NT Service\n"
            "DEVELOPMENT_STAGE=Retail\n"
            "CUSTOM_BUILD=0\n"
            "ETC_BUILD=0\n"
            "CUSTOM_BUILD_STRING=\n"
            "ETC_BUILD_ID=\n"
            "TEST_FACILITY=0\n"
            "VENDOR_ID=c3336044-0869-101b-b3-5f-00608c21e232\n"
            "MODULE_ID=dc072840-d8be-11ce-bb-d3-0000f61e4401\n"
            "TMODVFYVER=F0ADB002 (Direct)\n"
            "GLOBALCNST_ORDER=2000\n"
            "WSCONST_ORDER=2000\n"
            "CLEANUP_ORDER=2000\n");
  EXPECT_EQ(lineCount(run.out), 24u);
}

// Keys match by exact case, and an empty argument is an unknown key, not a request for the whole
// list. A failed lookup leaves stdout empty and puts one line quoting the key on stderr.
TEST(QdmmVersion, AnswersOneKeyOrExitsOneForAnUnknownKey) {
  struct Case {
    std::string key;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      {"MAJOR_VER", 0, "9\n"},
      {"TMODVFYVER", 0, "F0ADB002 (Direct)\n"},
      {"NOPE", 1, ""},
      {"major_ver", 1, ""},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("key '" + c.key + "'");
    const ToolRun run = runQdmm({"version", c.key}, builtModule());
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    if (c.exitCode == 0) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_THAT(run.err, HasSubstr("'" + c.key + "'"));
      EXPECT_EQ(lineCount(run.err), 1u);
    }
  }
}

// Precedence shows through the exit status: where two sources compete, one names the real module
// and the other a path that does not exist, so taking the wrong one turns 0 into 2 or 2 into 0.
TEST(QdmmVersion, ModuleComesFromTheOptionThenTheEnvironmentThenTheBuildTree) {
  const std::string module = builtModule();
  const std::string missing = "/nonexistent/libqdmemmgr.so";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> envPath;
    int exitCode;
  };
  const Case cases[] = {
      {"option before the subcommand", {"--module", module, "version", "MAJOR_VER"}, std::nullopt, 0},
      {"option after the subcommand", {"version", "MAJOR_VER", "--module", module}, std::nullopt, 0},
      {"option wins over the environment", {"--module", missing, "version", "MAJOR_VER"}, module, 2},
      {"environment", {"version", "MAJOR_VER"}, module, 0},
      {"environment wins over the default", {"version", "MAJOR_VER"}, missing, 2},
      {"build tree by default", {"version", "MAJOR_VER"}, std::nullopt, 0},
      {"a library without modverQuery", {"--module", QDMM_OTHER_LIBRARY, "version"}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = runQdmm(c.args, c.envPath);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.exitCode == 0) {
      // Each case that expects success asks for MAJOR_VER, so one answer serves them all.
      EXPECT_EQ(run.out, "9\n");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err, HasSubstr("qdmm: "));
      EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    }
  }
}

}  // namespace
