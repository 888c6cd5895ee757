// qdmm: the main program around the memory-manager module.
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  using namespace qdmm::tool;

  CLI::App app{"qdmm - runs and inspects the qdmemmgr memory-manager module"};
  app.require_subcommand(1);
  app.fallthrough();  // --module may also follow the subcommand
  // Every mistake on the command line is one line on stderr.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "qdmm: " + std::string(e.what()) + " (see qdmm --help)\n";
  });

  CommonOptions options;
  app.add_option("--module", options.modulePath,
                 "the module to load (default: $QDMM_MODULE_PATH, else the libqdmemmgr "
                 "installed beside qdmm, else the one of the build tree)");

  const std::vector<Command> commands = {
      addVersionCommand(app, options),
      addRunCommand(app, options),
      addConfigCommand(app),
  };

  CLI11_PARSE(app, argc, argv);
  for (const Command& command : commands)
    if (command.cli->parsed()) return command.run();
  return kExitFailure;  // not reached: exactly one subcommand is required
}
