// SPDX-License-Identifier: Apache-2.0
// Constant-time probe. Every exported operation runs with its secret inputs
// (private KEKs, plain DEKs, AES and HMAC keys, hashed secrets, the records
// the key driver opens) marked undefined for valgrind memcheck right before
// the call, and everything the call hands back marked defined right after.
// Memcheck then reports each conditional jump and each memory address
// computed from a marked byte. What the library releases on purpose goes
// through zul::ct::declassify, which this build
// (ZUL_CONSTANT_TIME_VALIDATION) turns into a "defined" mark.
// scripts/constant-time.sh runs the program under memcheck and sorts the
// reports by where they arise; each case announces itself in memcheck's log
// first, so that its reports can be told apart.
//
// Inputs are random, and fixed where a rare path must be taken every run:
// DH secrets with one to three leading zero bytes, a 31-byte and a 33-byte
// ECDH scalar, RSA blocks without the marker or with a length byte above
// 250. Outside valgrind the marks do nothing and the program checks the
// results alone.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/dh.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>
#include <valgrind/memcheck.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "support/agreement_override.h"
#include "support/bytes.h"
#include "support/data_cases.h"
#include "support/ecdh_vectors.h"
#include "support/exported_surface.h"
#include "support/guarded_record.h"
#include "support/library_keys.h"
#include "support/log_capture.h"
#include "support/oracles.h"
#include "support/rfc3526_group14.h"
#include "zul_crypto.h"

namespace {

using ecdh_vectors::stored;
using zul_test::content_of;
using zul_test::key_record;
using zul_test::random_bytes;
using Bn = zul::BignumPtr;
using zul_test::bn;
using zul_test::bn_bytes;
using zul_test::bn_word;
using zul_test::LogCapture;
using zul_test::mod_exp;
using Bytes = std::vector<unsigned char>;
using Lines = std::vector<std::string>;

// ---------------------------------------------------------------------------
// Marking.

struct Span {
  const void* p;
  size_t n;
};

template <typename T>
Span whole(const T& v) {
  return {&v, sizeof(v)};
}

// Runs |call| with the bytes of |secrets| undefined, then marks them, the
// bytes of |results| and the call's own result defined again: from there on
// they are the caller's to look at.
template <typename Call>
int run_marked(std::initializer_list<Span> secrets,
               std::initializer_list<Span> results, Call call) {
  for (const Span& s : secrets) VALGRIND_MAKE_MEM_UNDEFINED(s.p, s.n);
  int rc = call();
  VALGRIND_MAKE_MEM_DEFINED(&rc, sizeof(rc));
  for (const Span& s : secrets) VALGRIND_MAKE_MEM_DEFINED(s.p, s.n);
  for (const Span& r : results) VALGRIND_MAKE_MEM_DEFINED(r.p, r.n);
  return rc;
}

// ---------------------------------------------------------------------------
// Inputs.

template <typename Record>
Record zeroed() {
  return zul_test::filled<Record>(0);
}

_key plain_dek(uint32_t len) {
  _key dek = zeroed<_key>();
  dek.type = DEK_TYPE_PLAIN;
  dek.len = len;
  const Bytes b = random_bytes(len);
  if (len != 0) memcpy(dek.buf, b.data(), len);
  return dek;
}

Bytes dek_of(const _key& k) {
  return Bytes(k.buf, k.buf + (k.len <= DEK_MAXLEN ? k.len : 0));
}

// The span of a key record's meaningful bytes.
template <typename Record>
Span key_bytes(const Record& r) {
  return {r.buf, r.len <= sizeof(r.buf) ? r.len : 0};
}

// DH group 14.
Bn dh_prime() {
  return zul_test::bn_hex(zul_reference::kRfc3526Group14PrimeHex);
}

Bytes dh_public_of(const Bytes& x) {
  return bn_bytes(
      mod_exp(bn_word(2).get(), bn(x).get(), dh_prime().get()).get());
}

// A type-5 record wrapping |dek| for the holder of exponent |x|, made by the
// test with ephemeral exponent |e|: the session key is the first 32 bytes
// of the minimal form of z = (2^e)^x.
_key dh_record(const Bytes& x, const Bytes& e, const _key& dek) {
  const Bytes dpub = dh_public_of(e);
  Bytes z =
      bn_bytes(mod_exp(bn(dpub).get(), bn(x).get(), dh_prime().get()).get());
  z.resize(z.size() < 32 ? 32 : z.size(), 0);
  _key edek;
  EXPECT_TRUE(zul_test::dh_wrapped_record(z.data(), dek_of(dek), dpub, &edek));
  return edek;
}

// The secret part of a wrapped record: the ciphertext of either payload.
Span efek_of(const _key& edek) {
  uint32_t efek_len;
  memcpy(&efek_len, edek.buf, sizeof(efek_len));
  return {edek.buf + 8, efek_len <= 80 ? efek_len : 0};
}

// RSA: the private exponent of an rsa_keypair blob.
Span rsa_exponent(const _kek& pair) {
  const uint32_t m = (pair.buf[0] << 8) | pair.buf[1];
  const uint32_t x = (pair.buf[2 + m] << 8) | pair.buf[3 + m];
  return {pair.buf + 4 + m, x};
}

// The 256-byte block |block| encrypted under the pair's public key by the
// test.
_key rsa_sealed(const Bytes& block, const _kek& pair) {
  const uint32_t m = (pair.buf[0] << 8) | pair.buf[1];
  Bn c =
      mod_exp(bn(block).get(), bn_word(65537).get(), bn(pair.buf + 2, m).get());
  _key edek = zeroed<_key>();
  edek.type = DEK_TYPE_RSA_ENC;
  edek.len = 256;
  const Bytes v = bn_bytes(c.get());
  memcpy(edek.buf + 256 - v.size(), v.data(), v.size());
  return edek;
}

Bytes rsa_block(const Bytes& marker, unsigned char length_byte,
                const Bytes& dek) {
  Bytes block(256, 0);
  memcpy(block.data(), marker.data(), 4);
  block[5] = length_byte;
  memcpy(block.data() + 6, dek.data(), dek.size());
  return block;
}

const Bytes kMarker = {0x5A, 0x55, 0x4C, 0x4B};

const zul_test::DataCase& stored_case(const char* file, size_t index) {
  static std::map<std::string, std::vector<zul_test::DataCase>> cache;
  auto& cases = cache[file];
  if (cases.empty()) cases = zul_test::read_data_cases(file);
  if (index >= cases.size()) abort();
  return cases[index];
}

template <typename Record>
Record stored_record(const zul_test::DataCase& c, const char* key) {
  Record r = zeroed<Record>();
  EXPECT_TRUE(zul_test::record_from_hex(c.at(key), &r)) << key;
  return r;
}

// ---------------------------------------------------------------------------
// The operations, by family. Each checks what it was handed back.

void aes_round_trip(bool damaged) {
  const Bytes key = random_bytes(32);
  _key dek = plain_dek(32);
  unsigned char iv[16] = {};
  unsigned char cipher[48];
  Bytes k = key;
  ASSERT_EQ(48,
            run_marked({key_bytes(dek), {k.data(), 32}}, {whole(cipher)}, [&] {
              return aes_encrypt(dek.buf, 32, k.data(), iv, cipher);
            }));
  Bytes check;
  ASSERT_TRUE(zul_test::aes_256_cbc(true, key.data(), dek_of(dek), &check));
  EXPECT_EQ(check, Bytes(cipher, cipher + 48));
  if (damaged) cipher[47] ^= 0x01;
  unsigned char out[48];
  LogCapture log;
  const int rc = run_marked({{k.data(), 32}}, {whole(out)}, [&] {
    return aes_decrypt(cipher, 48, k.data(), iv, out);
  });
  if (damaged) {
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(Lines{"aes_decrypt error : 30\n"}, log.texts());
  } else {
    ASSERT_EQ(32, rc);
    EXPECT_EQ(dek_of(dek), Bytes(out, out + 32));
    EXPECT_EQ(Lines{}, log.texts());
  }
}

void sha256_of_secret() {
  Bytes data = random_bytes(32);
  unsigned char out[32];
  ASSERT_EQ(0, run_marked({{data.data(), 32}}, {whole(out)},
                          [&] { return hashSHA256(out, data.data(), 32); }));
  EXPECT_EQ(zul_test::sha256(data), Bytes(out, out + 32));
}

void hmac_with_secret_key(size_t key_len) {
  Bytes key = random_bytes(key_len);
  Bytes data = random_bytes(40);
  unsigned char out[32];
  ASSERT_EQ(0, run_marked({{key.data(), key_len}, {data.data(), 40}},
                          {whole(out)}, [&] {
                            return hmacSHA256(out, data.data(), 40, key.data(),
                                              static_cast<unsigned>(key_len));
                          }));
  unsigned char expected[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key_len), data.data(), 40,
       expected, &n);
  EXPECT_EQ(Bytes(expected, expected + 32), Bytes(out, out + 32));
}

void generated_deks() {
  _key a = zeroed<_key>(), b = zeroed<_key>();
  ASSERT_EQ(0, run_marked({}, {whole(a)}, [&] { return generate_dek(&a); }));
  DekCrypto* service = DekCrypto::getInstance();
  ASSERT_NE(nullptr, service);
  ASSERT_EQ(0, run_marked({}, {whole(b)}, [&] { return service->genDek(&b); }));
  EXPECT_EQ(32u, a.len);
  EXPECT_EQ(32u, b.len);
  EXPECT_NE(dek_of(a), dek_of(b));
  EXPECT_EQ(1, service->isValid(100));
  _key dead = plain_dek(32);
  run_marked({whole(dead)}, {whole(dead)}, [&] {
    zeroOut(&dead);
    return 0;
  });
  EXPECT_EQ(Bytes(sizeof(_key), 0), zul_test::bytes_of(dead));
}

// The kernel path, through the emulated driver.
constexpr int kUser = 7117;

void kernel_path() {
  zul_control::reset();
  ASSERT_TRUE(zul_control::add_persona(kUser));
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser);
  ASSERT_NE(nullptr, ctx);
  EXPECT_EQ(0, is_flg_set(ctx, 1));
  EXPECT_EQ(1, is_kek_available(ctx, KEK_TYPE_ECDH256_PRIV));
  EXPECT_EQ(1, zul_drv_is_kek_avail(ctx->fd, kUser, KEK_TYPE_DH_PRIV));

  const _key dek = plain_dek(32);
  DekCrypto* service = DekCrypto::getInstance();
  ASSERT_NE(nullptr, service);
  enum Way { kEntryPoints, kService, kDriver };
  const struct {
    const char* name;
    Way way;
    int wrapped;  // what a wrap returns
  } ways[] = {
      {"encrypt_dek, decrypt_edek", kEntryPoints, zul_control::kWrappedDekType},
      {"DekCrypto", kService, zul_control::kWrappedDekType},
      {"zul_drv_encrypt_dek, zul_drv_decrypt_dek", kDriver, 0},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    _key in = dek;
    _key edek = zeroed<_key>();
    EXPECT_EQ(w.wrapped,
              run_marked({key_bytes(in)}, {whole(in), whole(edek)}, [&] {
                switch (w.way) {
                  case kEntryPoints:
                    return encrypt_dek(ctx, &in, &edek);
                  case kService:
                    return service->encryptDEK(ctx, &in, &edek);
                  case kDriver:
                    break;
                }
                return zul_drv_encrypt_dek(ctx->fd, kUser, &in, &edek);
              }));
    _key out = zeroed<_key>();
    ASSERT_EQ(0, run_marked({key_bytes(edek)}, {whole(edek), whole(out)}, [&] {
                switch (w.way) {
                  case kEntryPoints:
                    return decrypt_edek(ctx, &edek, 0, &out);
                  case kService:
                    return service->decryptEDEK(ctx, &edek, 0, &out);
                  case kDriver:
                    break;
                }
                return zul_drv_decrypt_dek(ctx->fd, kUser, &edek, &out);
              }));
    EXPECT_EQ(dek_of(dek), dek_of(out));
  }
  _kek priv = zeroed<_kek>();
  ASSERT_EQ(0, run_marked({}, {whole(priv)}, [&] {
              return zul_drv_get_kek(ctx->fd, kUser, KEK_TYPE_ECDH256_PRIV,
                                     &priv);
            }));
  EXPECT_EQ(zul_control::kek_bytes(kUser, KEK_TYPE_ECDH256_PRIV),
            zul_test::bytes_of(priv));
  free_ZUL_CRYPTO(ctx);
}

void no_secret_helpers() {
  zul_control::set_key_dump("1");
  EXPECT_EQ(1, is_key_dump_enabled());
  zul_control::remove_key_dump();
  DH* dh = get_DH();
  ASSERT_NE(nullptr, dh);
  DH_free(dh);
  EXPECT_EQ(0, dh_crypt_stub());
  EXPECT_EQ(0, rsa_crypt_stub());
  const timeval a = {10, 500000}, b = {12, 250000};
  timeval diff;
  EXPECT_EQ(1750, timeval_diff(&a, &b, &diff));
}

// ---------------------------------------------------------------------------
// Either agreement scheme.

struct KeyPair {
  _kek pub = zeroed<_kek>();
  _kek priv = zeroed<_kek>();
};

// A key pair made by |gen|, the scheme's GenKeyPair, under marks.
KeyPair key_pair(int (*gen)(_kek*, _kek*)) {
  KeyPair p;
  EXPECT_EQ(0, run_marked({}, {whole(p.pub), whole(p.priv)},
                          [&] { return gen(&p.pub, &p.priv); }));
  return p;
}

// Unwraps |edek| with |priv| through |decrypt|, the scheme's decryptEDEK,
// under marks; returns the result, |*dek| the record.
int unwrap_with(int (*decrypt)(_key*, _key*, _kek*), _key edek, _kek priv,
                _key* dek) {
  *dek = zeroed<_key>();
  return run_marked({key_bytes(priv), efek_of(edek)}, {whole(*dek)},
                    [&] { return decrypt(&edek, dek, &priv); });
}

// ---------------------------------------------------------------------------
// ECDH.

KeyPair ecdh_pair() { return key_pair(ecdh_GenKeyPair); }

int ecdh_unwrap(_key edek, _kek priv, _key* dek) {
  return unwrap_with(ecdh_decryptEDEK, edek, priv, dek);
}

void ecdh_key_pairs() {
  ecdh_pair();
  _kek_short pub = zeroed<_kek_short>(), priv = zeroed<_kek_short>();
  ASSERT_EQ(0, run_marked({}, {whole(pub), whole(priv)},
                          [&] { return ecdh_gen_keypair(&pub, &priv); }));
  EXPECT_EQ(zul_test::p256_public(content_of(priv)), content_of(pub));
}

void ecdh_round_trip(uint32_t dek_len) {
  const KeyPair kek = ecdh_pair();
  _key dek = plain_dek(dek_len);
  _key edek = zeroed<_key>();
  _kek pub = kek.pub;
  ASSERT_EQ(0, run_marked({key_bytes(dek)}, {whole(edek)},
                          [&] { return ecdh_encryptDEK(&dek, &edek, &pub); }));
  _key out;
  ASSERT_EQ(0, ecdh_unwrap(edek, kek.priv, &out));
  EXPECT_EQ(dek_of(dek), dek_of(out));
  // The same through the operations table every context carries.
  _kek priv = kek.priv;
  _key again = zeroed<_key>();
  ASSERT_EQ(0,
            run_marked({key_bytes(priv), efek_of(edek)}, {whole(again)}, [&] {
              return ecdh_ops.decryptEDEK(&edek, &again, &priv);
            }));
  EXPECT_EQ(dek_of(dek), dek_of(again));
}

// The stored records, under the 32-byte scalar of kek1 and the 31-byte
// scalar of kek2.
void ecdh_stored_records() {
  ASSERT_EQ(31u, stored("kek2_priv").size());
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    SCOPED_TRACE(name);
    const std::string n(name);
    const bool kek1 = stored("kek_of_" + n) == Bytes{1};
    const _kek priv = key_record<_kek>(
        KEK_TYPE_ECDH256_PRIV, stored(kek1 ? "kek1_priv" : "kek2_priv"));
    _key out;
    ASSERT_EQ(0, ecdh_unwrap(zul_test::record_from<_key>(stored("edek_" + n)),
                             priv, &out));
    EXPECT_EQ(stored("dek_" + n), dek_of(out));
  }
}

// Scalars given in 33 bytes (a zero byte first, accepted) and refused ones.
void ecdh_scalar_encodings() {
  const _key edek = zul_test::record_from<_key>(stored("edek_a"));
  Bytes padded{0};
  const Bytes d = stored("kek1_priv");
  padded.insert(padded.end(), d.begin(), d.end());
  _key out;
  ASSERT_EQ(
      0,
      ecdh_unwrap(edek, key_record<_kek>(KEK_TYPE_ECDH256_PRIV, padded), &out));
  EXPECT_EQ(stored("dek_a"), dek_of(out));

  const Bytes order = zul_test::bn_to_32(EC_GROUP_get0_order(zul_test::p256()));
  const Bytes refused[] = {Bytes(32, 0), order, Bytes(32, 0xFF),
                           Bytes(33, 0x01)};
  for (const Bytes& s : refused) {
    SCOPED_TRACE(zul_test::to_hex(s));
    LogCapture log;
    _key dek = zul_test::filled<_key>(0x77);
    EXPECT_EQ(-1, ecdh_unwrap(edek, key_record<_kek>(KEK_TYPE_ECDH256_PRIV, s),
                              &dek));
    EXPECT_EQ((Lines{"Failed to EC_KEY_set_private_key..\n",
                     "ecdh_compute set_prikey failed\n"}),
              log.texts());
  }
}

void ecdh_wrong_key() {
  // kek2's scalar on a record wrapped for kek1: the padding check fails.
  _key out;
  LogCapture log;
  EXPECT_EQ(-1, ecdh_unwrap(zul_test::record_from<_key>(stored("edek_a")),
                            key_record<_kek>(KEK_TYPE_ECDH256_PRIV,
                                             stored("kek2_priv")),
                            &out));
  EXPECT_EQ(Lines{"aes_decrypt error : 30\n"}, log.texts());
}

void ecdh_shared_secrets() {
  const KeyPair kek = ecdh_pair();
  _key request = zeroed<_key>();
  request.type = DEK_TYPE_SS_REQUEST;
  _key fresh = zeroed<_key>();
  _kek pub = kek.pub;
  ASSERT_EQ(0, run_marked({}, {whole(fresh)}, [&] {
              return ecdh_deriveSS(&request, &fresh, &pub);
            }));
  ASSERT_EQ(DEK_TYPE_SS_WITH_PUB, fresh.type);

  // The fresh public key back with the private KEK gives the same secret.
  _key given = zeroed<_key>();
  given.type = DEK_TYPE_ECDH256_ENC;
  given.len = sizeof(_kek_short);
  memcpy(given.buf, fresh.buf, sizeof(_kek_short));
  _kek priv = kek.priv;
  _key result = zeroed<_key>();
  ASSERT_EQ(0, run_marked({key_bytes(priv)}, {whole(result)}, [&] {
              return ecdh_ops.deriveSS(&given, &result, &priv);
            }));
  EXPECT_EQ(Bytes(fresh.buf + sizeof(_kek_short), fresh.buf + 300),
            Bytes(result.buf, result.buf + 36));

  // The stored request.
  _key stored_request = zul_test::record_from<_key>(stored("ss_request"));
  _kek ss_priv = key_record<_kek>(KEK_TYPE_ECDH256_PRIV, stored("ss_priv"));
  ASSERT_EQ(0, run_marked({key_bytes(ss_priv)}, {whole(result)}, [&] {
              return ecdh_deriveSS(&stored_request, &result, &ss_priv);
            }));
  EXPECT_EQ(stored("ss_secret"), Bytes(result.buf + 4, result.buf + 36));
}

// ---------------------------------------------------------------------------
// DH.

KeyPair dh_pair() { return key_pair(dh_GenKeyPair); }

int dh_unwrap(_key edek, _kek priv, _key* dek) {
  return unwrap_with(dh_decryptEDEK, edek, priv, dek);
}

void dh_round_trip() {
  const KeyPair kek = dh_pair();
  _key dek = plain_dek(32);
  _key edek = zeroed<_key>();
  _kek pub = kek.pub;
  ASSERT_EQ(0, run_marked({key_bytes(dek)}, {whole(edek)},
                          [&] { return dh_encryptDEK(&dek, &edek, &pub); }));
  _key out;
  ASSERT_EQ(0, dh_unwrap(edek, kek.priv, &out));
  EXPECT_EQ(dek_of(dek), dek_of(out));

  // Another pair's private KEK: no DEK (the padding check fails, or the
  // bytes are not the DEK).
  const KeyPair other = dh_pair();
  _key wrong;
  LogCapture log;  // a failed padding check logs a line
  if (dh_unwrap(edek, other.priv, &wrong) == 0) {
    EXPECT_NE(dek_of(dek), dek_of(wrong));
  }
}

// Stored records of a key made by each backend.
void dh_stored_records() {
  for (size_t index : {0u, 8u}) {
    const zul_test::DataCase& c = stored_case("dh_records.txt", index);
    SCOPED_TRACE(c.at("case"));
    _key out;
    ASSERT_EQ(0, dh_unwrap(stored_record<_key>(c, "edek"),
                           stored_record<_kek>(c, "priv"), &out));
    EXPECT_EQ(zul_test::hex(c.at("dek")), dek_of(out));
  }
}

// Secrets with 1, 2 and 3 leading zero bytes, unwrapped on the side of x;
// and wrapped, where e is the fresh exponent: the same agreement seen from
// the other side.
void dh_short_secret(size_t index) {
  const zul_test::DataCase& c = stored_case("dh_short_secrets.txt", index);
  const Bytes x = zul_test::hex(c.at("x"));
  const Bytes e = zul_test::hex(c.at("e"));
  const size_t zeros = std::stoul(c.at("zeros"));
  Bn z = mod_exp(bn(dh_public_of(e)).get(), bn(x).get(), dh_prime().get());
  ASSERT_EQ(256 - zeros, static_cast<size_t>(BN_num_bytes(z.get())));
  const _key dek = plain_dek(32);
  _key out;
  ASSERT_EQ(0, dh_unwrap(dh_record(x, e, dek),
                         key_record<_kek>(KEK_TYPE_DH_PRIV, x), &out));
  EXPECT_EQ(dek_of(dek), dek_of(out));
  ASSERT_EQ(0, dh_unwrap(dh_record(e, x, dek),
                         key_record<_kek>(KEK_TYPE_DH_PRIV, e), &out));
  EXPECT_EQ(dek_of(dek), dek_of(out));
}

// The peer value 1: the agreement is refused.
void dh_refused_peer() {
  const KeyPair kek = dh_pair();
  dh_payload pl;
  memset(&pl, 0, sizeof(pl));
  pl.efek_len = 16;
  pl.dpub_len = 1;
  pl.dpub[0] = 1;
  _key edek = zeroed<_key>();
  edek.type = DEK_TYPE_DH_ENC;
  edek.len = sizeof(pl);
  memcpy(edek.buf, &pl, sizeof(pl));
  LogCapture log;
  _key out;
  EXPECT_EQ(-1, dh_unwrap(edek, kek.priv, &out));
  EXPECT_EQ(Lines{"failed to compute session key"}, log.texts());
}

// ---------------------------------------------------------------------------
// RSA.

_kek rsa_stored_pair() { return zul_test::stored_rsa_pair('A'); }

int rsa_unwrap(_key edek, _kek pair, _key* dek) {
  *dek = zul_test::filled<_key>(0x11);
  return run_marked({rsa_exponent(pair)}, {whole(*dek)},
                    [&] { return rsa_decryptByPair(&edek, dek, &pair); });
}

void rsa_generation() {
  _kek pair = zeroed<_kek>();
  run_marked({}, {whole(pair)}, [&] {
    rsa_genKeyPair(&pair, 1024);
    return 0;
  });
  EXPECT_EQ(128, (pair.buf[0] << 8) | pair.buf[1]);
  _kek pub = zeroed<_kek>();
  pub.len = KEK_MAXLEN;
  run_marked({rsa_exponent(pair)}, {whole(pub)}, [&] {
    rsa_getPublicKey(&pair, &pub);
    return 0;
  });
  EXPECT_EQ(130u, pub.len);
}

// The stored records, wrapped again (raw RSA is deterministic) under the
// public key and under the pair, and unwrapped.
void rsa_stored_records() {
  for (size_t index : {0u, 1u, 2u}) {
    const zul_test::DataCase& c = stored_case("rsa_records.txt", index);
    SCOPED_TRACE(c.at("case"));
    const _kek pair = stored_record<_kek>(c, "pair");
    const _key edek = stored_record<_key>(c, "edek");
    const Bytes dek = zul_test::hex(c.at("dek"));
    _key in = zeroed<_key>();
    in.len = static_cast<uint32_t>(dek.size());
    if (!dek.empty()) memcpy(in.buf, dek.data(), dek.size());
    for (bool whole_pair : {false, true}) {
      _kek kek = whole_pair ? pair : stored_record<_kek>(c, "pub");
      _key out = zeroed<_key>();
      ASSERT_EQ(0, run_marked({key_bytes(in), whole_pair ? rsa_exponent(kek)
                                                         : Span{nullptr, 0}},
                              {whole(out)}, [&] {
                                return rsa_encryptByPub(&in, &out, &kek);
                              }));
      EXPECT_EQ(zul_test::bytes_of(edek), zul_test::bytes_of(out));
    }
    _key out;
    ASSERT_EQ(0, rsa_unwrap(edek, pair, &out));
    EXPECT_EQ(dek, dek_of(out));
  }
}

// Blocks that carry no DEK: each fails with its line, the output's bytes
// kept.
void rsa_refused_blocks() {
  const _kek pair = rsa_stored_pair();
  const Bytes dek = random_bytes(32);
  const struct {
    const char* what;
    Bytes block;
    const char* line;
  } cases[] = {
      {"marker", rsa_block({0x5A, 0x55, 0x4C, 0x4A}, 32, dek),
       "RSA Key Pair is not correct\n"},
      {"marker and length", rsa_block({0x00, 0x55, 0x4C, 0x4B}, 255, dek),
       "RSA Key Pair is not correct\n"},
      {"length 251", rsa_block(kMarker, 251, dek),
       "RSA dec block byte is 251, max is 250\n"},
      {"length 255", rsa_block(kMarker, 255, dek),
       "RSA dec block byte is 255, max is 250\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    _key out;
    EXPECT_EQ(-1, rsa_unwrap(rsa_sealed(c.block, pair), pair, &out));
    EXPECT_EQ(0u, out.len);
    EXPECT_EQ(Lines{c.line}, log.texts());
  }
  // The longest DEK the block holds.
  const Bytes longest = random_bytes(250);
  _key out;
  ASSERT_EQ(0, rsa_unwrap(rsa_sealed(rsa_block(kMarker, 250, longest), pair),
                          pair, &out));
  EXPECT_EQ(longest, dek_of(out));
  // Another pair.
  const _kek other = zul_test::stored_rsa_pair('B');
  LogCapture log;
  EXPECT_EQ(-1, rsa_unwrap(stored_record<_key>(
                               stored_case("rsa_records.txt", 0), "edek"),
                           other, &out));
  EXPECT_EQ(Lines{"RSA Key Pair is not correct\n"}, log.texts());
}

// ---------------------------------------------------------------------------

// |exports| names the exported functions and objects the case calls, as the
// source writes them (the table must cover every export: EveryExportHasACase).
struct Case {
  const char* name;
  std::vector<std::string> exports;
  void (*run)();
};

const Case kCases[] = {
    {"aes_encrypt_aes_decrypt",
     {"aes_encrypt", "aes_decrypt"},
     [] { aes_round_trip(false); }},
    {"aes_decrypt_bad_padding",
     {"aes_encrypt", "aes_decrypt"},
     [] { aes_round_trip(true); }},
    {"hashSHA256", {"hashSHA256"}, sha256_of_secret},
    {"hmacSHA256", {"hmacSHA256"}, [] { hmac_with_secret_key(32); }},
    {"hmacSHA256_long_key", {"hmacSHA256"}, [] { hmac_with_secret_key(100); }},
    {"generate_dek_genDek_zeroOut",
     {"generate_dek", "DekCrypto::getInstance", "DekCrypto::isValid",
      "DekCrypto::genDek", "zeroOut"},
     generated_deks},
    {"kernel_path",
     {"new_ZUL_CRYPTO", "free_ZUL_CRYPTO", "is_flg_set", "is_kek_available",
      "encrypt_dek", "decrypt_edek", "DekCrypto::getInstance",
      "DekCrypto::encryptDEK", "DekCrypto::decryptEDEK", "zul_drv_get_kek",
      "zul_drv_encrypt_dek", "zul_drv_decrypt_dek", "zul_drv_is_kek_avail"},
     kernel_path},
    {"helpers_without_secrets",
     {"is_key_dump_enabled", "get_DH", "dh_crypt_stub", "rsa_crypt_stub",
      "timeval_diff"},
     no_secret_helpers},
    {"ecdh_GenKeyPair_ecdh_gen_keypair",
     {"ecdh_GenKeyPair", "ecdh_gen_keypair"},
     ecdh_key_pairs},
    {"ecdh_encryptDEK_decryptEDEK_32",
     {"ecdh_GenKeyPair", "ecdh_encryptDEK", "ecdh_decryptEDEK", "ecdh_ops"},
     [] { ecdh_round_trip(32); }},
    {"ecdh_encryptDEK_decryptEDEK_64",
     {"ecdh_GenKeyPair", "ecdh_encryptDEK", "ecdh_decryptEDEK", "ecdh_ops"},
     [] { ecdh_round_trip(64); }},
    {"ecdh_decryptEDEK_stored_31_and_32_byte_scalars",
     {"ecdh_decryptEDEK"},
     ecdh_stored_records},
    {"ecdh_decryptEDEK_33_byte_and_refused_scalars",
     {"ecdh_decryptEDEK"},
     ecdh_scalar_encodings},
    {"ecdh_decryptEDEK_wrong_key", {"ecdh_decryptEDEK"}, ecdh_wrong_key},
    {"ecdh_deriveSS", {"ecdh_deriveSS", "ecdh_ops"}, ecdh_shared_secrets},
    {"dh_GenKeyPair_encryptDEK_decryptEDEK",
     {"dh_GenKeyPair", "dh_encryptDEK", "dh_decryptEDEK"},
     dh_round_trip},
    {"dh_decryptEDEK_stored", {"dh_decryptEDEK"}, dh_stored_records},
    {"dh_decryptEDEK_1_leading_zero_byte",
     {"dh_decryptEDEK"},
     [] { dh_short_secret(0); }},
    {"dh_decryptEDEK_2_leading_zero_bytes",
     {"dh_decryptEDEK"},
     [] { dh_short_secret(1); }},
    {"dh_decryptEDEK_3_leading_zero_bytes",
     {"dh_decryptEDEK"},
     [] { dh_short_secret(2); }},
    {"dh_decryptEDEK_refused_peer", {"dh_decryptEDEK"}, dh_refused_peer},
    {"rsa_genKeyPair_getPublicKey",
     {"rsa_genKeyPair", "rsa_getPublicKey"},
     rsa_generation},
    {"rsa_encryptByPub_decryptByPair_stored",
     {"rsa_encryptByPub", "rsa_decryptByPair"},
     rsa_stored_records},
    {"rsa_decryptByPair_refused_blocks",
     {"rsa_decryptByPair"},
     rsa_refused_blocks},
};

class ConstantTime : public ::testing::TestWithParam<Case> {};

TEST_P(ConstantTime, SecretsDecideNoBranchOrAddress) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.name);
  VALGRIND_PRINTF("zul-ct-probe: %s\n", c.name);
  c.run();
}

// A new export fails here until the table above has a case that calls it.
TEST(ConstantTimeTable, EveryExportHasACase) {
  ZUL_SKIP_WITHOUT_EXPORTED_SURFACE();
  std::vector<std::string> covered;
  for (const Case& c : kCases) {
    covered.insert(covered.end(), c.exports.begin(), c.exports.end());
  }
  zul_test::expect_every_export_covered(
      "the constant-time probe", covered,
      {{"DekCrypto::_instance", "the singleton's pointer, no operation"}});
}

INSTANTIATE_TEST_SUITE_P(Operations, ConstantTime, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
