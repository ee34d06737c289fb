// SPDX-License-Identifier: Apache-2.0
// A walk through the library's main job against the emulated key driver:
// kernel wrapping of a fresh DEK, the locked-device path through the
// persona's public KEK, shared-secret derivation, DH and RSA wrapping.
//
// Run through scripts/demo.sh, which loads the emulated driver with
// LD_PRELOAD. Built as zul_demo_kmod (ZUL_DEMO_KERNEL_MODULE) it tells the
// same story against the dek_req kernel module in a virtual machine
// (scripts/vm-test.sh ARCH --demo), setting the module's state through its
// control device. Key bytes are never printed; the demo shows short
// fingerprints (the first bytes of a SHA-256 of the key) instead.

#include <android/log.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "emulator/emulator.h"
#include "zul_crypto.h"

namespace {

// Walks one persona's context through a fixed series of numbered steps, each consuming what the
// step before produced. main registers the persona, opens the context and passes it to kernel_path
// and then locked_path, while dh_and_rsa works without it. Each stage returns 0 to let the next
// one run, and the first nonzero result skips the rest and becomes the exit status. The persona's
// lock state is shared through the driver: kernel_path needs it unlocked, and locked_path locks it
// and unlocks it again midway.
constexpr int kPersona = 10;

#if defined(ZUL_DEMO_KERNEL_MODULE)
constexpr char kDriver[] = "dek_req kernel module";
constexpr char kNoDevice[] = "new_ZUL_CRYPTO (is the dek_req module loaded?)";
#else
constexpr char kDriver[] = "emulated key driver";
constexpr char kNoDevice[] =
    "new_ZUL_CRYPTO (is the emulated driver preloaded?)";
#endif

// Shows each log line as written, with its line end spelled out.
void print_log_line(const struct __android_logger_data* data, const char* msg) {
  // A message ending in a line feed would break the quoted output, so that one character becomes a
  // backslash and an n: "failed \n" stays on one line.
  std::string text;
  for (const char* p = msg; *p != '\0'; ++p)
    text += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  printf("      log  %s/%d: \"%s\"\n", data->tag, data->priority, text.c_str());
}

// Four digest bytes give eight hex digits, which with the terminator fill hex exactly; snprintf
// counts 8 without the terminator. A failed hash gives the placeholder text, never key bytes.
std::string fingerprint(const unsigned char* bytes, unsigned int len) {
  unsigned char digest[32];
  if (hashSHA256(digest, bytes, len) != 0) return "(no hash)";
  char hex[9];
  if (snprintf(hex, sizeof hex, "%02x%02x%02x%02x", digest[0], digest[1],
               digest[2], digest[3]) != 8) {
    return "(no hash)";
  }
  return hex;
}

// The type is not compared, only length and bytes. The bound on len comes before memcmp, so that a
// corrupt length cannot make it read past buf.
bool same_dek(const _key& a, const _key& b) {
  return a.len == b.len && a.len <= DEK_MAXLEN &&
         memcmp(a.buf, b.buf, a.len) == 0;
}

// Returns 1 so that a stage can report and leave in one statement.
int fail(const char* what) {
  printf("FAILED: %s\n", what);
  return 1;
}

int kernel_path(_ZUL_CRYPTO* ctx) {
  _key dek{}, edek{}, back{};
  if (generate_dek(&dek) != 0) return fail("generate_dek");
  printf("2. generate_dek: type %u, len %u, fingerprint %s\n", dek.type,
         dek.len, fingerprint(dek.buf, dek.len).c_str());
  // Copied before the wrap because encrypt_dek writes the driver's answer back over the caller's
  // DEK record; the unwrapped key is compared with this copy.
  _key original = dek;
  // Success is any value from 0 up, the wrapped record's type, so only a negative result is a
  // failure.
  int type = encrypt_dek(ctx, &dek, &edek);
  if (type < 0) return fail("encrypt_dek");
  printf("3. encrypt_dek through the driver: wrapped record type %d, len %u\n",
         type, edek.len);
  if (decrypt_edek(ctx, &edek, 0, &back) != 0 || !same_dek(back, original)) {
    return fail("decrypt_edek");
  }
  printf("4. decrypt_edek: type %u, len %u, fingerprint %s (matches)\n",
         back.type, back.len, fingerprint(back.buf, back.len).c_str());
  zeroOut(&original);
  zeroOut(&back);
  zeroOut(&dek);
  return 0;
}

int locked_path(_ZUL_CRYPTO* ctx) {
  zul_control::lock(kPersona);
  _key dek{}, edek{}, back{};
  generate_dek(&dek);
  printf(
      "5. persona %d locked; encrypt_dek of a new file's DEK (fingerprint "
      "%s):\n",
      kPersona, fingerprint(dek.buf, dek.len).c_str());
  if (encrypt_dek(ctx, &dek, &edek) != -1) return fail("locked wrap succeeded");
  printf(
      "   -> -1, the kernel cannot wrap while the symmetric key is locked "
      "away\n");

  _kek pub{};
  if (zul_drv_get_kek(ctx->fd, ctx->userid, KEK_TYPE_ECDH256_PUB, &pub) != 0) {
    return fail("zul_drv_get_kek(15)");
  }
  printf("6. zul_drv_get_kek(type 15): public KEK, len %u, first byte 0x%02x\n",
         pub.len, pub.buf[0]);
  if (ctx->ops->encryptDEK(&dek, &edek, &pub) != 0)
    return fail("ops->encryptDEK");
  printf("7. ctx->ops->encryptDEK (%s): wrapped record type %u, len %u\n",
         ctx->ops->name, edek.type, edek.len);

  zul_control::unlock(kPersona);
  _kek priv{};
  if (zul_drv_get_kek(ctx->fd, ctx->userid, KEK_TYPE_ECDH256_PRIV, &priv) !=
      0) {
    return fail("zul_drv_get_kek(16)");
  }
  printf("8. persona unlocked; zul_drv_get_kek(type 16): private KEK, len %u\n",
         priv.len);
  if (ctx->ops->decryptEDEK(&edek, &back, &priv) != 0 || !same_dek(back, dek)) {
    return fail("ops->decryptEDEK");
  }
  printf(
      "9. ctx->ops->decryptEDEK: type %u, len %u, fingerprint %s (matches)\n",
      back.type, back.len, fingerprint(back.buf, back.len).c_str());

  _key request{}, with_pub{}, given{}, secret{};
  request.type = DEK_TYPE_SS_REQUEST;
  if (ctx->ops->deriveSS(&request, &with_pub, &pub) != 0)
    return fail("deriveSS type 7");
  printf(
      "10. deriveSS, fresh pair against the public KEK: type %u, len %u, "
      "secret %s\n",
      with_pub.type, with_pub.len, fingerprint(with_pub.buf + 268, 32).c_str());
  given.type = DEK_TYPE_ECDH256_ENC;
  given.len = sizeof(_kek_short);
  memcpy(given.buf, with_pub.buf, sizeof(_kek_short));
  if (ctx->ops->deriveSS(&given, &secret, &priv) != 0)
    return fail("deriveSS type 6");
  const bool paired = memcmp(secret.buf + 4, with_pub.buf + 268, 32) == 0;
  printf(
      "11. deriveSS, given that fresh public key and the private KEK: type %u, "
      "len %u,"
      " secret %s (%s)\n",
      secret.type, secret.len, fingerprint(secret.buf + 4, 32).c_str(),
      paired ? "the same secret" : "DIFFERENT");
  zeroOut(&dek);
  zeroOut(&back);
  zeroOut(&with_pub);
  zeroOut(&secret);
  memset(&priv, 0, sizeof priv);
  return paired ? 0 : 1;
}

int dh_and_rsa() {
  _kek dh_pub{}, dh_priv{};
  _key dek{}, edek{}, back{};
  generate_dek(&dek);
  if (dh_GenKeyPair(&dh_pub, &dh_priv) != 0) return fail("dh_GenKeyPair");
  if (dh_encryptDEK(&dek, &edek, &dh_pub) != 0) return fail("dh_encryptDEK");
  if (dh_decryptEDEK(&edek, &back, &dh_priv) != 0 || !same_dek(back, dek)) {
    return fail("dh_decryptEDEK");
  }
  printf(
      "12. DH group 14: public value %u bytes; wrapped type %u, len %u; "
      "unwrapped "
      "fingerprint %s (matches)\n",
      dh_pub.len, edek.type, edek.len, fingerprint(back.buf, back.len).c_str());

  _kek pair{}, rsa_pub{};
  rsa_genKeyPair(&pair, 2048);
  // The length is set to the record's capacity before the call; afterwards it is printed as the
  // size of the public key blob.
  rsa_pub.len = KEK_MAXLEN;
  rsa_getPublicKey(&pair, &rsa_pub);
  _key redek{}, rback{};
  if (rsa_encryptByPub(&dek, &redek, &rsa_pub) != 0)
    return fail("rsa_encryptByPub");
  if (rsa_decryptByPair(&redek, &rback, &pair) != 0 || !same_dek(rback, dek)) {
    return fail("rsa_decryptByPair");
  }
  printf(
      "13. RSA-2048: key pair blob %u bytes, public key blob %u bytes; wrapped "
      "type %u,"
      " len %u; unwrapped fingerprint %s (matches)\n",
      pair.len, rsa_pub.len, redek.type, redek.len,
      fingerprint(rback.buf, rback.len).c_str());
  zeroOut(&dek);
  zeroOut(&back);
  zeroOut(&rback);
  memset(&dh_priv, 0, sizeof dh_priv);
  memset(&pair, 0, sizeof pair);
  return 0;
}

}  // namespace

int main() {
  __android_log_set_logger(print_log_line);
  printf("libzul_crypto demo (%s; log lines shown as they are written)\n",
         kDriver);
  zul_control::add_persona(kPersona);
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(kPersona);
  if (ctx == nullptr) return fail(kNoDevice);
  printf("1. new_ZUL_CRYPTO(%d): device descriptor %d, ops \"%s\" (id %d)\n",
         kPersona, ctx->fd, ctx->ops->name, ctx->ops->id);
  int rc = kernel_path(ctx);
  if (rc == 0) rc = locked_path(ctx);
  if (rc == 0) rc = dh_and_rsa();
  if (rc == 0) {
    zul_control::set_key_dump("0\n");
    const int off = is_key_dump_enabled();
    zul_control::set_key_dump("1\n");
    printf("14. key-dump switch: reads %d with \"0\", %d with \"1\"\n", off,
           is_key_dump_enabled());
  }
  free_ZUL_CRYPTO(ctx);
  printf(rc == 0 ? "done: every step succeeded\n" : "done: a step failed\n");
  return rc;
}
