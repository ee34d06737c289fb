// SPDX-License-Identifier: Apache-2.0
// DH group-14 wrapping: key pairs, the wrapped-record layout, the session
// key (first 32 bytes of the minimal-length shared secret), refusals and
// their log lines, and records stored by earlier builds.

// The tests use the classic low-level interfaces, as the library does.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/dh.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "pubkey/dh_internal.h"
#include "support/bignum_suite.h"
#include "support/rfc3526_group14.h"

namespace {

using namespace zul_test::bignum_suite;  // NOLINT(google-build-using-namespace)

// RFC 3526, section 3: the 2048-bit MODP group.
constexpr const char* kPrimeHex = zul_reference::kRfc3526Group14PrimeHex;

// A shared secret has a zero top byte with probability 1/256; this many
// tries miss one with probability below 1e-7.
constexpr int kShortSecretTries = 4096;

Bn prime() { return zul_test::bn_hex(kPrimeHex); }

Bytes value_of(const _kek& k) { return Bytes(k.buf, k.buf + k.len); }

_kek make_kek(uint32_t type, const Bytes& v) {
  _kek k;
  memset(&k, 0, sizeof(k));
  k.type = type;
  k.len = static_cast<uint32_t>(v.size());
  memcpy(k.buf, v.data(), v.size());
  return k;
}

_key make_dek(uint32_t len, uint32_t type = DEK_TYPE_PLAIN) {
  _key d;
  memset(&d, 0, sizeof(d));
  d.type = type;
  d.len = len;
  for (size_t i = 0; i < sizeof(d.buf); ++i) {
    d.buf[i] = static_cast<unsigned char>(i * 7 + 1);
  }
  return d;
}

_key filled_key(unsigned char fill) {
  _key k;
  memset(&k, fill, sizeof(k));
  return k;
}

struct KeyPair {
  _kek pub;
  _kek priv;
};

KeyPair gen_pair() {
  KeyPair kp;
  memset(&kp, 0, sizeof(kp));
  EXPECT_EQ(dh_GenKeyPair(&kp.pub, &kp.priv), 0);
  return kp;
}

// Unwrapping |edek| with |priv| succeeds and gives back |dek| as a plain
// DEK.
void expect_unwraps_to(_key* edek, _kek* priv, const _key& dek) {
  _key out = filled_key(0x77);
  ASSERT_EQ(dh_decryptEDEK(edek, &out, priv), 0);
  EXPECT_EQ(out.type, DEK_TYPE_PLAIN);
  ASSERT_EQ(out.len, dek.len);
  EXPECT_EQ(memcmp(out.buf, dek.buf, dek.len), 0);
}

// A fresh KEK pair in |kek|, a 32-byte DEK in |dek| and, in |edek|, that
// DEK wrapped under the pair.
void wrap_fresh(KeyPair* kek, _key* dek, _key* edek) {
  *kek = gen_pair();
  *dek = make_dek(32);
  *edek = filled_key(0);
  ASSERT_EQ(dh_encryptDEK(dek, edek, &kek->pub), 0);
}

// Wrapping |dek| under |pub| is refused: -1, the wrapped record (in a
// guarded record) untouched, and exactly |lines| in |log|.
void expect_wrap_refused(const LogCapture& log, _key* dek, _kek* pub,
                         const Texts& lines) {
  Guarded<_key> edek(0xC3);
  const _key before = *edek;
  EXPECT_EQ(dh_encryptDEK(dek, edek.get(), pub), -1);
  EXPECT_EQ(bytes_of(*edek), bytes_of(before));
  EXPECT_EQ(log.texts(), lines);
}

// Unwrapping |edek| with |priv| is refused before anything is written: -1,
// the DEK record untouched, and exactly |lines| in |log|.
void expect_unwrap_refused(const LogCapture& log, _key* edek, _kek* priv,
                           const Texts& lines) {
  _key out = filled_key(0x77);
  EXPECT_EQ(dh_decryptEDEK(edek, &out, priv), -1);
  EXPECT_EQ(bytes_of(out), bytes_of(filled_key(0x77)));
  EXPECT_EQ(log.texts(), lines);
}

// Unwrapping |edek| with |priv| fails as a decryption does: -1, a plain DEK
// record of len -1, and exactly |lines| in |log|.
void expect_unwrap_fails(const LogCapture& log, _key* edek, _kek* priv,
                         const Texts& lines) {
  _key out = filled_key(0x77);
  EXPECT_EQ(dh_decryptEDEK(edek, &out, priv), -1);
  EXPECT_EQ(out.type, DEK_TYPE_PLAIN);
  EXPECT_EQ(out.len, 0xFFFFFFFFu);
  EXPECT_EQ(log.texts(), lines);
}

// A KEK pair with a test-chosen short private exponent, so that the test's
// own exponentiations with it are cheap.
KeyPair short_exponent_pair() {
  Bn x(BN_new());
  EXPECT_EQ(BN_rand(x.get(), 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
  Bn y = mod_exp(bn_word(2).get(), x.get(), prime().get());
  return {make_kek(KEK_TYPE_DH_PUB, bn_bytes(y.get())),
          make_kek(KEK_TYPE_DH_PRIV, bn_bytes(x.get()))};
}

// z = y^x mod p, minimal big-endian, computed by the test.
Bytes shared_secret(const Bytes& y, const Bytes& x) {
  Bn z = mod_exp(bn(y).get(), bn(x).get(), prime().get());
  return bn_bytes(z.get());
}

// The session key of a shared secret: its first 32 bytes (zero-padded when
// shorter).
Bytes session_key_of(Bytes z) {
  z.resize(32, 0);
  return z;
}

dh_payload payload_of(const _key& edek) {
  dh_payload pl;
  memcpy(&pl, edek.buf, sizeof(pl));
  return pl;
}

// A type-5 record holding |dek| encrypted under |key| and |dpub|.
_key build_edek(const Bytes& key, const _key& dek, const Bytes& dpub) {
  _key edek;
  EXPECT_TRUE(zul_test::dh_wrapped_record(
      key.data(), Bytes(dek.buf, dek.buf + dek.len), dpub, &edek));
  return edek;
}

// ---------------------------------------------------------------------------

TEST(DhGroup, GetDhHoldsThe2048BitModpGroup) {
  LogCapture log;
  DH* dh = get_DH();
  ASSERT_NE(dh, nullptr);
  const BIGNUM* p = nullptr;
  const BIGNUM* g = nullptr;
  DH_get0_pqg(dh, &p, nullptr, &g);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(BN_cmp(p, prime().get()), 0);
  EXPECT_EQ(BN_num_bits(p), 2048);
  EXPECT_TRUE(BN_is_word(g, 2));
  const BIGNUM* x = nullptr;
  DH_get0_key(dh, nullptr, &x);
  EXPECT_EQ(x, nullptr);

  // p is a safe prime: p and (p - 1) / 2 are prime.
  BN_CTX* ctx = BN_CTX_new();
  EXPECT_EQ(BN_is_prime_ex(p, 20, ctx, nullptr), 1);
  Bn q(BN_dup(p));
  ASSERT_EQ(BN_rshift1(q.get(), q.get()), 1);
  EXPECT_EQ(BN_is_prime_ex(q.get(), 20, ctx, nullptr), 1);
  BN_CTX_free(ctx);
#if !defined(OPENSSL_IS_BORINGSSL)
  Bn builtin(BN_get_rfc3526_prime_2048(nullptr));
  EXPECT_EQ(BN_cmp(p, builtin.get()), 0);
#endif
  DH_free(dh);
  EXPECT_EQ(log.texts(), Texts{});
}

TEST(DhKeyPair, PublicValueIsTwoToThePrivateExponent) {
  LogCapture log;
  Bn p = prime();
  Bytes first_pub;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    _kek pub;
    _kek priv;
    memset(&pub, 0xA5, sizeof(pub));
    memset(&priv, 0x5A, sizeof(priv));
    ASSERT_EQ(dh_GenKeyPair(&pub, &priv), 0);
    EXPECT_EQ(pub.type, KEK_TYPE_DH_PUB);
    EXPECT_EQ(priv.type, KEK_TYPE_DH_PRIV);
    ASSERT_GE(pub.len, 1u);
    ASSERT_LE(pub.len, 256u);
    ASSERT_GE(priv.len, 1u);
    ASSERT_LE(priv.len, 256u);
    EXPECT_NE(pub.buf[0], 0) << "public value not minimal";
    EXPECT_NE(priv.buf[0], 0) << "private exponent not minimal";
    Bn x = bn(value_of(priv));
    EXPECT_GT(BN_num_bits(x.get()), 128);
    Bn y = mod_exp(bn_word(2).get(), x.get(), p.get());
    EXPECT_EQ(bn_bytes(y.get()), value_of(pub));
    EXPECT_TRUE(all_bytes(pub.buf + pub.len, KEK_MAXLEN - pub.len, 0xA5));
    EXPECT_TRUE(all_bytes(priv.buf + priv.len, KEK_MAXLEN - priv.len, 0x5A));
    if (i == 0) {
      first_pub = value_of(pub);
    } else {
      EXPECT_NE(value_of(pub), first_pub);
    }
  }
  EXPECT_EQ(log.texts(), Texts{});
}

TEST(DhWrap, LayoutSessionKeyAndRoundTrip) {
  KeyPair kek = gen_pair();
  for (uint32_t n : {1u, 15u, 16u, 31u, 32u, 47u}) {
    SCOPED_TRACE("DEK length " + std::to_string(n));
    LogCapture log;
    const _key dek = make_dek(n);
    _key dek_in = dek;
    _key edek = filled_key(0xC3);
    ASSERT_EQ(dh_encryptDEK(&dek_in, &edek, &kek.pub), 0);
    EXPECT_EQ(bytes_of(dek_in), bytes_of(dek));
    EXPECT_EQ(edek.type, DEK_TYPE_DH_ENC);
    EXPECT_EQ(edek.len, 312u);
    EXPECT_TRUE(all_bytes(edek.buf + 312, DEK_MAXLEN - 312, 0xC3))
        << "bytes behind the payload changed";

    const dh_payload pl = payload_of(edek);
    const uint32_t efek_len = 16 * (n / 16 + 1);
    ASSERT_EQ(pl.efek_len, efek_len);
    ASSERT_GE(pl.dpub_len, 1u);
    ASSERT_LE(pl.dpub_len, 256u);
    EXPECT_NE(pl.dpub[0], 0) << "dpub not minimal";
    EXPECT_TRUE(all_bytes(pl.efek + efek_len, 48 - efek_len, 0));
    EXPECT_TRUE(all_bytes(pl.dpub + pl.dpub_len, 256 - pl.dpub_len, 0));

    // The session key, derived independently, opens the ciphertext.
    const Bytes key = session_key_of(shared_secret(
        Bytes(pl.dpub, pl.dpub + pl.dpub_len), value_of(kek.priv)));
    Bytes plain;
    ASSERT_TRUE(zul_test::aes_256_cbc(
        false, key.data(), Bytes(pl.efek, pl.efek + efek_len), &plain));
    EXPECT_EQ(plain, Bytes(dek.buf, dek.buf + n));

    _key out = filled_key(0x77);
    ASSERT_EQ(dh_decryptEDEK(&edek, &out, &kek.priv), 0);
    EXPECT_EQ(out.type, DEK_TYPE_PLAIN);
    ASSERT_EQ(out.len, n);
    EXPECT_EQ(memcmp(out.buf, dek.buf, n), 0);
    EXPECT_EQ(log.texts(), Texts{});
  }
}

TEST(DhWrap, EveryWrapIsFresh) {
  KeyPair kek = gen_pair();
  _key dek = make_dek(32);
  _key a = filled_key(0);
  _key b = filled_key(0);
  ASSERT_EQ(dh_encryptDEK(&dek, &a, &kek.pub), 0);
  ASSERT_EQ(dh_encryptDEK(&dek, &b, &kek.pub), 0);
  const dh_payload pa = payload_of(a);
  const dh_payload pb = payload_of(b);
  EXPECT_NE(Bytes(pa.dpub, pa.dpub + pa.dpub_len),
            Bytes(pb.dpub, pb.dpub + pb.dpub_len));
  EXPECT_NE(memcmp(pa.efek, pb.efek, sizeof(pa.efek)), 0);
}

TEST(DhWrap, RefusesDeksItCannotHold) {
  KeyPair kek = gen_pair();
  struct Case {
    uint32_t type;
    uint32_t len;
    const char* line;
  };
  const Case cases[] = {
      {0, 0, "Invalid fek > len : 0, type : 0 \n"},
      {0, 401, "Invalid fek > len : 401, type : 0 \n"},
      {0, 0xFFFFFFFFu, "Invalid fek > len : -1, type : 0 \n"},
      {1, 32, "Invalid fek > len : 32, type : 1 \n"},
      {5, 32, "Invalid fek > len : 32, type : 5 \n"},
      // Within 1..400, but the ciphertext would overrun efek.
      {0, 48, "Invalid fek > len : 48, max len : 47 \n"},
      {0, 79, "Invalid fek > len : 79, max len : 47 \n"},
      {0, 400, "Invalid fek > len : 400, max len : 47 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    _key dek = make_dek(c.len, c.type);
    expect_wrap_refused(log, &dek, &kek.pub, Texts{c.line});
  }
}

TEST(DhUnwrap, RefusesRecordsOfOtherTypesAndLengths) {
  KeyPair kek;
  _key dek, good;
  ASSERT_NO_FATAL_FAILURE(wrap_fresh(&kek, &dek, &good));
  struct Case {
    uint32_t type;
    uint32_t len;
    const char* line;
  };
  const Case cases[] = {
      {DEK_TYPE_ECDH256_ENC, 312, "Invalid edek > len : 312, type : 6 \n"},
      {DEK_TYPE_PLAIN, 312, "Invalid edek > len : 312, type : 0 \n"},
      {DEK_TYPE_DH_ENC, 0, "Invalid edek > len : 0, type : 5 \n"},
      {DEK_TYPE_DH_ENC, 401, "Invalid edek > len : 401, type : 5 \n"},
      {DEK_TYPE_DH_ENC, 0xFFFFFFFFu, "Invalid edek > len : -1, type : 5 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    _key edek = good;
    edek.type = c.type;
    edek.len = c.len;
    expect_unwrap_refused(log, &edek, &kek.priv, Texts{c.line});
  }
}

TEST(DhUnwrap, ReadsThePayloadWhateverTheLengthInRange) {
  KeyPair kek;
  _key dek, edek;
  ASSERT_NO_FATAL_FAILURE(wrap_fresh(&kek, &dek, &edek));
  for (uint32_t len : {1u, 100u, 400u}) {
    SCOPED_TRACE(len);
    LogCapture log;
    edek.len = len;
    expect_unwraps_to(&edek, &kek.priv, dek);
    EXPECT_EQ(log.texts(), Texts{});
  }
}

TEST(DhUnwrap, RefusesStoredLengthsBeyondTheirFields) {
  KeyPair kek;
  _key dek, good;
  ASSERT_NO_FATAL_FAILURE(wrap_fresh(&kek, &dek, &good));
  const dh_payload pl = payload_of(good);
  struct Case {
    uint32_t efek_len;
    uint32_t dpub_len;
  };
  const Case cases[] = {{49, pl.dpub_len},
                        {64, pl.dpub_len},
                        {0xFFFFFFFFu, pl.dpub_len},
                        {pl.efek_len, 257},
                        {pl.efek_len, 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    const std::string line =
        "Invalid edek payload > efek_len : " +
        std::to_string(static_cast<int>(c.efek_len)) +
        ", dpub_len : " + std::to_string(static_cast<int>(c.dpub_len)) + " \n";
    SCOPED_TRACE(line);
    LogCapture log;
    Guarded<_key> edek;
    *edek = good;
    dh_payload bad = pl;
    bad.efek_len = c.efek_len;
    bad.dpub_len = c.dpub_len;
    memcpy(edek->buf, &bad, sizeof(bad));
    expect_unwrap_refused(log, edek.get(), &kek.priv, Texts{line});
  }
}

TEST(DhWrap, PublicKekOfNoUsableLength) {
  KeyPair kek = gen_pair();
  _key dek = make_dek(32);
  for (uint32_t len : {0u, 517u, 600u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(len);
    LogCapture log;
    Guarded<_kek> pub;
    *pub = kek.pub;
    pub->len = len;
    expect_wrap_refused(
        log, &dek, pub.get(),
        Texts{"Invalid devPub\n", "failed to compute session key"});
  }
  LogCapture log;
  _key edek = filled_key(0xC3);
  EXPECT_EQ(dh_encryptDEK(&dek, &edek, nullptr), -1);
  EXPECT_EQ(bytes_of(edek), bytes_of(filled_key(0xC3)));
  EXPECT_EQ(log.texts(),
            (Texts{"Invalid devPub\n", "failed to compute session key"}));
}

TEST(DhUnwrap, PrivateKekOfNoUsableLength) {
  KeyPair kek;
  _key dek, edek;
  ASSERT_NO_FATAL_FAILURE(wrap_fresh(&kek, &dek, &edek));
  const Texts expected{"can't set dhDevPriv\n",
                       "failed to compute session key"};
  for (uint32_t len : {0u, 517u, 600u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(len);
    LogCapture log;
    Guarded<_kek> priv;
    *priv = kek.priv;
    priv->len = len;
    expect_unwrap_fails(log, &edek, priv.get(), expected);
  }
  LogCapture log;
  _key out = filled_key(0x77);
  EXPECT_EQ(dh_decryptEDEK(&edek, &out, nullptr), -1);
  EXPECT_EQ(out.len, 0xFFFFFFFFu);
  EXPECT_EQ(log.texts(), expected);
}

// The longest KEK records, both halves zero-padded on the left to
// KEK_MAXLEN bytes, wrap and unwrap as their minimal forms do.
TEST(DhWrap, KeksOfTheLongestLengthRoundTrip) {
  LogCapture log;
  KeyPair kek = gen_pair();
  auto padded = [](const _kek& k) {
    Bytes v(KEK_MAXLEN, 0);
    std::copy(k.buf, k.buf + k.len, v.end() - k.len);
    return make_kek(k.type, v);
  };
  _kek pub = padded(kek.pub);
  _kek priv = padded(kek.priv);
  ASSERT_EQ(pub.len, KEK_MAXLEN);
  ASSERT_EQ(priv.len, KEK_MAXLEN);
  const _key dek = make_dek(32);
  _key dek_in = dek;
  _key edek = filled_key(0);
  ASSERT_EQ(dh_encryptDEK(&dek_in, &edek, &pub), 0);
  expect_unwraps_to(&edek, &priv, dek);
  expect_unwraps_to(&edek, &kek.priv, dek);
  EXPECT_EQ(log.texts(), Texts{});
}

// Peer values no build agrees with: outside 2 .. p - 2, or reducing to 1.
std::vector<std::pair<std::string, Bytes>> rejected_peer_values() {
  Bn p = prime();
  Bn p_minus_1(BN_dup(p.get()));
  BN_sub_word(p_minus_1.get(), 1);
  Bn p_plus_2(BN_dup(p.get()));
  BN_add_word(p_plus_2.get(), 2);
  return {{"0", Bytes{0}},
          {"1", Bytes{1}},
          {"p - 1", bn_bytes(p_minus_1.get())},
          {"p", bn_bytes(p.get())},
          {"p + 2", bn_bytes(p_plus_2.get())},
          {"2^2048 - 1", Bytes(256, 0xFF)}};
}

TEST(DhCompute, FailedAgreementIsAFailure) {
  KeyPair kek = gen_pair();
  for (const auto& [name, value] : rejected_peer_values()) {
    SCOPED_TRACE(name);
    LogCapture log;
    const _kek peer = make_kek(KEK_TYPE_DH_PUB, value);
    _key session = filled_key(0x3C);
    EXPECT_EQ(zul::dh_compute(&peer, &kek.priv, &session), -1);
    EXPECT_EQ(session.type, DEK_TYPE_PLAIN);
    EXPECT_EQ(session.len, 0xFFFFFFFFu);
    EXPECT_TRUE(all_bytes(session.buf, 256, 0)) << "no partial secret left";
    EXPECT_EQ(log.texts(), Texts{});
  }
}

// A private exponent of q = (p - 1) / 2 takes every peer value of the
// group 2 generates (the quadratic residues) to a secret of 1, which no
// build agrees to.
TEST(DhCompute, SecretOfOneIsAFailure) {
  Bn q(BN_dup(prime().get()));
  ASSERT_EQ(BN_rshift1(q.get(), q.get()), 1);
  const _kek priv = make_kek(gen_pair().priv.type, bn_bytes(q.get()));
  for (const unsigned peer_value : {2u, 4u, 9u}) {
    SCOPED_TRACE(peer_value);
    LogCapture log;
    const _kek peer =
        make_kek(KEK_TYPE_DH_PUB, Bytes{static_cast<uint8_t>(peer_value)});
    _key session = filled_key(0x3C);
    EXPECT_EQ(zul::dh_compute(&peer, &priv, &session), -1);
    EXPECT_EQ(session.len, 0xFFFFFFFFu);
    EXPECT_TRUE(all_bytes(session.buf, 256, 0)) << "no partial secret left";
    EXPECT_EQ(log.texts(), Texts{});
  }
}

TEST(DhWrap, NoRecordFromAFailedAgreement) {
  _key dek = make_dek(32);
  for (const auto& [name, value] : rejected_peer_values()) {
    SCOPED_TRACE(name);
    LogCapture log;
    _kek pub = make_kek(KEK_TYPE_DH_PUB, value);
    _key edek = filled_key(0xC3);
    EXPECT_EQ(dh_encryptDEK(&dek, &edek, &pub), -1);
    EXPECT_EQ(bytes_of(edek), bytes_of(filled_key(0xC3)));
    EXPECT_EQ(log.texts(), Texts{"failed to compute session key"});
  }
}

TEST(DhUnwrap, NoDekFromAFailedAgreement) {
  KeyPair kek = gen_pair();
  const _key dek = make_dek(32);
  // Each record decrypts under the all-zero key that a failed agreement
  // would leave behind: an unwrap that went on would succeed.
  const Bytes zero_key(32, 0);
  for (const auto& [name, value] : rejected_peer_values()) {
    SCOPED_TRACE(name);
    LogCapture log;
    _key edek = build_edek(zero_key, dek, value);
    expect_unwrap_fails(log, &edek, &kek.priv,
                        Texts{"failed to compute session key"});
  }
}

TEST(DhUnwrap, WrongPrivateKekFailsInThePaddingCheck) {
  KeyPair right = gen_pair();
  KeyPair wrong = gen_pair();
  _key dek = make_dek(32);
  _key edek = filled_key(0);
  // A wrong key yields well-formed padding now and then; take a record
  // where it does not.
  bool padding_fails = false;
  for (int i = 0; i < 64 && !padding_fails; ++i) {
    ASSERT_EQ(dh_encryptDEK(&dek, &edek, &right.pub), 0);
    const dh_payload pl = payload_of(edek);
    const Bytes key = session_key_of(shared_secret(
        Bytes(pl.dpub, pl.dpub + pl.dpub_len), value_of(wrong.priv)));
    Bytes ignored;
    padding_fails = !zul_test::aes_256_cbc(
        false, key.data(), Bytes(pl.efek, pl.efek + 48), &ignored);
  }
  ASSERT_TRUE(padding_fails);
  LogCapture log;
  expect_unwrap_fails(log, &edek, &wrong.priv,
                      Texts{"aes_decrypt error : 30\n"});
}

TEST(DhSharedSecret, ShortEncodingOnTheUnwrappingSide) {
  KeyPair kek = gen_pair();
  Bn p = prime();
  Bn y = bn(value_of(kek.pub));
  Bn e(BN_new());
  Bn z;
  for (int i = 0; i < kShortSecretTries; ++i) {
    ASSERT_EQ(BN_rand(e.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 1);
    z = mod_exp(y.get(), e.get(), p.get());
    if (BN_num_bytes(z.get()) < 256) break;
  }
  ASSERT_LT(BN_num_bytes(z.get()), 256);
  const Bytes z_bytes = bn_bytes(z.get());
  const Bytes dpub =
      bn_bytes(mod_exp(bn_word(2).get(), e.get(), p.get()).get());

  // The agreement yields the minimal encoding, zeros behind it.
  LogCapture log;
  const _kek peer = make_kek(KEK_TYPE_DH_PUB, dpub);
  _key session = filled_key(0x3C);
  ASSERT_EQ(zul::dh_compute(&peer, &kek.priv, &session), 0);
  EXPECT_EQ(session.type, DEK_TYPE_PLAIN);
  ASSERT_EQ(session.len, z_bytes.size());
  EXPECT_EQ(Bytes(session.buf, session.buf + session.len), z_bytes);
  EXPECT_TRUE(all_bytes(session.buf + session.len, 256 - session.len, 0));

  // A record keyed with the first 32 bytes of that encoding unwraps.
  const _key dek = make_dek(32);
  _key edek = build_edek(session_key_of(z_bytes), dek, dpub);
  expect_unwraps_to(&edek, &kek.priv, dek);
  EXPECT_EQ(log.texts(), Texts{});
}

TEST(DhSharedSecret, ShortEncodingOnTheWrappingSide) {
  KeyPair kek = short_exponent_pair();
  _key dek = make_dek(32);
  _key edek = filled_key(0);
  Bytes z;
  for (int i = 0; i < kShortSecretTries; ++i) {
    ASSERT_EQ(dh_encryptDEK(&dek, &edek, &kek.pub), 0);
    const dh_payload pl = payload_of(edek);
    z = shared_secret(Bytes(pl.dpub, pl.dpub + pl.dpub_len),
                      value_of(kek.priv));
    if (z.size() < 256) break;
  }
  ASSERT_LT(z.size(), 256u);
  const dh_payload pl = payload_of(edek);
  Bytes plain;
  ASSERT_TRUE(zul_test::aes_256_cbc(false, session_key_of(z).data(),
                                    Bytes(pl.efek, pl.efek + pl.efek_len),
                                    &plain));
  EXPECT_EQ(plain, Bytes(dek.buf, dek.buf + 32));

  LogCapture log;
  expect_unwraps_to(&edek, &kek.priv, dek);
  EXPECT_EQ(log.texts(), Texts{});
}

// The agreement as the libcrypto gives it through DH_compute_key, with the
// caller clearing the bytes behind a short secret: the minimal form the
// session key is taken from. Made apart from the library.
Bytes libcrypto_minimal_secret(const Bytes& y, const Bytes& x) {
  DH* dh = DH_new();
  Bn p = prime();
  Bn g = bn_word(2);
  Bn priv = bn(x);
  Bn peer = bn(y);
  Bytes out(256, 0);
  int n = -1;
  if (dh != nullptr && DH_set0_pqg(dh, p.get(), nullptr, g.get()) == 1) {
    (void)p.release();
    (void)g.release();
    if (DH_set0_key(dh, nullptr, priv.get()) == 1) {
      (void)priv.release();
      n = DH_compute_key(out.data(), peer.get(), dh);
    }
  }
  DH_free(dh);
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Stored agreements whose secrets start with one to three zero bytes, seen
// from both sides: the holder of x unwrapping a record whose dpub is 2^e,
// and a wrap with e as its fresh exponent under the public KEK 2^x. The
// secret, its length and the bytes around it are what the libcrypto's own
// minimal encoding gives, and a record keyed with its first 32 bytes
// unwraps.
TEST(DhSharedSecret, LeadingZeroBytesAreShiftedOutOnBothSides) {
  const auto cases = zul_test::read_data_cases("dh_short_secrets.txt");
  ASSERT_EQ(3u, cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("case"));
    const Bytes x = zul_test::hex(c.at("x"));
    const Bytes e = zul_test::hex(c.at("e"));
    const size_t zeros = std::stoul(c.at("zeros"));
    const Bytes gx =
        bn_bytes(mod_exp(bn_word(2).get(), bn(x).get(), prime().get()).get());
    const Bytes ge =
        bn_bytes(mod_exp(bn_word(2).get(), bn(e).get(), prime().get()).get());
    const Bytes z = shared_secret(ge, x);
    ASSERT_EQ(256 - zeros, z.size()) << "the stored case lost its zero bytes";
    ASSERT_EQ(z, shared_secret(gx, e));
    ASSERT_EQ(z, libcrypto_minimal_secret(ge, x));
    ASSERT_EQ(z, libcrypto_minimal_secret(gx, e));

    const struct {
      const char* side;
      Bytes peer;
      Bytes own;
    } sides[] = {{"unwrapping, with x", ge, x}, {"wrapping, with e", gx, e}};
    for (const auto& side : sides) {
      SCOPED_TRACE(side.side);
      LogCapture log;
      const _kek peer = make_kek(KEK_TYPE_DH_PUB, side.peer);
      const _kek own = make_kek(KEK_TYPE_DH_PRIV, side.own);
      _key session = filled_key(0x3C);
      ASSERT_EQ(zul::dh_compute(&peer, &own, &session), 0);
      EXPECT_EQ(session.type, DEK_TYPE_PLAIN);
      ASSERT_EQ(session.len, z.size());
      EXPECT_EQ(Bytes(session.buf, session.buf + session.len), z);
      EXPECT_TRUE(all_bytes(session.buf + session.len, 256 - session.len, 0));
      EXPECT_TRUE(all_bytes(session.buf + 256, DEK_MAXLEN - 256, 0x3C))
          << "bytes behind the element changed";
      EXPECT_EQ(log.texts(), Texts{});
    }

    // The holder of x unwraps a record keyed as the wrapping side keys it.
    LogCapture log;
    const _key dek = make_dek(32);
    _key edek = build_edek(session_key_of(z), dek, ge);
    _kek priv = make_kek(KEK_TYPE_DH_PRIV, x);
    expect_unwraps_to(&edek, &priv, dek);
    EXPECT_EQ(log.texts(), Texts{});
  }
}

TEST(DhStoredRecords, EveryBuildUnwrapsThem) {
  const auto cases = zul_test::read_data_cases("dh_records.txt");
  ASSERT_FALSE(cases.empty());
  Bn p = prime();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("case"));
    StoredCase stored;
    ASSERT_NO_FATAL_FAILURE(read_stored_case(c, "pub", "priv", &stored));
    auto& [pub, priv, edek, dek] = stored;
    // The stored pair is a pair.
    EXPECT_EQ(
        bn_bytes(
            mod_exp(bn_word(2).get(), bn(value_of(priv)).get(), p.get()).get()),
        value_of(pub));
    LogCapture log;
    _key out = filled_key(0x77);
    ASSERT_EQ(dh_decryptEDEK(&edek, &out, &priv), 0);
    EXPECT_EQ(out.type, DEK_TYPE_PLAIN);
    EXPECT_EQ(Bytes(out.buf, out.buf + out.len), dek);
    EXPECT_EQ(log.texts(), Texts{});
  }
}

// Calls |fn| with three arguments, the way an operations table calls its
// entries. A call through another function type is what is being tested,
// so it is kept out of clang's function-type check.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
int call_with_three_args(void* fn, void* a, void* b, void* c) {
  return reinterpret_cast<int (*)(void*, void*, void*)>(fn)(a, b, c);
}

TEST(DhExports, SharedLibrarySymbols) {
  void* lib = dlopen(ZUL_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"_Z6get_DHv", "dh_GenKeyPair", "dh_encryptDEK", "dh_decryptEDEK",
        "dh_crypt_stub", "rsa_crypt_stub"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(dlsym(lib, name), nullptr);
  }
  // One do-nothing function under two names.
  void* stub = dlsym(lib, "dh_crypt_stub");
  EXPECT_EQ(stub, dlsym(lib, "rsa_crypt_stub"));
  EXPECT_EQ(dh_crypt_stub(), 0);
  EXPECT_EQ(rsa_crypt_stub(), 0);
  // Called the way an operations table would call it.
  _key a = filled_key(1);
  if (stub != nullptr) {
    EXPECT_EQ(call_with_three_args(stub, &a, &a, &a), 0);
  }
  EXPECT_EQ(bytes_of(a), bytes_of(filled_key(1)));
  EXPECT_EQ(dlsym(lib, "_Z10dh_computePK4_kekS1_P4_key"), nullptr);
  EXPECT_EQ(dlsym(lib, "dh_compute"), nullptr);
  dlclose(lib);
}

}  // namespace
