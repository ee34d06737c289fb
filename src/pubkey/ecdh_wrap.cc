// SPDX-License-Identifier: Apache-2.0
// DEK wrapping under a public P-256 KEK: a type-6 record holding a
// dh_payload for DEKs of up to 47 bytes and a dh_payload64 for DEKs of 48
// to 79 bytes; the session key is SHA-256 of the shared x coordinate.

#include "common/backend.h"
#include "common/log.h"
#include "pubkey/agreement_wrap.h"
#include "pubkey/ecdh_internal.h"
#include "zul_crypto.h"

namespace {

// The largest DEK whose ciphertext fits the efek field of a dh_payload64.
constexpr uint32_t kMaxWrapDekLen = 79;
// DEKs up to this length go into a dh_payload, longer ones into a
// dh_payload64.
constexpr uint32_t kMaxShortPayloadDekLen = 47;
static_assert(zul::fits_payloads(kMaxWrapDekLen, kMaxShortPayloadDekLen),
              "payloads hold their DEKs");

void log_dek_too_long(uint32_t len) {
  zul::log_info(
      "Invalid fek > len : %d, doesn't fit dh_payload64 (at most %d) \n",
      static_cast<int>(len), static_cast<int>(kMaxWrapDekLen));
}

// |call| is the exported call's zul::P256Call.
int generate(void* call, _kek* pub, _kek* priv) {
  return zul::ecdh_gen_pair(static_cast<zul::P256Call*>(call),
                            "ecdh_GenKeyPair", pub, priv);
}

int agree(void* call, const _kek* pub, const _kek* priv, _key* session) {
  return zul::ecdh_compute(static_cast<zul::P256Call*>(call), pub, priv,
                           session);
}

zul::PayloadForm stored_form(uint32_t len) {
  if (len == sizeof(dh_payload64)) return zul::PayloadForm::kLong;
  if (len == sizeof(dh_payload)) return zul::PayloadForm::kShort;
  zul::log_info(
      "Invalid dek > len : %d type :%d, doesn't fit neither dh_payload nor "
      "dh_payload64",
      static_cast<int>(len), static_cast<int>(DEK_TYPE_ECDH256_ENC));
  return zul::PayloadForm::kNone;
}

void log_payload_lengths(uint32_t efek_len, uint32_t dpub_len) {
  zul::log_info("Invalid edek > efek_len : %d, dpub_len : %d \n",
                static_cast<int>(efek_len), static_cast<int>(dpub_len));
}

// A failed agreement has logged its own lines; the unwrap adds none.
constexpr zul::AgreementScheme kEcdh = {
    /*wrapped_type=*/DEK_TYPE_ECDH256_ENC,
    /*peer_type=*/KEK_TYPE_ECDH256_PUB,
    /*max_dek_len=*/kMaxWrapDekLen,
    /*max_short_dek_len=*/kMaxShortPayloadDekLen,
    /*log_dek_too_long=*/log_dek_too_long,
    /*generate=*/generate,
    /*agree=*/agree,
    /*stored_form=*/stored_form,
    /*log_payload_lengths=*/log_payload_lengths,
    /*unwrap_logs_failed_agreement=*/false,
};

}  // namespace

// The wrap's fresh pair is the private side of its agreement.
int ecdh_encryptDEK(_key* dek, _key* edek, _kek* kek) {
  zul::P256Call call;
  return zul::agreement_wrap(kEcdh, &call, dek, edek, kek);
}

int ecdh_decryptEDEK(_key* edek, _key* dek, _kek* kek) {
  zul::P256Call call;
  return zul::agreement_unwrap(kEcdh, &call, edek, dek, kek);
}
