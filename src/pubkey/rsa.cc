// SPDX-License-Identifier: Apache-2.0
// DEK wrapping with raw RSA-2048. Key blobs in a _kek's buf:
//   rsa_keypair: M (16-bit big-endian), modulus (M bytes), X (16-bit
//                big-endian), private exponent (X bytes); len = M + X + 4
//   rsa_pubkey:  the leading M + 2 bytes of an rsa_keypair; len = M + 2
// The public exponent is always 65537 and never stored; the private
// operation uses n, e and d only. A DEK of up to 250 bytes travels in a
// 256-byte block: the marker, 0, the DEK length, the DEK, zero padding;
// the block is encrypted without padding.

#include <string.h>

#include <array>

#include "common/backend.h"
#include "common/constant_time.h"
#include "common/log.h"
#include "common/wipe.h"
#include "zul_crypto.h"

namespace {

constexpr unsigned long kPublicExponent = 65537;
constexpr size_t kBlockLen = 256;  // also the only modulus length wrapped
constexpr uint32_t kMaxBlockDek = 250;
constexpr size_t kBlockDekOffset = 6;
constexpr unsigned char kBlockMarker[4] = {0x5A, 0x55, 0x4C, 0x4B};  // "ZULK"
static_assert(kBlockDekOffset + kMaxBlockDek == kBlockLen, "block layout");
static_assert(kBlockMarker[0] < 0x80, "a block stays below a 2048-bit modulus");

// Key sizes whose rsa_keypair fits a _kek: M + X + 4 <= 516 with X <= M.
constexpr int kMaxKeyBits = 2048;

using Block = std::array<unsigned char, kBlockLen>;
using Blob = std::array<unsigned char, KEK_MAXLEN>;

uint32_t read_be16(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

void write_be16(unsigned char* p, size_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

zul::BignumPtr public_exponent() {
  zul::BignumPtr e(BN_new());
  if (e && BN_add_word(e.get(), kPublicExponent) != 1) return nullptr;
  return e;
}

// Makes |rsa| the public key of the rsa_pubkey (or rsa_keypair) in |kek|:
// the modulus from the blob, e = 65537. If |with_private| is set, the
// private exponent from the rsa_keypair as well. Returns false when the blob
// does not lie within the record's len, the len exceeds the record's buf,
// or a number cannot be set.
bool load_key(RSA* rsa, const _kek* kek, bool with_private) {
  const uint32_t room = kek->len;
  if (rsa == nullptr || room < 2 || room > KEK_MAXLEN) return false;
  const uint32_t m = read_be16(kek->buf);
  if (m == 0 || m + 2 > room) return false;
  zul::BignumPtr n(BN_bin2bn(kek->buf + 2, static_cast<int>(m), nullptr));
  zul::BignumPtr d;
  if (with_private) {
    if (m + 4 > room) return false;
    const uint32_t x = read_be16(kek->buf + 2 + m);
    if (x == 0 || m + x + 4 > room) return false;
    d.reset(BN_bin2bn(kek->buf + 4 + m, static_cast<int>(x), nullptr));
    if (!d) return false;
  }
  zul::BignumPtr e = public_exponent();
  if (!n || !e || RSA_set0_key(rsa, n.get(), e.get(), d.get()) != 1) {
    return false;
  }
  (void)n.release();  // owned by |rsa| now
  (void)e.release();
  (void)d.release();
  return true;
}

// A new RSA object holding the key of |kek|, as load_key reads it; null
// after the format line, with |record|'s len set to 0, when there is none.
zul::RsaPtr load_or_refuse(const _kek* kek, bool with_private, _key* record) {
  zul::RsaPtr rsa(RSA_new());
  if (load_key(rsa.get(), kek, with_private)) return rsa;
  zul::log_info("RSA key format is not correct\n");
  record->len = 0;
  return nullptr;
}

// True when |rsa| has a modulus of exactly one block.
bool block_sized(const RSA* rsa) {
  return static_cast<size_t>(RSA_size(rsa)) == kBlockLen;
}

}  // namespace

void rsa_genKeyPair(_kek* kek, int bits) {
  if (bits > kMaxKeyBits) {
    zul::log_info("%s, key of %d bits does not fit a key record\n",
                  "rsa_genKeyPair", bits);
    return;
  }
  // Key generation may empty the error queue itself: the caller's entries
  // are kept aside.
  zul::ErrorQueueKeeper errors;
  zul::BignumPtr e = public_exponent();
  zul::RsaPtr rsa(RSA_new());
  if (!rsa) {
    zul::log_info("%s, can't create RSA object\n", "rsa_genKeyPair");
    return;
  }
  const BIGNUM* n = nullptr;
  const BIGNUM* d = nullptr;
  const bool generated =
      e && RSA_generate_key_ex(rsa.get(), bits, e.get(), nullptr) == 1;
  // OpenSSL 3's key generation, when one of its late allocations fails,
  // leaves a word of the prime q in its frame.
  zul::wipe_stack();
  if (generated) RSA_get0_key(rsa.get(), &n, nullptr, &d);
  if (n == nullptr || d == nullptr) {
    zul::log_info("%s, can't generate RSA key\n", "rsa_genKeyPair");
    return;
  }
  const size_t m = static_cast<size_t>(BN_num_bytes(n));
  const size_t x = static_cast<size_t>(BN_num_bytes(d));
  // Defensive: larger sizes are refused before generation, and X <= M <= 256
  // for the sizes generated.
  if (m + x + 4 > KEK_MAXLEN) {  // GCOVR_EXCL_BR_LINE
    // GCOVR_EXCL_START
    zul::log_info("%s, key of %d bits does not fit a key record\n",
                  "rsa_genKeyPair", bits);
    return;
    // GCOVR_EXCL_STOP
  }
  // Built apart and copied in whole, so |kek| changes only on success.
  zul::Wiped<Blob> blob;
  unsigned char* p = blob->data();
  write_be16(p, m);
  BN_bn2bin(n, p + 2);
  write_be16(p + 2 + m, x);
  BN_bn2bin(d, p + 4 + m);
  memcpy(kek->buf, p, m + x + 4);
  kek->len = static_cast<uint32_t>(m + x + 4);
}

void rsa_getPublicKey(_kek* pair, _kek* pub) {
  const uint32_t m = read_be16(pair->buf);
  // The stated room is compared with M itself; both records bound M + 2.
  if (m > pub->len || m + 2 > KEK_MAXLEN) return;
  memmove(pub->buf, pair->buf, m + 2);
  pub->len = m + 2;
}

int rsa_encryptByPub(_key* dek, _key* edek, _kek* kek) {
  zul::ErrorQueueScope errors;
  if (dek->len > kMaxBlockDek) {
    zul::log_info("RSA enc max block byte is %d\n",
                  static_cast<int>(kMaxBlockDek));
    edek->len = 0;
    return -1;
  }
  const zul::RsaPtr rsa = load_or_refuse(kek, false, edek);
  if (!rsa) return -1;
  zul::Wiped<Block> block;
  memcpy(block->data(), kBlockMarker, sizeof(kBlockMarker));
  (*block)[4] = 0;
  (*block)[5] = static_cast<unsigned char>(dek->len);
  memcpy(block->data() + kBlockDekOffset, dek->buf, dek->len);
  // Only a one-block modulus is used: its output fits edek->buf exactly.
  const int out = block_sized(rsa.get())
                      ? RSA_public_encrypt(kBlockLen, block->data(), edek->buf,
                                           rsa.get(), RSA_NO_PADDING)
                      : -1;
  // Where the libcrypto leaves words of the block in its frames.
  if (zul::kRsaPublicStackResidue != 0) {
    zul::wipe_stack(zul::kRsaPublicStackResidue);
  }
  edek->type = DEK_TYPE_RSA_ENC;
  edek->len = static_cast<uint32_t>(out);
  return out == static_cast<int>(kBlockLen) ? 0 : -1;
}

int rsa_decryptByPair(_key* edek, _key* dek, _kek* kek) {
  zul::ErrorQueueScope errors;
  const zul::RsaPtr rsa = load_or_refuse(kek, true, dek);
  if (!rsa) return -1;
  zul::Wiped<Block> block;
  // Only a one-block modulus is used: its output fits the block exactly.
  const int out = block_sized(rsa.get())
                      ? RSA_private_decrypt(kBlockLen, edek->buf, block->data(),
                                            rsa.get(), RSA_NO_PADDING)
                      : -1;
  // The block is secret apart from two facts that are public by design:
  // whether it holds a DEK, and the DEK's length. Marker and length byte
  // are checked into one flag without branching on them, and the flag and
  // the length byte (of a block that carries the marker; 0 otherwise) are
  // released together, once; everything after depends on those alone.
  const Block& b = *block;
  const zul::ct::Mask marked =
      zul::ct::eq(static_cast<uint32_t>(out), kBlockLen) &
      zul::ct::bytes_eq(b.data(), kBlockMarker, sizeof(kBlockMarker));
  const uint32_t length_byte = b[5];
  struct {
    uint32_t valid;
    uint32_t dek_len;
  } released = {
      marked & zul::ct::le(length_byte, kMaxBlockDek) & 1,
      zul::ct::select(marked, length_byte, 0),
  };
  zul::ct::declassify(&released, sizeof(released));
  if (released.valid == 0) {
    if (released.dek_len > kMaxBlockDek) {
      zul::log_info("RSA dec block byte is %d, max is %d\n",
                    static_cast<int>(released.dek_len),
                    static_cast<int>(kMaxBlockDek));
    } else {
      zul::log_info("RSA Key Pair is not correct\n");
    }
    dek->len = 0;
    return -1;
  }
  memcpy(dek->buf, b.data() + kBlockDekOffset, released.dek_len);
  dek->len = released.dek_len;
  dek->type = DEK_TYPE_PLAIN;
  return 0;
}
