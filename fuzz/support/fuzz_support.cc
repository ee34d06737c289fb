// SPDX-License-Identifier: Apache-2.0
#include "support/fuzz_support.h"

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <stdio.h>

#include <memory>

namespace zul_fuzz {
namespace {

// Provides repeatable key material, reference-wrapped records and the byte-level reading and
// writing of fuzz inputs. make_fixed_keys() turns hashes from derive() into key pairs with
// libcrypto, and fixed_keys() builds them once and hands out the same object to every caller. The
// ref_*_wrap() functions take a public KEK and return a complete record. Input and InputWriter
// mirror each other, so the encoding of a field must change in both at once. Key and record making
// has no error return: a detected failure ends in die().
[[noreturn]] void die(const char* what) {
  // The abort is the report; the line only says why.
  (void)fprintf(stderr, "fuzz support: %s\n", what);
  abort();
}

using Bn = zul::BignumPtr;
using Ctx = zul::BnCtxPtr;
using Point = zul::EcPointPtr;
using zul_test::bn_bytes;
using zul_test::group14_prime;
using zul_test::p256;

Bn bn_from(const uint8_t* p, size_t n) {
  Bn b = zul_test::bn(p, n);
  if (!b) die("BN_bin2bn");
  return b;
}

// An uncompressed point is the byte 0x04 and two 32-byte coordinates, 65 in all. Comparing with 65
// also catches the point at infinity, which encodes as a single byte.
Bytes point_octets(const EC_GROUP* g, BN_CTX* ctx, const EC_POINT* p) {
  Bytes out(65);
  if (EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), ctx) != 65)
    die("point2oct");
  return out;
}

// A prime of 1024 bits with its top two bits set, found by counting up from
// a point derived from |label|; p - 1 is prime to 65537.
Bn deterministic_prime(const char* label, BN_CTX* ctx) {
  // Four 32-byte hashes make the 128 bytes of a 1024-bit number.
  Bytes start;
  for (uint8_t i = 0; i < 4; ++i) {
    auto part = derive(label, i);
    start.insert(start.end(), part.begin(), part.end());
  }
  // With the top two bits set each prime is at least 0.75 * 2^1024, so the product of two is at
  // least 0.56 * 2^2048 and has exactly 2048 bits. One top bit alone could give 2047.
  start[0] |= 0xC0;
  // An odd start together with steps of 2 keeps the search on odd numbers.
  start[start.size() - 1] |= 1;
  Bn p = bn_from(start.data(), start.size());
  Bn p1(BN_new()), g(BN_new()), e(BN_new());
  if (!p1 || !g || !e || !BN_set_word(e.get(), 65537)) die("prime setup");
  for (;;) {
    // The 0 leaves the number of rounds to libcrypto; the 1 turns on trial division, which rejects
    // most candidates cheaply.
    if (BN_is_prime_fasttest_ex(p.get(), 0, ctx, 1, nullptr) == 1) {
      if (!BN_copy(p1.get(), p.get()) || !BN_sub_word(p1.get(), 1) ||
          !BN_gcd(g.get(), p1.get(), e.get(), ctx))
        die("prime gcd");
      // Without this condition 65537 would have no inverse modulo (p-1)(q-1) and the private
      // exponent could not be computed.
      if (BN_is_one(g.get())) return p;
    }
    if (!BN_add_word(p.get(), 2)) die("prime step");
  }
}

FixedKeys make_fixed_keys() {
  // Zeroing matters beyond the fields set below: whole records go into the seeds, and the two RSA
  // blobs keep type 0.
  FixedKeys k{};
  Ctx ctx(BN_CTX_new());
  if (!ctx) die("BN_CTX_new");

  // P-256: a fixed 32-byte scalar with a non-zero top byte.
  auto d = derive("zul fuzz ecdh kek", 0);
  d[0] |= 0x80;
  const EC_GROUP* g = p256();
  Bn dn = bn_from(d.data(), d.size());
  Point pub(EC_POINT_new(g));
  // The scalar is passed as the generator's factor, so this computes dn * G; the two null
  // arguments leave out a second point.
  if (!pub ||
      EC_POINT_mul(g, pub.get(), dn.get(), nullptr, nullptr, ctx.get()) != 1)
    die("ecdh kek");
  Bytes oct = point_octets(g, ctx.get(), pub.get());
  k.ecdh_pub.type = KEK_TYPE_ECDH256_PUB;
  k.ecdh_pub.len = 65;
  memcpy(k.ecdh_pub.buf, oct.data(), 65);
  k.ecdh_priv.type = KEK_TYPE_ECDH256_PRIV;
  k.ecdh_priv.len = 32;
  memcpy(k.ecdh_priv.buf, d.data(), 32);

  // DH group 14: a fixed 256-bit exponent.
  auto x = derive("zul fuzz dh kek", 0);
  x[0] |= 0x80;
  Bn xn = bn_from(x.data(), x.size());
  Bn two(BN_new()), y(BN_new());
  if (!two || !y || !BN_set_word(two.get(), 2) ||
      !BN_mod_exp(y.get(), two.get(), xn.get(), group14_prime(), ctx.get()))
    die("dh kek");
  Bytes yb = bn_bytes(y.get());
  k.dh_pub.type = KEK_TYPE_DH_PUB;
  // The length follows the value, since leading zero bytes may be missing from it.
  k.dh_pub.len = static_cast<uint32_t>(yb.size());
  memcpy(k.dh_pub.buf, yb.data(), yb.size());
  k.dh_priv.type = KEK_TYPE_DH_PRIV;
  k.dh_priv.len = 32;
  memcpy(k.dh_priv.buf, x.data(), 32);

  // RSA-2048 from two deterministic primes; d = 65537^-1 mod (p-1)(q-1).
  Bn p = deterministic_prime("zul fuzz rsa p", ctx.get());
  Bn q = deterministic_prime("zul fuzz rsa q", ctx.get());
  Bn n(BN_new()), phi(BN_new()), p1(BN_dup(p.get())), q1(BN_dup(q.get())),
      e(BN_new()), dd(BN_new());
  if (!n || !phi || !p1 || !q1 || !e || !dd ||
      !BN_mul(n.get(), p.get(), q.get(), ctx.get()) ||
      !BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) ||
      !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_set_word(e.get(), 65537) ||
      !BN_mod_inverse(dd.get(), e.get(), phi.get(), ctx.get()))
    die("rsa kek");
  k.rsa_n = bn_bytes(n.get());
  k.rsa_d = bn_bytes(dd.get());
  if (k.rsa_n.size() != 256) die("rsa modulus size");
  size_t m = k.rsa_n.size(), xl = k.rsa_d.size();
  uint8_t* b = k.rsa_pair.buf;
  // The blob is a two-byte big-endian length, the modulus, another such length and the private
  // exponent. For m = 256 the modulus takes offsets 2 to 257, the second length 258 and 259, and
  // the exponent starts at 260.
  b[0] = static_cast<uint8_t>(m >> 8);
  b[1] = static_cast<uint8_t>(m);
  memcpy(b + 2, k.rsa_n.data(), m);
  b[2 + m] = static_cast<uint8_t>(xl >> 8);
  b[3 + m] = static_cast<uint8_t>(xl);
  memcpy(b + 4 + m, k.rsa_d.data(), xl);
  k.rsa_pair.len = static_cast<uint32_t>(m + xl + 4);
  // The public blob is the front of the pair: the first length and the modulus, 258 bytes.
  memcpy(k.rsa_pub.buf, b, m + 2);
  k.rsa_pub.len = static_cast<uint32_t>(m + 2);
  return k;
}

}  // namespace

void check_failed(const char* file, int line, const char* cond,
                  const char* what) {
  // The abort is the report; the line only says why.
  (void)fprintf(stderr, "\n*** property violated at %s:%d: %s\n    (%s)\n",
                file, line, what, cond);
  abort();
}

uint8_t Input::u8() { return pos_ < size_ ? data_[pos_++] : 0; }

uint16_t Input::u16() {
  // The high byte is read in a statement of its own because the operands of | have no fixed order
  // of evaluation.
  uint16_t hi = u8();
  return static_cast<uint16_t>(hi << 8 | u8());
}

uint32_t Input::u32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
  return v;
}

Bytes Input::bytes(size_t n) {
  // The result has n bytes even when fewer remain: what is missing stays zero, and the position
  // moves only by what was there.
  Bytes out(n, 0);
  size_t take = n < remaining() ? n : remaining();
  if (take > 0) memcpy(out.data(), data_ + pos_, take);
  pos_ += take;
  return out;
}

Bytes Input::rest() { return bytes(remaining()); }

InputWriter& InputWriter::u8(uint8_t v) {
  data_.push_back(v);
  return *this;
}

InputWriter& InputWriter::u16(uint16_t v) {
  // High byte first, as Input::u16() expects: 400 is written as 01 90.
  return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v));
}

InputWriter& InputWriter::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

InputWriter& InputWriter::bytes(const void* p, size_t n) {
  // An empty vector may hand over a null pointer, which must not reach the pointer arithmetic
  // below.
  if (n == 0) return *this;
  const uint8_t* b = static_cast<const uint8_t*>(p);
  data_.insert(data_.end(), b, b + n);
  return *this;
}

std::vector<Mutation> read_mutations(Input& in, size_t record_size) {
  std::vector<Mutation> out;
  // At most 8 mutations. |record_size| must not be 0, as it is the divisor of the offset.
  size_t count = in.u8() % 9;
  for (size_t i = 0; i < count; ++i) {
    size_t off = in.u16() % record_size;
    uint8_t x = in.u8();
    // A skipped pair has still used up its three input bytes, so the pairs behind it keep their
    // place.
    if (x != 0) out.push_back({off, x});
  }
  return out;
}

void apply_mutations(uint8_t* rec, const std::vector<Mutation>& m) {
  // Two mutations of one offset combine, and equal ones cancel out.
  for (const Mutation& one : m) rec[one.offset] ^= one.x;
}

std::array<uint8_t, 32> derive(const char* label, uint8_t counter) {
  std::array<uint8_t, 32> out;
  SHA256_CTX c;
  SHA256_Init(&c);
  // The label is hashed without its terminating zero. Changing a label changes the key made from
  // it, and seeds written earlier then no longer match.
  SHA256_Update(&c, label, strlen(label));
  SHA256_Update(&c, &counter, 1);
  SHA256_Final(out.data(), &c);
  return out;
}

const FixedKeys& fixed_keys() {
  // Built on the first call, which includes the prime search; later calls return the same object.
  static const FixedKeys keys = make_fixed_keys();
  return keys;
}

_key ref_ecdh_wrap(const Bytes& dek, const _kek& pub, const uint8_t eph[32]) {
  Ctx ctx(BN_CTX_new());
  const EC_GROUP* g = p256();
  Bn e = bn_from(eph, 32);
  Point ep(EC_POINT_new(g));
  if (!ctx || !ep ||
      EC_POINT_mul(g, ep.get(), e.get(), nullptr, nullptr, ctx.get()) != 1)
    die("ephemeral point");
  Bytes dpub = point_octets(g, ctx.get(), ep.get());
  uint8_t key[32];
  // The same ephemeral secret gives both dpub and the session key, so the holder of the private
  // KEK can compute that key from dpub.
  if (!ecdh_session_key(pub.buf, pub.len, eph, 32, key))
    die("reference ECDH agreement");
  Bytes cipher;
  if (!aes_cbc_encrypt(key, dek.data(), dek.size(), &cipher)) die("aes");
  _key rec;
  // A DEK of 47 bytes pads to 48 and fits the small field; one of 48 pads to 64 and needs the
  // large one.
  if (!zul_test::agreement_record(DEK_TYPE_ECDH256_ENC, dek.size() >= 48,
                                  cipher, dpub, &rec))
    die("payload too small");
  return rec;
}

_key ref_dh_wrap(const Bytes& dek, const _kek& pub, const uint8_t eph[32]) {
  Ctx ctx(BN_CTX_new());
  Bn x = bn_from(eph, 32), two(BN_new()), y(BN_new());
  if (!ctx || !two || !y || !BN_set_word(two.get(), 2) ||
      !BN_mod_exp(y.get(), two.get(), x.get(), group14_prime(), ctx.get()))
    die("ephemeral DH value");
  Bytes dpub = bn_bytes(y.get());
  uint8_t key[32];
  if (!dh_session_key(pub.buf, pub.len, eph, 32, key))
    die("reference DH agreement");
  _key rec;
  if (!zul_test::dh_wrapped_record(key, dek, dpub, &rec))
    die("aes or payload too small");
  return rec;
}

_key ref_rsa_wrap(const Bytes& dek, const _kek& pub) {
  _key rec;
  // Only type, len and 256 bytes of buf are set below, while callers use the whole record.
  memset(&rec, 0, sizeof(rec));
  uint8_t block[256] = {0};
  memcpy(block, kRsaMarker, 4);
  // Byte 4 stays zero and the length takes one byte. |dek| may have at most 250 bytes, the room
  // left behind offset 6; the caller has to keep to that.
  block[5] = static_cast<uint8_t>(dek.size());
  if (!dek.empty()) memcpy(block + 6, dek.data(), dek.size());
  // The blob starts with the modulus length, high byte first; the modulus follows at offset 2.
  size_t m = static_cast<size_t>(pub.buf[0]) << 8 | pub.buf[1];
  static const uint8_t e[3] = {0x01, 0x00, 0x01};
  if (!rsa_power(block, sizeof(block), pub.buf + 2, m, e, sizeof(e), rec.buf,
                 256))
    die("reference RSA wrap");
  rec.type = DEK_TYPE_RSA_ENC;
  rec.len = 256;
  return rec;
}

}  // namespace zul_fuzz
