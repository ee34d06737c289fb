// SPDX-License-Identifier: Apache-2.0
// Configuration of the emulated key driver without C++: a line-based file
// and a few environment variables, read by the LD_PRELOAD build when it is
// loaded (preload/preload_init.cc). docs/emulator.md describes the format.
//
// File lines (words separated by blanks; blank lines and lines starting
// with '#' are skipped; each setting may appear any number of times):
//   persona ID [locked|unlocked]   a persona (unlocked unless said)
//   key_dump CONTENT               the key-dump file's content (one word);
//                                  "key_dump absent" makes the file absent
//   fault CODE NTH ERRNO           the NTH request (1: the first) of CODE
//                                  (DEK_GET_KEK, DEK_ENCRYPT_DEK,
//                                  DEK_DECRYPT_DEK, DEK_IS_KEK_AVAIL) fails
//                                  with ERRNO (a name such as EIO, or 1 to
//                                  4095)
//   log_capacity N                 requests the log keeps (0 to 1048576)
//   device present|absent          whether /dev/dek_req can be opened
// Environment (applied after the file, each overriding it):
//   ZUL_EMULATOR_CONFIG=FILE          the file above
//   ZUL_EMULATOR_PERSONAS=ID[:locked|:unlocked],...   replaces the personas
//   ZUL_EMULATOR_KEY_DUMP=CONTENT     as key_dump
//   ZUL_EMULATOR_FAULTS=CODE:NTH:ERRNO,...            added to the faults
//   ZUL_EMULATOR_LOG_CAPACITY=N       as log_capacity
// Any other variable starting with ZUL_EMULATOR_ is an error (a misspelt
// name would otherwise go unnoticed). Without any of them the driver starts
// as it always has: persona 0 present and unlocked, key-dump file "0".
// A secure-execution process (getauxval(AT_SECURE) != 0: set-user-ID,
// set-group-ID or with file capabilities) ignores the variables, and so
// never opens the file: it starts as without them.
//
// Errors name the place (file and line, or variable and item) and the
// problem, never the value found there: the file may be one its reader
// should not see.

#ifndef ZUL_TESTING_EMULATOR_EMULATOR_CONFIG_H_
#define ZUL_TESTING_EMULATOR_EMULATOR_CONFIG_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// Beside this header, in the source tree and where it is installed.
#include "emulator.h"

namespace zul_emulator {

// The |nth| request (1: the next) of |code| on a device descriptor from now
// on fails with -1 and errno |err|; an nth of 0 arms nothing. Several may be
// armed at once, for the same code or others; each is used up when it falls
// due. A fail_next_errno, fail_next_result or answer_next injection pending
// for the same request takes precedence (the nth failure is used up all the
// same). reset() disarms them. Emulated driver only.
void fail_nth(unsigned long code, uint64_t nth, int err);

namespace config {

inline constexpr size_t kMaxLogCapacity = size_t{1} << 20;

struct PersonaSetting {
  int id;
  bool locked;
};

struct Fault {
  unsigned long code;
  uint64_t nth;
  int err;
};

struct Config {
  // False: persona 0, unlocked.
  bool personas_given = false;
  std::vector<PersonaSetting> personas;
  bool key_dump_present = true;
  std::string key_dump = "0";
  std::vector<Fault> faults;
  size_t log_capacity = kDefaultRequestLogCapacity;
  bool device_present = true;
};

// The request code of a name such as "DEK_ENCRYPT_DEK"; false if unknown.
bool request_code(const std::string& name, unsigned long* code);
// The errno value of a name such as "EIO" or of a number from 1 to 4095.
bool errno_value(const std::string& text, int* err);

// Adds one file line to |config|. False with |error| naming the problem
// (without the line's place); |config| may then be partly changed.
bool parse_line(const std::string& line, Config* config, std::string* error);
// Every line of |text|; an error reads "WHERE:LINE: problem".
bool parse_text(const std::string& text, const std::string& where,
                Config* config, std::string* error);
// The file at |path|, which must be a regular file (a FIFO is refused
// without waiting for a writer); an error reads "PATH:LINE: problem" or
// names why the file cannot be read.
bool parse_file(const std::string& path, Config* config, std::string* error);
// The environment |entries| ("NAME=VALUE", as in environ): the file named by
// ZUL_EMULATOR_CONFIG, then the other variables. An error names the
// variable (or the file and line).
bool parse_environment(const std::vector<std::string>& entries, Config* config,
                       std::string* error);

// Brings the emulated driver to |config|, from reset(). False with |error|
// when a persona cannot be created.
bool apply_config(const Config& config, std::string* error);

// Applies the environment |entries| as parse_environment reads them; with
// |secure_execution| it ignores them (one line on stderr when any starts
// with ZUL_EMULATOR_) and applies the defaults. On an invalid configuration
// it writes one line to stderr ("zul_emulator: PROBLEM; ..."), leaves the
// driver without personas, key-dump file or device (opening /dev/dek_req
// fails with ENOENT) and returns false.
bool configure(const std::vector<std::string>& entries, bool secure_execution);

// What the LD_PRELOAD build does when it is loaded: configure() with this
// process's environment and getauxval(AT_SECURE).
bool configure_from_environment();

}  // namespace config
}  // namespace zul_emulator

#endif  // ZUL_TESTING_EMULATOR_EMULATOR_CONFIG_H_
