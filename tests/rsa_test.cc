// SPDX-License-Identifier: Apache-2.0
// Raw RSA-2048 wrapping: the key-pair and public-key blobs, the block, round
// trips, refusals and their log lines, and records stored by earlier builds.
// Key generation is slow (and slower still under emulation): the binary
// makes one 2048-bit pair and shares it.

// The tests use the classic low-level interfaces, as the library does.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "support/bignum_suite.h"

namespace {

using namespace zul_test::bignum_suite;  // NOLINT(google-build-using-namespace)

// Opens the 256-byte block that gets encrypted. Raw RSA has no padding check, so unwrapping relies
// on these bytes to tell a wrong key.
constexpr unsigned char kMarker[4] = {0x5A, 0x55, 0x4C, 0x4B};  // "ZULK"
constexpr char kFormatLine[] = "RSA key format is not correct\n";
// Expected both when the decrypted block lacks the marker and when the pair's modulus is too small
// to decrypt at all.
constexpr char kWrongPairLine[] = "RSA Key Pair is not correct\n";

// Reads a big-endian length field: 0x01 0x00 gives 256.
uint32_t be16(const unsigned char* p) { return (p[0] << 8) | p[1]; }

// The parts of an rsa_keypair blob, read by the test.
struct Blob {
  Bytes n;
  Bytes d;
};

// The blob is a two-byte length M, M bytes of modulus, a two-byte length X, then X bytes of
// private exponent. With M = 256 the X field sits at 258 and the exponent at 260. Nothing is
// checked against the buffer, so pass only well-formed pairs.
Blob parse(const _kek& k) {
  const uint32_t m = be16(k.buf);
  const uint32_t x = be16(k.buf + 2 + m);
  return {Bytes(k.buf + 2, k.buf + 2 + m),
          Bytes(k.buf + 4 + m, k.buf + 4 + m + x)};
}

// Sets every byte, type and len included, so a caller that depends on those two fields must assign
// them afterwards.
_kek filled_kek(unsigned char fill) {
  _kek k;
  memset(&k, fill, sizeof(k));
  return k;
}

_key filled_key(unsigned char fill) {
  _key k;
  memset(&k, fill, sizeof(k));
  return k;
}

// Fills the whole buffer whatever len says, so a test can announce an impossible length such as
// 0xFFFFFFFF without writing outside the record.
_key make_dek(uint32_t len, uint32_t type = DEK_TYPE_PLAIN) {
  _key d = filled_key(0);
  d.type = type;
  d.len = len;
  for (size_t i = 0; i < sizeof(d.buf); ++i) {
    d.buf[i] = static_cast<unsigned char>(i * 13 + 5);
  }
  return d;
}

// The one 2048-bit pair of this binary, generated into a record whose type
// and bytes behind the blob were set beforehand.
constexpr uint32_t kPairType = 77;
// Nonzero, so that bytes which generation leaves alone can be told from bytes it clears.
constexpr unsigned char kPairFill = 0x5C;
struct GeneratedPair {
  _kek kek;
  // Kept with the pair because generation runs once, inside whichever test asks first; a later
  // test could not capture these lines itself.
  Texts log;
};
// The function-local static runs the lambda on the first call only; later calls return the same
// record.
const GeneratedPair& generated() {
  static const GeneratedPair g = [] {
    GeneratedPair p;
    p.kek = filled_kek(kPairFill);
    p.kek.type = kPairType;
    LogCapture log;
    rsa_genKeyPair(&p.kek, 2048);
    p.log = log.texts();
    return p;
  }();
  return g;
}
// Returns a copy, so a test may alter it or pass it through a non-const pointer without disturbing
// the shared pair.
_kek pair() { return generated().kek; }

// On input pub.len is the room offered, on output the length of the blob. For a 2048-bit pair it
// goes from KEK_MAXLEN to 258.
_kek public_key_of(const _kek& pair_rec) {
  _kek pair_copy = pair_rec;
  _kek pub = filled_kek(0);
  pub.len = KEK_MAXLEN;
  rsa_getPublicKey(&pair_copy, &pub);
  return pub;
}

// The 256-byte block of a wrapped record, recovered by the test.
Bytes open_block(const _key& edek, const _kek& pair_rec) {
  // Computes c^d mod n without the library's unwrap, so wrapping is checked independently. The
  // number is right-aligned in the block to restore any leading zero bytes; this needs a modulus
  // of at most 256 bytes.
  const Blob b = parse(pair_rec);
  Bn m = mod_exp(bn(edek.buf, 256).get(), bn(b.d).get(), bn(b.n).get());
  Bytes block(256, 0);
  const Bytes v = bn_bytes(m.get());
  memcpy(block.data() + 256 - v.size(), v.data(), v.size());
  return block;
}

// A wrapped record holding |block| encrypted by the test.
_key seal_block(const Bytes& block, const _kek& pair_rec) {
  // Wraps with the test's own exponentiation, which allows blocks that rsa_encryptByPub would not
  // build, such as one with length byte 251. The block's value must be below the modulus, or the
  // reduction would change it.
  const Blob b = parse(pair_rec);
  // The public exponent is not stored in the blob, so 65537 is supplied here.
  Bn c = mod_exp(bn(block).get(), bn_word(65537).get(), bn(b.n).get());
  _key edek = filled_key(0);
  edek.type = DEK_TYPE_RSA_ENC;
  edek.len = 256;
  const Bytes v = bn_bytes(c.get());
  // A ciphertext can have leading zero bytes: a 255-byte value goes to offset 1, and edek.buf[0]
  // stays 0.
  memcpy(edek.buf + 256 - v.size(), v.data(), v.size());
  return edek;
}

// Seals |block| under |pair_rec| and unwraps it into |out|, which starts
// as bytes of 0x11 with type 55. Returns rsa_decryptByPair's result.
int unwrap_block(const Bytes& block, const _kek& pair_rec, _key* out) {
  // Both inputs are local copies, because rsa_decryptByPair takes non-const pointers.
  _key edek = seal_block(block, pair_rec);
  _kek pair_in = pair_rec;
  *out = filled_key(0x11);
  // Lets callers see whether the type was kept, as on a refusal, or replaced by DEK_TYPE_PLAIN.
  out->type = 55;
  return rsa_decryptByPair(&edek, out, &pair_in);
}

// Layout: marker in bytes 0 to 3, a free byte 4, the DEK length in byte 5, the DEK from byte 6,
// zeros behind it. That leaves 256 - 6 = 250 bytes for the DEK. dek_len is independent of
// dek.size(), so a block can announce more than it was given; dek itself must not exceed 250
// bytes.
Bytes make_block(unsigned char byte4, unsigned char dek_len, const Bytes& dek) {
  Bytes block(256, 0);
  memcpy(block.data(), kMarker, 4);
  block[4] = byte4;
  block[5] = dek_len;
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!dek.empty()) memcpy(block.data() + 6, dek.data(), dek.size());
  return block;
}

// A pair stored with the test data: another key than the generated one.
_kek stored_pair() {
  // Uses the first case of the file. The checks here are not fatal, so after a failed read the
  // caller still gets a record and goes on.
  const auto cases = zul_test::read_data_cases("rsa_records.txt");
  _kek k = filled_kek(0);
  EXPECT_FALSE(cases.empty());
  if (!cases.empty()) {
    EXPECT_TRUE(zul_test::record_from_hex(cases[0].at("pair"), &k));
  }
  return k;
}

// ---------------------------------------------------------------------------

TEST(RsaKeyPair, BlobLayoutAndKeyOf2048Bits) {
  const GeneratedPair& g = generated();
  EXPECT_EQ(g.log, Texts{});
  const _kek& k = g.kek;
  EXPECT_EQ(k.type, kPairType);
  ASSERT_EQ(k.buf[0], 0x01);
  ASSERT_EQ(k.buf[1], 0x00);
  // The X field follows the two length bytes and the 256-byte modulus: 2 + 256 = 258.
  const uint32_t x = be16(k.buf + 258);
  ASSERT_GE(x, 1u);
  // The exponent's length varies from key to key, since leading zero bytes are not stored; hence a
  // range here and offsets computed from x below.
  ASSERT_LE(x, 256u);
  EXPECT_EQ(k.len, 260 + x);
  // Generation must write nothing behind the blob, so the fill survives from k.len to the end of
  // the buffer.
  EXPECT_TRUE(all_bytes(k.buf + k.len, KEK_MAXLEN - k.len, kPairFill));

  const Blob b = parse(k);
  Bn n = bn(b.n);
  Bn d = bn(b.d);
  EXPECT_EQ(BN_num_bits(n.get()), 2048);
  EXPECT_NE(b.d[0], 0) << "private exponent not minimal";
  // d inverts e = 65537: (v^e)^d = v for a random v below n.
  Bn v(BN_new());
  // The value must be below n, because exponentiation returns results reduced modulo n and a
  // larger one would not come back equal.
  ASSERT_EQ(BN_rand_range(v.get(), n.get()), 1);
  Bn c = mod_exp(v.get(), bn_word(65537).get(), n.get());
  Bn back = mod_exp(c.get(), d.get(), n.get());
  EXPECT_EQ(BN_cmp(back.get(), v.get()), 0);
}

// 2049 bits is the tightest case: one bit more than a 256-byte modulus can hold. The refusal must
// leave the record as it was, type and len included.
TEST(RsaKeyPair, SizesAboveTheRecordAreRefused) {
  for (int bits : {2049, 2176, 4096}) {
    SCOPED_TRACE(bits);
    LogCapture log;
    Guarded<_kek> k(kPairFill);
    const _kek before = *k;
    rsa_genKeyPair(k.get(), bits);
    EXPECT_EQ(bytes_of(*k), bytes_of(before));
    EXPECT_EQ(log.texts(),
              Texts{"rsa_genKeyPair, key of " + std::to_string(bits) +
                    " bits does not fit a key record\n"});
  }
}

// These sizes get past the record-size check and fail in generation itself, as the different log
// line shows. Were -1 taken as unsigned, it would be reported as too large instead.
TEST(RsaKeyPair, FailedGenerationLeavesTheRecord) {
  for (int bits : {-1, 0, 100}) {
    SCOPED_TRACE(bits);
    LogCapture log;
    _kek k = filled_kek(kPairFill);
    rsa_genKeyPair(&k, bits);
    EXPECT_EQ(bytes_of(k), bytes_of(filled_kek(kPairFill)));
    EXPECT_EQ(log.texts(), Texts{"rsa_genKeyPair, can't generate RSA key\n"});
  }
}

TEST(RsaPublicKey, CopiesModulusWhenTheRoomSuffices) {
  const _kek k = pair();
  struct Case {
    uint32_t room;
    bool copied;
  };
  // The cutoff is the modulus length, 256, and not the 258 bytes of the blob with its length
  // field; 255 is the first room refused.
  for (const Case& c : {Case{KEK_MAXLEN, true}, Case{258, true},
                        Case{256, true}, Case{255, false}, Case{0, false}}) {
    SCOPED_TRACE(c.room);
    LogCapture log;
    _kek pair_in = k;
    _kek pub = filled_kek(0xE1);
    pub.type = 99;
    pub.len = c.room;
    const _kek before = pub;
    rsa_getPublicKey(&pair_in, &pub);
    EXPECT_EQ(bytes_of(pair_in), bytes_of(k));
    if (c.copied) {
      EXPECT_EQ(pub.type, 99u);
      EXPECT_EQ(pub.len, 258u);
      EXPECT_EQ(memcmp(pub.buf, k.buf, 258), 0);
      EXPECT_TRUE(all_bytes(pub.buf + 258, KEK_MAXLEN - 258, 0xE1));
    } else {
      // A refusal is silent and leaves len holding the room offered, not 0.
      EXPECT_EQ(bytes_of(pub), bytes_of(before));
    }
    EXPECT_EQ(log.texts(), Texts{});
  }
}

TEST(RsaPublicKey, ModulusLengthBeyondTheRecordsIsNotCopied) {
  // Lengths that no record can hold. Both len fields are set to the maximum below, so only a
  // comparison with the buffer size itself can refuse the copy.
  for (uint32_t m : {515u, 600u, 0xFFFFu}) {
    SCOPED_TRACE(m);
    Guarded<_kek> pair_rec(0x3A);
    // Stores m big-endian, as be16 reads it: 600 is 0x0258, giving 0x02 and 0x58.
    pair_rec->buf[0] = static_cast<unsigned char>(m >> 8);
    pair_rec->buf[1] = static_cast<unsigned char>(m);
    pair_rec->len = 0xFFFFFFFFu;
    const _kek pair_before = *pair_rec;
    Guarded<_kek> pub(0xE1);
    pub->len = 0xFFFFFFFFu;
    const _kek pub_before = *pub;
    rsa_getPublicKey(pair_rec.get(), pub.get());
    EXPECT_EQ(bytes_of(*pair_rec), bytes_of(pair_before));
    EXPECT_EQ(bytes_of(*pub), bytes_of(pub_before));
  }
}

TEST(RsaWrap, RoundTripsAndBlockLayout) {
  const _kek k = pair();
  const _kek pub = public_key_of(k);
  struct Case {
    uint32_t len;
    uint32_t type;
  };
  // Covers the empty DEK, the largest one (250) and several input types. The type is not carried
  // in the block, so unwrapping yields DEK_TYPE_PLAIN for each of them.
  for (const Case& c : {Case{0, 0}, Case{1, 0}, Case{32, 0}, Case{32, 9},
                        Case{250, 1}, Case{250, 0xFFFFFFFFu}}) {
    SCOPED_TRACE("len " + std::to_string(c.len) + " type " +
                 std::to_string(c.type));
    LogCapture log;
    const _key dek = make_dek(c.len, c.type);
    _key dek_in = dek;
    _kek pub_in = pub;
    _key edek = filled_key(0xB7);
    ASSERT_EQ(rsa_encryptByPub(&dek_in, &edek, &pub_in), 0);
    EXPECT_EQ(bytes_of(dek_in), bytes_of(dek));
    EXPECT_EQ(edek.type, DEK_TYPE_RSA_ENC);
    EXPECT_EQ(edek.len, 256u);
    EXPECT_TRUE(all_bytes(edek.buf + 256, DEK_MAXLEN - 256, 0xB7));

    const Bytes block = open_block(edek, k);
    // Pins the exact plaintext: byte 4 is zero and so is everything behind the DEK. Nothing from
    // dek.buf past its length may leak into the block.
    EXPECT_EQ(block, make_block(0, static_cast<unsigned char>(c.len),
                                Bytes(dek.buf, dek.buf + c.len)));

    _kek pair_in = k;
    _key out = filled_key(0x11);
    out.type = 55;
    ASSERT_EQ(rsa_decryptByPair(&edek, &out, &pair_in), 0);
    EXPECT_EQ(out.type, DEK_TYPE_PLAIN);
    ASSERT_EQ(out.len, c.len);
    EXPECT_EQ(memcmp(out.buf, dek.buf, c.len), 0);
    EXPECT_TRUE(all_bytes(out.buf + c.len, DEK_MAXLEN - c.len, 0x11));
    EXPECT_EQ(log.texts(), Texts{});
  }
}

// A pair's blob begins with the same length and modulus as its public key, so wrapping can read
// either. The outputs can be compared bytewise because raw RSA adds no randomness.
TEST(RsaWrap, WholePairWrapsLikeItsPublicKey) {
  const _kek k = pair();
  _kek pair_in = k;
  _kek pub = public_key_of(k);
  _key dek = make_dek(32);
  _key a = filled_key(0);
  _key b = filled_key(0);
  ASSERT_EQ(rsa_encryptByPub(&dek, &a, &pair_in), 0);
  ASSERT_EQ(rsa_encryptByPub(&dek, &b, &pub), 0);
  EXPECT_EQ(bytes_of(a), bytes_of(b));
}

TEST(RsaWrap, DekAboveTheBlockIsRefused) {
  _kek pub = public_key_of(pair());
  // 251 is one more than the 256-byte block can take behind its 6-byte header. 0xFFFFFFFF catches
  // a check that adds to the length first: plus 6 it wraps to 5 in 32 bits.
  for (uint32_t len : {251u, 400u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(len);
    LogCapture log;
    _key dek = make_dek(len);
    Guarded<_key> edek(0xB7);
    EXPECT_EQ(rsa_encryptByPub(&dek, edek.get(), &pub), -1);
    EXPECT_EQ(edek->len, 0u);
    // Only len changes on this refusal; the type keeps its fill, unlike after a failed encryption,
    // where it is already DEK_TYPE_RSA_ENC.
    _key expected = filled_key(0xB7);
    expected.len = 0;
    EXPECT_EQ(bytes_of(*edek), bytes_of(expected));
    EXPECT_EQ(log.texts(), Texts{"RSA enc max block byte is 250\n"});
  }
}

// Key records whose blob does not lie within them.
struct BadKey {
  const char* what;
  _kek kek;
};

// |good| under the name |what|, changed by |change|.
template <typename Change>
BadKey changed(const _kek& good, const char* what, Change change) {
  // The change is applied to a copy, so the good key can serve for the next entry.
  BadKey b{what, good};
  change(b.kek);
  return b;
}

// Each entry spoils one aspect of a valid 258-byte blob with M = 256.
std::vector<BadKey> bad_public_keys() {
  const _kek good = public_key_of(pair());
  std::vector<BadKey> v;
  auto add = [&](const char* what, auto change) {
    v.push_back(changed(good, what, change));
  };
  add("M 0", [](_kek& k) { k.buf[0] = k.buf[1] = 0; });
  add("len 0", [](_kek& k) { k.len = 0; });
  add("len 1", [](_kek& k) { k.len = 1; });
  // The blob needs 2 + M = 258 bytes, so 257 leaves the modulus one byte short.
  add("len M + 1", [](_kek& k) { k.len = 257; });
  add("len beyond buf", [](_kek& k) { k.len = KEK_MAXLEN + 1; });
  // M becomes 65535. The huge len agrees with it, so only the check against the buffer can catch
  // this.
  add("M beyond buf", [](_kek& k) {
    k.buf[0] = k.buf[1] = 0xFF;
    k.len = 0xFFFFFFFFu;
  });
  return v;
}

std::vector<BadKey> bad_pairs() {
  const _kek good = pair();
  // Taken from the generated key, as the exponent's length is not fixed.
  const uint32_t x = be16(good.buf + 258);
  std::vector<BadKey> v;
  auto add = [&](const char* what, auto change) {
    v.push_back(changed(good, what, change));
  };
  add("M 0", [](_kek& k) { k.buf[0] = k.buf[1] = 0; });
  add("len M + 1", [](_kek& k) { k.len = 257; });
  // 258 ends right behind the modulus: complete as a public key, but not as a pair.
  add("no X field", [](_kek& k) { k.len = 258; });
  // 259 leaves room for just one of the two bytes of the X field.
  add("half an X field", [](_kek& k) { k.len = 259; });
  add("X 0", [](_kek& k) { k.buf[258] = k.buf[259] = 0; });
  // The full blob takes 260 + x bytes; this is one less, cutting off the exponent's last byte.
  add("len short of X", [x](_kek& k) { k.len = 260 + x - 1; });
  add("len beyond buf", [](_kek& k) { k.len = KEK_MAXLEN + 1; });
  add("X beyond buf", [](_kek& k) {
    k.buf[258] = k.buf[259] = 0xFF;
    k.len = 0xFFFFFFFFu;
  });
  add("M beyond buf", [](_kek& k) {
    k.buf[0] = k.buf[1] = 0xFF;
    k.len = 0xFFFFFFFFu;
  });
  return v;
}

// Each bad key is refused with the format line; the output record keeps
// its type and bytes, its length set to 0. |call(out, kek)| runs the
// operation.
template <typename Call>
void expect_key_format_failures(const std::vector<BadKey>& keys, Call call) {
  // The sentinels 42 and 0xB7 show that a refused key leaves everything in the output but len
  // untouched.
  for (const BadKey& b : keys) {
    SCOPED_TRACE(b.what);
    LogCapture log;
    Guarded<_kek> kek;
    *kek = b.kek;
    _key out = filled_key(0xB7);
    out.type = 42;
    EXPECT_EQ(call(&out, kek.get()), -1);
    EXPECT_EQ(out.type, 42u);
    EXPECT_EQ(out.len, 0u);
    EXPECT_TRUE(all_bytes(out.buf, DEK_MAXLEN, 0xB7));
    EXPECT_EQ(log.texts(), Texts{kFormatLine});
  }
}

TEST(RsaWrap, KeyFormatFailures) {
  _key dek = make_dek(32);
  expect_key_format_failures(bad_public_keys(), [&](_key* edek, _kek* kek) {
    return rsa_encryptByPub(&dek, edek, kek);
  });
}

TEST(RsaUnwrap, KeyFormatFailures) {
  const _kek k = pair();
  _key dek = make_dek(32);
  _kek pub = public_key_of(k);
  _key edek = filled_key(0);
  // The wrapped record is valid, so the spoiled pair is the only possible reason for the failures
  // below.
  ASSERT_EQ(rsa_encryptByPub(&dek, &edek, &pub), 0);
  expect_key_format_failures(bad_pairs(), [&](_key* out, _kek* kek) {
    return rsa_decryptByPair(&edek, out, kek);
  });
}

TEST(RsaUnwrap, ReadsTheFirst256BytesWhateverTypeAndLen) {
  const _kek k = pair();
  _kek pub = public_key_of(k);
  _key dek = make_dek(32);
  _key edek = filled_key(0);
  ASSERT_EQ(rsa_encryptByPub(&dek, &edek, &pub), 0);
  // Only the 256 bytes of ciphertext matter to unwrapping; the DEK length comes from inside the
  // block, not from edek.len.
  edek.type = DEK_TYPE_PLAIN;
  edek.len = 0;
  LogCapture log;
  _kek pair_in = k;
  _key out = filled_key(0);
  ASSERT_EQ(rsa_decryptByPair(&edek, &out, &pair_in), 0);
  EXPECT_EQ(out.len, 32u);
  EXPECT_EQ(memcmp(out.buf, dek.buf, 32), 0);
  EXPECT_EQ(log.texts(), Texts{});
}

TEST(RsaUnwrap, DifferentPairIsDetected) {
  _kek pub = public_key_of(pair());
  _kek other = stored_pair();
  // The test proves nothing if the stored pair happens to be the generated one, so that is ruled
  // out first.
  ASSERT_NE(memcmp(other.buf, pub.buf, 258), 0);
  _key dek = make_dek(32);
  _key edek = filled_key(0);
  ASSERT_EQ(rsa_encryptByPub(&dek, &edek, &pub), 0);
  LogCapture log;
  _key out = filled_key(0x11);
  out.type = 55;
  // Without padding, decrypting under another key can still yield a number; it is the missing
  // marker that exposes the mismatch.
  EXPECT_EQ(rsa_decryptByPair(&edek, &out, &other), -1);
  EXPECT_EQ(out.type, 55u);
  EXPECT_EQ(out.len, 0u);
  EXPECT_TRUE(all_bytes(out.buf, DEK_MAXLEN, 0x11));
  EXPECT_EQ(log.texts(), Texts{kWrongPairLine});
}

TEST(RsaUnwrap, BlockContents) {
  const _kek k = pair();
  // Just three bytes, so in the length 250 case the remaining 247 come from the zeros of
  // make_block.
  const Bytes dek{1, 2, 3};
  struct Case {
    const char* what;
    Bytes block;
    int rc;
    const char* line;  // null: none
  };
  Bytes wrong_marker = make_block(0, 3, dek);
  wrong_marker[3] = 'X';
  const Case cases[] = {
      {"byte 4 is not examined", make_block(0x77, 3, dek), 0, nullptr},
      {"length 250", make_block(0, 250, dek), 0, nullptr},
      {"length 251", make_block(0, 251, dek), -1,
       "RSA dec block byte is 251, max is 250\n"},
      {"length 255", make_block(0, 255, dek), -1,
       "RSA dec block byte is 255, max is 250\n"},
      {"wrong marker", wrong_marker, -1, kWrongPairLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    _key out;
    EXPECT_EQ(unwrap_block(c.block, k, &out), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(out.type, DEK_TYPE_PLAIN);
      ASSERT_EQ(out.len, c.block[5]);
      EXPECT_EQ(memcmp(out.buf, c.block.data() + 6, out.len), 0);
      EXPECT_EQ(log.texts(), Texts{});
    } else {
      EXPECT_EQ(out.type, 55u);
      EXPECT_EQ(out.len, 0u);
      EXPECT_TRUE(all_bytes(out.buf, DEK_MAXLEN, 0x11));
      EXPECT_EQ(log.texts(), Texts{c.line});
    }
  }
}

// The marker and the length byte decide together, as one flag, and the
// result is what checking them one after the other gave: a block without
// the marker is refused with the pair line whatever its length byte; a
// marked block with a length above 250 with the length line; any other
// marked block gives exactly its DEK, the output's bytes behind it kept.
TEST(RsaUnwrap, MarkerAndLengthByteDecideTogether) {
  const _kek k = pair();
  // 29 is odd, so all 250 bytes differ from one another and a copy from a wrong offset would show.
  Bytes dek(250);
  for (size_t i = 0; i < dek.size(); ++i) {
    dek[i] = static_cast<unsigned char>(0xC1 ^ (i * 29));
  }
  // -1 keeps the marker whole; 0 to 3 flips one bit of that byte, for example 0x5A to 0x7A. The
  // block carries all 250 DEK bytes whatever length it states.
  auto block = [&](int wrong_marker_byte, unsigned char length) {
    Bytes b = make_block(0, length, dek);
    if (wrong_marker_byte >= 0) b[wrong_marker_byte] ^= 0x20;
    return b;
  };
  // The last two rows have both faults at once and expect the pair line, so a bad marker takes
  // precedence over a bad length.
  const struct {
    const char* what;
    Bytes block;
    const char* line;  // null: success
  } cases[] = {
      {"length 0", block(-1, 0), nullptr},
      {"length 1", block(-1, 1), nullptr},
      {"length 31", block(-1, 31), nullptr},
      {"length 250", block(-1, 250), nullptr},
      {"length 251", block(-1, 251), "RSA dec block byte is 251, max is 250\n"},
      {"length 252", block(-1, 252), "RSA dec block byte is 252, max is 250\n"},
      {"length 255", block(-1, 255), "RSA dec block byte is 255, max is 250\n"},
      {"marker byte 0", block(0, 32), kWrongPairLine},
      {"marker byte 1", block(1, 32), kWrongPairLine},
      {"marker byte 2", block(2, 32), kWrongPairLine},
      {"marker byte 3", block(3, 32), kWrongPairLine},
      {"marker byte 3, length 0", block(3, 0), kWrongPairLine},
      {"marker byte 0, length 251", block(0, 251), kWrongPairLine},
      {"marker byte 3, length 255", block(3, 255), kWrongPairLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    _key out;
    const int rc = unwrap_block(c.block, k, &out);
    const uint32_t length = c.block[5];
    if (c.line == nullptr) {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(out.type, DEK_TYPE_PLAIN);
      ASSERT_EQ(out.len, length);
      EXPECT_EQ(Bytes(out.buf, out.buf + length),
                Bytes(dek.begin(), dek.begin() + length));
      // Shows that no more than the stated length is copied. With length 1 the block still holds
      // 0xDC as its second DEK byte, yet out.buf[1] must stay 0x11.
      EXPECT_TRUE(all_bytes(out.buf + length, DEK_MAXLEN - length, 0x11));
      EXPECT_EQ(log.texts(), Texts{});
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(out.type, 55u);
      EXPECT_EQ(out.len, 0u);
      EXPECT_TRUE(all_bytes(out.buf, DEK_MAXLEN, 0x11));
      EXPECT_EQ(log.texts(), Texts{c.line});
    }
  }
}

TEST(RsaWrap, ModulusOtherThan256BytesFailsTheEncryption) {
  LogCapture gen_log;
  _kek small = filled_kek(0);
  rsa_genKeyPair(&small, 1024);
  EXPECT_EQ(gen_log.texts(), Texts{});
  ASSERT_EQ(be16(small.buf), 128u);
  // With M = 128 the X field is at 2 + 128 = 130 and the exponent at 132.
  EXPECT_EQ(small.len, 132 + be16(small.buf + 130));

  // A 256-byte modulus below the block's value.
  _kek low = public_key_of(pair());
  // buf[2] is the top byte of the modulus. At 0x01 it is below the block's first byte, 0x5A, and
  // raw RSA refuses an input that is not below the modulus.
  low.buf[2] = 0x01;

  struct Case {
    const char* what;
    _kek kek;
  };
  _key dek = make_dek(32);
  for (const Case& c : {Case{"1024-bit pair", small},
                        Case{"1024-bit public key", public_key_of(small)},
                        Case{"modulus below the block", low}}) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    _kek kek = c.kek;
    _key edek = filled_key(0xB7);
    EXPECT_EQ(rsa_encryptByPub(&dek, &edek, &kek), -1);
    EXPECT_EQ(edek.type, DEK_TYPE_RSA_ENC);
    // This is -1 as an unsigned number. Length and key-format refusals set len to 0 instead, so
    // callers must go by the return value before using len.
    EXPECT_EQ(edek.len, 0xFFFFFFFFu);
    EXPECT_TRUE(all_bytes(edek.buf, DEK_MAXLEN, 0xB7));
    EXPECT_EQ(log.texts(), Texts{});
  }

  // Unwrapping with the small pair cannot produce a block either.
  _kek pub = public_key_of(pair());
  _key edek = filled_key(0);
  ASSERT_EQ(rsa_encryptByPub(&dek, &edek, &pub), 0);
  LogCapture log;
  _key out = filled_key(0x11);
  // The 256-byte ciphertext does not fit a 128-byte modulus. Here len becomes 0 and the pair line
  // is logged, whereas the failed wrapping above logs nothing.
  EXPECT_EQ(rsa_decryptByPair(&edek, &out, &small), -1);
  EXPECT_EQ(out.len, 0u);
  EXPECT_EQ(log.texts(), Texts{kWrongPairLine});
}

TEST(RsaStoredRecords, EveryBuildReadsAndWritesThemAlike) {
  const auto cases = zul_test::read_data_cases("rsa_records.txt");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at("case"));
    StoredCase stored;
    // A fatal failure inside the helper returns only from the helper; this wrapper ends the test
    // too, so a half-read case is not used.
    ASSERT_NO_FATAL_FAILURE(read_stored_case(c, "pair", "pub", &stored));
    // Binds by reference to the members of stored, so pair_rec can be passed directly as a
    // non-const pointer.
    auto& [pair_rec, pub_expected, edek_expected, dek] = stored;
    LogCapture log;

    _key edek = edek_expected;
    _key out = filled_key(0);
    ASSERT_EQ(rsa_decryptByPair(&edek, &out, &pair_rec), 0);
    EXPECT_EQ(out.type, DEK_TYPE_PLAIN);
    EXPECT_EQ(Bytes(out.buf, out.buf + out.len), dek);

    // Raw RSA is deterministic: the same key and DEK give the same record.
    EXPECT_EQ(bytes_of(public_key_of(pair_rec)), bytes_of(pub_expected));
    _key dek_rec = filled_key(0);
    dek_rec.len = static_cast<uint32_t>(dek.size());
    if (!dek.empty()) memcpy(dek_rec.buf, dek.data(), dek.size());
    // Must start as zeros: wrapping writes only 256 bytes of the buffer, and the comparison below
    // covers the whole record.
    _key rewrapped = filled_key(0);
    _kek pub = pub_expected;
    ASSERT_EQ(rsa_encryptByPub(&dek_rec, &rewrapped, &pub), 0);
    EXPECT_EQ(bytes_of(rewrapped), bytes_of(edek_expected));
    EXPECT_EQ(log.texts(), Texts{});
  }
}

}  // namespace
