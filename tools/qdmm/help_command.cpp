// qdmm help [COMMAND]: the help of qdmm or of one command, on stdout.
#include <cstdio>
#include <memory>
#include <string>

#include "common/command.h"
#include "common/text_format.h"

namespace qdmm::tool {

Command addHelpCommand(CLI::App& app) {
  auto topic = std::make_shared<std::string>();
  CLI::App* cli = app.add_subcommand("help", "print this help, or the help of one command");
  cli->add_option("COMMAND", *topic, "the command to explain")->type_name("COMMAND");
  return {cli, [&app, topic] {
            if (topic->empty()) {
              // app.help() would answer for the command being run: this one.
              std::fputs(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(),
                         stdout);
              return kExitOk;
            }
            for (const CLI::App* sub : app.get_subcommands({}))
              if (sub->get_name() == *topic && !sub->get_group().empty()) {
                std::fputs(sub->help(app.get_name()).c_str(), stdout);
                return kExitOk;
              }
            std::fprintf(stderr, "qdmm: help: unknown command '%s' (see qdmm --help)\n", printable(*topic).c_str());
            return kExitUsage;
          }};
}

}  // namespace qdmm::tool
