// SPDX-License-Identifier: Apache-2.0
#include "pubkey/agreement_wrap.h"

#include <string.h>

#include "common/backend.h"
#include "common/constant_time.h"
#include "common/log.h"
#include "common/wipe.h"
#include "primitives/aes_internal.h"

namespace zul {
namespace {

constexpr uint32_t kSessionKeyLen = 32;

static_assert(sizeof(dh_payload::dpub) == sizeof(dh_payload64::dpub),
              "one dpub size");
static_assert(sizeof(dh_payload64) <= sizeof(_key::buf), "payloads fit a _key");

// Fills a |Payload| with the ciphertext and the fresh public key and copies
// it into |edek| as a record of |type|; edek->buf behind the payload is
// kept.
template <typename Payload>
void store_payload(const unsigned char* cipher, uint32_t cipher_bytes,
                   const _kek& fresh_pub, uint32_t type, _key* edek) {
  Wiped<Payload> payload;
  memcpy(payload->efek, cipher, cipher_bytes);
  payload->efek_len = cipher_bytes;
  memcpy(payload->dpub, fresh_pub.buf, fresh_pub.len);
  payload->dpub_len = fresh_pub.len;
  memcpy(edek->buf, payload.get(), sizeof(Payload));
  edek->type = type;
  edek->len = sizeof(Payload);
}

// Agrees the session key of a wrap with a fresh pair and encrypts |dek|
// into |cipher| (room for a dh_payload64's efek). Returns the ciphertext
// length and the fresh public key in |fresh_pub|, or -1 after the
// failure's line.
int encrypt_under_fresh_pair(const AgreementScheme& scheme, void* call,
                             const _key* dek, const _kek* kek, _kek* fresh_pub,
                             unsigned char* cipher) {
  Wiped<_kek> fresh_priv;
  if (scheme.generate(call, fresh_pub, fresh_priv.get()) != 0) {
    log_info("failed to generate new DH-pair\n");
    return -1;
  }
  Wiped<_key> session;
  if (scheme.agree(call, kek, fresh_priv.get(), session.get()) != 0) {
    log_info("failed to compute session key");
    return -1;
  }
  session->len = kSessionKeyLen;
  wipe_object(*fresh_priv);
  // Defensive: dh_GenKeyPair never writes a public value longer than the
  // 256-byte prime.
  if (fresh_pub->len > sizeof(dh_payload::dpub)) {  // GCOVR_EXCL_BR_LINE
    // GCOVR_EXCL_START
    log_info("Fatal, length of data-DHpub can't exceed DEK_MAXLEN\n");
    return -1;
    // GCOVR_EXCL_STOP
  }
  const unsigned char iv[16] = {};
  const int r = aes_cbc_encrypt(dek->buf, dek->len, session->buf, iv, cipher);
  if (r < 0) {
    log_info("Invalid EFEK length, can't be less than zero");
    return -1;
  }
  return r;
}

// Reads the |Payload| of |edek|, checks its lengths and unwraps it with
// |kek| into |dek|, as agreement_unwrap.
template <typename Payload>
int unwrap_payload(const AgreementScheme& scheme, void* call, const _key* edek,
                   _key* dek, const _kek* kek) {
  Wiped<Payload> payload;
  memcpy(payload.get(), edek->buf, sizeof(Payload));
  if (payload->efek_len > sizeof(payload->efek) ||
      payload->dpub_len > sizeof(payload->dpub)) {
    scheme.log_payload_lengths(payload->efek_len, payload->dpub_len);
    return -1;
  }
  Wiped<_kek> peer;
  peer->type = scheme.peer_type;
  peer->len = payload->dpub_len;
  memcpy(peer->buf, payload->dpub, payload->dpub_len);
  Wiped<_key> session;
  // A failed agreement leaves no key to decrypt with: nothing is decrypted,
  // and the DEK record says so as a failed decryption does.
  if (scheme.agree(call, peer.get(), kek, session.get()) != 0) {
    if (scheme.unwrap_logs_failed_agreement) {
      log_info("failed to compute session key");
    }
    dek->type = DEK_TYPE_PLAIN;
    dek->len = kFailedLength;
    return -1;
  }
  session->len = kSessionKeyLen;
  wipe_object(*peer);
  const unsigned char iv[16] = {};
  int r = aes_cbc_decrypt(payload->efek, payload->efek_len, session->buf, iv,
                          dek->buf);
  // The DEK's length, or the failure, is the caller's answer: public here.
  ct::declassify(&r, sizeof(r));
  dek->type = DEK_TYPE_PLAIN;
  dek->len = static_cast<uint32_t>(r);
  return r < 0 ? -1 : 0;
}

}  // namespace

int agreement_wrap(const AgreementScheme& scheme, void* call, const _key* dek,
                   _key* edek, const _kek* kek) {
  ErrorQueueScope errors;
  if (dek->type != DEK_TYPE_PLAIN || dek->len - 1u > DEK_MAXLEN - 1u) {
    log_info("Invalid fek > len : %d, type : %d \n", static_cast<int>(dek->len),
             static_cast<int>(dek->type));
    return -1;
  }
  if (dek->len > scheme.max_dek_len) {
    scheme.log_dek_too_long(dek->len);
    return -1;
  }
  Wiped<_kek> fresh_pub;
  unsigned char cipher[sizeof(dh_payload64::efek)] = {};
  const int r =
      encrypt_under_fresh_pair(scheme, call, dek, kek, fresh_pub.get(), cipher);
  // The schemes' limits make the ciphertext fit the payload chosen here.
  if (r >= 0 && dek->len <= scheme.max_short_dek_len) {
    store_payload<dh_payload>(cipher, static_cast<uint32_t>(r), *fresh_pub,
                              scheme.wrapped_type, edek);
  } else if (r >= 0) {
    store_payload<dh_payload64>(cipher, static_cast<uint32_t>(r), *fresh_pub,
                                scheme.wrapped_type, edek);
  }
  wipe(cipher, sizeof(cipher));
  return r < 0 ? -1 : 0;
}

int agreement_unwrap(const AgreementScheme& scheme, void* call,
                     const _key* edek, _key* dek, const _kek* kek) {
  ErrorQueueScope errors;
  if (edek->type != scheme.wrapped_type || edek->len - 1u > DEK_MAXLEN - 1u) {
    log_info("Invalid edek > len : %d, type : %d \n",
             static_cast<int>(edek->len), static_cast<int>(edek->type));
    return -1;
  }
  switch (scheme.stored_form(edek->len)) {
    case PayloadForm::kShort:
      return unwrap_payload<dh_payload>(scheme, call, edek, dek, kek);
    case PayloadForm::kLong:
      return unwrap_payload<dh_payload64>(scheme, call, edek, dek, kek);
    case PayloadForm::kNone:
      break;
  }
  return -1;
}

}  // namespace zul
