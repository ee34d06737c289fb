// SPDX-License-Identifier: Apache-2.0
// DekCrypto, the stateless singleton behind the DEK entry points, and the
// entry points themselves: DEK generation, kernel wrapping and unwrapping,
// DEK wiping and the key-dump switch.

#include <stdio.h>
#include <string.h>

#include <new>

#include "common/backend.h"
#include "common/log.h"
#include "common/wipe.h"
#include "zul_crypto.h"

namespace {

constexpr char kKeyDumpPath[] = "/sys/class/misc/dek_log/key_dump";
constexpr unsigned int kGeneratedDekLen = 32;
constexpr int kInvalidArgs = -22;

DekCrypto* load_instance() {
  return __atomic_load_n(&DekCrypto::_instance, __ATOMIC_ACQUIRE);
}

}  // namespace

DekCrypto* DekCrypto::_instance = nullptr;

// The instance holds no state, so threads that race on the first call may
// each make one: the first to publish it wins and the others delete theirs.
// Publication has release order, so a thread that sees the pointer also
// sees the constructed object, and no lock (no further global) is needed.
// A failed allocation leaves _instance null; a later call tries again.
DekCrypto* DekCrypto::getInstance() {
  DekCrypto* instance = load_instance();
  if (instance != nullptr) return instance;
  DekCrypto* fresh = new (std::nothrow) DekCrypto();
  if (fresh == nullptr) return load_instance();
  DekCrypto* expected = nullptr;
  if (__atomic_compare_exchange_n(&_instance, &expected, fresh, false,
                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return fresh;
  }
  delete fresh;
  return expected;
}

int DekCrypto::isValid(int value) { return value >= 100 && value <= 105; }

// The key is drawn into a wiped local first, so a failing generator leaves
// |dek| as it was.
int DekCrypto::genDek(_key* dek) {
  struct Fresh {
    unsigned char bytes[kGeneratedDekLen];
  };
  zul::PrimitiveErrorQueueScope errors;
  zul::Wiped<Fresh> fresh;
  if (RAND_bytes(fresh->bytes, sizeof(fresh->bytes)) != 1) {
    zul::log_info("%s : RAND_bytes failed\n", "genDek");
    return errors.result(-1, false);
  }
  memcpy(dek->buf, fresh->bytes, sizeof(fresh->bytes));
  dek->type = DEK_TYPE_PLAIN;
  dek->len = kGeneratedDekLen;
  return 0;
}

// A null |edek| counts as an invalid argument, like a null |ctx| or |dek|.
int DekCrypto::encryptDEK(_ZUL_CRYPTO* ctx, _key* dek, _key* edek) {
  if (ctx == nullptr || dek == nullptr || edek == nullptr) {
    zul::log_info("%s : invalid args\n", "encryptDEK");
    return kInvalidArgs;
  }
  if (dek->len < 1 || dek->len > DEK_MAXLEN || dek->type != DEK_TYPE_PLAIN) {
    zul::log_info("%s :Invalid dek > len : %d, type : %d \n", "encryptDEK",
                  static_cast<int>(dek->len), static_cast<int>(dek->type));
    return kInvalidArgs;
  }
  const int result = zul_drv_encrypt_dek(ctx->fd, ctx->userid, dek, edek);
  if (result != 0) return result;
  return static_cast<int>(edek->type);
}

// A null |edek| counts as an invalid argument, like a null |ctx| or |dek|.
int DekCrypto::decryptEDEK(_ZUL_CRYPTO* ctx, _key* edek, int reserved,
                           _key* dek) {
  (void)reserved;
  if (ctx == nullptr || dek == nullptr || edek == nullptr) {
    zul::log_info("%s : invalid args\n", "decryptEDEK");
    return kInvalidArgs;
  }
  if (edek->len == 0) {
    zul::log_info("%s err :: invalid edek->len [%d]\n", "decryptEDEK", 0);
    return kInvalidArgs;
  }
  if (zul_drv_decrypt_dek(ctx->fd, ctx->userid, edek, dek) != 0) {
    zul::wipe_object(*dek);
    zul::log_info("%s failed (dek_type:%d)\n", "decryptEDEK",
                  static_cast<int>(edek->type));
    return -1;
  }
  dek->type = DEK_TYPE_PLAIN;
  return 0;
}

namespace {

// The instance for the entry point |name|, or null (logged) when it cannot
// be created.
DekCrypto* instance_for(const char* name) {
  DekCrypto* instance = DekCrypto::getInstance();
  if (instance == nullptr) zul::log_info("%s : no DekCrypto instance\n", name);
  return instance;
}

}  // namespace

int generate_dek(_key* dek) {
  DekCrypto* instance = instance_for("generate_dek");
  if (instance == nullptr) return -1;
  if (instance->genDek(dek) != 0) {
    zul::log_info("%s failed \n", "generate_dek");
    return -1;
  }
  return 0;
}

int encrypt_dek(_ZUL_CRYPTO* ctx, _key* dek, _key* edek) {
  DekCrypto* instance = instance_for("encrypt_dek");
  if (instance == nullptr) return -1;
  const int result = instance->encryptDEK(ctx, dek, edek);
  if (result < 0) {
    zul::log_info("%s failed \n", "encrypt_dek");
    return -1;
  }
  return result;
}

int decrypt_edek(_ZUL_CRYPTO* ctx, _key* edek, int reserved, _key* dek) {
  DekCrypto* instance = instance_for("decrypt_edek");
  if (instance == nullptr) return -1;
  if (instance->decryptEDEK(ctx, edek, reserved, dek) != 0) {
    zul::log_info("%s failed \n", "decrypt_edek");
    return -1;
  }
  return 0;
}

void zeroOut(_key* dek) {
  if (dek == nullptr) {
    zul::log_info("%s err :: invalid args\n", "zeroOut");
    return;
  }
  zul::wipe_object(*dek);
}

int is_key_dump_enabled(void) {
  // Close-on-exec: a program another thread starts meanwhile must not
  // inherit the driver's file.
  FILE* file = fopen(kKeyDumpPath, "re");
  if (file == nullptr) return 0;
  unsigned char first = 0;
  const size_t got = fread(&first, 1, 1, file);
  (void)fclose(file);
  return got == 1 && first == '1' ? 1 : 0;
}
