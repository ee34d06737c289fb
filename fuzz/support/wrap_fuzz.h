// SPDX-License-Identifier: Apache-2.0
// The fuzz targets of the two schemes that wrap a DEK under a session key
// agreed with a public KEK (ECDH P-256 and DH group 14): one input of an
// encryptDEK or decryptEDEK target, run and checked for a given scheme. The
// input layout and the properties are those in the comment at the top of
// each of the four *_fuzzer.cc files.

#ifndef ZUL_FUZZ_WRAP_FUZZ_H_
#define ZUL_FUZZ_WRAP_FUZZ_H_

#include <stddef.h>
#include <stdint.h>

#include "support/fuzz_support.h"

namespace zul_fuzz {

// What differs between the two schemes.
struct AgreementScheme {
  int (*wrap)(_key* dek, _key* edek, _kek* kek);
  int (*unwrap)(_key* edek, _key* dek, _kek* kek);
  uint32_t type;   // of a wrapped record
  size_t max_dek;  // the longest DEK a wrapped record holds: 47 or 79
  // False: one payload, a dh_payload, whatever the record's len (1..400);
  // true: the len is the payload's size, 312 (a dh_payload, DEKs up to 47
  // bytes) or 344 (a dh_payload64).
  bool len_selects_payload;
  const _kek FixedKeys::*pub;   // the fixed public KEK
  const _kek FixedKeys::*priv;  // and its private KEK
  // The oracles: the session key of a public value and a private KEK, and
  // whether a public value (KEK or ephemeral) is one of the scheme's.
  bool (*session_key)(const uint8_t* pub, size_t pub_len, const uint8_t* priv,
                      size_t priv_len, uint8_t out[32]);
  bool (*valid_public)(const uint8_t* pub, size_t pub_len);
  // The shape a wrapped record's dpub_len and dpub must have.
  bool (*dpub_shape)(const uint8_t* dpub, uint32_t dpub_len);
  // The reference wrapper, and the label its fixed ephemeral secret is
  // derived from.
  _key (*ref_wrap)(const Bytes& dek, const _kek& pub, const uint8_t eph[32]);
  const char* record_label;
  // What the checks of the scheme's own properties report.
  const char* not_wrapped_header;  // type or len of a wrapped record
  const char* not_dpub_shape;
  const char* invalid_ephemeral;
  const char* invalid_kek;
};

extern const AgreementScheme kDhScheme;
extern const AgreementScheme kEcdhScheme;

// One input of the scheme's encryptDEK target.
void wrap_one_input(const AgreementScheme& s, Input& in);

// Makes the valid wrapped record of the scheme's decryptEDEK target (a fixed
// 32-byte DEK under the fixed public KEK); run before the first input.
void prepare_unwrap(const AgreementScheme& s);
// One input of the scheme's decryptEDEK target.
void unwrap_one_input(const AgreementScheme& s, Input& in);

}  // namespace zul_fuzz

// The entry points of the encryptDEK and decryptEDEK targets of |scheme|.
#define ZUL_FUZZ_WRAP_TARGET(scheme)                                          \
  namespace {                                                                 \
  void prepare() {}                                                           \
  void run(::zul_fuzz::Input& in) { ::zul_fuzz::wrap_one_input(scheme, in); } \
  }                                                                           \
  ZUL_FUZZ_TARGET(prepare, run)
#define ZUL_FUZZ_UNWRAP_TARGET(scheme)                   \
  namespace {                                            \
  void prepare() { ::zul_fuzz::prepare_unwrap(scheme); } \
  void run(::zul_fuzz::Input& in) {                      \
    ::zul_fuzz::unwrap_one_input(scheme, in);            \
  }                                                      \
  }                                                      \
  ZUL_FUZZ_TARGET(prepare, run)

#endif  // ZUL_FUZZ_WRAP_FUZZ_H_
