// SPDX-License-Identifier: Apache-2.0
// Independent computations made straight with the libcrypto and never
// through the library: what an operation's result must be, and which
// secrets it handles. The tests, the fuzz targets and the seed generator all
// check the library against these, so a comparison with one of them compares
// two implementations.
//
// Functions returning Bytes give an empty result when no value exists (a
// point off the curve, a product at infinity, bad padding); the bool ones
// return false then. A libcrypto that cannot allocate ends the process.

#ifndef ZUL_TESTING_SUPPORT_ORACLES_H_
#define ZUL_TESTING_SUPPORT_ORACLES_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "common/backend.h"
#include "support/bytes.h"
#include "zul_crypto.h"

namespace zul_test {

// ---------------------------------------------------------------------------
// Hashing and fixed material.

Bytes sha256(const Bytes& data);
Bytes hmac_sha256(const Bytes& key, const Bytes& data);

// Distinctive key material: the SHA-256 chain of |label|, |len| bytes.
Bytes material(const std::string& label, size_t len);

// |n| bytes from the libcrypto's generator.
Bytes random_bytes(size_t n);

// ---------------------------------------------------------------------------
// Big numbers (the library's own owner types).

zul::BignumPtr bn(const uint8_t* p, size_t n);
zul::BignumPtr bn(const Bytes& b);
zul::BignumPtr bn_hex(const char* hex);
zul::BignumPtr bn_word(unsigned long w);

// Minimal big-endian encoding (empty for zero).
Bytes bn_bytes(const BIGNUM* b);
// The 32-byte big-endian form of |n| (which must be below 2^256).
Bytes bn_to_32(const BIGNUM* n);

// base^e mod m; null on error.
zul::BignumPtr mod_exp(const BIGNUM* base, const BIGNUM* e, const BIGNUM* m);
// The same on big-endian byte strings, the result minimal; empty on error.
Bytes mod_exp(const Bytes& base, const Bytes& e, const Bytes& m);

// ---------------------------------------------------------------------------
// ECDH on P-256.

// One group for the whole process.
const EC_GROUP* p256();

// The uncompressed encoding of d * G for the big-endian scalar |scalar|.
Bytes p256_public(const Bytes& scalar);
// The raw shared secret Z, the x coordinate of d * Q as 32 bytes, for the
// encoded point |point| and the scalar |scalar|.
Bytes ecdh_shared_x(const Bytes& point, const Bytes& scalar);
// SHA-256 of Z: the session key or secret both sides must agree.
Bytes ecdh_session_key(const Bytes& point, const Bytes& scalar);

// The same session key on raw record fields: Q is |pub| after dropping its
// leading zero bytes, in one of the forms a stored point may take
// (compressed or uncompressed; not hybrid), d is |priv|.
bool ecdh_session_key(const uint8_t* pub, size_t pub_len, const uint8_t* priv,
                      size_t priv_len, uint8_t out[32]);
// True when |pub| (leading zero bytes dropped) decodes as a P-256 point in
// one of the forms a stored point may take.
bool ecdh_valid_point(const uint8_t* pub, size_t pub_len);

// ---------------------------------------------------------------------------
// Finite-field DH on the RFC 3526 group-14 prime, generator 2.

// The prime, written out independently of the library.
const BIGNUM* group14_prime();
// The prime a DH object holds.
Bytes prime_of(const DH* dh);

// True when 2 <= y <= p - 2.
bool dh_valid_public(const uint8_t* pub, size_t pub_len);
// The first 32 bytes of the minimal big-endian encoding of y^x mod p (zero
// padded); false unless |pub| is a valid public value.
bool dh_session_key(const uint8_t* pub, size_t pub_len, const uint8_t* priv,
                    size_t priv_len, uint8_t out[32]);

// The reference writer of the agreement-wrapped records (DH and ECDH):
// into |edek|, a zeroed record of |type| whose payload, a dh_payload or,
// when |long_payload|, a dh_payload64, holds |cipher| and |dpub|. False,
// the record zeroed but for its type, when either does not fit its field.
bool agreement_record(uint32_t type, bool long_payload, const Bytes& cipher,
                      const Bytes& dpub, _key* edek);
// A DH wrapped record written by agreement_record: a type-5 record whose
// dh_payload holds |dek| encrypted under the session key |key| and the
// sender's public value |dpub|. False when the encryption fails (the record
// is written all the same, with an empty ciphertext) or a field does not
// fit.
bool dh_wrapped_record(const uint8_t key[32], const Bytes& dek,
                       const Bytes& dpub, _key* edek);

// ---------------------------------------------------------------------------
// Raw RSA.

// The parts of an rsa_keypair blob: M, modulus, X, private exponent (16-bit
// big-endian lengths).
struct RsaBlob {
  Bytes n, d;
};
bool read_rsa_blob(const uint8_t* buf, size_t len, RsaBlob* out);

// True when (v^65537)^d == v mod n for a fixed v: d belongs to n.
bool rsa_pair_consistent(const RsaBlob& k);
// The primes of n from the exponents e = 65537 and d; false when they are
// not found.
bool rsa_factor(const RsaBlob& k, Bytes* p, Bytes* q);

// in^exp mod n into exactly |out_len| big-endian bytes; false when the input
// is not below n, n is zero, or the result does not fit.
bool rsa_power(const uint8_t* in, size_t in_len, const uint8_t* n, size_t n_len,
               const uint8_t* exp, size_t exp_len, uint8_t* out,
               size_t out_len);

// ---------------------------------------------------------------------------
// AES-256-CBC with PKCS#7 padding under a zero IV.

// False when the padding does not check out or the length is not a whole
// number of blocks (decryption); |out| is then empty.
bool aes_256_cbc(bool encrypt, const uint8_t key[32], const uint8_t* in,
                 size_t len, Bytes* out);
bool aes_256_cbc(bool encrypt, const uint8_t key[32], const Bytes& in,
                 Bytes* out);
bool aes_cbc_encrypt(const uint8_t key[32], const uint8_t* in, size_t len,
                     Bytes* out);
bool aes_cbc_decrypt(const uint8_t key[32], const uint8_t* in, size_t len,
                     Bytes* out);
// Empty on failure.
Bytes aes_cbc_encrypt(const Bytes& key, const Bytes& plain);
Bytes aes_cbc_decrypt(const Bytes& key, const Bytes& cipher);

}  // namespace zul_test

#endif  // ZUL_TESTING_SUPPORT_ORACLES_H_
