// The subcommands of qdmm. Each lives in its own file and adds itself to the
// command line; main.cpp lists them and runs the one that was chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace qdmm::tool {

// Exit statuses shared by all commands (documented in qdmm --help and the
// manual page; scripts rely on them).
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the command ran and its checks failed (a run, a configuration, a report)
constexpr int kExitUsage = 2;    // the command line or what it names is wrong: an unknown option or
                                 // subcommand, a missing or malformed file, a module that cannot be loaded

// Options that come before or after any subcommand.
struct CommonOptions {
  std::string modulePath;  // --module; empty: QDMM_MODULE_PATH, then the default
};

struct Command {
  CLI::App* cli;            // the subcommand's own parser
  std::function<int()> run; // called after parsing when this subcommand was given
};

// options outlives the returned command; its values are read only by run.
Command addVersionCommand(CLI::App& app, const CommonOptions& options);
Command addRunCommand(CLI::App& app, const CommonOptions& options);
Command addConfigCommand(CLI::App& app);
Command addReportCommand(CLI::App& app);
// app outlives the returned commands: they read its option definitions.
Command addHelpCommand(CLI::App& app);
Command addCompletionCommand(CLI::App& app);

}  // namespace qdmm::tool
