// SPDX-License-Identifier: Apache-2.0
// One table of point encodings, with one answer each, for every place a
// P-256 public key enters the library: the KEK of a wrap, the point stored
// in a wrapped record, the peer of a given-key derivation and the KEK of a
// fresh-pair derivation. The answers are the same on every backend, so a
// record that passes here passes on the device.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/agreement_override.h"
#include "support/bytes.h"
#include "support/guarded_record.h"
#include "support/library_keys.h"
#include "support/log_capture.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace {

using zul_test::Bytes;
using zul_test::content_of;
using zul_test::KekPair;
using zul_test::key_record;

// Forms of the uncompressed point |u| (0x04 || x || y).
struct Form {
  const char* name;
  Bytes (*make)(const Bytes& u);
  bool accepted;
};

Bytes x_of(const Bytes& u) { return Bytes(u.begin() + 1, u.begin() + 33); }
unsigned char parity(const Bytes& u) { return u[64] & 1; }
Bytes with_prefix(unsigned char first, Bytes rest) {
  rest.insert(rest.begin(), first);
  return rest;
}
Bytes xy_of(const Bytes& u) { return Bytes(u.begin() + 1, u.end()); }

const Form kForms[] = {
    {"uncompressed", [](const Bytes& u) { return u; }, true},
    {"compressed",
     [](const Bytes& u) { return with_prefix(0x02 | parity(u), x_of(u)); },
     true},
    {"hybrid",
     [](const Bytes& u) { return with_prefix(0x06 | parity(u), xy_of(u)); },
     false},
    {"hybrid with the other parity",
     [](const Bytes& u) { return with_prefix(0x07 ^ parity(u), xy_of(u)); },
     false},
    {"infinity", [](const Bytes&) { return Bytes{0x00}; }, false},
    {"unknown first byte",
     [](const Bytes& u) { return with_prefix(0x05, xy_of(u)); }, false},
    {"one byte short",
     [](const Bytes& u) { return Bytes(u.begin(), u.end() - 1); }, false},
    {"one byte long",
     [](const Bytes& u) {
       Bytes b = u;
       b.push_back(0x00);
       return b;
     },
     false},
    {"off the curve",
     [](const Bytes& u) {
       Bytes b = u;
       b[64] ^= 0x01;
       return b;
     },
     false},
    // Leading zero bytes are dropped before a point is read.
    {"uncompressed after a zero byte",
     [](const Bytes& u) { return with_prefix(0x00, u); }, true},
};

const KekPair& kek() {
  static const KekPair pair = zul_test::library_kek_pair();
  return pair;
}

_key plain_dek() {
  _key dek{};
  dek.type = DEK_TYPE_PLAIN;
  dek.len = 32;
  for (int i = 0; i < 32; ++i)
    dek.buf[i] = static_cast<unsigned char>(0xA0 + i);
  return dek;
}

class PointForms : public ::testing::Test {
 protected:
  zul_test::LogCapture log_;
};

TEST_F(PointForms, KekOfAWrap) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    _key dek = plain_dek(), edek{}, back{};
    _kek pub =
        key_record<_kek>(KEK_TYPE_ECDH256_PUB, f.make(content_of(kek().pub)));
    ASSERT_EQ(ecdh_encryptDEK(&dek, &edek, &pub), f.accepted ? 0 : -1);
    if (!f.accepted) continue;
    _kek priv = kek().priv;
    ASSERT_EQ(ecdh_decryptEDEK(&edek, &back, &priv), 0);
    EXPECT_EQ(Bytes(back.buf, back.buf + back.len),
              Bytes(dek.buf, dek.buf + 32));
  }
}

TEST_F(PointForms, PointStoredInAWrappedRecord) {
  _key dek = plain_dek(), wrapped{};
  _kek pub = kek().pub;
  ASSERT_EQ(ecdh_encryptDEK(&dek, &wrapped, &pub), 0);
  dh_payload payload;
  memcpy(&payload, wrapped.buf, sizeof(payload));
  const Bytes stored(payload.dpub, payload.dpub + payload.dpub_len);
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    const Bytes point = f.make(stored);
    dh_payload altered = payload;
    memset(altered.dpub, 0, sizeof(altered.dpub));
    memcpy(altered.dpub, point.data(), point.size());
    altered.dpub_len = static_cast<uint32_t>(point.size());
    _key edek = wrapped, back{};
    memcpy(edek.buf, &altered, sizeof(altered));
    _kek priv = kek().priv;
    ASSERT_EQ(ecdh_decryptEDEK(&edek, &back, &priv), f.accepted ? 0 : -1);
    if (f.accepted) {
      EXPECT_EQ(Bytes(back.buf, back.buf + back.len),
                Bytes(dek.buf, dek.buf + 32));
    }
  }
}

// A given-key request carries the peer's point; the secret must be the one
// its uncompressed form gives.
TEST_F(PointForms, PeerOfAGivenKeyDerivation) {
  const KekPair peer = zul_test::library_kek_pair();
  const Bytes peer_point = content_of(peer.pub);
  const Bytes expected =
      zul_test::ecdh_session_key(peer_point, content_of(kek().priv));
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    _kek_short given{};
    const Bytes point = f.make(peer_point);
    given.len = static_cast<uint32_t>(point.size());
    memcpy(given.buf, point.data(), point.size());
    _key request{}, result{};
    request.type = DEK_TYPE_ECDH256_ENC;
    request.len = sizeof(_kek_short);
    memcpy(request.buf, &given, sizeof(given));
    _kek priv = kek().priv;
    ASSERT_EQ(ecdh_deriveSS(&request, &result, &priv), f.accepted ? 0 : -1);
    if (!f.accepted) continue;
    _ss_key ss;
    memcpy(&ss, result.buf, sizeof(ss));
    EXPECT_EQ(Bytes(ss.buf, ss.buf + ss.len), expected);
  }
}

TEST_F(PointForms, KekOfAFreshPairDerivation) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    _key request{}, result{};
    request.type = DEK_TYPE_SS_REQUEST;
    _kek pub =
        key_record<_kek>(KEK_TYPE_ECDH256_PUB, f.make(content_of(kek().pub)));
    ASSERT_EQ(ecdh_deriveSS(&request, &result, &pub), f.accepted ? 0 : -1);
    if (!f.accepted) continue;
    // The fresh public key and the caller's private KEK give the same secret.
    _kek_short fresh;
    _ss_key ss;
    memcpy(&fresh, result.buf, sizeof(fresh));
    memcpy(&ss, result.buf + sizeof(fresh), sizeof(ss));
    EXPECT_EQ(
        Bytes(ss.buf, ss.buf + ss.len),
        zul_test::ecdh_session_key(Bytes(fresh.buf, fresh.buf + fresh.len),
                                   content_of(kek().priv)));
  }
}

}  // namespace
