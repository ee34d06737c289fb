// SPDX-License-Identifier: Apache-2.0
//
// The command table of zulctl: each subcommand's name, synopsis, options,
// description and examples, and the function that runs it. Dispatch,
// argument parsing, --help, the manual page and the shell completion are
// all made from this one table.

#ifndef ZUL_TOOLS_ZULCTL_COMMANDS_H_
#define ZUL_TOOLS_ZULCTL_COMMANDS_H_

#include <string>
#include <vector>

namespace zulctl {

struct OptionSpec {
  const char* name;   // "--persona"
  const char* value;  // "N" for an option with a value, null for a flag
  const char* help;   // one line
};

enum class Group { kKeys, kDevice, kOther };

struct CommandSpec {
  const char* name;
  Group group;
  const char* summary;   // one line, for the command list
  const char* synopsis;  // the operands, one line per form ("\n" between)
  std::vector<OptionSpec> options;  // its own, besides the common ones
  bool common_options;              // takes --hex, --force and the rest
  const char* description;
  const char* examples;  // command lines, one per line
  // Completions of the first operand (a word list), or "" for file names.
  const char* first_operand_words;
  int (*run)(const std::vector<std::string>& argv);  // null: handled in main
};

// The options every command that writes records takes.
const std::vector<OptionSpec>& common_option_specs();
// -o/--output, of every command with one output file.
const OptionSpec& output_option();
const std::vector<CommandSpec>& command_table();
// The command named |name|, or null.
const CommandSpec* find_command(const std::string& name);

// Texts made from the table.
std::string help_text(const std::string& command);  // "" for zulctl itself
std::string man_page(const std::string& version);
std::string bash_completion();

}  // namespace zulctl

#endif  // ZUL_TOOLS_ZULCTL_COMMANDS_H_
