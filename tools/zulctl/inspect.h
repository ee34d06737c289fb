// SPDX-License-Identifier: Apache-2.0
//
// Decoding and checking of stored records, for `zulctl inspect` and for
// the checks every subcommand makes on the records it is given.

#ifndef ZUL_TOOLS_ZULCTL_INSPECT_H_
#define ZUL_TOOLS_ZULCTL_INSPECT_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "zulctl.h"

namespace zulctl {

struct Finding {
  std::string field;
  std::string message;
};

// One decoded field: its name, the text shown and its JSON value.
struct Field {
  std::string name;
  std::string text;
  std::string json;
};

// A check that applies to some records only: unknown until it applies.
enum class Check { kNotApplicable, kPassed, kNotPassed };

struct Report {
  std::string file;
  bool readable = false;
  std::string encoding;
  size_t size = 0;
  std::string record;  // "_key", "_kek", "_kek_short", "_ss_key"
  bool has_type = false;
  uint32_t type = 0;
  std::string type_name;  // the header's constant, or ""
  std::string kind;       // what the record holds, in words
  bool has_len = false;
  uint32_t len = 0;
  std::string form;  // the payload form, or ""
  std::vector<Field> fields;
  bool lengths_fit = true;
  Check point_on_curve = Check::kNotApplicable;
  Check dh_value_in_range = Check::kNotApplicable;
  Check rsa_blob_well_formed = Check::kNotApplicable;
  std::vector<Finding> errors;
  std::vector<Finding> warnings;
};

// The modulus of an RSA key that type-1 blocks are compared with: a block
// that is not below it does not unwrap under that key.
struct RsaModulus {
  std::string name;  // the key's file
  unsigned char bytes[256];
};

// Reads and decodes |path|; compares an RSA block with |modulus| when
// given.
Report inspect_file(const std::string& path, bool show_secret,
                    const RsaModulus* modulus = nullptr);
// Decodes the record of |kind| at |bytes| (kind_size(kind) bytes).
Report inspect_bytes(const unsigned char* bytes, Kind kind, bool show_secret);

// The version of the objects report_json writes ("schema"), raised when a
// member changes meaning or goes away.
inline constexpr int kJsonSchema = 1;

std::string report_text(const Report& report);
std::string report_json(const Report& report);

// Fails with the first error of the record at |bytes|, named after |path|.
void require_sound(const std::string& path, const void* bytes, Kind kind);

}  // namespace zulctl

#endif  // ZUL_TOOLS_ZULCTL_INSPECT_H_
