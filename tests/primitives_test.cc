// SPDX-License-Identifier: Apache-2.0
// AES-256-CBC, SHA-256, HMAC-SHA256 and timeval_diff: sizes, published
// answers, failure codes and log lines, and inputs at the edges of their
// types.

#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/backend.h"
#include "support/allocation_interposer.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/wycheproof_vectors.h"
#include "zul_crypto.h"

namespace {

using zul_test::Bytes;
using zul_test::hex;
using zul_test::to_hex;

constexpr int kLogInfo = 4;
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

using zul_test::text_bytes;

const Bytes kKey = pattern(32, 0x11);
const Bytes kZeroIv(16, 0);

void expect_no_log(const zul_test::LogCapture& log) {
  EXPECT_TRUE(log.texts().empty())
      << "unexpected log line: " << log.texts().front();
}

// Exactly one line, at INFO under the library's tag.
void expect_one_line(const zul_test::LogCapture& log, const std::string& text) {
  const std::vector<zul_test::LogLine> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, kLogInfo);
  EXPECT_EQ(lines[0].tag, "ZUL.CRYPTO");
  EXPECT_EQ(lines[0].text, text);
}

// ---------------------------------------------------------------------------
// AES-256-CBC

using AesFn = int (*)(unsigned char*, unsigned int, unsigned char*,
                      unsigned char*, unsigned char*);

struct AesRun {
  int ret;
  Bytes out;  // the |room| bytes of the output buffer after the call
};

// Runs |fn| on copies of the inputs into an output buffer of |room| bytes
// (initially |fill|) followed by a guard area, and checks that neither the
// inputs nor the guard area were written.
AesRun run_aes(AesFn fn, const Bytes& in, const Bytes& key, const Bytes& iv,
               size_t room, uint8_t fill = 0) {
  Bytes in_copy(in);
  in_copy.push_back(0);  // never empty, so data() is a valid pointer
  Bytes key_copy(key);
  Bytes iv_copy(iv);
  Bytes out(room + kGuard, fill);
  std::fill(out.begin() + static_cast<ptrdiff_t>(room), out.end(), kGuardByte);
  const int ret = fn(in_copy.data(), static_cast<unsigned int>(in.size()),
                     key_copy.data(), iv_copy.data(), out.data());
  in_copy.pop_back();
  EXPECT_EQ(in_copy, in) << "input modified";
  EXPECT_EQ(key_copy, key) << "key modified";
  EXPECT_EQ(iv_copy, iv) << "IV modified";
  EXPECT_EQ(Bytes(out.begin() + static_cast<ptrdiff_t>(room), out.end()),
            Bytes(kGuard, kGuardByte))
      << "written past " << room << " bytes";
  out.resize(room);
  return {ret, out};
}

// The ciphertext of |pt|, checked to have the padded length.
Bytes encrypt(const Bytes& pt, const Bytes& key, const Bytes& iv) {
  const size_t padded = 16 * (pt.size() / 16 + 1);
  AesRun r = run_aes(aes_encrypt, pt, key, iv, padded);
  EXPECT_EQ(r.ret, static_cast<int>(padded));
  return r.out;
}

TEST(Aes, OutputSizesAndRoundTrip) {
  const struct {
    size_t in;
    int out;
  } kCases[] = {{0, 16},  {1, 16},  {15, 16}, {16, 32},
                {32, 48}, {47, 48}, {48, 64}, {400, 416}};
  zul_test::LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE("length " + std::to_string(c.in));
    const Bytes pt = pattern(c.in, 0x30);
    const AesRun enc =
        run_aes(aes_encrypt, pt, kKey, kZeroIv, static_cast<size_t>(c.out));
    ASSERT_EQ(enc.ret, c.out);
    // The decrypt output must hold the whole ciphertext; nothing beyond.
    const AesRun dec =
        run_aes(aes_decrypt, enc.out, kKey, kZeroIv, enc.out.size());
    ASSERT_EQ(dec.ret, static_cast<int>(c.in));
    EXPECT_EQ(Bytes(dec.out.begin(), dec.out.begin() + dec.ret), pt);
  }
  expect_no_log(log);
}

TEST(Aes, DeterministicUnderFixedKeyAndZeroIv) {
  zul_test::LogCapture log;
  // Two equal blocks: chaining must still make their ciphertexts differ.
  Bytes pt = pattern(16, 0x40);
  pt.insert(pt.end(), pt.begin(), pt.end());
  const Bytes ct = encrypt(pt, kKey, kZeroIv);
  EXPECT_EQ(encrypt(pt, kKey, kZeroIv), ct);
  EXPECT_NE(Bytes(ct.begin(), ct.begin() + 16),
            Bytes(ct.begin() + 16, ct.begin() + 32));
  Bytes other_key = kKey;
  other_key[31] ^= 0x01;
  EXPECT_NE(encrypt(pt, other_key, kZeroIv), ct);
  Bytes other_iv = kZeroIv;
  other_iv[0] = 0x01;
  EXPECT_NE(encrypt(pt, kKey, other_iv), ct);
  expect_no_log(log);
}

// NIST SP 800-38A, F.2.5 CBC-AES256.Encrypt: four blocks, no padding in the
// published answer, so the padded result starts with it.
TEST(Aes, Sp800_38aCbcAes256) {
  const Bytes key =
      hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes pt =
      hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes expected =
      hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
          "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  zul_test::LogCapture log;
  const Bytes ct = encrypt(pt, key, iv);
  ASSERT_EQ(ct.size(), 80u);
  EXPECT_EQ(to_hex(ct.data(), 64), to_hex(expected));
  const AesRun dec = run_aes(aes_decrypt, ct, key, iv, ct.size());
  ASSERT_EQ(dec.ret, 64);
  EXPECT_EQ(Bytes(dec.out.begin(), dec.out.begin() + 64), pt);
  expect_no_log(log);

  // Without the padding block the plaintext ends in 0x10 preceded by bytes
  // that are not 0x10: not well-formed padding.
  EXPECT_EQ(run_aes(aes_decrypt, expected, key, iv, expected.size()).ret, -1);
  expect_one_line(log, "aes_decrypt error : 30\n");
}

// The ciphertext of |pt| with the last plaintext byte turned into |last|, by
// changing the ciphertext block before it (the block in front is garbled).
Bytes with_last_plain_byte(const Bytes& ct, uint8_t old_last, uint8_t last) {
  Bytes out = ct;
  out[out.size() - 17] ^= static_cast<uint8_t>(old_last ^ last);
  return out;
}

TEST(Aes, DecryptChecksBlocksAndPadding) {
  const Bytes pt = pattern(32, 0x50);  // padded with sixteen 0x10 bytes
  const Bytes ct = encrypt(pt, kKey, kZeroIv);
  Bytes wrong_key = kKey;
  wrong_key[0] ^= 0x80;
  const struct {
    const char* name;
    Bytes ct;
    Bytes key;
    int ret;  // -1: refused at the final step
  } kCases[] = {
      {"empty", {}, kKey, -1},
      {"40 bytes", Bytes(ct.begin(), ct.begin() + 40), kKey, -1},
      {"47 bytes", Bytes(ct.begin(), ct.begin() + 47), kKey, -1},
      {"one block short", Bytes(ct.begin(), ct.begin() + 32), kKey, -1},
      {"wrong key", ct, wrong_key, -1},
      {"last byte 0x00", with_last_plain_byte(ct, 0x10, 0x00), kKey, -1},
      {"last byte 0x11", with_last_plain_byte(ct, 0x10, 0x11), kKey, -1},
      {"last byte 0x0f", with_last_plain_byte(ct, 0x10, 0x0f), kKey, -1},
      {"last byte 0x02", with_last_plain_byte(ct, 0x10, 0x02), kKey, -1},
      {"last byte 0x01", with_last_plain_byte(ct, 0x10, 0x01), kKey, 47},
      {"intact", ct, kKey, 32},
  };
  zul_test::LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // Filled with a pattern, so that a byte the failure leaves unwiped shows.
    const AesRun r =
        run_aes(aes_decrypt, c.ct, c.key, kZeroIv, c.ct.size(), 0xD9);
    ASSERT_EQ(r.ret, c.ret);
    if (c.ret < 0) {
      expect_one_line(log, "aes_decrypt error : 30\n");
      // Nothing of the decrypted blocks is left behind (under the right key
      // the blocks in front of a damaged last one are real plaintext).
      EXPECT_EQ(r.out, Bytes(c.ct.size(), 0));
    } else {
      expect_no_log(log);
      EXPECT_EQ(Bytes(r.out.begin(), r.out.begin() + 16),
                Bytes(pt.begin(), pt.begin() + 16));
    }
  }
}

TEST(Aes, LengthBeyondCipherInterfaceFailsUpdateStep) {
  // Refused before a byte is read, so a small buffer is enough.
  unsigned char in[16] = {};
  unsigned char out[32] = {};
  Bytes key = kKey;
  Bytes iv = kZeroIv;
  const unsigned int kTooLong = 0x80000000u;
  const struct {
    AesFn fn;
    const char* line;
  } kCases[] = {{aes_encrypt, "aes_encrypt error : 60\n"},
                {aes_decrypt, "aes_decrypt error : 24\n"}};
  zul_test::LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    log.clear();
    EXPECT_EQ(c.fn(in, kTooLong, key.data(), iv.data(), out), -1);
    expect_one_line(log, c.line);
  }
}

// ---------------------------------------------------------------------------
// Allocation failures inside libcrypto, through the allocation interposer.

TEST(AllocationFailure, ReportedAsFailure) {
  if (!zul_alloc::libcrypto_failable()) {
    GTEST_SKIP() << "libcrypto's allocator cannot be replaced here";
  }
  Bytes in = pattern(32, 0x70);
  Bytes key = kKey;
  Bytes iv = kZeroIv;
  unsigned char out[64];
  // Warm up once, so that one-time initialisation is not what fails.
  ASSERT_EQ(aes_encrypt(in.data(), 32, key.data(), iv.data(), out), 48);
  ASSERT_EQ(hmacSHA256(out, in.data(), 32, key.data(), 32), 0);

  zul_test::LogCapture log;
  zul_alloc::arm_failing_from(1);
  const int aes = aes_encrypt(in.data(), 32, key.data(), iv.data(), out);
  const int mac = hmacSHA256(out, in.data(), 32, key.data(), 32);
  zul_alloc::disarm();
  EXPECT_EQ(aes, -1);
  EXPECT_EQ(mac, -1);
  // No cipher context: nothing is logged. HMAC never logs.
  expect_no_log(log);
}

// ---------------------------------------------------------------------------
// SHA-256 (FIPS 180-4 examples)

TEST(Sha256, Fips180_4Examples) {
  const struct {
    const char* name;
    Bytes data;
    const char* digest;
  } kCases[] = {
      {"abc", text_bytes("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty",
       {},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"448 bits, two blocks",
       text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"one million a", Bytes(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  zul_test::LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const uint8_t fill : {0x00, 0xFF}) {
      Bytes data = c.data;
      data.push_back(0);  // a valid pointer even for the empty message
      Bytes out(32 + kGuard, kGuardByte);
      std::fill(out.begin(), out.begin() + 32, fill);
      EXPECT_EQ(hashSHA256(out.data(), data.data(),
                           static_cast<unsigned int>(c.data.size())),
                0);
      EXPECT_EQ(to_hex(out.data(), 32), c.digest);
      EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(kGuard, kGuardByte));
    }
  }
  expect_no_log(log);
}

// ---------------------------------------------------------------------------
// HMAC-SHA256 (RFC 4231 test cases 1 to 7)

TEST(HmacSha256, Rfc4231) {
  const struct {
    const char* name;
    Bytes key;
    Bytes data;
    const char* tag;  // case 5 publishes the first 16 bytes only
  } kCases[] = {
      {"case 1", Bytes(20, 0x0b), text_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2: short key", text_bytes("Jefe"),
       text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5: truncated", Bytes(20, 0x0c), text_bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"case 6: 131-byte key", Bytes(131, 0xaa),
       text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7: 131-byte key, long data", Bytes(131, 0xaa),
       text_bytes("This is a test using a larger than block-size key and a "
                  "larger than block-size data. The key needs to be hashed "
                  "before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data",
       {},
       {},
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  zul_test::LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes key = c.key;
    key.push_back(0);  // valid pointers even for empty inputs
    Bytes data = c.data;
    data.push_back(0);
    Bytes out(32 + kGuard, kGuardByte);
    ASSERT_EQ(hmacSHA256(out.data(), data.data(),
                         static_cast<unsigned int>(c.data.size()), key.data(),
                         static_cast<unsigned int>(c.key.size())),
              0);
    const std::string tag(c.tag);
    EXPECT_EQ(to_hex(out.data(), tag.size() / 2), tag);
    EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(kGuard, kGuardByte));
  }
  expect_no_log(log);
}

// ---------------------------------------------------------------------------
// timeval_diff

struct Tv {
  int32_t sec;
  int32_t usec;
};

timeval make_tv(Tv t) {
  timeval tv{};
  tv.tv_sec = t.sec;
  tv.tv_usec = t.usec;
  return tv;
}

std::string describe(Tv start, Tv end) {
  return std::to_string(start.sec) + " s " + std::to_string(start.usec) +
         " us -> " + std::to_string(end.sec) + " s " +
         std::to_string(end.usec) + " us";
}

TEST(TimevalDiff, Table) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    Tv start;
    Tv end;
    int64_t ms;
    Tv diff;
  } kCases[] = {
      {{10, 900000}, {11, 100000}, 200, {0, 200000}},
      {{0, 1}, {0, 0}, -1, {-1, 999999}},
      {{0, 3500000}, {0, 0}, -3500, {-4, 500000}},
      {{0, 0}, {0, 2500000}, 2500, {0, 2500000}},  // not reduced
      {{5, 0}, {5, 999}, 0, {0, 999}},
      {{7, 123456}, {7, 123456}, 0, {0, 0}},
      {{0, 999999}, {1, 0}, 0, {0, 1}},
      {{0, 0}, {1, 0}, 1000, {1, 0}},
      {{2, 0}, {1, 0}, -1000, {-1, 0}},
      {{0, 1000}, {0, 0}, -1, {-1, 999000}},
      {{0, 1001}, {0, 0}, -2, {-1, 998999}},  // toward minus infinity
      {{-5, 0}, {5, 0}, 10000, {10, 0}},
      // Negative microseconds given by the caller.
      {{0, -500000}, {0, 0}, 500, {0, 500000}},
      {{0, 0}, {0, -1}, -1, {-1, 999999}},
      {{0, 0}, {0, -2000000}, -2000, {-2, 0}},
      {{3, 0}, {1, -2500001}, -4501, {-5, 499999}},
      // Results beyond 32 bits.
      {{0, 0}, {kMax, 999999}, 2147483647999LL, {kMax, 999999}},
      {{kMax, 0}, {0, 0}, -2147483647000LL, {-kMax, 0}},
      {{0, 0}, {kMin, 0}, -2147483648000LL, {kMin, 0}},
      {{kMax - 1, 0}, {kMax, 0}, 1000, {1, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(describe(c.start, c.end));
    const timeval start = make_tv(c.start);
    const timeval end = make_tv(c.end);
    timeval diff = make_tv({-77, -77});
    EXPECT_EQ(timeval_diff(&start, &end, &diff), c.ms);
    EXPECT_EQ(diff.tv_sec, c.diff.sec);
    EXPECT_EQ(diff.tv_usec, c.diff.usec);
    EXPECT_EQ(timeval_diff(&start, &end, nullptr), c.ms);
  }
}

// The exact microsecond difference divided by 1000, rounded down.
int64_t floor_ms(int64_t us) {
  int64_t q = us / 1000;
  if (us % 1000 != 0 && us < 0) --q;
  return q;
}

template <typename F>
bool fits(int64_t v) {
  return v >= std::numeric_limits<F>::min() &&
         v <= std::numeric_limits<F>::max();
}

// Every pairing of 32-bit extremes: the 64-bit result is exact however far
// the 32-bit differences reach, and the difference is stored normalised
// wherever the platform's fields can hold it.
TEST(TimevalDiff, ThirtyTwoBitExtremes) {
  using SecT = decltype(timeval{}.tv_sec);
  using UsecT = decltype(timeval{}.tv_usec);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const int32_t kSecs[] = {kMin, kMin + 1, -1, 0, 1, kMax - 1, kMax};
  const int32_t kUsecs[] = {kMin, -1000001, -1000000, -1,
                            0,    999999,   1000000,  kMax};
  std::vector<Tv> values;
  for (int32_t s : kSecs) {
    for (int32_t u : kUsecs) values.push_back({s, u});
  }
  zul_test::LogCapture log;
  for (const Tv& a : values) {
    for (const Tv& b : values) {
      const int64_t dsec = int64_t{b.sec} - a.sec;
      const int64_t dusec = int64_t{b.usec} - a.usec;
      const int64_t total_us = dsec * 1000000 + dusec;
      int64_t want_sec = dsec;
      int64_t want_usec = dusec;
      if (dusec < 0) {
        const int64_t borrow = (-dusec + 999999) / 1000000;
        want_sec -= borrow;
        want_usec += borrow * 1000000;
      }
      const timeval start = make_tv(a);
      const timeval end = make_tv(b);
      timeval diff{};
      const int64_t got = timeval_diff(&start, &end, &diff);
      const int64_t got_null = timeval_diff(&start, &end, nullptr);
      if (got != floor_ms(total_us) || got_null != got ||
          (fits<SecT>(want_sec) && diff.tv_sec != want_sec) ||
          (fits<UsecT>(want_usec) && diff.tv_usec != want_usec)) {
        ADD_FAILURE() << describe(a, b) << ": returned " << got << " / "
                      << got_null << ", want " << floor_ms(total_us)
                      << "; diff " << diff.tv_sec << " s " << diff.tv_usec
                      << " us, want " << want_sec << " s " << want_usec
                      << " us";
      }
    }
  }
  expect_no_log(log);
}

// The widest values the platform's fields hold (64 bits on some hosts):
// differences may wrap, but evaluation must stay defined and the result must
// not depend on whether a difference is asked for.
TEST(TimevalDiff, FieldExtremesAreDefined) {
  using SecT = decltype(timeval{}.tv_sec);
  using UsecT = decltype(timeval{}.tv_usec);
  const SecT kSecs[] = {std::numeric_limits<SecT>::min(), -1, 0, 1,
                        std::numeric_limits<SecT>::max()};
  const UsecT kUsecs[] = {std::numeric_limits<UsecT>::min(), -1, 0, 1,
                          std::numeric_limits<UsecT>::max()};
  std::vector<timeval> values;
  for (SecT s : kSecs) {
    for (UsecT u : kUsecs) {
      timeval tv{};
      tv.tv_sec = s;
      tv.tv_usec = u;
      values.push_back(tv);
    }
  }
  for (const timeval& a : values) {
    for (const timeval& b : values) {
      SCOPED_TRACE(std::to_string(a.tv_sec) + " s " +
                   std::to_string(a.tv_usec) + " us -> " +
                   std::to_string(b.tv_sec) + " s " +
                   std::to_string(b.tv_usec) + " us");
      timeval diff{};
      const int64_t got = timeval_diff(&a, &b, &diff);
      EXPECT_EQ(timeval_diff(&a, &b, nullptr), got);
      if (a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec) {
        EXPECT_EQ(got, 0);
        EXPECT_EQ(diff.tv_sec, 0);
        EXPECT_EQ(diff.tv_usec, 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Published vectors

// Every case with a 256-bit key. Valid: the exact ciphertext, and back.
// Invalid (bad or missing padding): refused at the final step, or at least
// not the message.
TEST(WycheproofVectors, AesCbcPkcs5) {
  zul_test::wycheproof::Json root;
  ZUL_LOAD_WYCHEPROOF_OR_SKIP(root, "aes_cbc_pkcs5_test.json");
  namespace wp = zul_test::wycheproof;
  zul_test::LogCapture log;
  int ran = 0;
  wp::for_each_test(root, [&](const zul_test::wycheproof::Json& group,
                              const zul_test::wycheproof::Json& test) {
    if (wp::int_member(group, "keySize") != 256) return;
    ++ran;
    log.clear();
    const Bytes key = wp::hex_member(test, "key");
    const Bytes iv = wp::hex_member(test, "iv");
    const Bytes msg = wp::hex_member(test, "msg");
    const Bytes ct = wp::hex_member(test, "ct");
    const AesRun dec = run_aes(aes_decrypt, ct, key, iv, ct.size());
    switch (wp::expected(test)) {
      case wp::Expect::kValid: {
        EXPECT_EQ(to_hex(encrypt(msg, key, iv)), to_hex(ct));
        ASSERT_EQ(dec.ret, static_cast<int>(msg.size()));
        EXPECT_EQ(Bytes(dec.out.begin(), dec.out.begin() + dec.ret), msg);
        expect_no_log(log);
        break;
      }
      case wp::Expect::kInvalid:
        if (dec.ret < 0) {
          expect_one_line(log, "aes_decrypt error : 30\n");
        } else {
          EXPECT_NE(Bytes(dec.out.begin(), dec.out.begin() + dec.ret), msg);
        }
        break;
      default:
        break;
    }
  });
  EXPECT_GT(ran, 0) << "no case with a 256-bit key";
  RecordProperty("cases_run", ran);
}

// Every case; tags may be truncated to the group's tagSize.
TEST(WycheproofVectors, HmacSha256) {
  zul_test::wycheproof::Json root;
  ZUL_LOAD_WYCHEPROOF_OR_SKIP(root, "hmac_sha256_test.json");
  namespace wp = zul_test::wycheproof;
  zul_test::LogCapture log;
  const size_t ran =
      wp::for_each_test(root, [&](const zul_test::wycheproof::Json& group,
                                  const zul_test::wycheproof::Json& test) {
        const int64_t tag_bits = wp::int_member(group, "tagSize");
        ASSERT_TRUE(tag_bits > 0 && tag_bits <= 256 && tag_bits % 8 == 0);
        Bytes key = wp::hex_member(test, "key");
        Bytes msg = wp::hex_member(test, "msg");
        const Bytes tag = wp::hex_member(test, "tag");
        const size_t key_len = key.size();
        const size_t msg_len = msg.size();
        key.push_back(0);
        msg.push_back(0);
        unsigned char out[32];
        ASSERT_EQ(
            hmacSHA256(out, msg.data(), static_cast<unsigned int>(msg_len),
                       key.data(), static_cast<unsigned int>(key_len)),
            0);
        const Bytes got(out, out + tag_bits / 8);
        switch (wp::expected(test)) {
          case wp::Expect::kValid:
            EXPECT_EQ(to_hex(got), to_hex(tag));
            break;
          case wp::Expect::kInvalid:
            EXPECT_NE(got, tag);
            break;
          default:
            break;
        }
      });
  EXPECT_GT(ran, 0u) << "no test in the file";
  expect_no_log(log);
  RecordProperty("cases_run", static_cast<int>(ran));
}

}  // namespace
