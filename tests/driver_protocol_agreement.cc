// SPDX-License-Identifier: Apache-2.0
// The library's copy of the driver protocol (src/driver/dek_ioctl.h) and the
// kernel module's user-space header (kernel/dek_req/uapi/dek_req.h) agree
// code by code and field by field, or this file does not compile. The
// library keeps a copy of its own: it builds where no kernel tree is at hand
// (an Android platform tree, the NDK), and its records are made of the
// public header's _key and _kek.

#include <stddef.h>

#include "driver/dek_ioctl.h"
#include "zul_crypto.h"

namespace library {
// The library's codes, taken before the kernel's header defines macros of
// the same names.
constexpr unsigned long kEncryptDek = zul::DEK_ENCRYPT_DEK;
constexpr unsigned long kDecryptDek = zul::DEK_DECRYPT_DEK;
constexpr unsigned long kGetKek = zul::DEK_GET_KEK;
constexpr unsigned long kIsKekAvail = zul::DEK_IS_KEK_AVAIL;
using GetKek = zul::dek_arg_get_kek;
using CryptDek = zul::dek_arg_crypt_dek;
using IsKekAvail = zul::dek_arg_is_kek_avail;
}  // namespace library

// NOLINTNEXTLINE(llvm-include-order): after the library's names are taken
#include "uapi/dek_req.h"

namespace {

static_assert(library::kEncryptDek == DEK_ENCRYPT_DEK, "DEK_ENCRYPT_DEK");
static_assert(library::kDecryptDek == DEK_DECRYPT_DEK, "DEK_DECRYPT_DEK");
static_assert(library::kGetKek == DEK_GET_KEK, "DEK_GET_KEK");
static_assert(library::kIsKekAvail == DEK_IS_KEK_AVAIL, "DEK_IS_KEK_AVAIL");

// The records inside the requests.
static_assert(sizeof(_key) == sizeof(dek_key) &&
                  offsetof(_key, type) == offsetof(dek_key, type) &&
                  offsetof(_key, len) == offsetof(dek_key, len) &&
                  offsetof(_key, buf) == offsetof(dek_key, buf) &&
                  sizeof(_key::buf) == DEK_KEY_MAXLEN,
              "_key and struct dek_key");
static_assert(sizeof(_kek) == sizeof(dek_kek) &&
                  offsetof(_kek, type) == offsetof(dek_kek, type) &&
                  offsetof(_kek, len) == offsetof(dek_kek, len) &&
                  offsetof(_kek, buf) == offsetof(dek_kek, buf) &&
                  sizeof(_kek::buf) == DEK_KEK_MAXLEN,
              "_kek and struct dek_kek");

// The request records.
static_assert(sizeof(library::GetKek) == sizeof(::dek_arg_get_kek) &&
                  sizeof(::dek_arg_get_kek) == DEK_GET_KEK_RECORD_SIZE &&
                  offsetof(library::GetKek, userid) ==
                      offsetof(::dek_arg_get_kek, userid) &&
                  offsetof(library::GetKek, kek_type) ==
                      offsetof(::dek_arg_get_kek, kek_type) &&
                  offsetof(library::GetKek, kek) ==
                      offsetof(::dek_arg_get_kek, kek),
              "dek_arg_get_kek");
static_assert(sizeof(library::CryptDek) == sizeof(::dek_arg_crypt_dek) &&
                  sizeof(::dek_arg_crypt_dek) == DEK_CRYPT_DEK_RECORD_SIZE &&
                  offsetof(library::CryptDek, userid) ==
                      offsetof(::dek_arg_crypt_dek, userid) &&
                  offsetof(library::CryptDek, dek) ==
                      offsetof(::dek_arg_crypt_dek, dek) &&
                  offsetof(library::CryptDek, edek) ==
                      offsetof(::dek_arg_crypt_dek, edek),
              "dek_arg_crypt_dek");
static_assert(sizeof(library::IsKekAvail) == sizeof(::dek_arg_is_kek_avail) &&
                  sizeof(::dek_arg_is_kek_avail) ==
                      DEK_IS_KEK_AVAIL_RECORD_SIZE &&
                  offsetof(library::IsKekAvail, userid) ==
                      offsetof(::dek_arg_is_kek_avail, userid) &&
                  offsetof(library::IsKekAvail, kek_type) ==
                      offsetof(::dek_arg_is_kek_avail, kek_type) &&
                  offsetof(library::IsKekAvail, avail) ==
                      offsetof(::dek_arg_is_kek_avail, avail),
              "dek_arg_is_kek_avail");

// The key types the module keeps KEKs of.
static_assert(KEK_TYPE_DH_PUB == DEK_KEK_TYPE_DH_PUB &&
                  KEK_TYPE_DH_PRIV == DEK_KEK_TYPE_DH_PRIV &&
                  KEK_TYPE_ECDH256_PUB == DEK_KEK_TYPE_P256_PUB &&
                  KEK_TYPE_ECDH256_PRIV == DEK_KEK_TYPE_P256_PRIV,
              "KEK types");

}  // namespace
