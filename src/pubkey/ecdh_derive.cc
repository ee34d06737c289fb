// SPDX-License-Identifier: Apache-2.0
// ECDH shared-secret derivation for callers: with a fresh pair against the
// caller's public KEK (type 9 result), or with the caller's private KEK
// against a given public key (type 8 result).

#include <string.h>

#include "common/backend.h"
#include "common/log.h"
#include "common/wipe.h"
#include "pubkey/ecdh_internal.h"
#include "zul_crypto.h"

namespace {

// Layout of a type-9 result: the fresh public key, then the secret.
struct SsWithPub {
  _kek_short pub;
  _ss_key ss;
};
static_assert(sizeof(SsWithPub) == 300, "type-9 result layout");

// Agrees a secret between the caller's public |kek| and a fresh pair; on
// success |result| gets type 9, len 300 and buf[0..299].
int derive_with_fresh_pair(zul::P256Call* call, _key* result, const _kek* kek) {
  zul::Wiped<SsWithPub> out;
  zul::Wiped<_kek_short> fresh_priv;
  if (zul::ecdh_gen_pair(call, "ecdh_gen_keypair", &out->pub,
                         fresh_priv.get()) != 0) {
    zul::log_info("ecdh: failed to generate new key pair\n");
    return -1;
  }
  // Defensive: a generated P-256 public key is always 65 bytes.
  if (out->pub.len > KEK_SHORT_MAXLEN) {  // GCOVR_EXCL_BR_LINE
    // GCOVR_EXCL_START
    zul::log_info("ecdh: data pub key exceeds maximum length\n");
    return -1;
    // GCOVR_EXCL_STOP
  }
  // A failed agreement is reported here, so the length set below never
  // stands for a secret that was not computed.
  if (zul::__ecdh_compute(call, kek->buf, kek->len, fresh_priv->buf,
                          fresh_priv->len, &out->ss) != 0) {
    zul::log_info("ecdh: failed to compute ss");
    return -1;
  }
  out->ss.len = SS_KEY_LEN;
  memcpy(result->buf, out.get(), sizeof(SsWithPub));
  result->type = DEK_TYPE_SS_WITH_PUB;
  result->len = sizeof(SsWithPub);
  return 0;
}

// Agrees a secret between the public key carried in |request| and the
// caller's private |kek|; on success |result| gets type 8, len 36 and
// buf[0..35].
int derive_with_given_key(zul::P256Call* call, const _key* request,
                          _key* result, const _kek* kek) {
  zul::Wiped<_kek_short> peer;
  memcpy(peer.get(), request->buf, sizeof(_kek_short));
  if (peer->len > KEK_SHORT_MAXLEN) {
    zul::log_info("ecdh: data pub key exceeds maximum length\n");
    return -1;
  }
  zul::Wiped<_ss_key> ss;
  if (zul::__ecdh_compute(call, peer->buf, peer->len, kek->buf, kek->len,
                          ss.get()) != 0) {
    zul::log_info("ecdh: failed to compute ss");
    return -1;
  }
  memcpy(result->buf, ss.get(), sizeof(_ss_key));
  result->type = DEK_TYPE_SS;
  result->len = sizeof(_ss_key);
  return 0;
}

// The checks and the derivation of ecdh_deriveSS, in a frame of their own
// (see there).
__attribute__((noinline)) int derive(const _key* request, _key* result,
                                     const _kek* kek) {
  zul::ErrorQueueScope errors;
  const bool fresh_pair = request->type == DEK_TYPE_SS_REQUEST;
  if (!fresh_pair && (request->type != DEK_TYPE_ECDH256_ENC ||
                      request->len != sizeof(_kek_short))) {
    zul::log_info("ecdh: invalid input parameter\n");
    return -1;
  }
  if (kek->len > KEK_MAXLEN) {
    zul::log_info("ecdh: key length exceeds maximum length\n");
    return -1;
  }
  // A fresh pair is the private side of the agreement.
  zul::P256Call call;
  return fresh_pair ? derive_with_fresh_pair(&call, result, kek)
                    : derive_with_given_key(&call, request, result, kek);
}

}  // namespace

// The session key is copied into |result| through registers. A compiler
// may keep part of it in callee-saved registers of the copying frame until
// that frame returns, and the routines it calls meanwhile (the key object's
// release, the error queue's restore) save those registers in their own
// frames below it. Once the derivation's frame has returned, the registers
// hold the caller's values again, and the burn clears what was saved.
int ecdh_deriveSS(_key* request, _key* result, _kek* kek) {
  const int rc = derive(request, result, kek);
  zul::wipe_stack();
  return rc;
}
