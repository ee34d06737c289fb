// SPDX-License-Identifier: Apache-2.0
//
// zulctl: subcommand dispatch, the batch runner and the library's log.

#include <android/log.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "zulctl.h"
#include "zulctl_help.h"

#ifndef ZULCTL_VERSION
#define ZULCTL_VERSION "unknown"
#endif

namespace zulctl {
namespace {

using Command = int (*)(const std::vector<std::string>&);

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"gen-dek", cmd_gen_dek},
      {"genkey", cmd_genkey},
      {"wrap", cmd_wrap},
      {"unwrap", cmd_unwrap},
      {"derive", cmd_derive},
      {"inspect", cmd_inspect},
      {"avail", cmd_avail},
      {"get-kek", cmd_get_kek},
      {"kernel-wrap", cmd_kernel_wrap},
      {"kernel-unwrap", cmd_kernel_unwrap},
      {"rewrap", cmd_rewrap},
  };
  return table;
}

// The library reports every failure in the Android log. A failure of a
// subcommand is one line of its own on stderr, so the library's lines are
// shown only with --verbose.
bool g_verbose = false;

#if !defined(__ANDROID__) || __ANDROID_API__ >= 30
void library_log(const struct __android_logger_data* data, const char* message) {
  if (!g_verbose) return;
  std::string text = message ? message : "";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  fprintf(stderr, "zulctl: library (%s): %s\n", data && data->tag ? data->tag : "",
          text.c_str());
}
#endif

void print_error(const std::string& prefix, const Error& e) {
  std::string line = "zulctl: " + prefix;
  if (!e.where.empty()) line += e.where + ": ";
  if (!e.field.empty()) line += e.field + ": ";
  line += e.message;
  fprintf(stderr, "%s\n", line.c_str());
}

int run_batch(const std::vector<std::string>& argv);

// Runs one command line; |prefix| goes before an error line.
int run(const std::vector<std::string>& words, const std::string& prefix,
        bool allow_batch) {
  if (words.empty()) {
    fputs(help_text(""), stderr);
    return kUsage;
  }
  const std::string& name = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  g_verbose = false;
  for (const std::string& w : rest) {
    if (w == "--") break;
    if (w == "--verbose") g_verbose = true;
  }
  try {
    if (name == "--help" || name == "-h" || name == "help") {
      if (rest.size() > 1) usage_error("help", "too many operands");
      const char* text = help_text(rest.empty() ? "" : rest[0]);
      if (text == nullptr) usage_error("help", "unknown command '" + rest[0] + "'");
      fputs(text, stdout);
      return kOk;
    }
    if (name == "--version") {
      printf("zulctl %s\n", ZULCTL_VERSION);
      return kOk;
    }
    if (name == "batch") {
      if (!allow_batch) usage_error("batch", "batch files do not nest");
      return run_batch(rest);
    }
    const auto it = commands().find(name);
    if (it == commands().end()) {
      throw Error{kUsage, "", "",
                  "unknown command '" + name + "' (see 'zulctl --help')"};
    }
    const int status = it->second(rest);
    fflush(stdout);
    return status;
  } catch (const Help& h) {
    fputs(help_text(h.command), stdout);
    return kOk;
  } catch (const Error& e) {
    fflush(stdout);
    print_error(prefix, e);
    return e.status;
  } catch (const std::bad_alloc&) {
    fprintf(stderr, "zulctl: %sout of memory\n", prefix.c_str());
    return kFailed;
  }
}

int run_batch(const std::vector<std::string>& argv) {
  if (argv.size() == 1 && (argv[0] == "--help" || argv[0] == "-h")) {
    fputs(help_text("batch"), stdout);
    return kOk;
  }
  if (argv.size() != 1) usage_error("batch", "expects one operand: zulctl batch FILE|-");
  const std::string& path = argv[0];
  FILE* f = path == "-" ? stdin : fopen(path.c_str(), "re");
  if (f == nullptr) fail(path, "", std::string("cannot read: ") + strerror(errno));
  std::string line;
  int number = 0;
  int status = kOk;
  char chunk[1024];
  bool eof = false;
  while (!eof && status == kOk) {
    line.clear();
    for (;;) {
      if (fgets(chunk, sizeof chunk, f) == nullptr) {
        eof = true;
        break;
      }
      line += chunk;
      if (!line.empty() && line.back() == '\n') break;
    }
    if (eof && line.empty()) break;
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words_in(line);
    std::vector<std::string> words;
    std::string w;
    while (words_in >> w) words.push_back(w);
    if (words.empty()) continue;
    status = run(words, path + ":" + std::to_string(number) + ": ", false);
  }
  if (f != stdin) fclose(f);
  return status;
}

}  // namespace
}  // namespace zulctl

int main(int argc, char** argv) {
#if !defined(__ANDROID__) || __ANDROID_API__ >= 30
  __android_log_set_logger(zulctl::library_log);
#endif
  std::vector<std::string> words(argv + 1, argv + argc);
  const int status = zulctl::run(words, "", true);
  fflush(stdout);
  return status;
}
