// qdmm completion bash: the bash completion script, made from the very
// option definitions that --help prints, so the two cannot drift apart.
// The build writes it once (qdmm.bash) and installs it; the command stays
// out of the help.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/command.h"
#include "common/text_format.h"

namespace qdmm::tool {
namespace {

// What follows an option on the command line.
enum class Value { None, File, Dir, Word };

// Decides by the type name given to CLI11 when the option was defined, so a new type name must be
// added here or it counts as Word, which offers nothing. "FILE|DIR" can share File because compgen
// -f lists directories too.
Value valueOf(const CLI::Option& o) {
  if (o.get_expected_max() == 0) return Value::None;  // a flag
  const std::string t = o.get_type_name();
  if (t == "FILE" || t == "OUT") return Value::File;
  if (t == "DIR") return Value::Dir;
  if (t == "FILE|DIR") return Value::File;
  return Value::Word;
}

// CLI11 keeps names without their dashes, so they are put back here, long names first.
std::vector<std::string> flagNames(const CLI::Option& o) {
  std::vector<std::string> names;
  for (const std::string& n : o.get_lnames()) names.push_back("--" + n);
  for (const std::string& n : o.get_snames()) names.push_back("-" + n);
  return names;
}

// Used with a space for word lists and with "|" for case patterns. An empty list gives an empty
// string.
std::string join(const std::vector<std::string>& words, const char* separator = " ") {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : separator) + w;
  return s;
}

// The "case $prev" arms for the options of one parser that take a value.
std::string valueArms(const CLI::App& app, const std::string& indent) {
  std::string arms;
  for (const CLI::Option* o : app.get_options()) {
    // A positional has no flag in front of it, so $prev can never name it.
    if (o->get_positional()) continue;
    const Value v = valueOf(*o);
    if (v == Value::None) continue;
    const char* reply = v == Value::File  ? "COMPREPLY=($(compgen -f -- \"$cur\"))"
                        : v == Value::Dir ? "COMPREPLY=($(compgen -d -- \"$cur\"))"
                                          : "COMPREPLY=()";
    // For completion's own --output this gives "--output) COMPREPLY=($(compgen -f -- "$cur"));
    // return ;;". The return matters: without it the word list that follows in the script would
    // overwrite the reply.
    arms += indent + join(flagNames(*o), "|") + ") " + reply + "; return ;;\n";
  }
  return arms;
}

// Positionals are left out because their names are placeholders, not words a user types.
std::vector<std::string> wordsOf(const CLI::App& app) {
  std::vector<std::string> words;
  for (const CLI::Option* o : app.get_options())
    if (!o->get_positional())
      for (const std::string& n : flagNames(*o)) words.push_back(n);
  return words;
}

bool takesFilePositional(const CLI::App& app) {
  for (const CLI::Option* o : app.get_options())
    if (o->get_positional() && valueOf(*o) == Value::File) return true;
  return false;
}

// The script first finds the command on the line, then completes the value of the option before
// the cursor, and only then offers words.
std::string bashScript(const CLI::App& app) {
  std::vector<std::string> commands;
  // An empty group marks a command kept out of the help, and such a command is left out of the
  // completions as well.
  for (const CLI::App* sub : app.get_subcommands({}))
    if (!sub->get_group().empty()) commands.push_back(sub->get_name());
  std::string s;
  s += "# bash completion for qdmm, made by `qdmm completion bash` from qdmm's own options.\n";
  s += "_qdmm() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" cmd=\"\" i\n";
  // Starts at 1 to skip the program name and stops before the word being typed, so a half-typed
  // command is still completed as one.
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    case \"${COMP_WORDS[i]}\" in\n";
  s += "      " + join(commands, "|") + ") cmd=\"${COMP_WORDS[i]}\"; break ;;\n";
  s += "    esac\n";
  s += "  done\n";
  // These arms run before the command is looked at, so the top-level options complete their values
  // wherever they stand. If a command has an option of the same name, this arm answers first.
  s += "  case \"$prev\" in\n" + valueArms(app, "    ") + "  esac\n";
  s += "  case \"$cmd\" in\n";
  s += "    \"\") COMPREPLY=($(compgen -W \"" + join(commands) + " " + join(wordsOf(app)) + "\" -- \"$cur\")) ;;\n";
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_group().empty()) continue;
    s += "    " + sub->get_name() + ")\n";
    s += "      case \"$prev\" in\n" + valueArms(*sub, "        ") + "      esac\n";
    std::string words = join(wordsOf(*sub));
    // help takes a command name as its argument, which its option list does not hold.
    if (sub->get_name() == "help") words += " " + join(commands);
    s += "      COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))\n";
    // File names are added to the option words, unless the current word starts with a dash.
    if (takesFilePositional(*sub))
      s += "      [[ \"$cur\" == -* ]] || COMPREPLY+=($(compgen -f -- \"$cur\"))\n";
    s += "      ;;\n";
  }
  s += "  esac\n";
  s += "}\n";
  // "-o filenames" makes readline treat replies as file names, quoting special characters and
  // adding a slash to directories.
  s += "complete -o filenames -F _qdmm qdmm\n";
  return s;
}

}  // namespace

Command addCompletionCommand(CLI::App& app) {
  struct Request {
    std::string shell, output;
  };
  // CLI11 writes the parsed values into this object after the function has returned, so the action
  // shares its ownership.
  auto r = std::make_shared<Request>();
  CLI::App* cli = app.add_subcommand("completion", "print the shell completion script");
  cli->group("");  // not one of the commands the help lists
  cli->add_option("SHELL", r->shell, "the shell; only bash")->required()->check(CLI::IsMember({"bash"}));
  cli->add_option("--output", r->output, "write it to FILE instead of stdout")->type_name("FILE");
  // app is held by reference and must outlive the action. The script is built only when the action
  // runs, so commands registered after this one are included.
  return {cli, [&app, r] {
            const std::string script = bashScript(app);
            if (r->output.empty()) {
              std::fputs(script.c_str(), stdout);
              return kExitOk;
            }
            std::FILE* out = std::fopen(r->output.c_str(), "w");
            if (out == nullptr || std::fputs(script.c_str(), out) < 0 || std::fclose(out) != 0) {
              std::fprintf(stderr, "qdmm: cannot write %s\n", printable(r->output).c_str());
              return kExitFailure;
            }
            return kExitOk;
          }};
}

}  // namespace qdmm::tool
