// The subcommands of qdmm. Each lives in its own file and adds itself to the
// command line; main.cpp lists them and runs the one that was chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace qdmm::tool {

// Exit codes shared by all commands.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;    // the command ran and its answer is "no"
constexpr int kExitNoModule = 2;   // the memory-manager module could not be loaded
constexpr int kExitBadInput = 3;   // a missing or malformed configuration, an option out of place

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

}  // namespace qdmm::tool
