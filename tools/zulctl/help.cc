// SPDX-License-Identifier: Apache-2.0
//
// Usage texts, the manual page and the bash completion of zulctl, all
// made from the command table.

#include <stdio.h>

#include <string>
#include <vector>

#include "commands.h"

namespace zulctl {
namespace {

// Splits at newlines. Empty text gives no lines at all, while text ending in a newline gives an
// empty last line: "a\n" becomes "a" and "". Callers rely on both cases.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    // After the last newline find() returns npos, the rest of the text is pushed and the break
    // ends the loop; the loop condition itself only stops empty text.
    const size_t nl = text.find('\n', start);
    lines.push_back(
        text.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string option_words(const OptionSpec& o) {
  return std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
}

// "  --persona N     the persona ..." lines.
std::string option_lines(const std::vector<OptionSpec>& options) {
  std::string out;
  for (const OptionSpec& o : options) {
    // A row holds at most 255 characters, and snprintf cuts what is beyond, the newline included.
    // With option words of up to 18 characters that leaves 233 for the help text (2 + 18 + 1 + 233
    // + 1).
    char line[256];
    (void)snprintf(line, sizeof line, "  %-18s %s\n", option_words(o).c_str(),
                   o.help);
    out += line;
  }
  return out;
}

// Each line of the synopsis is one way to call the command and gets its own row; rows after the
// first are indented by the width of "Usage: " so that the forms line up.
std::string usage_lines(const CommandSpec& c) {
  std::string out;
  bool first = true;
  const bool options = c.common_options || !c.options.empty();
  for (const std::string& form : lines_of(c.synopsis)) {
    out += first ? "Usage: " : "       ";
    out += std::string("zulctl ") + c.name + (options ? " [OPTIONS]" : "") +
           (form.empty() ? "" : " " + form) + "\n";
    first = false;
  }
  // An empty synopsis yields no forms, so first is still true here and the command gets one usage
  // row without operands.
  if (first)
    out += std::string("Usage: zulctl ") + c.name +
           (options ? " [OPTIONS]" : "") + "\n";
  return out;
}

std::string command_help(const CommandSpec& c) {
  std::string out = usage_lines(c) + "\n" + c.description + "\n";
  if (!c.options.empty()) out += "\nOptions:\n" + option_lines(c.options);
  if (c.common_options) {
    out += "\nOptions of every command that writes records:\n" +
           option_lines(common_option_specs());
  }
  // The spaces are set by hand to the column that "%-18s " gives in option_lines; change both
  // together.
  out += "  --help             this text\n\nExamples:\n";
  for (const std::string& e : lines_of(c.examples)) out += "  " + e + "\n";
  return out;
}

const char* group_title(Group g) {
  switch (g) {
    case Group::kKeys:
      return "Keys and records:";
    case Group::kDevice:
      return "Key device (/dev/dek_req; one persona):";
    case Group::kOther:
      return "Other:";
  }
  // Reached only for a value outside the enumerators. With no default case, a compiler that warns
  // about switches can point out a new Group that has no title.
  return "";
}

// Plain text, because it is printed as it stands by top_help and passed through roff() for the
// manual page. The same holds for kRules.
constexpr char kIntro[] =
    "Keys and stored records of libzul_crypto. Record files hold one record\n"
    "in its stored byte layout (408-byte _key, 524-byte _kek, 264-byte\n"
    "_kek_short, 36-byte _ss_key), or the same bytes as hex text. '-' is\n"
    "standard input as an input and standard output as an output.\n";

constexpr char kRules[] =
    "Exit status: 0 success, 1 the operation failed, 2 usage error.\n"
    "Errors are one line on stderr naming the file and the field.\n"
    "No secret is printed unless --show-secret is given. Files written get\n"
    "mode 0600, appear complete or not at all, and replace an existing file\n"
    "only with --force (only a regular file).\n";

std::string top_help() {
  std::string out = "Usage: zulctl [OPTIONS] COMMAND [OPTIONS] [OPERANDS]\n\n";
  out += kIntro;
  Group group = Group::kOther;
  bool first = true;
  for (const CommandSpec& c : command_table()) {
    if (first || c.group != group)
      out += std::string(first ? "\n" : "") + group_title(c.group) + "\n";
    first = false;
    group = c.group;
    char line[160];
    (void)snprintf(line, sizeof line, "  %-14s %s\n", c.name, c.summary);
    out += line;
  }
  out +=
      "\nOptions of every command that writes records (also before "
      "COMMAND):\n" +
      option_lines(common_option_specs());
  out += "\nOptions of every command with one output file (after COMMAND):\n" +
         option_lines({output_option()});
  out += std::string("\n") + kRules;
  return out;
}

// roff text: backslashes, hyphens and leading dots escaped.
std::string roff(const std::string& text) {
  std::string out;
  for (const std::string& line : lines_of(text)) {
    std::string l;
    for (char ch : line) {
      if (ch == '\\') {
        // \e prints a backslash and \- a plain minus sign; a bare hyphen may be typeset as a
        // different character, which spoils options copied from the page.
        l += "\\e";
      } else if (ch == '-') {
        l += "\\-";
      } else {
        l += ch;
      }
    }
    // A line starting with a dot or an apostrophe would be taken as a roff request and vanish from
    // the page. The zero-width \& goes in after the loop, since its own backslash would otherwise
    // be escaped.
    if (!l.empty() && (l[0] == '.' || l[0] == '\'')) l.insert(0, "\\&");
    out += l;
    out += '\n';
  }
  return out;
}

std::string man_options(const std::vector<OptionSpec>& options) {
  std::string out;
  for (const OptionSpec& o : options) {
    // .TP takes the next line as the tag and what follows as its indented body. The newline that
    // roff() puts after the option words is what separates the two.
    out += ".TP\n.B " + roff(option_words(o)) + roff(o.help);
  }
  return out;
}

std::string man_command(const CommandSpec& c) {
  // .nf and .fi switch line filling off and on again, so the usage rows and the description keep
  // their own line breaks.
  std::string out =
      ".SS " + std::string(c.name) + "\n.nf\n" + roff(usage_lines(c)) + ".fi\n";
  out += ".PP\n.nf\n" + roff(c.description) + ".fi\n";
  out += man_options(c.options);
  out += ".PP\nExamples:\n.nf\n.RS\n" + roff(c.examples) + ".RE\n.fi\n";
  return out;
}

// The fixed parts of the completion function; the command names and each
// command's options and first-operand words go between them.
constexpr char kCompletionHead[] =
    "# bash completion for zulctl, made from its command table.\n"
    "_zulctl() {\n"
    "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
    "  local cmd='' at=0 i opts first\n"
    "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
    "    case ${COMP_WORDS[i]} in -*) ;; *) cmd=${COMP_WORDS[i]}; at=$i; break "
    ";; "
    "esac\n"
    "  done\n"
    "  if [[ -z $cmd ]]; then\n"
    "    COMPREPLY=($(compgen -W \"";
// The command names are inserted just before this part, inside the double quotes that
// kCompletionHead leaves open. Words from the table therefore must not contain quotes, dollar
// signs, backquotes or backslashes.
constexpr char kCompletionCommands[] =
    " --help --version\" -- \"$cur\"))\n"
    "    return\n"
    "  fi\n"
    "  case $cmd in\n";
constexpr char kCompletionHelp[] =
    "    *) return ;;\n"
    "  esac\n"
    "  [[ $cmd == help ]] && first=\"";
// The options that take a value are listed here by hand and do not come from the table. One that
// is missing here gets the completion of an ordinary operand for its value.
constexpr char kCompletionTail[] =
    "\"\n"
    "  case $prev in\n"
    "    --persona | --bits | --dek-len) return ;;\n"
    "    -o | --output | --kek) COMPREPLY=($(compgen -f -- \"$cur\")); return "
    ";;\n"
    "  esac\n"
    "  if [[ $cur == -* ]]; then\n"
    "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
    "  elif [[ -n $first && $COMP_CWORD -eq $((at + 1)) ]]; then\n"
    "    COMPREPLY=($(compgen -W \"$first\" -- \"$cur\"))\n"
    "  else\n"
    "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
    "  fi\n"
    "}\n"
    "complete -o filenames -F _zulctl zulctl\n";

}  // namespace

std::string help_text(const std::string& command) {
  if (command.empty()) return top_help();
  // An unknown command gives an empty string, which the caller can tell from real help because
  // both help builders return some text in every case.
  const CommandSpec* c = find_command(command);
  return c == nullptr ? std::string() : command_help(*c);
}

std::string man_page(const std::string& version) {
  std::string out =
      ".TH ZULCTL 1 \"\" \"zulctl " + version + "\" \"User Commands\"\n";
  out += ".SH NAME\nzulctl \\- keys and stored records of libzul_crypto\n";
  out +=
      ".SH SYNOPSIS\n.B zulctl\n[\\fIOPTIONS\\fR] \\fICOMMAND\\fR "
      "[\\fIOPTIONS\\fR] "
      "[\\fIOPERANDS\\fR]\n";
  out += ".SH DESCRIPTION\n" + roff(kIntro);
  out += ".SH COMMANDS\n";
  for (const CommandSpec& c : command_table()) out += man_command(c);
  out += ".SH OPTIONS\nOptions of every command that writes records:\n" +
         man_options(common_option_specs());
  out += ".PP\nOptions of every command with one output file:\n" +
         man_options({output_option()});
  out += ".SH EXIT STATUS\n" + roff(kRules);
  out +=
      ".SH FILES\n.TP\n.B /dev/dek_req\nthe key device of the kernel driver\n";
  return out;
}

std::string bash_completion() {
  std::string names;
  std::string cases;
  for (const CommandSpec& c : command_table()) {
    names += std::string(names.empty() ? "" : " ") + c.name;
    std::string opts = "--help";
    // A copy, so that appending the common options leaves the table alone. Both iterators of the
    // insert must belong to one vector, so common_option_specs() has to return a reference.
    std::vector<OptionSpec> all = c.options;
    if (c.common_options)
      all.insert(all.end(), common_option_specs().begin(),
                 common_option_specs().end());
    for (const OptionSpec& o : all) {
      std::string n = o.name;
      // A name with a short and a long form is offered by its long form only: "-o, --output" is
      // cut after the comma and blank to "--output". A name without a comma is kept whole.
      const size_t comma = n.find(", ");
      if (comma != std::string::npos) n = n.substr(comma + 2);
      opts += " " + n;
    }
    cases += std::string("    ") + c.name + ") opts=\"" + opts + "\" first=\"" +
             c.first_operand_words + "\" ;;\n";
  }
  // The names go in twice: as the words offered while no command is typed yet, and as the first
  // operand of the help command.
  return std::string(kCompletionHead) + names + kCompletionCommands + cases +
         kCompletionHelp + names + kCompletionTail;
}

}  // namespace zulctl
