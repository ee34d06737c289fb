// SPDX-License-Identifier: Apache-2.0
// The pieces the families of operations share (operations/shared.h).

#include "support/operations/shared.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "support/allocation_interposer.h"
#include "support/bytes.h"
#include "support/fixed_random.h"
#include "support/library_keys.h"
#include "support/operations.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_test {

void secret(const std::string& name, const Bytes& bytes) {
  zul_alloc::add_secret(name, bytes);
}

void secret(const std::string& name, const uint8_t* p, size_t len) {
  zul_alloc::add_secret(name, Bytes(p, p + len));
}

// A plain DEK of |len| bytes of material, the rest of the record 0x3C.
_key plain_key(unsigned len, const std::string& label) {
  _key k;
  memset(&k, 0x3C, sizeof(k));
  k.type = DEK_TYPE_PLAIN;
  k.len = len;
  const Bytes m = material(label, len);
  memcpy(k.buf, m.data(), len);
  return k;
}

KekPair ecdh_kek_pair() {
  KekPair p;
  EXPECT_EQ(ecdh_GenKeyPair(&p.pub, &p.priv), 0);
  EXPECT_EQ(p256_public(content_or_empty(p.priv)), content_or_empty(p.pub));
  return p;
}

KekPair dh_kek_pair() {
  KekPair p;
  EXPECT_EQ(dh_GenKeyPair(&p.pub, &p.priv), 0);
  return p;
}

// The pair a key generation or wrap will draw first from kCallSeed.
KekPair learn_pair(int (*generate)(_kek*, _kek*)) {
  KekPair probe{};
  if (!zul_alloc::FixedRandom::available()) return probe;
  zul_alloc::FixedRandom::restart(kCallSeed);
  EXPECT_EQ(generate(&probe.pub, &probe.priv), 0);
  return probe;
}

// Registers the secrets of an ECDH agreement of |d| with the point |q|:
// the shared x coordinate and its digest, the session key.
void ecdh_agreement_secrets(const std::string& what, const Bytes& d,
                            const Bytes& q) {
  const Bytes x = ecdh_shared_x(q, d);
  if (x.empty()) return;
  secret(what + " shared secret", x);
  secret(what + " session key", sha256(x));
}

// Registers the secrets of the DH agreement of exponent |x| with |y|: the
// shared secret z and the session key, its first 32 bytes.
void dh_agreement_secrets(const std::string& what, const Bytes& x,
                          const Bytes& y) {
  const Bytes z = mod_exp(y, x, bn_bytes(group14_prime()));
  if (z.size() < 32) return;
  secret(what + " shared secret", z);
  secret(what + " session key", Bytes(z.begin(), z.begin() + 32));
}

// The ephemeral public key stored in a wrapped DEK of either payload: the
// 312-byte one of DH and ECDH records, or the 344-byte one of ECDH records.
Bytes stored_public_key(const _key& edek) {
  uint32_t dpub_len;
  memcpy(&dpub_len, edek.buf + 4, 4);
  const size_t at = edek.len == sizeof(dh_payload64)
                        ? offsetof(dh_payload64, dpub)
                        : offsetof(dh_payload, dpub);
  if (dpub_len > 256) return {};
  return Bytes(edek.buf + at, edek.buf + at + dpub_len);
}

}  // namespace zul_test
