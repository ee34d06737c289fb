// SPDX-License-Identifier: Apache-2.0
// Internal key agreement of DH group-14 wrapping, shared by the wrap and the
// unwrap. Not exported.

#ifndef ZUL_PUBKEY_DH_INTERNAL_H_
#define ZUL_PUBKEY_DH_INTERNAL_H_

#include "zul_crypto.h"

// Agrees the shared secret z = y^x mod p between the peer value y held in
// |pub| and the private exponent x held in |priv| (both big-endian, first
// `len` bytes of buf; their types are not examined).
//
// Returns 0 with |session| holding type 0, len = byte count of z and buf = z
// big-endian of minimal length (at most 256 bytes; the bytes after it, up to
// byte 255, are zero). z is computed at its full 256 bytes and shifted into
// place in constant time; len is as secret as z (it tells z's leading zero
// bytes), so callers compute with it at most and never branch on it.
// Returns -1, with a log line, when |priv| is null, empty, longer than its
// buf or not convertible ("can't set dhDevPriv\n"), when |pub| is
// ("Invalid devPub\n"); |session| is then not written.
// Returns -1 without a log line when the agreement fails: a peer value of p
// or above, or one the libcrypto refuses (0, 1, p - 1, or a secret of 1).
// |session| then holds type 0, len 0xFFFFFFFF and 256 zero bytes.
namespace zul {

int dh_compute(const _kek* pub, const _kek* priv, _key* session);

}  // namespace zul

#endif  // ZUL_PUBKEY_DH_INTERNAL_H_
