// SPDX-License-Identifier: Apache-2.0
// Key material of the emulated driver's personas and the authenticated
// encryption of its wrapped DEKs. Uses libcrypto directly and nothing of the
// library under test.

#ifndef ZUL_TESTING_EMULATOR_KEYS_H_
#define ZUL_TESTING_EMULATOR_KEYS_H_

#include <stddef.h>
#include <stdint.h>

#include "zul_crypto.h"

namespace zul_emulator {
namespace keys {

inline constexpr size_t kSymKeyLen = 32;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;

// RFC 3526 2048-bit MODP group (group 14) prime, hexadecimal; generator 2.
extern const char* const kGroup14PrimeHex;

// A persona's keys: the symmetric key and its four KEK records, indexed by
// type - 13 (13 DH public, 14 DH private, 15 P-256 public, 16 P-256 private).
struct PersonaKeys {
  unsigned char sym[kSymKeyLen];
  _kek keks[4];
};

// Fills |out| with a fresh random symmetric key and fresh DH group-14 and
// P-256 key pairs in KEK records (type and len set, the rest of buf zero).
// Returns false on a libcrypto failure; |out| is then all zero.
bool generate(PersonaKeys* out);

// Zero-fills |len| bytes at |p|; never elided.
void cleanse(void* p, size_t len);

// AES-256-GCM under |key| with a fresh random nonce and associated data
// |aad|. Writes nonce || ciphertext || tag (|len| + kNonceLen + kTagLen
// bytes) to |out|. Returns false on failure (|out| is then undefined).
bool seal(const unsigned char* key, const unsigned char* aad, size_t aad_len,
          const unsigned char* in, size_t len, unsigned char* out);

// Opens |sealed_len| bytes of nonce || ciphertext || tag written by seal()
// into |out| (sealed_len - kNonceLen - kTagLen bytes). Returns false when
// the input is too short (nothing written) or does not authenticate (|out|
// then zero).
bool unseal(const unsigned char* key, const unsigned char* aad, size_t aad_len,
            const unsigned char* sealed, size_t sealed_len, unsigned char* out);

}  // namespace keys
}  // namespace zul_emulator

#endif  // ZUL_TESTING_EMULATOR_KEYS_H_
