// qdmm: the main program around the memory-manager module.
#include <CLI/CLI.hpp>

#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  using namespace qdmm::tool;

  CLI::App app{"qdmm - runs and inspects the qdmemmgr memory-manager module"};
  app.require_subcommand(1);
  app.fallthrough();  // --module may also follow the subcommand

  CommonOptions options;
  app.add_option("--module", options.modulePath,
                 "the module to load (default: $QDMM_MODULE_PATH, else the libqdmemmgr "
                 "installed beside qdmm, else the one of the build tree)");

  const std::vector<Command> commands = {
      addVersionCommand(app, options),
  };

  CLI11_PARSE(app, argc, argv);
  for (const Command& command : commands)
    if (command.cli->parsed()) return command.run();
  return kExitFailure;  // not reached: exactly one subcommand is required
}
