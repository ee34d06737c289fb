// SPDX-License-Identifier: Apache-2.0
//
// zulctl: keys and stored records of libzul_crypto from a shell. Shared
// pieces of the subcommands: errors, arguments, record files.

#ifndef ZUL_TOOLS_ZULCTL_ZULCTL_H_
#define ZUL_TOOLS_ZULCTL_ZULCTL_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "secret.h"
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
  // The options of |command| are those of its entry in the command table
  // (commands.h): a flag takes no value, any other the next argument (or
  // =VALUE).
  Args(const std::string& command, const std::vector<std::string>& argv);
  bool has(const std::string& name) const;
  // The option's value, or |fallback| when it was not given.
  std::string value(const std::string& name, const std::string& fallback) const;
  const std::vector<std::string>& operands() const { return operands_; }
  // Fails with a usage error unless there are |min| to |max| operands.
  void expect_operands(size_t min, size_t max,
                       const std::string& synopsis) const;
  const std::string& command() const { return command_; }

 private:
  void parse(const std::vector<std::string>& argv,
             const std::vector<std::string>& flags,
             const std::vector<std::string>& valued);

  std::string command_;
  std::vector<std::string> operands_;
  std::vector<std::pair<std::string, std::string>> options_;
};

// Options every subcommand takes.
struct Common {
  bool hex_output = false;   // --hex: write records as hex text
  bool show_secret = false;  // --show-secret: print secret bytes
  bool verbose = false;      // --verbose: show the library's log lines
  bool force = false;        // --force: replace an existing output file
  bool quiet = false;        // --quiet: no report of what was written
};
Common common_options(const Args& args);

// The value of the numeric option |name|, |fallback| when not given; a
// usage error unless it is a whole number in |min|..|max|.
uint32_t number_option(const Args& args, const std::string& name,
                       uint32_t fallback, uint32_t min, uint32_t max);
// --persona ID (default 0): a persona id, a 32-bit value written as the
// unsigned number (the library passes it on as its int); a usage error
// otherwise.
int persona_of(const Args& args);

// --dek-len N|any (default 32, the length generate_dek makes): the DEK
// length an unwrap must give, 0 for any.
uint32_t dek_len_option(const Args& args);
// Fails (naming |path| and |field|) when |want| is not 0 and |got| differs:
// an unwrap under the wrong key that passes the padding check (about one
// in 256 do) almost never gives exactly the wanted length.
void require_dek_len(const std::string& path, const std::string& field,
                     uint32_t got, uint32_t want, const std::string& under);

// |text| with control characters, backslashes and bytes that are not UTF-8
// written as \xNN escapes: a file name fit for one line.
std::string printable(const std::string& text);
// The one error line on stderr: "zulctl: PREFIX WHERE: FIELD: MESSAGE".
void print_error_line(const std::string& where, const std::string& field,
                      const std::string& message,
                      const std::string& prefix = "");

uint32_t le32(const unsigned char* p);

// Record kinds by their stored size.
enum class Kind { kKey, kKek, kKekShort, kSsKey };
const char* kind_name(Kind kind);
size_t kind_size(Kind kind);

// A record file: its bytes in the stored layout, read from binary (exactly
// one record) or hex text (the same bytes as hexadecimal digits, white
// space allowed).
struct RecordFile {
  std::string path;
  std::string encoding;             // "binary" or "hex"
  size_t size = 0;                  // bytes read (binary) or decoded (hex)
  SecretBytes bytes{sizeof(_kek)};  // the record, when it is one
  bool known_kind = false;
  Kind kind = Kind::kKey;
};

// The largest file read as a record file.
inline constexpr size_t kMaxFileSize = size_t{64} * 1024;

// Reads |path| ("-": standard input). Sets |error| and returns false when
// the file cannot be read ("file: " and the reason) or holds no record
// ("size: " and the reason).
bool read_record_file(const std::string& path, RecordFile* out,
                      std::string* error);
// Reads |path| into |out| and requires a record of that kind (a _kek_short
// is accepted where a _kek is wanted, and widened). Fails with an error
// naming |path|.
void load_key(const std::string& path, _key* out);
void load_kek(const std::string& path, _kek* out);

// Not for secrets: the hex text is an ordinary string.
std::string to_hex(const unsigned char* p, size_t len);

// Where the report of what a command wrote goes: stdout, or stderr when
// stdout carries a record ("-" as an output); null with --quiet.
FILE* report_stream(const Common& common);
// Prints a report line (unless --quiet).
void report_line(const Common& common, const std::string& line);
// Reports the record of |kind| at |rec| written to |path|: its record
// kind, type, len and form on one line.
void report_written(const Common& common, const std::string& path,
                    const void* rec, Kind kind);
// Prints |label| and the secret bytes in hex, with --show-secret only.
void show_secret(const Common& common, const char* label,
                 const unsigned char* p, size_t len);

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

// True when the key driver answered the running command's last request
// that the persona does not exist (the library logs that answer).
bool persona_missing();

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
int cmd_persona(const std::vector<std::string>& argv);
int cmd_inspect(const std::vector<std::string>& argv);

}  // namespace zulctl

#endif  // ZUL_TOOLS_ZULCTL_ZULCTL_H_
