// SPDX-License-Identifier: Apache-2.0
// Every exported function leaves the calling thread's libcrypto error queue
// as it found it: the caller's entries stay, in order, and nothing of the
// library's is added, whether the call succeeds or fails. Each case below
// is run with two entries already queued and with an empty queue; the
// failing cases are ones where the libcrypto raises errors of its own.
// The short primitives, which look at the queue only when it holds entries,
// are also run as the first libcrypto use of a fresh process.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include <functional>
#include <string>
#include <vector>

#include "common/backend.h"
#include "emulator/emulator.h"
#include "support/driver_fixture.h"
#include "support/error_queue_sentinels.h"
#include "support/exported_surface.h"
#include "support/library_keys.h"
#include "support/log_capture.h"
#include "support/self_exec.h"
#include "zul_crypto.h"

namespace {

// The fixture passes this user id to DriverTest, and the kernel path case opens its context for
// the same id. The failure case uses kUser + 1, which must stay an id without a persona.
constexpr int kUser = 4141;

// Keys and wrapped records made once for the whole table.
struct Material {
  // The other_ keys are the wrong keys for the records below. They belong to these exact records,
  // so remaking a record means choosing its wrong key again.
  _kek ecdh_pub{}, ecdh_priv{}, other_ecdh_priv{};
  _kek dh_pub{}, dh_priv{}, other_dh_priv{};
  _kek rsa_pair{}, rsa_pub{}, other_rsa_pair{};
  _key dek{}, ecdh_edek{}, dh_edek{}, rsa_edek{};
};

// The order matters: key pairs first, then the records wrapped with them, then the private KEKs
// picked because they refuse those records.
Material make_material() {
  Material m;
  m.dek.type = DEK_TYPE_PLAIN;
  m.dek.len = 32;
  for (int i = 0; i < 32; ++i) m.dek.buf[i] = static_cast<unsigned char>(i);
  bool ok = ecdh_GenKeyPair(&m.ecdh_pub, &m.ecdh_priv) == 0 &&
            dh_GenKeyPair(&m.dh_pub, &m.dh_priv) == 0;
  m.rsa_pair = zul_test::stored_rsa_pair('A');
  m.other_rsa_pair = zul_test::stored_rsa_pair('B');
  // The length is an input as well as a result: it is set to KEK_MAXLEN before the call, as the
  // rsa_getPublicKey case does too.
  m.rsa_pub.len = KEK_MAXLEN;
  rsa_getPublicKey(&m.rsa_pair, &m.rsa_pub);
  ok = ok && m.rsa_pair.len > 0 && m.other_rsa_pair.len > 0 &&
       ecdh_encryptDEK(&m.dek, &m.ecdh_edek, &m.ecdh_pub) == 0 &&
       dh_encryptDEK(&m.dek, &m.dh_edek, &m.dh_pub) == 0 &&
       rsa_encryptByPub(&m.dek, &m.rsa_edek, &m.rsa_pub) == 0;
  // gtest's fatal assertions need a function returning void, so a failed setup ends the process
  // here instead of letting each case fail for an unrelated reason.
  if (!ok) abort();
  // The helper gets the generator, the decrypt function and the record itself, so the key is
  // chosen against this very record. A merely random key would leave the expected -1 to chance.
  m.other_ecdh_priv = zul_test::private_kek_refusing(
      ecdh_GenKeyPair, ecdh_decryptEDEK, m.ecdh_edek);
  m.other_dh_priv =
      zul_test::private_kek_refusing(dh_GenKeyPair, dh_decryptEDEK, m.dh_edek);
  // Entries raised while the material was made must not be counted against the first case that
  // runs.
  ERR_clear_error();
  return m;
}

const Material& material() {
  // Built on the first call and not at program start. The FirstCall tests depend on this: they
  // never call material(), so making keys cannot be the first libcrypto use of their process.
  static const Material m = make_material();
  return m;
}

// One call; returns whether its result is the one the case expects.
// |exports| names the exported functions and objects it calls, as the source
// writes them (the table must cover every export: EveryExportHasARow).
struct Case {
  const char* name;
  std::vector<std::string> exports;
  // The argument is not const, so a case could change it. The fixture hands over its own copy,
  // which keeps the shared static intact, but the cases of one test share that copy.
  std::function<bool(Material&)> call;
};

// The public P-256 KEK with a point that is not on the curve.
_kek off_curve(const _kek& pub) {
  _kek k = pub;
  // Byte 64 is the last of a 65-byte uncompressed point (0x04, 32 bytes of X, 32 of Y). Flipping
  // its lowest bit changes Y by one while X stays, so the curve equation no longer holds.
  k.buf[64] ^= 0x01;
  return k;
}

std::vector<Case> cases() {
  return {
      // Primitives.
      {"aes_encrypt",
       {"aes_encrypt"},
       [](Material& m) {
         unsigned char key[32] = {1}, iv[16] = {}, out[48];
         return aes_encrypt(m.dek.buf, 32, key, iv, out) == 48;
       }},
      {"aes_decrypt, bad padding",
       {"aes_decrypt"},
       [](Material&) {
         unsigned char key[32] = {1}, iv[16] = {}, in[32] = {}, out[32];
         return aes_decrypt(in, sizeof(in), key, iv, out) == -1;
       }},
      {"aes_decrypt, partial block",
       {"aes_decrypt"},
       [](Material&) {
         unsigned char key[32] = {1}, iv[16] = {}, in[20] = {}, out[32];
         return aes_decrypt(in, sizeof(in), key, iv, out) == -1;
       }},
      {"hashSHA256",
       {"hashSHA256"},
       [](Material& m) {
         unsigned char out[32];
         return hashSHA256(out, m.dek.buf, 32) == 0;
       }},
      {"hmacSHA256",
       {"hmacSHA256"},
       [](Material& m) {
         unsigned char out[32];
         return hmacSHA256(out, m.dek.buf, 32, m.dek.buf, 32) == 0;
       }},
      {"timeval_diff",
       {"timeval_diff"},
       [](Material&) {
         struct timeval a = {1, 0}, b = {2, 500000};
         return timeval_diff(&a, &b, nullptr) == 1500;
       }},
      // ECDH.
      {"ecdh_GenKeyPair",
       {"ecdh_GenKeyPair"},
       [](Material&) {
         _kek pub, priv;
         return ecdh_GenKeyPair(&pub, &priv) == 0;
       }},
      {"ecdh_gen_keypair",
       {"ecdh_gen_keypair"},
       [](Material&) {
         _kek_short pub, priv;
         return ecdh_gen_keypair(&pub, &priv) == 0;
       }},
      {"ecdh_encryptDEK",
       {"ecdh_encryptDEK"},
       [](Material& m) {
         _key edek;
         return ecdh_encryptDEK(&m.dek, &edek, &m.ecdh_pub) == 0;
       }},
      {"ecdh_encryptDEK, point off the curve",
       {"ecdh_encryptDEK"},
       [](Material& m) {
         _key edek;
         _kek bad = off_curve(m.ecdh_pub);
         return ecdh_encryptDEK(&m.dek, &edek, &bad) == -1;
       }},
      {"ecdh_decryptEDEK",
       {"ecdh_decryptEDEK"},
       [](Material& m) {
         _key dek;
         return ecdh_decryptEDEK(&m.ecdh_edek, &dek, &m.ecdh_priv) == 0;
       }},
      {"ecdh_decryptEDEK, wrong private KEK",
       {"ecdh_decryptEDEK"},
       [](Material& m) {
         _key dek;
         return ecdh_decryptEDEK(&m.ecdh_edek, &dek, &m.other_ecdh_priv) == -1;
       }},
      {"ecdh_decryptEDEK, stored point off the curve",
       {"ecdh_decryptEDEK"},
       [](Material& m) {
         _key edek = m.ecdh_edek, dek;
         edek.buf[offsetof(dh_payload, dpub) + 64] ^= 0x01;
         return ecdh_decryptEDEK(&edek, &dek, &m.ecdh_priv) == -1;
       }},
      {"ecdh_deriveSS, fresh pair",
       {"ecdh_deriveSS"},
       [](Material& m) {
         _key request{}, result;
         request.type = DEK_TYPE_SS_REQUEST;
         return ecdh_deriveSS(&request, &result, &m.ecdh_pub) == 0;
       }},
      {"ecdh_deriveSS, fresh pair, point off the curve",
       {"ecdh_deriveSS"},
       [](Material& m) {
         _key request{}, result;
         request.type = DEK_TYPE_SS_REQUEST;
         _kek bad = off_curve(m.ecdh_pub);
         return ecdh_deriveSS(&request, &result, &bad) == -1;
       }},
      {"ecdh_deriveSS, given key, scalar above the order",
       {"ecdh_deriveSS"},
       [](Material& m) {
         _key request{}, result;
         request.type = DEK_TYPE_ECDH256_ENC;
         request.len = sizeof(_kek_short);
         _kek_short peer{};
         peer.len = m.ecdh_pub.len;
         memcpy(peer.buf, m.ecdh_pub.buf, m.ecdh_pub.len);
         memcpy(request.buf, &peer, sizeof(peer));
         _kek bad{};
         bad.len = 32;
         memset(bad.buf, 0xFF, 32);
         return ecdh_deriveSS(&request, &result, &bad) == -1;
       }},
      // DH.
      {"get_DH",
       {"get_DH"},
       [](Material&) {
         DH* dh = get_DH();
         DH_free(dh);
         return dh != nullptr;
       }},
      {"dh_GenKeyPair",
       {"dh_GenKeyPair"},
       [](Material&) {
         _kek pub, priv;
         return dh_GenKeyPair(&pub, &priv) == 0;
       }},
      {"dh_encryptDEK",
       {"dh_encryptDEK"},
       [](Material& m) {
         _key edek;
         return dh_encryptDEK(&m.dek, &edek, &m.dh_pub) == 0;
       }},
      {"dh_encryptDEK, peer value refused",
       {"dh_encryptDEK"},
       [](Material& m) {
         _key edek;
         _kek bad{};
         bad.len = 1;
         bad.buf[0] = 1;
         return dh_encryptDEK(&m.dek, &edek, &bad) == -1;
       }},
      {"dh_decryptEDEK",
       {"dh_decryptEDEK"},
       [](Material& m) {
         _key dek;
         return dh_decryptEDEK(&m.dh_edek, &dek, &m.dh_priv) == 0;
       }},
      {"dh_decryptEDEK, wrong private KEK",
       {"dh_decryptEDEK"},
       [](Material& m) {
         _key dek;
         return dh_decryptEDEK(&m.dh_edek, &dek, &m.other_dh_priv) == -1;
       }},
      {"dh_crypt_stub and rsa_crypt_stub",
       {"dh_crypt_stub", "rsa_crypt_stub"},
       [](Material&) { return dh_crypt_stub() == 0 && rsa_crypt_stub() == 0; }},
      // RSA.
      {"rsa_genKeyPair",
       {"rsa_genKeyPair"},
       [](Material&) {
         _kek pair{};
         rsa_genKeyPair(&pair, 1024);
         return pair.len > 0;
       }},
      {"rsa_genKeyPair, size the libcrypto refuses",
       {"rsa_genKeyPair"},
       [](Material&) {
         _kek pair{};
         rsa_genKeyPair(&pair, 64);
         return pair.len == 0;
       }},
      {"rsa_getPublicKey",
       {"rsa_getPublicKey"},
       [](Material& m) {
         _kek pub{};
         pub.len = KEK_MAXLEN;
         rsa_getPublicKey(&m.rsa_pair, &pub);
         return pub.len == m.rsa_pub.len;
       }},
      {"rsa_encryptByPub",
       {"rsa_encryptByPub"},
       [](Material& m) {
         _key edek;
         return rsa_encryptByPub(&m.dek, &edek, &m.rsa_pub) == 0;
       }},
      {"rsa_decryptByPair",
       {"rsa_decryptByPair"},
       [](Material& m) {
         _key dek;
         return rsa_decryptByPair(&m.rsa_edek, &dek, &m.rsa_pair) == 0;
       }},
      {"rsa_decryptByPair, wrong pair",
       {"rsa_decryptByPair"},
       [](Material& m) {
         _key dek;
         return rsa_decryptByPair(&m.rsa_edek, &dek, &m.other_rsa_pair) == -1;
       }},
      {"rsa_decryptByPair, block at or above the modulus",
       {"rsa_decryptByPair"},
       [](Material& m) {
         _key edek = m.rsa_edek, dek;
         memset(edek.buf, 0xFF, 256);
         return rsa_decryptByPair(&edek, &dek, &m.rsa_pair) == -1;
       }},
      // DEK service, context and driver requests.
      {"generate_dek",
       {"generate_dek"},
       [](Material&) {
         _key dek;
         return generate_dek(&dek) == 0;
       }},
      {"DekCrypto members",
       {"DekCrypto::getInstance", "DekCrypto::isValid", "DekCrypto::genDek"},
       [](Material&) {
         DekCrypto* d = DekCrypto::getInstance();
         _key dek;
         return d != nullptr && d->isValid(100) && d->genDek(&dek) == 0;
       }},
      {"DekCrypto::encryptDEK and decryptEDEK",
       {"DekCrypto::encryptDEK", "DekCrypto::decryptEDEK"},
       [](Material& m) {
         _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser);
         if (ctx == nullptr) return false;
         DekCrypto* d = DekCrypto::getInstance();
         _key dek = m.dek, edek, back;
         const bool ok = d->encryptDEK(ctx, &dek, &edek) >= 0 &&
                         d->decryptEDEK(ctx, &edek, 0, &back) == 0;
         free_ZUL_CRYPTO(ctx);
         return ok;
       }},
      {"zeroOut and is_key_dump_enabled",
       {"zeroOut", "is_key_dump_enabled"},
       [](Material&) {
         _key dek{};
         zeroOut(&dek);
         return is_key_dump_enabled() == 0;
       }},
      {"kernel path",
       {"new_ZUL_CRYPTO", "encrypt_dek", "decrypt_edek", "is_kek_available",
        "is_flg_set", "zul_drv_get_kek", "zul_drv_is_kek_avail",
        "zul_drv_encrypt_dek", "zul_drv_decrypt_dek", "ecdh_ops",
        "free_ZUL_CRYPTO"},
       [](Material& m) {
         _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser);
         if (ctx == nullptr) return false;
         _key dek = m.dek, edek, back;
         _kek kek;
         const bool ok =
             encrypt_dek(ctx, &dek, &edek) >= 0 &&
             decrypt_edek(ctx, &edek, 0, &back) == 0 &&
             is_kek_available(ctx, KEK_TYPE_ECDH256_PUB) == 1 &&
             is_flg_set(ctx, 0) == 1 &&
             zul_drv_get_kek(ctx->fd, kUser, KEK_TYPE_DH_PUB, &kek) == 0 &&
             zul_drv_is_kek_avail(ctx->fd, kUser, KEK_TYPE_DH_PUB) == 1 &&
             zul_drv_encrypt_dek(ctx->fd, kUser, &dek, &edek) == 0 &&
             zul_drv_decrypt_dek(ctx->fd, kUser, &edek, &back) == 0 &&
             ctx->ops->encryptDEK(&dek, &edek, &m.ecdh_pub) == 0;
         free_ZUL_CRYPTO(ctx);
         return ok;
       }},
      {"kernel path, failures",
       {"new_ZUL_CRYPTO", "encrypt_dek", "decrypt_edek", "free_ZUL_CRYPTO"},
       [](Material& m) {
         _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kUser + 1);  // no such persona
         if (ctx == nullptr) return false;
         _key dek = m.dek, edek{}, back;
         const bool ok = encrypt_dek(ctx, &dek, &edek) == -1 &&
                         decrypt_edek(ctx, &edek, 0, &back) == -1;
         free_ZUL_CRYPTO(ctx);
         zul_control::set_device_present(false);
         const bool absent = new_ZUL_CRYPTO(kUser) == nullptr;
         zul_control::set_device_present(true);
         return ok && absent;
       }},
  };
}

class ErrorQueue : public zul_test::DriverTest {
 protected:
  ErrorQueue() : DriverTest(kUser) {}
  void SetUp() override {
    // A fatal failure in the base SetUp only leaves that function; without this wrapper the code
    // here would carry on with a broken fixture.
    ASSERT_NO_FATAL_FAILURE(DriverTest::SetUp());
    material_ = material();
  }

  zul_test::LogCapture log_;
  Material material_;
};

TEST_F(ErrorQueue, CallersEntriesStayAndNothingIsAdded) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    zul_test::push_sentinels(/*with_texts=*/true);
    // EXPECT and not ASSERT, so that one bad case does not hide those after it. The queue is
    // checked even when the call gave an unexpected result.
    EXPECT_TRUE(c.call(material_)) << "unexpected result";
    EXPECT_TRUE(zul_test::only_sentinels_left(/*with_texts=*/true));
  }
}

// BoringSSL's key generation empties the queue, so rsa_genKeyPair takes the
// caller's entries out and puts them back one by one: every part of an
// entry, and a queue filled to the brim, must come back as it was.
TEST_F(ErrorQueue, KeyGenerationGivesBackEveryEntry) {
  using zul_test::QueueEntry;
  // The libcrypto's ring keeps one slot free to tell full from empty, so it holds ERR_NUM_ERRORS -
  // 1 entries: 15 for a ring of 16.
  std::vector<QueueEntry> full;
  for (int i = 0; i < ERR_NUM_ERRORS - 1; ++i) {
    const bool text = i % 2 == 0;
    full.push_back({ERR_LIB_USER, 0x100 + i,
                    "caller" + std::to_string(i % 3) + ".cc", 1000 + i, text,
                    text ? "entry " + std::to_string(i) : ""});
  }
  // An entry without text and one with an empty text are different states, so the flag is compared
  // as well as the string.
  const struct {
    const char* name;
    std::vector<QueueEntry> entries;
  } queues[] = {
      {"a text", {{ERR_LIB_USER, 1, "a.cc", 11, true, "the caller's words"}}},
      {"an empty text", {{ERR_LIB_USER, 2, "a.cc", 12, true, ""}}},
      {"a long text",
       {{ERR_LIB_USER, 3, "b.cc", 13, true, std::string(3000, 'x')}}},
      {"a system entry of reason 0 and one of another library",
       {{ERR_LIB_SYS, 0, "sys.cc", 14, false, ""},
        {ERR_LIB_RSA, 5, "c.cc", 15, true, "rsa"}}},
      {"as many entries as the queue holds", full},
  };
  const struct {
    const char* name;
    int bits;
    bool generated;
  } calls[] = {
      {"a 1024-bit pair", 1024, true},
      {"a size the libcrypto refuses", 64, false},
  };
  for (const auto& q : queues) {
    for (const auto& c : calls) {
      // Under OpenSSL 3 the caller's entries stay in the queue, and the
      // refusal's own push the oldest out of a full queue before the scope
      // removes them: the queue's documented limit.
      if (!zul::kBoringSSL && !c.generated && q.entries.size() == full.size()) {
        continue;
      }
      SCOPED_TRACE(std::string(q.name) + ", " + c.name);
      zul_test::push_entries(q.entries);
      // BoringSSL fills in the current errno when a system entry is pushed with reason 0. A
      // non-zero errno therefore exposes an entry put back carelessly: its reason would be EIO
      // instead of 0. It is set after push_entries so that the original entry is not affected.
      errno = EIO;
      _kek pair{};
      rsa_genKeyPair(&pair, c.bits);
      EXPECT_EQ(c.generated, pair.len > 0);
      EXPECT_EQ(q.entries, zul_test::drain_entries());
    }
  }
}

// A new export fails here until the table above has a row that calls it.
TEST(ErrorQueueTable, EveryExportHasARow) {
  ZUL_SKIP_WITHOUT_EXPORTED_SURFACE();
  std::vector<std::string> covered;
  for (const Case& c : cases()) {
    covered.insert(covered.end(), c.exports.begin(), c.exports.end());
  }
  zul_test::expect_every_export_covered(
      "the error-queue cases", covered,
      {{"DekCrypto::_instance",
        "the singleton's pointer, read and written by no libcrypto call"}});
}

TEST_F(ErrorQueue, AnEmptyQueueStaysEmpty) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Clearing before the call keeps leftovers of the setup from being blamed on this case;
    // clearing after the check keeps one case's entries away from the next.
    ERR_clear_error();
    EXPECT_TRUE(c.call(material_)) << "unexpected result";
    // Peeking returns the oldest entry's code without removing it, and 0 when the queue is empty.
    EXPECT_EQ(ERR_peek_error(), 0u);
    ERR_clear_error();
  }
}

// ---------------------------------------------------------------------------
// The first libcrypto use of a process, over an empty queue: whatever the
// libcrypto's own start-up raises must not be left behind either.

constexpr char kFirstCallEnv[] = "ZUL_FIRST_CALL";

// The short primitives, each called once on fixed inputs; true when the
// result is the expected one.
std::vector<Case> first_calls() {
  static unsigned char key[32] = {7};
  static unsigned char iv[16] = {};
  static unsigned char data[32] = {1, 2, 3};
  static unsigned char out[64];
  return {
      {"aes_encrypt",
       {"aes_encrypt"},
       [](Material&) { return aes_encrypt(data, 32, key, iv, out) == 48; }},
      {"aes_decrypt, bad padding",
       {"aes_decrypt"},
       [](Material&) {
         // One block of zeros under this key does not end in valid padding.
         unsigned char zeros[16] = {};
         return aes_decrypt(zeros, 16, key, iv, out) == -1;
       }},
      {"hmacSHA256",
       {"hmacSHA256"},
       [](Material&) { return hmacSHA256(out, data, 32, key, 32) == 0; }},
      {"generate_dek",
       {"generate_dek"},
       [](Material&) {
         _key dek{};
         return generate_dek(&dek) == 0;
       }},
      {"get_DH",
       {"get_DH"},
       [](Material&) {
         DH* dh = get_DH();
         DH_free(dh);
         return dh != nullptr;
       }},
  };
}

// A plain TEST, since the ErrorQueue fixture would make keys in its SetUp and so use the libcrypto
// first. In an ordinary run the variable is unset and the body is skipped.
TEST(FirstCall, Body) {
  const char* name = getenv(kFirstCallEnv);
  if (name == nullptr) GTEST_SKIP() << "runs in a child process";
  // Default construction only zeroes the members. The calls in first_calls() ignore this argument.
  Material unused;
  for (const Case& c : first_calls()) {
    if (strcmp(c.name, name) != 0) continue;
    // Fatal, because with entries already queued the check after the call would say nothing about
    // the call.
    ASSERT_EQ(ERR_peek_error(), 0u) << "not the first use";
    EXPECT_TRUE(c.call(unused)) << "unexpected result";
    EXPECT_EQ(ERR_peek_error(), 0u);
    return;
  }
  // Reached only when no name matches, so a mistyped or renamed case fails instead of passing
  // without having tested anything.
  FAIL() << "no call named " << name;
}

TEST(FirstCall, AnEmptyQueueStaysEmptyInAFreshProcess) {
  // Keeps a child from starting children of its own.
  if (getenv(kFirstCallEnv) != nullptr) GTEST_SKIP() << "this is the child";
  for (const Case& c : first_calls()) {
    SCOPED_TRACE(c.name);
    // Start-up happens once per process, so each call gets its own child. The variable must reach
    // the child under the name Body reads, since a skipped test also exits with 0; both sides
    // therefore use kFirstCallEnv.
    EXPECT_EQ(zul_test::run_self("FirstCall.Body",
                                 std::string(kFirstCallEnv) + "=" + c.name),
              0)
        << "the child's checks failed (128 + N: signal N; -1: not started)";
  }
}

}  // namespace
