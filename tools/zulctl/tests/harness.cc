// SPDX-License-Identifier: Apache-2.0

#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/bytes.h"

namespace zulctl_test {

// A final newline starts no further line: "a\n" gives one line, "" none, and a lone newline one
// empty line. Callers use size() == 1 to mean exactly one line.
std::vector<std::string> Result::err_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Copies the stream buffer in binary mode, so NUL bytes and newlines come through unchanged. A
// file that cannot be opened reads as the empty string with no failure reported; use
// Scratch::exists() where the difference matters.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Scratch::Scratch() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array; dir_ keeps a
  // copy because the array ends with the constructor.
  char tmpl[] = "/tmp/zulctl_test.XXXXXX";
  const char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  dir_ = d ? d : "/tmp";
}

Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Scratch::write(const std::string& name, const std::string& content) const {
  std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
  out << content;
  EXPECT_TRUE(out.good()) << name;
}

void Scratch::write(const std::string& name, const Bytes& content) const {
  write(name, std::string(content.begin(), content.end()));
}

void Scratch::write_hex(const std::string& name, const Bytes& record) const {
  write(name, zul_test::to_hex(record) + "\n");
}

std::string Scratch::read(const std::string& name) const {
  return read_text_file(path(name));
}

Bytes Scratch::read_bytes(const std::string& name) const {
  const std::string s = read(name);
  return Bytes(s.begin(), s.end());
}

bool Scratch::exists(const std::string& name) const {
  return access(path(name).c_str(), F_OK) == 0;
}

// Names starting with a dot count as well, so a temporary file left by zulctl shows up here; run()
// therefore unlinks its own .stdin, .stdout and .stderr. directory_iterator promises no order,
// hence the sort that lets callers compare with a fixed list.
std::vector<std::string> Scratch::files() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result Scratch::run(const std::vector<std::string>& args, bool preload,
                    const std::string& input) const {
  RunOptions options;
  options.driver = preload;
  options.input = input;
  return run(args, options);
}

namespace {

// LD_PRELOAD splits its list at blanks, so a path with a blank (a checkout
// under "My Projects") is given as a name and a search folder.
void preload(const std::vector<std::string>& paths) {
  // "/a b/x.so" and "/c/y.so" become the folders "/a b:/c" and the names "x.so y.so":
  // LD_LIBRARY_PATH splits at colons, so the blank survives there. Each path needs a slash in it.
  std::string names, folders;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    folders += (folders.empty() ? "" : ":") + path.substr(0, slash);
    names += (names.empty() ? "" : " ") + path.substr(slash + 1);
  }
  // Clears an inherited LD_PRELOAD, so a run without shims does not pick one up from the caller's
  // environment.
  if (paths.empty()) {
    unsetenv("LD_PRELOAD");
    return;
  }
  setenv("LD_LIBRARY_PATH", folders.c_str(), 1);
  setenv("LD_PRELOAD", names.c_str(), 1);
}

// In the child: standard input, output and error as |options| say.
bool redirect(const RunOptions& options, const std::string& in_path,
              const std::string& out_path, const std::string& err_path) {
  const int in = open(in_path.c_str(), O_RDONLY);
  const std::string& to =
      options.stdout_path.empty() ? out_path : options.stdout_path;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
      dup2(err, 2) < 0) {
    return false;
  }
  if (options.close_stdout) close(1);
  if (options.stdout_tty) {
    // The master stays open across exec because it lacks O_CLOEXEC; without an open master, writes
    // to the terminal would fail. Nothing reads it, so what zulctl prints there does not reach
    // Result::out.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
      return false;
    const int tty = open(ptsname(master), O_WRONLY | O_NOCTTY);
    if (tty < 0 || dup2(tty, 1) < 0) return false;
  }
  return true;
}

}  // namespace

Result Scratch::run(const std::vector<std::string>& args,
                    const RunOptions& options) const {
  return finish(start(args, options));
}

int Scratch::start(const std::vector<std::string>& args,
                   const RunOptions& options) const {
  const std::string out_path = dir_ + "/.stdout";
  const std::string err_path = dir_ + "/.stderr";
  const std::string in_path = dir_ + "/.stdin";
  write(".stdin", options.input);
  // The binary under test; ZULCTL_TEST_BINARY names another build of it
  // (an older one, to see which of these tests it fails).
  const char* binary = getenv("ZULCTL_TEST_BINARY");
  std::vector<std::string> argv_s = {binary != nullptr ? binary
                                                       : ZULCTL_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (std::string& a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!redirect(options, in_path, out_path, err_path) ||
        chdir(dir_.c_str()) != 0) {
      _exit(127);
    }
    // Every signal at its default and none held, whatever the test
    // runner left.
    for (int sig = 1; sig < NSIG; ++sig) (void)signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.core_unlimited) {
      const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
      (void)setrlimit(RLIMIT_CORE, &unlimited);
    }
    std::vector<std::string> libraries;
    if (options.driver) libraries.push_back(ZULCTL_PRELOAD);
    if (options.interrupt) libraries.push_back(ZULCTL_INTERRUPT_PRELOAD);
    preload(libraries);
    for (const auto& [name, value] : options.env)
      setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

Result Scratch::finish(int pid) const {
  const std::string out_path = dir_ + "/.stdout";
  const std::string err_path = dir_ + "/.stderr";
  const std::string in_path = dir_ + "/.stdin";
  Result r;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid) {
    r.status =
        WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }
  r.out = read_text_file(out_path);
  r.err = read_text_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  unlink(in_path.c_str());
  return r;
}

// ---------------------------------------------------------------------------
// Stored records.

namespace {

Bytes from_hex(const std::string& text) {
  Bytes b;
  if (text.empty()) return b;
  EXPECT_TRUE(zul_test::decode_hex(text, &b)) << text.substr(0, 40);
  return b;
}

// "name hex" lines of a data file; "case ..." lines start a new case.
struct DataCase {
  std::string title;
  std::map<std::string, std::string> values;
};

std::vector<DataCase> read_cases(const std::string& file) {
  // Element 0 takes the lines before the first "case " line, so back() is valid from the start.
  // The ECDH file is read through it; the DH and RSA loops start at 1, which also makes the index
  // the NN of caseNN.
  std::vector<DataCase> cases(1);
  std::istringstream in(
      read_text_file(std::string(ZULCTL_TEST_DATA_DIR) + "/" + file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, 5, "case ") == 0) {
      cases.push_back({line.substr(5), {}});
      continue;
    }
    const size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    cases.back().values[name] =
        space == std::string::npos ? "" : line.substr(space + 1);
  }
  return cases;
}

// "dh key A (OpenSSL-made), ..." -> "A".
std::string key_letter(const std::string& title) {
  const size_t k = title.find("key ");
  return k == std::string::npos ? "?" : title.substr(k + 4, 1);
}

std::string case_name(size_t n) {
  return (n < 10 ? "case0" : "case") + std::to_string(n);
}

}  // namespace

uint32_t get32(const Bytes& b, size_t offset) {
  // The casts come before the shifts because a uint8_t promotes to int, where a top byte of 0x80
  // or more would reach the sign bit. Bytes 0x20 0 0 0 give 32; at() throws if the field runs past
  // the end.
  return static_cast<uint32_t>(b.at(offset)) |
         static_cast<uint32_t>(b.at(offset + 1)) << 8 |
         static_cast<uint32_t>(b.at(offset + 2)) << 16 |
         static_cast<uint32_t>(b.at(offset + 3)) << 24;
}

void put32(Bytes* b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b->at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

Bytes kek_record(uint32_t type, const Bytes& key) {
  // Type at 0, key length at 4, key from 8, which leaves room for 516 bytes; a longer key must not
  // be passed.
  Bytes rec(524, 0);
  put32(&rec, 0, type);
  put32(&rec, 4, static_cast<uint32_t>(key.size()));
  std::copy(key.begin(), key.end(), rec.begin() + 8);
  return rec;
}

std::map<std::string, Bytes> stored_records() {
  std::map<std::string, Bytes> records;
  const DataCase ecdh = read_cases("ecdh_records.txt")[0];
  for (const auto& [name, hex] : ecdh.values) {
    if (name.compare(0, 5, "edek_") == 0 || name == "ss_request") {
      records["ecdh/" + name] = from_hex(hex);
    }
  }
  // The data file holds these keys bare, so they are wrapped into records here, type 15 for a
  // public and 16 for a private half; the DH and RSA values are used as they stand.
  for (const char* k : {"kek1", "kek2"}) {
    records[std::string("ecdh/") + k + "_pub"] =
        kek_record(15, from_hex(ecdh.values.at(std::string(k) + "_pub")));
    records[std::string("ecdh/") + k + "_priv"] =
        kek_record(16, from_hex(ecdh.values.at(std::string(k) + "_priv")));
  }
  for (const std::string scheme : {"dh", "rsa"}) {
    const std::vector<DataCase> cases = read_cases(scheme + "_records.txt");
    for (size_t i = 1; i < cases.size(); ++i) {
      const DataCase& c = cases[i];
      const std::string key = scheme + "/key_" + key_letter(c.title);
      records[key + "_pub"] = from_hex(c.values.at("pub"));
      records[key + (scheme == "dh" ? "_priv" : "_pair")] =
          from_hex(c.values.at(scheme == "dh" ? "priv" : "pair"));
      records[scheme + "/" + case_name(i) + "_edek"] =
          from_hex(c.values.at("edek"));
    }
  }
  return records;
}

std::vector<StoredCase> stored_cases() {
  std::vector<StoredCase> out;
  const DataCase ecdh = read_cases("ecdh_records.txt")[0];
  for (const auto& [name, hex] : ecdh.values) {
    if (name.compare(0, 5, "edek_") != 0) continue;
    const std::string x = name.substr(5);
    // For edek_X, the first byte of kek_of_X picks the key: 1 gives "ecdh/kek1_priv". The names
    // must match the keys made by stored_records().
    out.push_back(
        {"ecdh", "ecdh/" + name,
         "ecdh/kek" +
             std::to_string(from_hex(ecdh.values.at("kek_of_" + x)).at(0)) +
             "_priv",
         from_hex(ecdh.values.at("dek_" + x)), "ecdh " + name});
  }
  for (const std::string scheme : {"dh", "rsa"}) {
    const std::vector<DataCase> cases = read_cases(scheme + "_records.txt");
    for (size_t i = 1; i < cases.size(); ++i) {
      const DataCase& c = cases[i];
      out.push_back({scheme, scheme + "/" + case_name(i) + "_edek",
                     scheme + "/key_" + key_letter(c.title) +
                         (scheme == "dh" ? "_priv" : "_pair"),
                     from_hex(c.values.at("dek")), c.title});
    }
  }
  return out;
}

StoredSecret stored_secret() {
  const DataCase ecdh = read_cases("ecdh_records.txt")[0];
  return {from_hex(ecdh.values.at("ss_request")),
          from_hex(ecdh.values.at("ss_priv")),
          from_hex(ecdh.values.at("ss_secret"))};
}

}  // namespace zulctl_test
