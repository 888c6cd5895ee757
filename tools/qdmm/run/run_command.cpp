// qdmm run: the simulated server around the real module with a multi-session
// workload; prints the summary and exits 0 only when every stamp held, all
// memory came back and every report file was written whole. A run that runs
// out of memory, or meets any other exception, fails with one line on
// stderr; it never ends the process with an uncaught exception.
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "common/command.h"
#include "common/module_path.h"
#include "common/text_format.h"
#include "interrupt.h"
#include "run_options.h"
#include "server_run.h"

namespace qdmm::tool {
namespace {

// Turns one run into messages and an exit status. The cases are tested in a fixed order and the
// first that fits decides: usage errors, lack of memory or of a thread, no summary, a failed
// summary, an interrupted run, success.
int runAndReport(const RunOptions& o, const CommonOptions& common) {
  // The range checks on the options see one value at a time, so the two are compared here:
  // --sessions 2 with --threads 4 passes both ranges but ends with kExitUsage before the module is
  // looked for.
  if (o.sessions < o.threads) {
    std::fprintf(stderr, "qdmm: --sessions (%u) must be at least --threads (%u): each thread serves workspaces of its own\n",
                 o.sessions, o.threads);
    return kExitUsage;
  }
  std::string error;
  const std::optional<std::string> module = resolveModulePath(common.modulePath, error);
  if (!module) {
    std::fprintf(stderr, "qdmm: %s\n", printable(error).c_str());
    return kExitUsage;
  }
  const RunOutcome outcome = performRun(o, *module);
  // The settings that explain a lack of memory follow its message (the
  // note is printable already).
  const char* noteSeparator = outcome.memoryNote.empty() ? "" : "; ";
  // Set when memory ran out and also when a thread could not be started; threadError tells the two
  // apart. It holds the text naming what the run was doing, and is tested before the summary, so
  // this path prints none.
  if (outcome.outOfMemoryDuring != nullptr) {
    // memoryReturned counts only once serverStopped holds; for a server that was not stopped the
    // message says nothing about returned memory.
    const char* after = !outcome.serverStopped    ? ""
                        : outcome.memoryReturned ? "; the server was stopped and all memory returned"
                                                 : "; the server was stopped, but not all memory returned";
    if (outcome.threadError != nullptr)
      std::fprintf(stderr, "qdmm: run failed: a thread could not be started (%s) during %s%s%s\n", outcome.threadError,
                   outcome.outOfMemoryDuring, noteSeparator, outcome.memoryNote.c_str());
    else
      std::fprintf(stderr, "qdmm: run failed: out of memory (std::bad_alloc) during %s%s%s%s\n",
                   outcome.outOfMemoryDuring, after, noteSeparator, outcome.memoryNote.c_str());
    return kExitFailure;
  }
  if (!outcome.summary) {
    std::fprintf(stderr, "qdmm: %s%s%s\n", printable(outcome.error).c_str(), noteSeparator, outcome.memoryNote.c_str());
    // The status comes from performRun unchanged, so a run without a summary can end as a usage
    // error or as a failure.
    return outcome.exitCode;
  }
  const Summary& s = *outcome.summary;
  // Printed before the verdict, so a failed or interrupted run still delivers its summary, and
  // stdout carries nothing else that a script reading the JSON would have to skip.
  std::fputs((o.json ? summaryJson(s) : summaryText(s)).c_str(), stdout);
  // Flushed so that the summary comes before the stderr lines below when both streams go to the
  // same place.
  std::fflush(stdout);
  if (!s.passed()) {
    std::string why;
    // Joined into one line: the failures a and b give "a; b".
    for (const std::string& f : s.failures) why += (why.empty() ? "" : "; ") + f;
    std::fprintf(stderr, "qdmm: run failed: %s\n", printable(why).c_str());
    return kExitFailure;
  }
  // Tested after passed(), so an interrupted run that also failed exits with kExitFailure, and
  // kExitInterrupted means that nothing had failed.
  if (s.interrupted) {
    std::fputs("qdmm: run interrupted: the summary is partial\n", stderr);
    return kExitInterrupted;
  }
  return kExitOk;
}

int runCatchingEverything(const RunOptions& o, const CommonOptions& common) {
  try {
    return runAndReport(o, common);
  } catch (const std::bad_alloc&) {
    // This handler must stand before the one for std::exception, the base class, which would
    // otherwise take the exception. The text is a constant because building a string could need
    // the memory that has just run out.
    std::fputs("qdmm: run failed: out of memory (std::bad_alloc)\n", stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qdmm: run failed: %s\n", printable(e.what()).c_str());
  }
  return kExitFailure;
}

// The server and its workload.
void addServerOptions(CLI::App* cli, RunOptions& o) {
  cli->add_option("--config", o.configFile,
                  "the server's configuration file (INI sections \"MemoryManagement\" and \"I/O Management\"); "
                  "default: the built-in settings")
      ->type_name("FILE");
  cli->add_option("--sessions", o.sessions, "user sessions, one workspace each; at least --threads")
      ->type_name("N")
      ->check(CLI::Range(1u, 4096u))
      ->capture_default_str();
  cli->add_option("--threads", o.threads, "server threads; each serves its own share of the workspaces")
      ->type_name("N")
      ->check(CLI::Range(1u, 256u))
      ->capture_default_str();
  CLI::Option* ops = cli->add_option("--ops", o.ops, "operations in all, shared out among the threads")
                         ->type_name("N")
                         ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 40))
                         ->capture_default_str();
  // Giving both options is an error, but the default of --ops does not count as given, so
  // --seconds works alone. The lower bound of 0.001 keeps a given value above 0, the value that
  // leaves the run measured in operations.
  cli->add_option("--seconds", o.seconds, "run for this many seconds instead of a number of operations")
      ->type_name("S")
      ->check(CLI::Range(0.001, 86400.0))
      ->excludes(ops);
  cli->add_option("--seed", o.seed, "seed of the workload's random choices")->type_name("N")->capture_default_str();
}

// The module's reports and its low-memory path.
void addReportOptions(CLI::App* cli, RunOptions& o) {
  cli->add_option("--report-dir", o.reportDir,
                  "directory for the module's report files, created when missing (passed as \"I/O Management\" "
                  "FSReportPath); default: the configuration's FSReportPath or EventLogPath, else ./qdmm-reports")
      ->type_name("DIR");
  // Zero is a real limit, no further chunk at all, so the range starts there; the field's default
  // of -1 marks the option as not given.
  cli->add_option("--os-chunk-limit", o.osChunkLimit,
                  "after set-up the OS gives at most N more chunks: drives the module into its low-memory path "
                  "(notices, automatic full reports, out-of-memory signals that end single operations)")
      ->type_name("N")
      ->check(CLI::Range(int64_t{0}, int64_t{1} << 40));
  // The factor applies to 5000 ms: 0.1 pauses for 500 ms, and the default of 0 does not pause.
  cli->add_option("--report-pause-scale", o.reportPauseScale,
                  "scale of the 5000 ms pause of every full report (1 = real time)")
      ->type_name("F")
      ->check(CLI::Range(0.0, 10.0))
      ->capture_default_str();
}

// What the run writes besides the summary, and how the summary looks.
void addOutputOptions(CLI::App* cli, RunOptions& o) {
  cli->add_option("--event-log", o.eventLogFile,
                  "write every line of the server's event log to FILE, each with its UTC time "
                  "(\"2026-12-24T15:58:01.123Z Memory Mgr: ...\")")
      ->type_name("FILE");
  cli->add_option("--timeline", o.timelineDir,
                  "sample memory while the workload runs (live chunk bytes, the common pools' levels, each class's "
                  "low-memory state, the global pool's bytes, the workspaces) and write timeline.csv and "
                  "timeline.svg into DIR; the run's page (index.html in the report directory) shows it")
      ->type_name("DIR");
  cli->add_flag("--json", o.json, "print the summary as JSON, for scripts");
}

}  // namespace

Command addRunCommand(CLI::App& app, const CommonOptions& common) {
  // The options are bound by reference and filled when the command line is parsed, after this
  // function has returned. Shared ownership, held on by the returned callback, keeps them alive
  // until then; a local object would leave the parser writing to a dead one.
  auto o = std::make_shared<RunOptions>();
  CLI::App* cli = app.add_subcommand(
      "run",
      "start the simulated server around the module, run a multi-session workload on several threads, write "
      "free-storage reports, tear everything down and prove that no memory was left behind");
  addServerOptions(cli, *o);
  addReportOptions(cli, *o);
  addOutputOptions(cli, *o);
  cli->footer(
      "On a terminal a progress line is shown on stderr. The summary goes to stdout. Ctrl-C stops the workload, "
      "tears the module down and prints the partial summary (a second Ctrl-C during the workload ends qdmm at once).\n"
      "Exit status: 0 when every stamp verified, all memory was returned and every report file was written whole; "
      "1 when the run failed any of these (the reason on stderr); 2 for a usage error (an unknown option, a "
      "missing or malformed configuration file, a module that cannot be loaded); 130 when Ctrl-C stopped a run "
      "that had not failed.");
  // The callback shares ownership of o but only refers to common, so common must outlive it. The
  // reference also lets the run see values parsed into common after this point.
  return {cli, [o, &common] { return runCatchingEverything(*o, common); }};
}

}  // namespace qdmm::tool
