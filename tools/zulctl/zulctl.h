// SPDX-License-Identifier: Apache-2.0
//
// zulctl: keys and stored records of libzul_crypto from a shell. Shared
// pieces of the subcommands: errors, arguments, record files.

#ifndef ZUL_TOOLS_ZULCTL_ZULCTL_H_
#define ZUL_TOOLS_ZULCTL_ZULCTL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "zul_crypto.h"

namespace zulctl {

// Exit statuses.
inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// A failure of a subcommand: the status to exit with and the one line that
// goes to stderr after "zulctl: ". |where| names the file (or the
// subcommand) and |field| the record field, when there is one.
struct Error {
  int status;
  std::string where;
  std::string field;
  std::string message;
};

[[noreturn]] void fail(const std::string& where, const std::string& field,
                       const std::string& message);
[[noreturn]] void usage_error(const std::string& command,
                              const std::string& message);

// The arguments of one subcommand: positional operands and the options
// given, checked against the options it knows. "--" ends the options.
class Args {
 public:
  // |flags| take no value, |valued| take the next argument (or =VALUE).
  Args(const std::string& command, const std::vector<std::string>& argv,
       const std::vector<std::string>& flags,
       const std::vector<std::string>& valued);
  bool has(const std::string& name) const;
  // The option's value, or |fallback| when it was not given.
  std::string value(const std::string& name, const std::string& fallback) const;
  const std::vector<std::string>& operands() const { return operands_; }
  // Fails with a usage error unless there are |min| to |max| operands.
  void expect_operands(size_t min, size_t max, const std::string& synopsis) const;
  const std::string& command() const { return command_; }

 private:
  std::string command_;
  std::vector<std::string> operands_;
  std::vector<std::pair<std::string, std::string>> options_;
};

// Options every subcommand takes.
struct Common {
  bool hex_output = false;   // --hex: write records as hex text
  bool show_secret = false;  // --show-secret: print secret bytes
  bool verbose = false;      // --verbose: show the library's log lines
};
inline const std::vector<std::string> kCommonFlags = {"--hex", "--show-secret",
                                                      "--verbose"};
Common common_options(const Args& args);

// Record kinds by their stored size.
enum class Kind { kKey, kKek, kKekShort, kSsKey };
const char* kind_name(Kind kind);
size_t kind_size(Kind kind);

// A record file: its bytes in the stored layout, read from binary (exactly
// one record) or hex text (the same bytes as hexadecimal digits, white
// space allowed).
struct RecordFile {
  std::string path;
  std::string encoding;  // "binary" or "hex"
  std::vector<unsigned char> bytes;
  bool known_kind = false;
  Kind kind = Kind::kKey;
};

// Reads |path|. Sets |error| and returns false when the file cannot be read
// or holds no record; |out| then keeps what was read.
bool read_record_file(const std::string& path, RecordFile* out,
                      std::string* error);
// Reads |path| and requires a record of |kind| (a _kek_short is accepted
// where a _kek is wanted, and widened). Fails with an error naming |path|.
_key load_key(const std::string& path);
_kek load_kek(const std::string& path);

// Writes |size| bytes at |record| to |path| atomically (a temporary file in
// the same folder, renamed over |path|), mode 0600, as binary or hex text.
void write_record(const std::string& path, const void* record, size_t size,
                  const Common& common);

std::string to_hex(const unsigned char* p, size_t len);

// The key device of one persona, opened through the library.
class Device {
 public:
  explicit Device(int persona);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  _ZUL_CRYPTO* ctx() const { return ctx_; }

 private:
  _ZUL_CRYPTO* ctx_;
};

// Subcommands. Each returns an exit status or throws Error.
int cmd_gen_dek(const std::vector<std::string>& argv);
int cmd_genkey(const std::vector<std::string>& argv);
int cmd_wrap(const std::vector<std::string>& argv);
int cmd_unwrap(const std::vector<std::string>& argv);
int cmd_derive(const std::vector<std::string>& argv);
int cmd_avail(const std::vector<std::string>& argv);
int cmd_get_kek(const std::vector<std::string>& argv);
int cmd_kernel_wrap(const std::vector<std::string>& argv);
int cmd_kernel_unwrap(const std::vector<std::string>& argv);
int cmd_rewrap(const std::vector<std::string>& argv);
int cmd_inspect(const std::vector<std::string>& argv);

// Wipes |len| bytes at |p|; never elided.
void wipe(void* p, size_t len);
template <typename T>
void wipe_record(T* record) {
  wipe(record, sizeof(*record));
}

}  // namespace zulctl

#endif  // ZUL_TOOLS_ZULCTL_ZULCTL_H_
