// SPDX-License-Identifier: Apache-2.0
//
// zulctl under bad inputs and interruptions, as a new user meets them: an
// output that must not be lost, clobbered or left half-written, standard
// output that fails, batch files of any content, names of any bytes, and
// the command line as the field's tools shape it. Each case runs the
// binary in a scratch folder and looks at its status, its one error line
// and what is left in the folder.

#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "support/json.h"
#include "support/log_capture.h"
#include "zul_crypto.h"

namespace zulctl_test {
namespace {

namespace json = zul_test::json;
using Args = std::vector<std::string>;

// The one line on stderr, or all of stderr when it is not one line.
std::string one_line(const Result& r) {
  // The marker cannot equal an expected message, so a comparison fails and shows up to 300
  // characters of what came instead.
  return r.err_lines().size() == 1 ? r.err_lines()[0]
                                   : "(not one line) " + r.err.substr(0, 300);
}

// Runs |command| with sh in the scratch folder.
Result run_shell(const Scratch& s, const std::string& command) {
  const std::string out = s.path(".shell.out"), err = s.path(".shell.err");
  Result r;
  // The redirections bind to |command|, not to cd, and name absolute paths, so they work after the
  // change of folder. system() returns a wait status; a shell killed by a signal is reported as
  // -1.
  const int status =
      system(("cd '" + s.dir() + "' && " + command + " >" + out + " 2>" + err)
                 .c_str());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_text_file(out);
  r.err = read_text_file(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

// What a file is: its bytes for a regular file, else its kind (and a
// link's target), so that a case can tell the file was left alone.
std::string snapshot(const Scratch& s, const std::string& name) {
  struct stat st;
  // lstat looks at the link itself, so a link that was replaced by a file is told apart from one
  // that still points there.
  if (lstat(s.path(name).c_str(), &st) != 0) return "absent";
  if (S_ISLNK(st.st_mode)) {
    char target[256] = {};
    const ssize_t n = readlink(s.path(name).c_str(), target, sizeof target - 1);
    return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  // Devices and FIFOs are named, not read: opening a FIFO for reading would block with no writer.
  if (S_ISCHR(st.st_mode)) return "character device";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return "file " + s.read(name);
}

// Makes a node with the numbers of /dev/null on Linux (major 1, minor 3). mknod needs the
// CAP_MKNOD privilege for a device, so the assertion fails for a user without it.
void make_null_device(const Scratch& s) {
  ASSERT_EQ(mknod(s.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
}
// The FIFO has no reader, so a blocking open for writing would hang the run instead of giving the
// expected error line.
void make_fifo(const Scratch& s) {
  ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
}
// /proc/self names whichever process opens the link, so in zulctl it leads to zulctl's own
// standard output, the captured .stdout file.
void make_stdout_link(const Scratch& s) {
  ASSERT_EQ(symlink("/proc/self/fd/1", s.path("out").c_str()), 0);
}

// One row: |setup| and |prepare| build the folder, then |args| runs under |shim|. Whenever
// |status| is not 0, the files that were there before must also be unchanged, which the loop
// checks without a field for it.
struct OutputCase {
  std::string name;
  std::vector<Args> setup;          // run first, each must succeed
  void (*prepare)(const Scratch&);  // or null
  Args args;
  std::vector<std::pair<std::string, std::string>> shim;  // interrupt_preload
  int status;
  std::string line;                // the one stderr line ("" for none)
  std::vector<std::string> files;  // the folder afterwards
};

// No key is lost, no file that is not a regular one is replaced, no
// existing key is overwritten without --force, and an interrupted write
// leaves nothing behind.
TEST(ZulctlFaults, OutputsAreNeitherLostNorClobberedNorLeftBehind) {
  const Args ecdh_pair = {"genkey", "ecdh", "pub.kek", "priv.kek"};
  const std::vector<std::string> pair_files = {"priv.kek", "pub.kek"};
  // In the rows that interrupt a pair, the shim acts at the second fsync, when one half is
  // complete: neither half may then be published. A run ended by a signal has status 128 plus its
  // number, so SIGTERM (15) gives 143. ZULCTL_SHIM_NO_TMPFILE makes O_TMPFILE opens fail, so that
  // a file with a name has to be cleaned up on a signal; SIGKILL cannot be caught, so its rows do
  // not set that variable. Only the last row succeeds.
  const OutputCase table[] = {
      {"private half's folder missing",
       {ecdh_pair},
       nullptr,
       {"genkey", "ecdh", "--force", "pub.kek", "missing/priv.kek"},
       {},
       1,
       "zulctl: missing/priv.kek: cannot create a file in missing: No such "
       "file or directory",
       pair_files},
      {"private half's folder missing, no --force",
       {ecdh_pair},
       nullptr,
       {"genkey", "ecdh", "pub.kek", "missing/priv.kek"},
       {},
       1,
       "zulctl: pub.kek: exists; --force replaces it",
       pair_files},
      {"RSA public half's folder missing",
       {{"genkey", "rsa", "pair.kek"}},
       nullptr,
       {"genkey", "rsa", "--force", "pair.kek", "missing/pub.kek"},
       {},
       1,
       "zulctl: missing/pub.kek: cannot create a file in missing: No such file "
       "or directory",
       {"pair.kek"}},
      {"disk full between the halves",
       {ecdh_pair},
       nullptr,
       {"genkey", "ecdh", "--force", "pub.kek", "priv.kek"},
       {{"ZULCTL_SHIM_FSYNC", "2:enospc"}},
       1,
       "zulctl: priv.kek: cannot write: No space left on device",
       pair_files},
      {"one path for both halves",
       {},
       nullptr,
       {"genkey", "dh", "k.kek", "k.kek"},
       {},
       2,
       "zulctl: genkey: 'k.kek' given for both halves of the pair (see 'zulctl "
       "genkey --help')",
       {}},
      {"existing DEK",
       {{"gen-dek", "a.key"}},
       nullptr,
       {"gen-dek", "a.key"},
       {},
       1,
       "zulctl: a.key: exists; --force replaces it",
       {"a.key"}},
      {"existing private KEK",
       {ecdh_pair},
       nullptr,
       {"genkey", "ecdh", "new.kek", "priv.kek"},
       {},
       1,
       "zulctl: priv.kek: exists; --force replaces it",
       pair_files},
      {"character device",
       {},
       make_null_device,
       {"gen-dek", "--force", "null"},
       {},
       1,
       "zulctl: null: is a character device; zulctl writes only regular files",
       {"null"}},
      {"FIFO",
       {},
       make_fifo,
       {"gen-dek", "--force", "fifo"},
       {},
       1,
       "zulctl: fifo: is a FIFO; zulctl writes only regular files",
       {"fifo"}},
      {"symbolic link to standard output",
       {},
       make_stdout_link,
       {"gen-dek", "--force", "out"},
       {},
       1,
       "zulctl: out: is a symbolic link; zulctl writes only regular files "
       "(give its target)",
       {"out"}},
      {"SIGKILL before publishing",
       {},
       nullptr,
       {"gen-dek", "a.key"},
       {{"ZULCTL_SHIM_FSYNC", "1:kill"}},
       128 + SIGKILL,
       "",
       {}},
      {"SIGKILL between a pair's halves",
       {},
       nullptr,
       ecdh_pair,
       {{"ZULCTL_SHIM_FSYNC", "2:kill"}},
       128 + SIGKILL,
       "",
       {}},
      {"SIGTERM before publishing",
       {},
       nullptr,
       {"gen-dek", "a.key"},
       {{"ZULCTL_SHIM_FSYNC", "1:term"}},
       128 + SIGTERM,
       "",
       {}},
      {"SIGTERM, no unnamed files",
       {},
       nullptr,
       {"gen-dek", "a.key"},
       {{"ZULCTL_SHIM_FSYNC", "1:term"}, {"ZULCTL_SHIM_NO_TMPFILE", "1"}},
       128 + SIGTERM,
       "",
       {}},
      {"SIGINT, no unnamed files",
       {},
       nullptr,
       ecdh_pair,
       {{"ZULCTL_SHIM_FSYNC", "2:int"}, {"ZULCTL_SHIM_NO_TMPFILE", "1"}},
       128 + SIGINT,
       "",
       {}},
      {"SIGHUP, no unnamed files",
       {},
       nullptr,
       {"gen-dek", "a.key"},
       {{"ZULCTL_SHIM_FSYNC", "1:hup"}, {"ZULCTL_SHIM_NO_TMPFILE", "1"}},
       128 + SIGHUP,
       "",
       {}},
      {"no unnamed files, existing DEK replaced",
       {{"gen-dek", "a.key"}},
       nullptr,
       {"gen-dek", "--force", "a.key"},
       {{"ZULCTL_SHIM_NO_TMPFILE", "1"}},
       0,
       "",
       {"a.key"}},
  };
  for (const OutputCase& c : table) {
    SCOPED_TRACE(c.name);
    Scratch s;
    // Set-up runs without the shim, whose variables would otherwise cut it short.
    for (const Args& step : c.setup) ASSERT_EQ(s.run(step).status, 0);
    if (c.prepare != nullptr) c.prepare(s);
    std::map<std::string, std::string> before;
    // Keys are generated afresh on every run, so a file rewritten by mistake would differ from its
    // snapshot.
    for (const std::string& f : s.files()) before[f] = snapshot(s, f);
    RunOptions options;
    options.interrupt = !c.shim.empty();
    options.env = c.shim;
    const Result r = s.run(c.args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(one_line(r), c.line);
    }
    // An exact list, so a temporary file left under another name fails the case too.
    EXPECT_EQ(s.files(), c.files);
    // A successful --force run is meant to change the file, so its contents are not compared.
    if (c.status == 0) continue;
    for (const auto& [name, was] : before)
      EXPECT_EQ(snapshot(s, name), was) << name;
  }
}

// The field's forms: "-" is standard output, --force replaces, a command
// that replaces in place (rewrap without OUT) needs no --force.
TEST(ZulctlFaults, DashIsStandardOutputAndForceReplaces) {
  Scratch s;
  Result r = s.run({"gen-dek", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  // A _key record is 408 bytes, with its length field at offset 4 holding 32 for the DEK. With the
  // record on standard output, the report has to go to stderr, or it would mix with the bytes.
  ASSERT_EQ(r.out.size(), 408u);
  EXPECT_EQ(get32(Bytes(r.out.begin(), r.out.end()), 4), 32u);
  EXPECT_NE(r.err.find("-: _key, type 0"), std::string::npos)
      << r.err;  // the report
  EXPECT_TRUE(s.files().empty());

  r = s.run({"genkey", "ecdh", "--hex", "--quiet", "-", "priv.kek"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Two hex digits for each of the record's 524 bytes and one newline: 1049.
  EXPECT_EQ(r.out.size(), 2 * 524 + 1u);
  s.write("pub.kek", r.out);
  EXPECT_EQ(s.run({"inspect", "pub.kek"}).status, 0);

  // A secret goes to a terminal only when asked for; a public key goes.
  RunOptions tty;
  // Terminal output is not captured, so these runs are judged by status and stderr alone.
  tty.stdout_tty = true;
  r = s.run({"gen-dek", "--hex", "-"}, tty);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "zulctl: -: standard output is a terminal; a secret is written "
            "there only with --show-secret\n");
  EXPECT_EQ(s.run({"gen-dek", "--hex", "--show-secret", "-"}, tty).status, 0);
  // Here the dash gets the public half, so no --show-secret is needed, while the private half
  // lands in priv2.kek.
  EXPECT_EQ(s.run({"genkey", "ecdh", "-", "priv2.kek"}, tty).status, 0);
  ASSERT_EQ(s.run({"gen-dek", "a.key"}).status, 0);
  const std::string first = s.read("a.key");
  ASSERT_EQ(s.run({"gen-dek", "--force", "a.key"}).status, 0);
  EXPECT_NE(s.read("a.key"), first);
  struct stat st;
  ASSERT_EQ(stat(s.path("a.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.files(), (std::vector<std::string>{"a.key", "priv.kek",
                                                 "priv2.kek", "pub.kek"}));
}

// A write error on standard output is an error: one line, status 1. A
// report that cannot go to a closed standard output stops the command
// before it publishes; one that fails after publishing names what was
// written all the same.
TEST(ZulctlFaults, StandardOutputWriteErrorsFail) {
  Scratch s;
  ASSERT_EQ(s.run({"gen-dek", "a.key"}).status, 0);
  struct Case {
    std::string name;
    Args args;
    bool closed;
    std::string line;
    std::vector<std::string> files;  // the folder afterwards
  };
  const Case table[] = {
      {"full device",
       {"inspect", "--json", "a.key"},
       false,
       "zulctl: standard output: write error: No space left on device",
       {"a.key"}},
      {"record to a full device",
       {"gen-dek", "-"},
       false,
       "zulctl: standard output: write error: No space left on device",
       {"a.key"}},
      {"closed",
       {"inspect", "a.key"},
       true,
       "zulctl: standard output: write error: Bad file descriptor",
       {"a.key"}},
      {"report to a closed one",
       {"gen-dek", "b.key"},
       true,
       "zulctl: standard output: closed, so the report of what is written "
       "cannot go there; nothing written (--quiet writes no report)",
       {"a.key"}},
      {"pair's report to a closed one",
       {"genkey", "ecdh", "pub.kek", "priv.kek"},
       true,
       "zulctl: standard output: closed, so the report of what is written "
       "cannot go there; nothing written (--quiet writes no report)",
       {"a.key"}},
      {"report to a full device",
       {"gen-dek", "c.key"},
       false,
       "zulctl: standard output: write error: No space left on device; "
       "written all the same: c.key",
       {"a.key", "c.key"}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.stdout_path = c.closed ? "" : "/dev/full";
    options.close_stdout = c.closed;
    const Result r = s.run(c.args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(one_line(r), c.line);
    EXPECT_EQ(s.files(), c.files);
    for (const std::string& f : s.files()) {
      if (f != "a.key") {
        EXPECT_EQ(unlink(s.path(f).c_str()), 0);
      }
    }
  }
  RunOptions closed;
  closed.close_stdout = true;
  EXPECT_EQ(s.run({"gen-dek", "--quiet", "d.key"}, closed).status, 0);
  EXPECT_TRUE(s.exists("d.key"));
}

// A private KEK of another pair that passes the padding check (about one
// in 256 do) gives a DEK of some other length: unwrap refuses it.
TEST(ZulctlFaults, UnwrapRefusesADekOfAnotherLength) {
  Scratch s;
  ASSERT_EQ(s.run({"genkey", "ecdh", "pub.kek", "priv.kek"}).status, 0);
  ASSERT_EQ(s.run({"gen-dek", "dek.key"}).status, 0);
  ASSERT_EQ(s.run({"wrap", "ecdh", "pub.kek", "dek.key", "edek.key"}).status,
            0);
  const Bytes edek_bytes = s.read_bytes("edek.key");
  _kek wrong = {}, wrong_pub = {};
  _key dek = {};
  bool found = false;
  const zul_test::LogCapture quiet;  // the refused keys' log lines
  // At about one pass in 256, 20000 tries give some 78 passes on average, so ending without one is
  // very unlikely.
  for (int i = 0; i < 20000 && !found; ++i) {
    ASSERT_EQ(ecdh_GenKeyPair(&wrong_pub, &wrong), 0);
    // ecdh_decryptEDEK takes a non-const pointer, so each try gets a fresh copy of the wrapped
    // record.
    _key edek;
    memcpy(&edek, edek_bytes.data(), sizeof edek);
    // dek.len is read only after a successful call. A length of 32 would not be refused, so such a
    // key is passed over.
    found = ecdh_decryptEDEK(&edek, &dek, &wrong) == 0 && dek.len != 32;
  }
  ASSERT_TRUE(found);
  s.write("wrong.kek",
          Bytes(reinterpret_cast<uint8_t*>(&wrong),
                reinterpret_cast<uint8_t*>(&wrong) + sizeof wrong));
  Result r = s.run({"unwrap", "ecdh", "wrong.kek", "edek.key", "out.key"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.err_lines().size(), 1u) << r.err;
  // rfind with position 0 tests for a prefix; the text after it is left open. The length comes
  // from the search, as it varies with the key found.
  EXPECT_EQ(r.err_lines()[0].rfind(
                "zulctl: edek.key: efek: unwraps with this private KEK to " +
                    std::to_string(dek.len) + " bytes, not 32",
                0),
            0u)
      << r.err;
  EXPECT_FALSE(s.exists("out.key"));
  // The same key and record pass once the length check is lifted, so the refusal above was due to
  // the length alone.
  r = s.run({"unwrap", "ecdh", "--dek-len", "any", "wrong.kek", "edek.key",
             "out.key"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      s.run({"unwrap", "ecdh", "priv.kek", "edek.key", "back.key"}).status, 0);
}

// Batch files: comments at the start of a word only, lines of bounded
// length, text only, and no "-" that would read the script itself.
TEST(ZulctlFaults, BatchFilesOfAnyContent) {
  struct Case {
    std::string name;
    std::string script;
    bool from_stdin;
    int status;
    std::string line;
    std::vector<std::string> written;
  };
  const Case table[] = {
      {"'#' inside a word",
       "gen-dek a#b.key\ngen-dek c.key   # a comment\n# gen-dek d.key\n",
       false,
       0,
       "",
       {"a#b.key", "c.key"}},
      {"NUL byte",
       std::string("gen-dek a.key") + '\0' + " junk\ngen-dek c.key\n",
       false,
       1,
       "zulctl: steps:1: a NUL byte; a batch file is text",
       {}},
      {"line too long",
       "gen-dek " + std::string(5000, 'x') + "\n",
       false,
       1,
       "zulctl: steps:1: line longer than 4096 bytes",
       {}},
      {"'-' inside a batch read from stdin",
       "inspect -\ngen-dek a.key\n",
       true,
       1,
       "zulctl: -:1: '-' (standard input or output) is not taken inside a "
       "batch",
       {}},
      {"'-' as an option's value",
       "gen-dek --output=-\n",
       false,
       1,
       "zulctl: steps:1: '-' (standard input or output) is not taken inside a "
       "batch",
       {}},
      {"'-' as the KEK of inspect",
       "gen-dek a.key\ninspect --kek=- a.key\n",
       false,
       1,
       "zulctl: steps:2: '-' (standard input or output) is not taken inside a "
       "batch",
       {"a.key"}},
      {"'-o -'",
       "gen-dek -o -\n",
       false,
       1,
       "zulctl: steps:1: '-' (standard input or output) is not taken inside a "
       "batch",
       {}},
      {"a line of 4096 bytes",
       "gen-dek a.key " + std::string(4096 - 16, ' ') + "#x\n",
       false,
       0,
       "",
       {"a.key"}},
      {"a line of 4097 bytes",
       "gen-dek a.key\ngen-dek b.key " + std::string(4097 - 16, ' ') + "#x\n",
       false,
       1,
       "zulctl: steps:2: line longer than 4096 bytes",
       {"a.key"}},
      {"last line without a newline",
       "gen-dek a.key\ngen-dek b.key",
       false,
       0,
       "",
       {"a.key", "b.key"}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.write("steps", c.script);
    RunOptions options;
    options.input = c.from_stdin ? c.script : "";
    const Result r = s.run({"batch", c.from_stdin ? "-" : "steps"}, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(one_line(r), c.line);
    }
    std::vector<std::string> expected = c.written;
    expected.push_back("steps");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(s.files(), expected);
  }
  Scratch s;
  const Result zero = s.run({"batch", "/dev/zero"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err,
            "zulctl: /dev/zero:1: a NUL byte; a batch file is text\n");
}

// Walks from lead byte to lead byte: the top bits give the sequence length, and each following
// byte must look like 10xxxxxx. 0xC3 0xA9 passes, since 0xC3 >> 5 is 6 (two bytes) and 0xA9 & 0xC0
// is 0x80; 0xFF fits no pattern, gets length 0 and fails. The empty string is valid.
bool valid_utf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80         ? 1
                     : (c >> 5) == 6  ? 2
                     : (c >> 4) == 14 ? 3
                     : (c >> 3) == 30 ? 4
                                      : 0;
    // Tested before the loop below reads s[i + k], so a sequence cut off at the end fails without
    // reading past the string.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Names of any bytes: JSON stays valid UTF-8, stderr stays one line.
TEST(ZulctlFaults, NamesOfAnyBytesAreEscaped) {
  Scratch s;
  // 0xFF can occur in no UTF-8 text and the newline would split the error line, so each spoils one
  // of the outputs unless escaped.
  const std::string odd = "bad\xff\n.bin";
  s.write(odd, std::string(10, 'x'));
  const Result j = s.run({"inspect", "--json", odd});
  EXPECT_EQ(j.status, 1);
  EXPECT_TRUE(valid_utf8(j.out));
  json::Value doc;
  std::string error;
  ASSERT_TRUE(json::parse(j.out, &doc, &error)) << error;
  EXPECT_EQ(doc.items()[0]["file"].as_string(), "bad\\xff\\x0a.bin");
  int64_t schema = 0;
  EXPECT_TRUE(doc.items()[0]["schema"].as_int(&schema));
  EXPECT_EQ(schema, 1);
  ASSERT_EQ(j.err_lines().size(), 1u) << j.err;
  EXPECT_EQ(
      j.err_lines()[0].rfind("zulctl: bad\\xff\\x0a.bin: size: 10 bytes", 0),
      0u);
  const Result g = s.run({"gen-dek", "new\nline.key"});
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.out, "new\\x0aline.key: _key, type 0 (DEK_TYPE_PLAIN), len 32\n");
}

// Input errors say what happened.
TEST(ZulctlFaults, InputErrorsSayWhatHappened) {
  Scratch s;
  s.write("big.bin", std::string(100000, '0'));
  // A directory can be opened for reading; it is the read that fails, with EISDIR.
  mkdir(s.path("dir").c_str(), 0700);
  ASSERT_EQ(s.run({"genkey", "ecdh", "pub.kek", "priv.kek"}).status, 0);
  struct Case {
    std::string name;
    Args args;
    std::string line;
  };
  // In the last row both inputs are bad; naming absent.kek shows that the KEK is read before the
  // DEK.
  const Case table[] = {
      {"larger than any record file",
       {"inspect", "big.bin"},
       "zulctl: big.bin: size: larger than 65536 bytes, no record (408 (_key), "
       "524 (_kek), "
       "264 (_kek_short) or 36 (_ss_key) bytes)"},
      {"a directory",
       {"inspect", "dir"},
       "zulctl: dir: file: cannot read: Is a directory"},
      {"a directory as a DEK",
       {"wrap", "ecdh", "pub.kek", "dir", "o"},
       "zulctl: dir: file: cannot read: Is a directory"},
      {"a missing KEK",
       {"wrap", "ecdh", "absent.kek", "dir", "o"},
       "zulctl: absent.kek: file: cannot read: No such file or directory"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const Result r = s.run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(one_line(r), c.line);
    // These inputs gave no bytes at all, so the report must not judge a record it never saw.
    if (c.line.find(": file: ") != std::string::npos) {
      EXPECT_EQ(r.out.find("damaged"), std::string::npos) << r.out;
    }
  }
  const Result missing = s.run({"inspect", "absent.bin"});
  EXPECT_NE(
      missing.out.find("result        unreadable: cannot read: No such file"),
      std::string::npos)
      << missing.out;
}

// A type-1 block no 2048-bit modulus allows is flagged; with --kek, a block
// is compared with that key's modulus.
TEST(ZulctlFaults, InspectFlagsRsaBlocksNoKeyOpens) {
  Scratch s;
  ASSERT_EQ(s.run({"genkey", "rsa", "pair.kek", "pub.kek"}).status, 0);
  ASSERT_EQ(s.run({"gen-dek", "dek.key"}).status, 0);
  ASSERT_EQ(s.run({"wrap", "rsa", "pub.kek", "dek.key", "edek.key"}).status, 0);
  ASSERT_EQ(s.run({"genkey", "ecdh", "ecdh_pub.kek", "ecdh_priv.kek"}).status,
            0);
  Bytes block(408, 0);
  put32(&block, 0, 1);
  put32(&block, 4, 256);
  for (size_t i = 8; i < 8 + 256; ++i) block[i] = 0xFF;
  s.write("ff.key", block);
  Bytes above = s.read_bytes("edek.key");
  const Bytes pub = s.read_bytes("pub.kek");
  std::copy(pub.begin() + 10, pub.begin() + 10 + 256,
            above.begin() + 8);  // = the modulus
  s.write("modulus.key", above);
  struct Case {
    std::string name;
    Args args;
    int status;
    std::string line;
  };
  const Case table[] = {
      {"all 0xff",
       {"inspect", "ff.key"},
       1,
       "zulctl: ff.key: block: all 0xff bytes: not below any 2048-bit modulus, "
       "so no key "
       "unwraps it"},
      {"the modulus itself, with --kek",
       {"inspect", "--kek", "pub.kek", "modulus.key"},
       1,
       "zulctl: modulus.key: block: not below the modulus of pub.kek: that key "
       "does not "
       "unwrap it"},
      {"a sound block, with --kek",
       {"inspect", "--kek", "pair.kek", "edek.key"},
       0,
       ""},
      {"an ECDH KEK as --kek",
       {"inspect", "--kek", "ecdh_pub.kek", "edek.key"},
       1,
       "zulctl: ecdh_pub.kek: type: 15 (KEK_TYPE_ECDH256_PUB) is a DH or ECDH "
       "KEK, not an RSA key blob"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const Result r = s.run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(one_line(r), c.line);
    }
  }
}

// The command line as the field's tools shape it.
TEST(ZulctlFaults, CommandLineAsTheFieldExpects) {
  Scratch s;
  struct Case {
    std::string name;
    Args args;
    bool driver;
    int status;
    std::string out_start;
    std::string line;
  };
  const Case table[] = {
      {"options before the command",
       {"--quiet", "gen-dek", "a.key"},
       false,
       0,
       "",
       ""},
      {"help of help",
       {"help", "--help"},
       false,
       0,
       "Usage: zulctl help [COMMAND]",
       ""},
      {"version command", {"version"}, false, 0, "zulctl ", ""},
      {"-V", {"-V"}, false, 0, "zulctl ", ""},
      {"--version after an option",
       {"--verbose", "--version"},
       false,
       0,
       "zulctl ",
       ""},
      {"--version after a command",
       {"gen-dek", "--version"},
       false,
       0,
       "zulctl ",
       ""},
      {"persona that does not exist",
       {"avail", "--persona", "7"},
       true,
       1,
       "",
       "zulctl: /dev/dek_req: persona 7 does not exist"},
      {"negative persona",
       {"avail", "--persona", "-1"},
       true,
       2,
       "",
       "zulctl: avail: --persona takes a persona id (0 to 4294967295), not "
       "'-1' (see "
       "'zulctl avail --help')"},
      {"-o names the output",
       {"gen-dek", "-o", "b.key"},
       false,
       0,
       "b.key: _key",
       ""},
      {"inspect refuses an option it would ignore",
       {"inspect", "--force", "a.key"},
       false,
       2,
       "",
       "zulctl: inspect: unknown option '--force' (see 'zulctl inspect "
       "--help')"},
      {"also before the command",
       {"--hex", "inspect", "a.key"},
       false,
       2,
       "",
       "zulctl: inspect: unknown option '--hex' (see 'zulctl inspect --help')"},
      {"avail refuses --hex",
       {"avail", "--hex"},
       true,
       2,
       "",
       "zulctl: avail: unknown option '--hex' (see 'zulctl avail --help')"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.driver = c.driver;
    const Result r = s.run(c.args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.rfind(c.out_start, 0), 0u) << r.out;
    if (c.line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(one_line(r), c.line);
    }
  }
  EXPECT_TRUE(s.exists("a.key"));
  EXPECT_TRUE(s.exists("b.key"));
}

}  // namespace
}  // namespace zulctl_test

namespace zulctl_test {
namespace {

// Every option a command's help names is one its parser takes; the manual
// page and the bash completion name every command of the help.
TEST(ZulctlFaults, HelpManualAndCompletionAgree) {
  Scratch s;
  const Result top = s.run({"--help"});
  ASSERT_EQ(top.status, 0);
  std::vector<std::string> commands;
  std::istringstream in(top.out);
  std::string line;
  bool listing = false;
  while (std::getline(in, line)) {
    if (line.empty()) listing = false;
    if (!line.empty() && line.back() == ':' && line[0] != ' ') {
      listing = line.compare(0, 7, "Options") != 0;  // a group of commands
    }
    if (listing && line.compare(0, 2, "  ") == 0) {
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  ASSERT_GE(commands.size(), 14u) << top.out;
  EXPECT_NE(top.out.find("\n  -o, --output OUT "), std::string::npos)
      << top.out;
  const std::string man = s.run({"--help-man"}).out;
  s.write("completion.bash", s.run({"--help-completion"}).out);
  for (const std::string& c : commands) {
    SCOPED_TRACE(c);
    EXPECT_NE(man.find(".SS " + c + "\n"), std::string::npos);
    const Result help = s.run({c, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("\nExamples:\n  zulctl " + c), std::string::npos)
        << help.out;
    std::istringstream h(help.out);
    while (std::getline(h, line)) {
      if (line.compare(0, 3, "  -") != 0 || line.compare(0, 8, "  --help") == 0)
        continue;
      std::istringstream words(line);
      std::string option, value;
      words >> option;
      if (option.back() == ',') words >> option;  // "-o, --output"
      words >> value;
      const bool valued =
          !value.empty() && isupper(static_cast<unsigned char>(value[0]));
      Args args = {c, option};
      if (valued) args.push_back("1");
      args.push_back("--help");
      EXPECT_EQ(s.run(args).status, 0) << option << " of " << c;
    }
  }
  struct Completion {
    std::string line;  // the words so far, the last one being completed
    std::string expected;
  };
  const Completion table[] = {
      {"zulctl gen", "gen-dek genkey"},
      {"zulctl unwrap --de", "--dek-len"},
      {"zulctl genkey e", "ecdh"},
      {"zulctl --quiet wr", "wrap"},
      {"zulctl help kernel-", "kernel-wrap kernel-unwrap"},
      {"zulctl inspect --", "--help --json --kek --show-secret --verbose"},
      {"zulctl avail --", "--help --persona --quiet --verbose"},
  };
  for (const Completion& c : table) {
    SCOPED_TRACE(c.line);
    s.write("complete.sh",
            "source ./completion.bash\nCOMP_WORDS=(" + c.line +
                ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_zulctl\n"
                "echo \"${COMPREPLY[*]}\"\n");
    const Result r = run_shell(s, "bash complete.sh");
    EXPECT_EQ(r.out, c.expected + "\n") << r.err;
  }
}

}  // namespace
}  // namespace zulctl_test

namespace zulctl_test {
namespace {

// Everything under the scratch folder, sorted: "d/" for a folder, "e -> d"
// for a symbolic link, "k 408" for a regular file and its size.
std::vector<std::string> tree(const Scratch& s) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.dir())) {
    const std::string rel = e.path().lexically_relative(s.dir()).string();
    if (e.is_symlink()) {
      out.push_back(rel + " -> " +
                    std::filesystem::read_symlink(e.path()).string());
    } else if (e.is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel + " " + std::to_string(e.file_size()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void make_folder_and_link(const Scratch& s) {
  ASSERT_EQ(mkdir(s.path("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink("d", s.path("e").c_str()), 0);
}

void make_swap_folders(const Scratch& s) {
  ASSERT_EQ(mkdir(s.path("att").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(s.path("att/d").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(s.path("other").c_str(), 0700), 0);
  s.write("other/k", std::string("old"));
}

// Two names of one output are one output, however they are spelt; a
// folder swapped after the check does not take the output elsewhere; a
// move that fails leaves no staging name.
TEST(ZulctlFaults, OneOutputUnderTwoNamesOrAMovedFolder) {
  struct Case {
    std::string name;
    std::vector<Args> setup;
    void (*prepare)(const Scratch&);
    Args args;
    std::vector<std::pair<std::string, std::string>> shim;
    int status;
    std::string line;
    std::vector<std::string> tree;  // everything afterwards
  };
  const std::string see = " (see 'zulctl genkey --help')";
  const Case table[] = {
      {"x and ./x, --force",
       {},
       nullptr,
       {"genkey", "ecdh", "--force", "x", "./x"},
       {},
       2,
       "zulctl: genkey: 'x' and './x' name one file, given for both halves of "
       "the pair" +
           see,
       {}},
      {"x and ./x",
       {},
       nullptr,
       {"genkey", "dh", "x", "./x"},
       {},
       2,
       "zulctl: genkey: 'x' and './x' name one file, given for both halves of "
       "the pair" +
           see,
       {}},
      {"rsa pair and public key under two names",
       {},
       nullptr,
       {"genkey", "rsa", "--bits", "512", "p", "./p"},
       {},
       2,
       "zulctl: genkey: 'p' and './p' name one file, given for both halves of "
       "the pair" +
           see,
       {}},
      {"a folder and a link to it",
       {},
       make_folder_and_link,
       {"genkey", "ecdh", "--force", "d/k", "e/k"},
       {},
       2,
       "zulctl: genkey: 'd/k' and 'e/k' name one file, given for both halves "
       "of the pair" +
           see,
       {"d/", "e -> d"}},
      {"names that differ in case only",
       {},
       nullptr,
       {"genkey", "ecdh", "K", "k"},
       {},
       2,
       "zulctl: genkey: 'K' and 'k' name one file, given for both halves of "
       "the pair" +
           see,
       {}},
      {"existing file under two names",
       {{"gen-dek", "x"}},
       nullptr,
       {"genkey", "ecdh", "--force", "x", "./x"},
       {},
       2,
       "zulctl: genkey: 'x' and './x' name one file, given for both halves of "
       "the pair" +
           see,
       {"x 408"}},
      {"folder swapped for a link before the link step",
       {},
       make_swap_folders,
       {"gen-dek", "--force", "--quiet", "att/d/k"},
       {{"ZULCTL_SHIM_SWAP", "att/d:../other"}},
       0,
       "",
       {"att/", "att/d -> ../other", "att/d.was/", "att/d.was/k 408", "other/",
        "other/k 3"}},
      {"folder swapped before replacing",
       {{"gen-dek", "att/d/k"}},
       make_swap_folders,
       {"gen-dek", "--force", "--quiet", "att/d/k"},
       {{"ZULCTL_SHIM_SWAP", "att/d:../other"}},
       0,
       "",
       {"att/", "att/d -> ../other", "att/d.was/", "att/d.was/k 408", "other/",
        "other/k 3"}},
      {"the move over OUT fails",
       {{"gen-dek", "a.key"}},
       nullptr,
       {"gen-dek", "--force", "a.key"},
       {{"ZULCTL_SHIM_FAIL", "renameat,rename:eio"}},
       1,
       "zulctl: a.key: cannot write: Input/output error",
       {"a.key 408"}},
      {"the move over OUT fails, no unnamed files",
       {{"gen-dek", "a.key"}},
       nullptr,
       {"gen-dek", "--force", "a.key"},
       {{"ZULCTL_SHIM_FAIL", "renameat,rename:eio"},
        {"ZULCTL_SHIM_NO_TMPFILE", "1"}},
       1,
       "zulctl: a.key: cannot write: Input/output error",
       {"a.key 408"}},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    Scratch s;
    if (c.prepare != nullptr) c.prepare(s);
    for (const Args& step : c.setup) ASSERT_EQ(s.run(step).status, 0);
    const std::vector<std::string> before = tree(s);
    std::map<std::string, std::string> contents;
    for (const std::string& f : s.files()) contents[f] = snapshot(s, f);
    RunOptions options;
    options.interrupt = !c.shim.empty();
    options.env = c.shim;
    const Result r = s.run(c.args, options);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.line.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(one_line(r), c.line);
    }
    EXPECT_EQ(tree(s), c.tree);
    if (c.status != 0) {
      for (const auto& [name, was] : contents)
        EXPECT_EQ(snapshot(s, name), was) << name;
    }
    if (s.exists("other/k")) {
      EXPECT_EQ(s.read("other/k"), "old");
    }
  }
}

// Names planted where the staging name of a --force publish would be, for
// a process id known in advance, do not stop it: the staging name carries
// random bytes.
TEST(ZulctlFaults, StagingNamesCannotBeGuessed) {
  for (const bool tmpfile : {true, false}) {
    SCOPED_TRACE(tmpfile ? "unnamed files" : "no unnamed files");
    Scratch s;
    ASSERT_EQ(s.run({"gen-dek", "a.key"}).status, 0);
    const std::string first = s.read("a.key");
    std::vector<std::string> planted;
    for (int n = 0; n <= 101; ++n) {
      planted.push_back("a.key.zulctl-4242-" + std::to_string(n));
      s.write(planted.back(), std::string());
    }
    RunOptions options;
    options.interrupt = true;
    options.env = {{"ZULCTL_SHIM_PID", "4242"}};
    if (!tmpfile) options.env.emplace_back("ZULCTL_SHIM_NO_TMPFILE", "1");
    const Result r = s.run({"gen-dek", "--force", "--quiet", "a.key"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(s.read("a.key"), first);
    planted.push_back("a.key");
    std::sort(planted.begin(), planted.end());
    EXPECT_EQ(s.files(), planted);
  }
}

// zulctl keeps itself from dumping core before it holds a secret.
TEST(ZulctlFaults, NoCoreDumpHoldsASecret) {
  Scratch s;
  RunOptions options;
  options.interrupt = true;
  options.core_unlimited = true;
  options.env = {{"ZULCTL_SHIM_STEP", "1:probe"}};
  const Result r = s.run({"gen-dek", "--quiet", "a.key"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "dumpable 0 core 0/0\n");
}

// One file-system step of a traced run: its call and the names it takes.
struct Step {
  std::string call, name, to;
  int flags = -1;
};

std::vector<Step> read_trace(const std::string& path) {
  std::vector<Step> steps;
  std::istringstream in(read_text_file(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    Step st;
    std::string flags;
    std::getline(f, st.call, '\t');
    std::getline(f, st.name, '\t');
    std::getline(f, st.to, '\t');
    std::getline(f, flags, '\t');
    st.flags = flags == "-" ? -1 : std::stoi(flags);
    steps.push_back(st);
  }
  return steps;
}

bool is_staging(const std::string& name) {
  return name.find(".zulctl-") != std::string::npos;
}

// The output a staging name belongs to: "priv.kek.zulctl-…" -> "priv.kek".
std::string staged_for(const std::string& name) {
  return name.substr(0, name.find(".zulctl-"));
}

// For each step, the outputs that have a named staging file just before
// it runs, from the trace of a whole run.
std::vector<std::multiset<std::string>> staged_before_each(
    const std::vector<Step>& steps) {
  std::vector<std::multiset<std::string>> out;
  std::set<std::string> live;
  for (const Step& st : steps) {
    std::multiset<std::string> now;
    for (const std::string& n : live) now.insert(staged_for(n));
    out.push_back(now);
    const bool created = st.flags >= 0 && (st.flags & O_CREAT) != 0;
    if (st.call.compare(0, 4, "open") == 0 && created && is_staging(st.name))
      live.insert(st.name);
    if (st.call.compare(0, 4, "link") == 0 && is_staging(st.to))
      live.insert(st.to);
    if ((st.call.compare(0, 6, "rename") == 0 ||
         st.call.compare(0, 6, "unlink") == 0) &&
        is_staging(st.name))
      live.erase(st.name);
  }
  return out;
}

bool staging_name_of(const std::string& file, const std::string& output) {
  const std::string prefix = output + ".zulctl-";
  if (file.size() != prefix.size() + 32 ||
      file.compare(0, prefix.size(), prefix) != 0)
    return false;
  return file.find_first_not_of("0123456789abcdef", prefix.size()) ==
         std::string::npos;
}

// genkey killed before each of its file-system steps, with and without
// --force, with and without unnamed files, by SIGKILL and by every signal
// whose default ends the process: the folder holds the two outputs (each
// the old file or a complete new one, a new public key only beside a new
// private one) and nothing else, but where SIGKILL comes while a staging
// file has a name (docs/zulctl.md says where that is).
TEST(ZulctlFaults, KillSweepLeavesOnlyTheOutputs) {
  const int signals[] = {SIGKILL,   SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,
                         SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,    SIGUSR1,
                         SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM,
                         SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
                         SIGIO,     SIGPWR,  SIGSYS,  SIGRTMIN,  SIGRTMAX};
  const std::string old_pub(524, '\xaa'), old_priv(524, '\xbb');
  struct Config {
    std::string name;
    bool force;
    bool tmpfile;
  };
  const Config configs[] = {{"new outputs", false, true},
                            {"--force", true, true},
                            {"new outputs, no unnamed files", false, false},
                            {"--force, no unnamed files", true, false}};
  for (const Config& config : configs) {
    SCOPED_TRACE(config.name);
    Args args = {"genkey", "ecdh", "--quiet"};
    if (config.force) args.push_back("--force");
    args.push_back("pub.kek");
    args.push_back("priv.kek");
    auto prepare = [&](const Scratch& s) {
      if (!config.force) return;
      s.write("pub.kek", old_pub);
      s.write("priv.kek", old_priv);
    };
    std::vector<std::pair<std::string, std::string>> env;
    if (!config.tmpfile) env.emplace_back("ZULCTL_SHIM_NO_TMPFILE", "1");
    // A build with AddressSanitizer reports SIGSEGV, SIGBUS and SIGFPE
    // itself and exits 1; here they take their default action, as in a
    // build without it.
    const char* asan = getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS",
                     std::string(asan != nullptr ? asan : "") +
                         ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0");

    // One whole run, traced: its steps and where a staging file has a name.
    Scratch traced;
    prepare(traced);
    RunOptions options;
    options.interrupt = true;
    options.env = env;
    const Scratch trace_folder;  // the trace beside the outputs' folder
    options.env.emplace_back("ZULCTL_SHIM_TRACE", trace_folder.path("trace"));
    ASSERT_EQ(traced.run(args, options).status, 0);
    const std::vector<Step> steps = read_trace(trace_folder.path("trace"));
    ASSERT_GE(steps.size(), 10u);
    const std::vector<std::multiset<std::string>> staged =
        staged_before_each(steps);
    if (config.tmpfile) {
      // Named only from the link under the staging name to the move over
      // the output, and only when there is an output to replace.
      size_t named = 0;
      for (size_t k = 0; k < steps.size(); ++k) {
        if (staged[k].empty()) continue;
        ++named;
        EXPECT_EQ(steps[k].call, "renameat") << "step " << k + 1;
      }
      EXPECT_EQ(named, config.force ? 2u : 0u);
    }

    struct Job {
      int sig;
      size_t step;  // from 0
      std::unique_ptr<Scratch> scratch;
      int pid = -1;
    };
    std::vector<Job> jobs;
    // Under valgrind (ZUL_UNDER_VALGRIND set) only the test program runs
    // under it, not zulctl: SIGKILL and one caught signal check its memory
    // as well as all of them, at a tenth of the forks of a valgrind
    // process. Every other stage runs them all.
    const bool valgrind = getenv("ZUL_UNDER_VALGRIND") != nullptr;
    for (const int sig : signals) {
      if (valgrind && sig != SIGKILL && sig != SIGTERM) continue;
      for (size_t k = 0; k < steps.size(); ++k)
        jobs.push_back({sig, k, nullptr});
    }
    constexpr size_t kAtOnce = 6;
    for (size_t first = 0; first < jobs.size(); first += kAtOnce) {
      const size_t end = std::min(jobs.size(), first + kAtOnce);
      for (size_t j = first; j < end; ++j) {
        Job& job = jobs[j];
        job.scratch = std::make_unique<Scratch>();
        prepare(*job.scratch);
        RunOptions o;
        o.interrupt = true;
        o.core_unlimited = true;
        o.env = env;
        o.env.emplace_back(
            "ZULCTL_SHIM_STEP",
            std::to_string(job.step + 1) + ":" + std::to_string(job.sig));
        job.pid = job.scratch->start(args, o);
      }
      for (size_t j = first; j < end; ++j) {
        Job& job = jobs[j];
        const Scratch& s = *job.scratch;
        const Result r = s.finish(job.pid);
        SCOPED_TRACE("signal " + std::to_string(job.sig) + " before step " +
                     std::to_string(job.step + 1) + " (" +
                     steps[job.step].call + " " + steps[job.step].name + ")");
        EXPECT_EQ(r.status, 128 + job.sig) << r.err;
        std::multiset<std::string> expected_staged;
        if (job.sig == SIGKILL) expected_staged = staged[job.step];
        std::multiset<std::string> left_staged;
        for (const std::string& f : s.files()) {
          if (f == "pub.kek" || f == "priv.kek") continue;
          if (staging_name_of(f, "pub.kek") || staging_name_of(f, "priv.kek")) {
            left_staged.insert(staged_for(f));
            struct stat st;
            EXPECT_EQ(lstat(s.path(f).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
            continue;
          }
          ADD_FAILURE() << "left behind: " << f;
        }
        EXPECT_EQ(left_staged, expected_staged);
        const std::string pub = s.exists("pub.kek") ? s.read("pub.kek") : "";
        const std::string priv = s.exists("priv.kek") ? s.read("priv.kek") : "";
        const bool new_pub = !pub.empty() && pub != old_pub;
        const bool new_priv = !priv.empty() && priv != old_priv;
        if (config.force) {
          EXPECT_FALSE(pub.empty());
          EXPECT_FALSE(priv.empty());
        }
        if (new_pub) {
          ASSERT_EQ(pub.size(), 524u);
          EXPECT_EQ(get32(Bytes(pub.begin(), pub.end()), 0), 15u);
          EXPECT_TRUE(new_priv) << "a new public key without its private half";
        }
        if (new_priv) {
          ASSERT_EQ(priv.size(), 524u);
          EXPECT_EQ(get32(Bytes(priv.begin(), priv.end()), 0), 16u);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zulctl_test
