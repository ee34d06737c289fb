// SPDX-License-Identifier: Apache-2.0
// Internal building blocks of ECDH on NIST P-256: the byte encodings of
// points and scalars, the SHA-256 derivation and the key agreement on
// records and on byte strings. Not exported; none opens an error-queue
// scope (their exported callers do).
//
// Encodings: a public point is the 65-byte uncompressed point 0x04 || x || y
// (the compressed form 0x02/0x03 || x is read too, the hybrid form never);
// a private scalar is big-endian of minimal length (1 to 32 bytes). Points
// are read after a round trip through a big number, so leading zero bytes of
// a given point are dropped before it is decoded.

#ifndef ZUL_PUBKEY_ECDH_INTERNAL_H_
#define ZUL_PUBKEY_ECDH_INTERNAL_H_

#include <stddef.h>

#include "common/backend.h"
#include "zul_crypto.h"

namespace zul {

// The key objects of one exported call, released when the call ends (the
// library keeps no state between calls). Every key is made from the curve's
// name, and points are decoded on the group of the key they meet, so a call
// builds no group of its own. A pair generated on the call stays here and is
// the private side of the call's agreements: the fresh scalar is never
// encoded and loaded again.
class P256Call {
 public:
  P256Call() = default;
  P256Call(const P256Call&) = delete;
  P256Call& operator=(const P256Call&) = delete;

  // The key of the pair generated on this call, or null before one is.
  EC_KEY* pair() const { return pair_.get(); }
  // Takes |key|, a generated pair, as the call's pair.
  void keep_pair(EC_KEY* key) { pair_.reset(key); }

 private:
  EcKeyPtr pair_;
};

// Generates a P-256 pair into |pub| and |priv|, logging failures under
// |name|; on success |call| (when not null) keeps the pair's key. Returns 0;
// or -1 with both records untouched when no pair could be made, or all zero
// when writing it failed.
int ecdh_gen_pair(P256Call* call, const char* name, _kek* pub, _kek* priv);
int ecdh_gen_pair(P256Call* call, const char* name, _kek_short* pub,
                  _kek_short* priv);

// Writes the public point of |key| into |out| (256 bytes, zero-filled first,
// before the arguments are tested). Returns the number of bytes written
// (65), or -1 with |out| all zero.
int ecdh_getDPub(BN_CTX* ctx, const EC_KEY* key, unsigned char* out);

// Decodes the |len| bytes at |point| as a point of |group| and makes it, with
// |group|, the public key of |key|. Returns 0, or -1 for null objects, a
// negative |len|, or bytes that do not name a point of the curve.
int ecdh_setDPub(BN_CTX* ctx, const EC_GROUP* group, const unsigned char* point,
                 int len, EC_KEY* key);

// Reads the |len| bytes at |scalar| (big-endian, any length) and makes them
// the private key of |key|, a P-256 key. |ctx| is only tested. Returns 0, or
// -1 for null objects, a negative |len|, another group, or a value outside
// 1 .. n - 1. The scalar is read at 32 bytes and its range checked in
// constant time: only whether it is in range is released.
int ecdh_setDPri(BN_CTX* ctx, const unsigned char* scalar, int len,
                 EC_KEY* key);

// Derivation callback of the key agreement: writes SHA-256 of the |inlen|
// bytes at |in| into |out| and sets |*outlen| to 32. Returns |out|, or null
// (nothing written, nothing logged) when |*outlen| offers fewer than 32.
void* ecdh_sha256(const void* in, size_t inlen, void* out, size_t* outlen);

// Agrees a session key between the peer's public point in |pub| and the
// private scalar in |priv| (each record's len and first len bytes of buf);
// when |call| holds a generated pair, its key is the private side and
// |priv|, the record that generation wrote, is not read:
// |session| gets type 0, len 32 and SHA-256 of the shared x coordinate in
// buf[0..31], the rest zero. Returns 0, or -1 with all 408 bytes of
// |session| zero: a key length above 516, a refused key, or an agreement
// that failed after both keys were loaded.
int ecdh_compute(const _kek* pub, const _kek* priv, _key* session);
int ecdh_compute(P256Call* call, const _kek* pub, const _kek* priv,
                 _key* session);

// The same agreement on byte strings into |ss| (len 32, the digest), with
// the same use of the pair |call| holds.
// Returns 0, or -1 with all 36 bytes of |ss| zero.
int __ecdh_compute(const unsigned char* pub, unsigned int pub_len,
                   const unsigned char* priv, unsigned int priv_len,
                   _ss_key* ss);
int __ecdh_compute(P256Call* call, const unsigned char* pub,
                   unsigned int pub_len, const unsigned char* priv,
                   unsigned int priv_len, _ss_key* ss);

}  // namespace zul

#endif  // ZUL_PUBKEY_ECDH_INTERNAL_H_
