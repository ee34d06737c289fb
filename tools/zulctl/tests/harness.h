// SPDX-License-Identifier: Apache-2.0
//
// Runs zulctl as a user would, in a scratch folder, and reads the stored
// test records of tests/data into record files.

#ifndef ZUL_TOOLS_ZULCTL_TESTS_HARNESS_H_
#define ZUL_TOOLS_ZULCTL_TESTS_HARNESS_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace zulctl_test {

using Bytes = std::vector<uint8_t>;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
  // The lines of err.
  std::vector<std::string> err_lines() const;
};

// How a run of zulctl is set up beyond its arguments.
struct RunOptions {
  bool driver = false;     // the emulated key driver (LD_PRELOAD)
  bool interrupt = false;  // the interrupting shim (interrupt_preload.cc)
  std::vector<std::pair<std::string, std::string>> env;
  std::string input;          // standard input
  std::string stdout_path;    // standard output to this file ("": captured)
  bool close_stdout = false;  // standard output closed
  bool stdout_tty = false;    // standard output a terminal (a pseudo-terminal)
  bool core_unlimited = false;  // started with no limit on core files
};

// A scratch folder, removed with everything in it at destruction.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  void write(const std::string& name, const Bytes& content) const;
  // Writes |record| as hex text (with a final newline).
  void write_hex(const std::string& name, const Bytes& record) const;
  std::string read(const std::string& name) const;
  Bytes read_bytes(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Names of the files in the folder, sorted.
  std::vector<std::string> files() const;

  // Runs zulctl with |args| in this folder; |preload| loads the emulated
  // key driver; |input| is its standard input.
  Result run(const std::vector<std::string>& args, bool preload = false,
             const std::string& input = "") const;
  Result run(const std::vector<std::string>& args,
             const RunOptions& options) const;
  // run() in two halves, for runs in several folders at once: start()
  // starts zulctl and returns its process id, finish() waits for it.
  int start(const std::vector<std::string>& args,
            const RunOptions& options) const;
  Result finish(int pid) const;

 private:
  std::string dir_;
};

// The stored records of tests/data: name -> bytes of a whole record.
// ECDH: ecdh/edek_X, ecdh/ss_request, and _kek records made from the fixed
// key pairs, ecdh/kek1_pub ... ecdh/kek2_priv. DH and RSA: dh/key_A_pub,
// dh/key_A_priv, dh/caseNN_edek, rsa/key_A_pair, rsa/key_A_pub,
// rsa/caseNN_edek.
std::map<std::string, Bytes> stored_records();

// One stored wrapped DEK with the key file that unwraps it and its DEK.
struct StoredCase {
  std::string scheme;  // "ecdh", "dh" or "rsa"
  std::string edek;    // name in stored_records()
  std::string kek;     // name in stored_records()
  Bytes dek;
  std::string title;
};
std::vector<StoredCase> stored_cases();

// The shared-secret case of tests/data/ecdh_records.txt.
struct StoredSecret {
  Bytes request;  // a 408-byte type-6 record
  Bytes priv;     // the private scalar
  Bytes secret;
};
StoredSecret stored_secret();

// A _kek record of |type| holding |key| (zero-filled behind it).
Bytes kek_record(uint32_t type, const Bytes& key);

// 32-bit little-endian field at |offset|, read and written.
uint32_t get32(const Bytes& b, size_t offset);
void put32(Bytes* b, size_t offset, uint32_t v);

std::string read_text_file(const std::string& path);

}  // namespace zulctl_test

#endif  // ZUL_TOOLS_ZULCTL_TESTS_HARNESS_H_
