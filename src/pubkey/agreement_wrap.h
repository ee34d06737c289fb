// SPDX-License-Identifier: Apache-2.0
// DEK wrapping under a public KEK by key agreement, written once for the two
// schemes that use it (DH group 14 and ECDH P-256). A wrap agrees a session
// key between a fresh pair and the KEK, encrypts the DEK with AES-256-CBC
// under an all-zero IV and stores the ciphertext and the fresh public key in
// a dh_payload (or, for long DEKs where the scheme allows, a dh_payload64);
// an unwrap reads the payload back, agrees the session key between the
// stored public key and the private KEK and decrypts.

#ifndef ZUL_PUBKEY_AGREEMENT_WRAP_H_
#define ZUL_PUBKEY_AGREEMENT_WRAP_H_

#include <stdint.h>

#include "zul_crypto.h"

namespace zul {

// The length a record gets when an operation could not give it one.
inline constexpr uint32_t kFailedLength = 0xFFFFFFFFu;

// The AES-256-CBC ciphertext length of |n| bytes with PKCS#7 padding.
constexpr uint32_t cbc_cipher_len(uint32_t n) { return 16 * (n / 16 + 1); }

// Which payload a wrapped record carries.
enum class PayloadForm { kNone, kShort, kLong };

// What differs between the schemes. A scheme's limits must make every
// ciphertext fit its payload (each scheme checks this at compile time with
// fits_payloads).
struct AgreementScheme {
  uint32_t wrapped_type;  // type of the wrapped record
  uint32_t peer_type;     // KEK type of the stored public key
  uint32_t max_dek_len;   // longest DEK the scheme wraps
  // Longest DEK stored in a dh_payload; longer ones go into a dh_payload64.
  uint32_t max_short_dek_len;
  // Logs the refusal of a DEK of |len| bytes, above max_dek_len.
  void (*log_dek_too_long)(uint32_t len);
  // Makes the fresh pair of a wrap; 0 or -1 (after its own lines). |call|
  // is the state the exported call gave agreement_wrap (or null).
  int (*generate)(void* call, _kek* pub, _kek* priv);
  // Agrees the session key (buf[0..31] of |session|) between |pub| and
  // |priv|; 0, or -1 leaving no key in |session|.
  int (*agree)(void* call, const _kek* pub, const _kek* priv, _key* session);
  // The payload a wrapped record of |len| bytes (1 to 400) carries; kNone
  // after the scheme's line when it carries none.
  PayloadForm (*stored_form)(uint32_t len);
  // Logs the refusal of a payload whose lengths exceed their fields.
  void (*log_payload_lengths)(uint32_t efek_len, uint32_t dpub_len);
  // Whether an unwrap logs a failed agreement itself.
  bool unwrap_logs_failed_agreement;
};

constexpr bool fits_payloads(uint32_t max_dek_len, uint32_t max_short_dek_len) {
  return max_dek_len <= DEK_MAXLEN &&
         cbc_cipher_len(max_short_dek_len) <= sizeof(dh_payload::efek) &&
         cbc_cipher_len(max_dek_len) <= sizeof(dh_payload64::efek);
}

// The two functions are the bodies of the schemes' exported wrap and unwrap:
// each opens the error-queue scope of the exported call, so no other
// library code calls them.

// Wraps |dek| (type 0, len 1 to the scheme's maximum) under the public |kek|
// into |edek|. Returns 0 with |edek| of the scheme's wrapped type, len the
// payload's size and buf the payload (the rest of buf as it was); or -1
// after the failure's lines, with |edek| untouched.
// |call| is handed to the scheme's functions: objects they share within the
// exported call.
int agreement_wrap(const AgreementScheme& scheme, void* call, const _key* dek,
                   _key* edek, const _kek* kek);

// Unwraps |edek| with the private |kek| into |dek|. Returns 0 with |dek|
// type 0, len the DEK's length and buf[0..len) the DEK. A record that is not
// of the scheme's type and form, or whose payload lengths exceed their
// fields, gives -1 with |dek| untouched; any later failure gives -1 with
// |dek| type 0 and len kFailedLength.
int agreement_unwrap(const AgreementScheme& scheme, void* call,
                     const _key* edek, _key* dek, const _kek* kek);

}  // namespace zul

#endif  // ZUL_PUBKEY_AGREEMENT_WRAP_H_
