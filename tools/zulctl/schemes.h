// SPDX-License-Identifier: Apache-2.0
//
// The wrapping schemes zulctl offers (ECDH, DH, RSA): their record types,
// the DEK lengths each wraps, and the library functions that make their
// keys and wrap and unwrap under them. One table; the subcommands look a
// scheme up instead of switching on it.

#ifndef ZUL_TOOLS_ZULCTL_SCHEMES_H_
#define ZUL_TOOLS_ZULCTL_SCHEMES_H_

#include <stdint.h>

#include <string>

#include "zulctl.h"

namespace zulctl {

struct Scheme {
  const char* word;           // on the command line: "ecdh", "dh", "rsa"
  const char* title;          // in messages: "ECDH"
  bool rsa;                   // RSA blobs carry no KEK type
  uint32_t pub_type;          // the public KEK's type (not RSA)
  uint32_t priv_type;         // the private KEK's type (not RSA)
  uint32_t wrapped_type;      // the type of a DEK wrapped under it
  const char* wrapped_words;  // "an ECDH-wrapped DEK"
  uint32_t max_dek;           // the longest DEK it wraps
  int (*genkey)(_kek* pub, _kek* priv);  // null for RSA
  const char* genkey_name;
  int (*genkey_short)(_kek_short* pub, _kek_short* priv);  // or null
  int (*wrap)(_key* dek, _key* edek, _kek* kek);
  const char* wrap_name;
  int (*unwrap)(_key* edek, _key* dek, _kek* kek);
};

// The RSA modulus size the library wraps under, in bits.
inline constexpr uint32_t kRsaBits = 2048;

// The scheme named |word|; a usage error for any other word.
const Scheme& parse_scheme(const Args& args, const std::string& word);
const Scheme& ecdh_scheme();
// The DH or ECDH scheme whose wrapped records have |type|, or null.
const Scheme* scheme_of_wrapped(uint32_t type);

// The header's name of a DH or ECDH KEK type, or null.
const char* kek_type_name(uint32_t type);
// "16 (KEK_TYPE_ECDH256_PRIV)", or the number alone.
std::string kek_type_words(uint32_t type);

}  // namespace zulctl

#endif  // ZUL_TOOLS_ZULCTL_SCHEMES_H_
