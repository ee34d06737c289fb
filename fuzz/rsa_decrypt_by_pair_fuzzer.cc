// SPDX-License-Identifier: Apache-2.0
// rsa_decryptByPair on stored wrapped records, caller-supplied key-pair
// blobs and decrypted blocks of every content.
//
// Input: mode byte, fill byte for the DEK record, then by mode
//   0  a 408-byte wrapped record, unwrapped with the fixed key pair;
//   1  a 524-byte key-pair record, unwrapping a fixed valid record;
//   2  block bytes 4 to 255 behind the marker, and the wrapped record's
//      type, len and buf bytes 256-399: the block is encrypted with the
//      fixed public key and unwrapped with the fixed pair;
//   3  a DEK (type, length up to 250, bytes) and byte mutations: the DEK is
//      wrapped by the library under the fixed public key, mutated and
//      unwrapped.
//
// Properties: the wrapped record and the key pair are never written; a
// failure sets the DEK's len to 0 and leaves its type and bytes; a success
// gives type 0 and exactly the DEK that an independent RSA decryption of the
// first 256 bytes finds behind the marker, and writes nothing behind it; a
// block whose DEK length is above 250 is refused; a record whose mutations
// fall only on ignored bytes (type, len, buf behind byte 255) unwraps to the
// wrapped DEK.

#include "support/fuzz_support.h"
#include "support/log_check.h"

namespace {

using zul_fuzz::Bytes;
using zul_fuzz::Guarded;

const uint8_t kE[3] = {0x01, 0x00, 0x01};

uint32_t be16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// The block the pair in |kek| decrypts the first 256 bytes of |edek| to, if
// the blob lies within the record and the decryption exists.
bool reference_block(const _kek& kek, const _key& edek, uint8_t block[256]) {
  uint32_t room = kek.len < KEK_MAXLEN ? kek.len : KEK_MAXLEN;
  if (room < 2) return false;
  uint32_t m = be16(kek.buf);
  if (m == 0 || m + 4 > room) return false;
  uint32_t x = be16(kek.buf + 2 + m);
  if (x == 0 || m + x + 4 > room) return false;
  return zul_fuzz::rsa_power(edek.buf, 256, kek.buf + 2, m, kek.buf + 4 + m, x,
                             block, 256);
}

int unwrap(const Guarded<_key>& edek, const Guarded<_key>& dek,
           const Guarded<_kek>& kek) {
  Bytes dek_before;
  int r = zul_fuzz::checked_call(
      rsa_decryptByPair, edek, dek, kek, "the wrapped record was written",
      "the key-pair record was written", &dek_before);
  if (r != 0) {
    ZUL_FUZZ_CHECK(dek->len == 0, "failed unwrap did not set len 0");
    ZUL_FUZZ_CHECK(
        zul_fuzz::same_range(dek.bytes(), dek_before, 0, 4) &&
            zul_fuzz::same_range(dek.bytes(), dek_before, 8, sizeof(_key)),
        "failed unwrap changed the DEK's type or bytes");
    return r;
  }
  ZUL_FUZZ_CHECK(dek->type == DEK_TYPE_PLAIN && dek->len <= 250,
                 "unwrapped DEK not type 0 with at most 250 bytes");
  ZUL_FUZZ_CHECK(
      zul_fuzz::same_range(dek.bytes(), dek_before, 8 + dek->len, sizeof(_key)),
      "unwrap wrote behind the DEK's length");
  uint8_t block[256];
  ZUL_FUZZ_CHECK(reference_block(*kek, *edek, block),
                 "success with a blob or block the reference cannot decrypt");
  ZUL_FUZZ_CHECK(memcmp(block, zul_fuzz::kRsaMarker, 4) == 0,
                 "success without the marker");
  ZUL_FUZZ_CHECK(
      block[5] == dek->len && memcmp(block + 6, dek->buf, dek->len) == 0,
      "unwrapped DEK differs from the reference block");
  return r;
}

const _key& fixed_record() {
  static const _key rec = [] {
    Bytes dek(32);
    for (size_t i = 0; i < dek.size(); ++i) dek[i] = static_cast<uint8_t>(~i);
    return zul_fuzz::ref_rsa_wrap(dek, zul_fuzz::fixed_keys().rsa_pub);
  }();
  return rec;
}

void prepare() { fixed_record(); }

void run(zul_fuzz::Input& in) {
  const zul_fuzz::FixedKeys& keys = zul_fuzz::fixed_keys();
  const zul_fuzz::Start start(in, 4);
  Guarded<_key> edek, dek;
  Guarded<_kek> kek(keys.rsa_pair);
  dek.fill(start.fill);

  if (start.mode == 0) {
    edek.assign(in.bytes(sizeof(_key)));
    unwrap(edek, dek, kek);
  } else if (start.mode == 1) {
    *edek = fixed_record();
    kek.assign(in.bytes(sizeof(_kek)));
    unwrap(edek, dek, kek);
  } else if (start.mode == 2) {
    uint8_t block[256];
    memcpy(block, zul_fuzz::kRsaMarker, 4);
    Bytes tail = in.bytes(252);
    memcpy(block + 4, tail.data(), tail.size());
    edek->type = in.u32();
    edek->len = in.u32();
    Bytes rest = in.bytes(sizeof(_key) - 8 - 256);
    memcpy(edek->buf + 256, rest.data(), rest.size());
    ZUL_FUZZ_CHECK(
        zul_fuzz::rsa_power(block, 256, keys.rsa_n.data(), keys.rsa_n.size(),
                            kE, sizeof(kE), edek->buf, 256),
        "reference encryption of a marked block");
    int r = unwrap(edek, dek, kek);
    if (block[5] > 250) {
      ZUL_FUZZ_CHECK(r == -1, "block with a DEK length above 250 accepted");
    } else {
      ZUL_FUZZ_CHECK(r == 0 && dek->len == block[5] &&
                         memcmp(dek->buf, block + 6, block[5]) == 0,
                     "marked block not unwrapped to its DEK");
    }
  } else {
    Guarded<_key> plain;
    Guarded<_kek> pub(keys.rsa_pub);
    plain->type = in.u32();
    plain->len = in.u8() % 251;
    Bytes b = in.bytes(plain->len);
    if (!b.empty()) memcpy(plain->buf, b.data(), b.size());
    zul_fuzz::log_begin();
    int w = rsa_encryptByPub(plain.get(), edek.get(), pub.get());
    zul_fuzz::log_end(w == 0);
    ZUL_FUZZ_CHECK(w == 0, "wrap under the fixed public key failed");
    auto mutations = zul_fuzz::read_mutations(in, sizeof(_key));
    bool ignored = true;
    for (const zul_fuzz::Mutation& m : mutations)
      if (m.offset >= 8 && m.offset < 8 + 256) ignored = false;
    zul_fuzz::apply_mutations(edek.bytes(), mutations);
    int r = unwrap(edek, dek, kek);
    if (ignored) {
      ZUL_FUZZ_CHECK(r == 0 && dek->len == plain->len &&
                         memcmp(dek->buf, plain->buf, plain->len) == 0,
                     "round trip gave back another DEK");
    }
  }
}

}  // namespace

ZUL_FUZZ_TARGET(prepare, run)
