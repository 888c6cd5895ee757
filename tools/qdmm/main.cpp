// qdmm: the main program around the memory-manager module.
//
// Exit statuses, the same for every command: 0 success, 1 the command ran
// and its checks failed, 2 a usage error (the parser's own codes never
// reach the shell), 130 a run stopped by Ctrl-C.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/text_format.h"

namespace {

using namespace qdmm::tool;

// "run, config, report, version, help": the commands a user can name.
std::string commandList(const CLI::App& app) {
  std::string list;
  for (const CLI::App* sub : app.get_subcommands({}))
    if (!sub->get_group().empty()) list += (list.empty() ? "" : ", ") + sub->get_name();
  return list;
}

bool isCommand(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands({}))
    if (sub->get_name() == name) return true;
  return false;
}

// The first word that is not an option, skipping the value of --module: the
// command the user meant. Empty when there is none.
std::string firstWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--module") {
      ++i;
      continue;
    }
    if (a.empty() || a[0] != '-') return a;
  }
  return "";
}

bool asksForHelpOrVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h" || a == "--help-all" || a == "--version") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qdmm - runs and inspects the qdmemmgr memory-manager module"};
  app.name("qdmm");
  app.require_subcommand(0, 1);
  app.fallthrough();  // --module may also follow the subcommand
  app.set_version_flag("--version", "qdmm " QDMM_VERSION);
  app.set_help_all_flag("--help-all", "print the help of every command");
  // Every mistake on the command line is one line on stderr, the words it
  // quotes from the command line printable.
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "qdmm: " + printable(e.what()) + " (see qdmm --help)\n";
  });
  app.footer(
      "Exit status: 0 success; 1 the command ran and its checks failed (a run that did not return all memory, a "
      "configuration with errors, a report that cannot be read); 2 a usage error; 130 a run stopped by Ctrl-C.\n"
      "See qdmm COMMAND --help, or qdmm help COMMAND, for each command's options.");

  CommonOptions options;
  app.add_option("--module", options.modulePath,
                 "the module to load (default: $QDMM_MODULE_PATH, else the libqdmemmgr "
                 "installed beside qdmm, else the one of the build tree)")
      ->type_name("FILE");

  const std::vector<Command> commands = {
      addRunCommand(app, options),
      addConfigCommand(app),
      addReportCommand(app),
      addVersionCommand(app, options),
      addHelpCommand(app),
      addCompletionCommand(app),
  };

  if (!asksForHelpOrVersion(argc, argv)) {
    const std::string word = firstWord(argc, argv);
    if (word.empty()) {
      std::fprintf(stderr, "qdmm: no command given; the commands are %s (see qdmm --help)\n",
                   commandList(app).c_str());
      return kExitUsage;
    }
    if (!isCommand(app, word)) {
      std::fprintf(stderr, "qdmm: unknown command '%s'; the commands are %s (see qdmm --help)\n", printable(word).c_str(),
                   commandList(app).c_str());
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and --version answer 0 and print to stdout; every other parse
    // error is a usage error.
    return app.exit(e) == 0 ? kExitOk : kExitUsage;
  }
  for (const Command& command : commands)
    if (command.cli->parsed()) return command.run();
  return kExitUsage;  // not reached: a command was named
}
