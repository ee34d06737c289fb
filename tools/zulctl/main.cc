// SPDX-License-Identifier: Apache-2.0
//
// zulctl: subcommand dispatch, the batch runner and the library's log.

#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "output.h"
#include "zulctl.h"
#include "zulctl_help.h"

#ifndef ZULCTL_VERSION
#define ZULCTL_VERSION "unknown"
#endif

namespace zulctl {
namespace {

// The library reports every failure in the Android log. A failure of a
// subcommand is one line of its own on stderr, so the library's lines are
// shown only with --verbose. The driver's answer that a persona does not
// exist is taken from its log line.
bool g_verbose = false;
bool g_persona_missing = false;

#if !defined(__ANDROID__) || __ANDROID_API__ >= 30
void library_log(const struct __android_logger_data* data,
                 const char* message) {
  std::string text = message ? message : "";
  if (text.find("Persona does not exist") != std::string::npos)
    g_persona_missing = true;
  if (!g_verbose) return;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  (void)fprintf(stderr, "zulctl: library (%s): %s\n",
                data && data->tag ? data->tag : "", printable(text).c_str());
}
#endif

int run_batch(const std::vector<std::string>& argv);

// Options of every command may come before the command's name: they are
// moved behind it.
bool is_common_flag(const std::string& word) {
  for (const OptionSpec& o : common_option_specs()) {
    if (word == o.name) return true;
  }
  return false;
}

std::vector<std::string> command_first(const std::vector<std::string>& words) {
  size_t i = 0;
  while (i < words.size() && is_common_flag(words[i])) ++i;
  if (i == 0 || i == words.size()) return words;
  std::vector<std::string> out(words.begin() + static_cast<long>(i),
                               words.end());
  out.insert(out.begin() + 1, words.begin(),
             words.begin() + static_cast<long>(i));
  return out;
}

int print_help(const std::vector<std::string>& rest) {
  if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h")) {
    (void)fputs(help_text("help").c_str(), stdout);
    return kOk;
  }
  if (rest.size() > 1) usage_error("help", "too many operands");
  const std::string text = help_text(rest.empty() ? "" : rest[0]);
  if (text.empty()) usage_error("help", "unknown command '" + rest[0] + "'");
  (void)fputs(text.c_str(), stdout);
  return kOk;
}

int dispatch(const std::string& name, const std::vector<std::string>& rest,
             bool allow_batch) {
  if (name == "--help" || name == "-h" || name == "help")
    return print_help(rest);
  if (name == "--version" || name == "-V" || name == "version") {
    const bool help =
        std::find(rest.begin(), rest.end(), "--help") != rest.end();
    (void)fputs(
        help ? help_text("version").c_str() : "zulctl " ZULCTL_VERSION "\n",
        stdout);
    return kOk;
  }
  if (name == "batch") {
    if (!allow_batch) usage_error("batch", "batch files do not nest");
    return run_batch(rest);
  }
  // Hidden: the manual page and the completion, made at build time.
  if (name == "--help-man") {
    (void)fputs(man_page(ZULCTL_VERSION).c_str(), stdout);
    return kOk;
  }
  if (name == "--help-completion") {
    (void)fputs(bash_completion().c_str(), stdout);
    return kOk;
  }
  const CommandSpec* command = find_command(name);
  if (command == nullptr || command->run == nullptr) {
    throw Error{kUsage, "", "",
                "unknown command '" + name + "' (see 'zulctl --help')"};
  }
  return command->run(rest);
}

// Runs one command line; |prefix| goes before an error line.
int run(const std::vector<std::string>& given, const std::string& prefix,
        bool allow_batch) {
  if (given.empty()) {
    (void)fputs(help_text("").c_str(), stderr);
    return kUsage;
  }
  const std::vector<std::string> words = command_first(given);
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  g_verbose = false;
  g_persona_missing = false;
  reset_record_on_stdout();
  bool version = false;
  for (const std::string& w : rest) {
    if (w == "--") break;
    if (w == "--verbose") g_verbose = true;
    if (w == "--version") version = true;
  }
  try {
    // --version anywhere before "--" asks for the version, as it does first.
    const int status = version ? dispatch("version", {}, allow_batch)
                               : dispatch(words[0], rest, allow_batch);
    flush_stdout();
    return status;
  } catch (const Help& h) {
    (void)fputs(help_text(h.command).c_str(), stdout);
    return kOk;
  } catch (const Error& e) {
    flush_stdout();
    print_error_line(e.where, e.field, e.message, prefix);
    return e.status;
  } catch (const std::bad_alloc&) {
    (void)fprintf(stderr, "zulctl: %sout of memory\n", prefix.c_str());
    return kFailed;
  }
}

}  // namespace

bool persona_missing() { return g_persona_missing; }

namespace {

// The longest line of a batch file.
constexpr size_t kMaxBatchLine = 4096;

// Reads one line of |f| into |line| (without its newline); false at the
// end. Fails on a line longer than kMaxBatchLine or holding a NUL byte.
bool read_batch_line(FILE* f, const std::string& where, std::string* line) {
  line->clear();
  int c;
  while ((c = getc(f)) != EOF && c != '\n') {
    if (c == '\0') fail(where, "", "a NUL byte; a batch file is text");
    if (line->size() == kMaxBatchLine) {
      fail(where, "",
           "line longer than " + std::to_string(kMaxBatchLine) + " bytes");
    }
    line->push_back(static_cast<char>(c));
  }
  if (ferror(f))
    fail(where, "", std::string("cannot read: ") + strerror(errno));
  return c != EOF || !line->empty();
}

// The words of |line|, separated by blanks; a word that starts with '#'
// starts a comment to the end of the line.
std::vector<std::string> batch_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    const size_t end = line.find_first_of(" \t\r", i);
    words.push_back(
        line.substr(i, end == std::string::npos ? std::string::npos : end - i));
    i = end == std::string::npos ? line.size() : end;
  }
  return words;
}

// True for a word that would name standard input or output: "-" itself
// or an option's value given as "-" ("--output=-", "--kek=-"). Output and
// the record reader refuse "-" inside a batch besides, however it came.
bool means_standard_stream(const std::string& word) {
  return word == "-" || (word.size() > 2 && word[0] == '-' &&
                         word.compare(word.size() - 2, 2, "=-") == 0);
}

int run_batch_file(FILE* f, const std::string& path) {
  std::string line;
  for (int number = 1;; ++number) {
    const std::string where = path + ":" + std::to_string(number);
    if (!read_batch_line(f, where, &line)) return kOk;
    const std::vector<std::string> words = batch_words(line);
    if (words.empty()) continue;
    if (std::any_of(words.begin(), words.end(), means_standard_stream)) {
      fail(where, "",
           "'-' (standard input or output) is not taken inside a batch");
    }
    set_in_batch(true);
    const int status = run(words, where + ": ", false);
    set_in_batch(false);
    if (status != kOk) return status;
  }
}

int run_batch(const std::vector<std::string>& argv) {
  if (argv.size() == 1 && (argv[0] == "--help" || argv[0] == "-h")) {
    (void)fputs(help_text("batch").c_str(), stdout);
    return kOk;
  }
  if (argv.size() != 1)
    usage_error("batch", "expects one operand: zulctl batch FILE|-");
  const std::string& path = argv[0];
  FILE* f = path == "-" ? stdin : fopen(path.c_str(), "re");
  if (f == nullptr)
    fail(path, "", std::string("cannot read: ") + strerror(errno));
  try {
    const int status = run_batch_file(f, path);
    if (f != stdin) (void)fclose(f);
    return status;
  } catch (...) {
    if (f != stdin) (void)fclose(f);
    throw;
  }
}

}  // namespace
}  // namespace zulctl

int main(int argc, char** argv) {
  zulctl::keep_secrets_in_process();
  zulctl::hold_standard_descriptors();
#if !defined(__ANDROID__) || __ANDROID_API__ >= 30
  __android_log_set_logger(zulctl::library_log);
#endif
  std::vector<std::string> words(argv + 1, argv + argc);
  int status = zulctl::run(words, "", true);
  std::string error;
  if (!zulctl::close_stdout(&error)) {
    // What was published stays: the line says so.
    const std::string written = zulctl::published_list();
    (void)fprintf(
        stderr, "zulctl: standard output: write error: %s%s\n", error.c_str(),
        written.empty() ? "" : ("; written all the same: " + written).c_str());
    if (status == zulctl::kOk) status = zulctl::kFailed;
  }
  return status;
}
