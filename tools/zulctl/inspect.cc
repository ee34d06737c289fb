// SPDX-License-Identifier: Apache-2.0
//
// Decoding and checking of stored records. The record layouts are those of
// include/zul_crypto.h; every length is checked against its field before
// the bytes it counts are looked at. Points, DH values, scalars and RSA
// blobs are checked with libcrypto directly: inspection reads numbers and
// never wraps or unwraps anything.

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED  // DH_get0_pqg, for get_DH's prime
#endif

#include "inspect.h"

#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace zulctl {
namespace {

// ---------------------------------------------------------------------------
// libcrypto helpers (inspection only).

struct BnFree {
  // Private scalars and exponents pass through these numbers, so the memory is wiped before it is
  // released.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct DhFree {
  void operator()(DH* d) const { DH_free(d); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

// Reads big-endian bytes; a length of 0 gives the number 0. The result is null when libcrypto
// cannot allocate, which callers have to test.
Bn number(const unsigned char* p, size_t len) {
  return Bn(BN_bin2bn(p, static_cast<int>(len), nullptr));
}

Group p256() { return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// The group-14 prime, from the library's own DH object.
Bn group14_prime() {
  // The DH object is owned here and freed on return. The prime it hands out is only borrowed from
  // it, hence the BN_dup below.
  std::unique_ptr<DH, DhFree> dh(get_DH());
  if (!dh) return nullptr;
  const BIGNUM* p = nullptr;
  DH_get0_pqg(dh.get(), &p, nullptr, nullptr);
  return Bn(p == nullptr ? nullptr : BN_dup(p));
}

// Big-endian, for the two length fields inside an RSA blob: bytes 01 00 give 256. The record
// headers are little-endian and go through le32 instead.
uint32_t be16(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

size_t nonzero_count(const unsigned char* p, size_t len) {
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) n += p[i] != 0;
  return n;
}

std::string num(uint64_t v) { return std::to_string(v); }

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      (void)snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------
// The decoder.

class Decoder {
 public:
  // One Decoder fills one Report, which must outlive it. Findings are appended and the checks read
  // the type and len that header() stored, so key() and kek() call header() before anything else.
  // ss_key() works without a header, because it is also used for a secret nested in a larger
  // record.
  Decoder(Report* report, bool show_secret)
      : r_(*report), show_secret_(show_secret) {}

  void key(const unsigned char* rec);
  void kek(const unsigned char* rec, size_t capacity);
  void ss_key(const unsigned char* rec, const std::string& prefix);

 private:
  void field(const std::string& name, const std::string& text,
             const std::string& json) {
    // The json argument must already be valid JSON, since report_json inserts it without quoting.
    // number_field passes a bare number and text_field a quoted string.
    r_.fields.push_back({name, text, json});
  }
  void number_field(const std::string& name, uint64_t value,
                    const std::string& note) {
    field(name, note.empty() ? num(value) : num(value) + " " + note,
          num(value));
  }
  void text_field(const std::string& name, const std::string& text) {
    field(name, text, json_string(text));
  }
  void error(const std::string& f, const std::string& message) {
    // A single entry here makes the record count as damaged in both reports and fail
    // require_sound; warnings do neither.
    r_.errors.push_back({f, message});
  }
  void length_error(const std::string& f, const std::string& message) {
    // For a stored length that contradicts its field or its record layout. Callers return or skip
    // the bytes that this length would have counted.
    r_.lengths_fit = false;
    error(f, message);
  }
  void warning(const std::string& f, const std::string& message) {
    r_.warnings.push_back({f, message});
  }
  void secret(const std::string& name, const unsigned char* p, size_t len) {
    // Both the text and the JSON form come from this one choice, so key bytes reach neither report
    // unless show_secret_ is set. New code that reports key material has to go through here.
    if (show_secret_) {
      text_field(name, to_hex(p, len));
    } else {
      text_field(name,
                 "secret, " + num(len) + " bytes (--show-secret prints them)");
    }
  }
  void header(const unsigned char* rec, const char* record) {
    // The type and len are the first two little-endian words of a _key, _kek or _kek_short; the
    // buffer follows at offset 8.
    r_.record = record;
    r_.has_type = true;
    r_.type = le32(rec);
    r_.has_len = true;
    r_.len = le32(rec + 4);
  }

  void plain_dek(const unsigned char* buf);
  void payload(const unsigned char* buf, size_t efek_cap, bool ecdh, bool wide);
  void carried_pub(const unsigned char* rec, const std::string& prefix,
                   bool type_required);
  void point(const std::string& name, const unsigned char* p, size_t len);
  void dh_value(const std::string& name, const unsigned char* p, size_t len);
  void ecdh_scalar(const unsigned char* p, size_t len);
  void rsa_blob(const unsigned char* buf, uint32_t len);
  bool rsa_modulus(const unsigned char* mod, uint32_t m);
  void rsa_private(const unsigned char* buf, uint32_t len, uint32_t m,
                   bool modulus_ok);
  void rsa_pair(const unsigned char* mod, uint32_t m, const unsigned char* d,
                uint32_t x);
  void rsa_block(const unsigned char* buf);
  void dh_wrapped(const unsigned char* buf);
  void ecdh_wrapped(const unsigned char* buf);
  void ss_result(const unsigned char* buf);
  void kek_key(const unsigned char* buf, size_t capacity);
  bool kek_len_fits(size_t capacity);

  Report& r_;
  bool show_secret_;
};

void Decoder::point(const std::string& name, const unsigned char* p,
                    size_t len) {
  // The library reads a stored point as a number, so leading zero bytes
  // are dropped before the encoding is looked at.
  size_t zeros = 0;
  while (zeros < len && p[zeros] == 0) ++zeros;
  const unsigned char* q = p + zeros;
  const size_t n = len - zeros;
  // Set to failed up front, so that each early return below leaves the check failed; only the end
  // of the method changes it to passed.
  r_.point_on_curve = Check::kNotPassed;
  // Also the result for a len of 0. It has to be ruled out before q[0] is read.
  if (n == 0) {
    error(name, "all zero, no point");
    return;
  }
  if (zeros > 0) {
    warning(name, num(zeros) + " leading zero byte(s), dropped by the library");
  }
  const unsigned char form = q[0];
  size_t want = 0;
  const char* form_name = "";
  if (form == 0x04) {
    // One form byte and two 32-byte coordinates make 65; the compressed form has one coordinate,
    // so 33.
    want = 65;
    form_name = "uncompressed";
  } else if (form == 0x02 || form == 0x03) {
    want = 33;
    form_name = "compressed";
  } else if (form == 0x06 || form == 0x07) {
    // Hybrid forms have to be sorted out here, because EC_POINT_oct2point would accept them
    // although the library does not.
    char b[8];
    (void)snprintf(b, sizeof b, "0x%02x", form);
    error(name, std::string("hybrid point form (first byte ") + b +
                    "), refused by the library");
    return;
  } else {
    char b[8];
    (void)snprintf(b, sizeof b, "0x%02x", form);
    error(name, std::string("first byte ") + b +
                    " is no point encoding (0x02, 0x03 or 0x04)");
    return;
  }
  if (n != want) {
    error(name,
          num(n) + " bytes; a " + form_name + " P-256 point has " + num(want));
    return;
  }
  Group group = p256();
  BnCtx ctx(BN_CTX_new());
  Point pt(group ? EC_POINT_new(group.get()) : nullptr);
  if (!group || !ctx || !pt) {
    error(name, "libcrypto could not check the point");
    return;
  }
  // This call decodes the coordinates and also tests the curve equation, so a well-shaped encoding
  // of a point off the curve fails here.
  if (EC_POINT_oct2point(group.get(), pt.get(), q, n, ctx.get()) != 1) {
    error(name, std::string(form_name) + " encoding of a point not on P-256");
    return;
  }
  r_.point_on_curve = Check::kPassed;
  text_field(name, std::string(form_name) + " P-256 point, on the curve");
}

void Decoder::dh_value(const std::string& name, const unsigned char* p,
                       size_t len) {
  // Failed until proven otherwise, as in point(): the early returns rely on it.
  r_.dh_value_in_range = Check::kNotPassed;
  Bn y = number(p, len);
  Bn prime = group14_prime();
  // Stays null when the prime could not be had, so the test below covers that case as well.
  Bn p_minus_1(prime ? BN_dup(prime.get()) : nullptr);
  if (!y || !p_minus_1 || BN_sub_word(p_minus_1.get(), 1) != 1) {
    error(name, "libcrypto could not check the value");
    return;
  }
  // The values 0, 1 and p - 1 are shut out because their powers are only 0, 1 or p - 1, which
  // would make the shared value predictable. This test takes 0 and 1, the next one p - 1 and
  // everything above.
  if (BN_cmp(y.get(), BN_value_one()) <= 0) {
    error(name, BN_is_zero(y.get()) ? "the value is 0, not in 2..p-2"
                                    : "the value is 1, not in 2..p-2");
    return;
  }
  if (BN_cmp(y.get(), p_minus_1.get()) >= 0) {
    error(name, "the value is p - 1 or more, not in 2..p-2 of DH group 14");
    return;
  }
  r_.dh_value_in_range = Check::kPassed;
  text_field(name, num(static_cast<uint64_t>(BN_num_bits(y.get()))) +
                       "-bit value in 2..p-2 of DH group 14");
}

void Decoder::ecdh_scalar(const unsigned char* p, size_t len) {
  Bn d = number(p, len);
  Group group = p256();
  // The order is borrowed from the group, so group must stay alive until the comparison below is
  // done.
  const BIGNUM* order = group ? EC_GROUP_get0_order(group.get()) : nullptr;
  if (!d || order == nullptr) {
    error("buf", "libcrypto could not check the scalar");
    return;
  }
  if (BN_is_zero(d.get())) {
    error("buf", "the scalar is 0, not in 1..n-1 of P-256");
    return;
  }
  if (BN_cmp(d.get(), order) >= 0) {
    error("buf", "the scalar is not below the order n of P-256");
    return;
  }
  // The scalar is reported only after the range check, with the bytes as stored, leading zeros
  // included.
  secret("scalar", p, len);
}

void Decoder::plain_dek(const unsigned char* buf) {
  if (r_.len == 0) {
    length_error("len", "0; a plain DEK holds 1 to 400 bytes");
    return;
  }
  // This must precede secret(), which reads len bytes of a 400-byte buffer. The largest 32-bit
  // value gets its own hint because it is -1 stored as unsigned.
  if (r_.len > DEK_MAXLEN) {
    length_error(
        "len", num(r_.len) + " exceeds the 400-byte buf" +
                   (r_.len == 0xFFFFFFFFu ? " (-1: what a failed unwrap leaves)"
                                          : ""));
    return;
  }
  secret("dek", buf, r_.len);
}

void Decoder::payload(const unsigned char* buf, size_t efek_cap, bool ecdh,
                      bool wide) {
  // The layout is two 4-byte lengths, the efek field of efek_cap bytes and a dpub field of 256.
  // The total of 312 bytes leaves 48 for efek, and 344 leaves 80.
  const uint32_t efek_len = le32(buf);
  const uint32_t dpub_len = le32(buf + 4);
  const unsigned char* efek = buf + 8;
  // The place of dpub follows from the capacity and not from the stored efek_len, so a bad
  // efek_len does not stop the checks of dpub further down.
  const unsigned char* dpub = efek + efek_cap;
  const size_t dpub_cap = 256;
  number_field("efek_len", efek_len, "of " + num(efek_cap));
  number_field("dpub_len", dpub_len, "of " + num(dpub_cap));
  // Tested first because the last branch computes efek_cap - efek_len, which would wrap around for
  // a length above the capacity.
  if (efek_len > efek_cap) {
    length_error("efek_len", num(efek_len) + " exceeds the " + num(efek_cap) +
                                 "-byte efek field");
  } else if (efek_len == 0) {
    error("efek_len", "0, no ciphertext");
  } else if (efek_len % 16 != 0) {
    error("efek_len",
          num(efek_len) + " is not a multiple of 16 (AES-256-CBC blocks)");
  } else {
    if (nonzero_count(efek + efek_len, efek_cap - efek_len) > 0) {
      warning("efek", num(nonzero_count(efek + efek_len, efek_cap - efek_len)) +
                          " non-zero byte(s) behind efek_len, ignored (the "
                          "library writes zeros)");
    }
    // CBC padding adds 1 to 16 bytes: a 47-byte DEK gives 48 bytes of ciphertext, which still fits
    // the narrow payload, while a 48-byte DEK gives 64 and needs the wide one. A wide payload with
    // 48 or less is therefore unusual but can be read.
    if (wide && efek_len <= 48) {
      warning("efek_len", num(efek_len) +
                              ": the library writes a dh_payload64 only for "
                              "DEKs of 48 to 79 bytes (ciphertext 64 or 80)");
    }
  }
  // The return keeps the subtraction below from wrapping and the value checks from reading past
  // the dpub field.
  if (dpub_len > dpub_cap) {
    length_error("dpub_len",
                 num(dpub_len) + " exceeds the 256-byte dpub field");
    return;
  }
  if (dpub_len == 0) {
    error("dpub_len", ecdh ? "0, no ephemeral public point"
                           : "0, no ephemeral public value");
    return;
  }
  if (nonzero_count(dpub + dpub_len, dpub_cap - dpub_len) > 0) {
    warning("dpub", num(nonzero_count(dpub + dpub_len, dpub_cap - dpub_len)) +
                        " non-zero byte(s) behind dpub_len, ignored (the "
                        "library writes zeros)");
  }
  // The same field holds an encoded P-256 point or a group-14 number, depending on the type of the
  // enclosing record.
  if (ecdh) {
    point("dpub", dpub, dpub_len);
  } else {
    dh_value("dpub", dpub, dpub_len);
  }
}

void Decoder::carried_pub(const unsigned char* rec, const std::string& prefix,
                          bool type_required) {
  const uint32_t type = le32(rec);
  const uint32_t len = le32(rec + 4);
  number_field(prefix + ".type", type,
               type == KEK_TYPE_ECDH256_PUB ? "KEK_TYPE_ECDH256_PUB" : "");
  number_field(prefix + ".len", len, "of 256");
  if (type != KEK_TYPE_ECDH256_PUB) {
    // The fresh key in a shared-secret result must have the right type, so a mismatch is an error.
    // In a request it is only a warning. Either way the buffer is still checked as a point.
    if (type_required) {
      error(prefix + ".type", num(type) + "; the fresh public key has type 15");
    } else {
      warning(prefix + ".type",
              num(type) + ", not 15 (the library does not look at it)");
    }
  }
  // Bounds the read that point() is about to do. A len of 0 passes and is reported there as no
  // point.
  if (len > KEK_SHORT_MAXLEN) {
    length_error(prefix + ".len", num(len) + " exceeds the 256-byte buf");
    return;
  }
  point(prefix + ".buf", rec + 8, len);
}

void Decoder::ss_key(const unsigned char* rec, const std::string& prefix) {
  // The record is a 4-byte length and 32 bytes of secret. The prefix tells a nested secret
  // ("ss.len") from a record of its own ("len").
  const uint32_t len = le32(rec);
  number_field(prefix + "len", len, "of 32");
  // Only the exact length is accepted; a shorter one would fit the field but is still an error.
  if (len != SS_KEY_LEN) {
    length_error(prefix + "len", num(len) + "; a shared secret is 32 bytes");
    return;
  }
  secret(prefix + "secret", rec + 4, SS_KEY_LEN);
}

void Decoder::key(const unsigned char* rec) {
  // Must come first: the switch and the methods it calls take the type and len from the report,
  // not from the record.
  header(rec, "_key");
  const unsigned char* buf = rec + 8;
  switch (r_.type) {
    case DEK_TYPE_PLAIN:
      r_.type_name = "DEK_TYPE_PLAIN";
      r_.kind = "plain DEK";
      plain_dek(buf);
      return;
    case DEK_TYPE_RSA_ENC:
      return rsa_block(buf);
    case DEK_TYPE_DH_ENC:
      return dh_wrapped(buf);
    case DEK_TYPE_ECDH256_ENC:
      return ecdh_wrapped(buf);
    case DEK_TYPE_SS_REQUEST:
      r_.type_name = "DEK_TYPE_SS_REQUEST";
      r_.kind = "shared-secret request (fresh pair)";
      text_field("buf", "not read");
      return;
    case DEK_TYPE_SS:
    case DEK_TYPE_SS_WITH_PUB:
      return ss_result(buf);
    default:
      // The type means nothing here, so only the length can be judged and the contents are left
      // alone.
      r_.kind =
          "no library type code: a kernel-wrapped record, opaque "
          "(its type and bytes are the driver's)";
      if (r_.len == 0 || r_.len > DEK_MAXLEN) {
        length_error("len", num(r_.len) + "; a record holds 1 to 400 bytes");
      }
      return;
  }
}

void Decoder::rsa_block(const unsigned char* buf) {
  r_.type_name = "DEK_TYPE_RSA_ENC";
  r_.kind = "RSA-wrapped DEK";
  r_.form = "RSA block";
  // No return in either branch: the block is always buf[0..255], which lies inside the 400-byte
  // buffer whatever len says, so it can be checked even when len is wrong.
  if (r_.len > DEK_MAXLEN) {
    length_error("len", num(r_.len) + " exceeds the 400-byte buf");
  } else if (r_.len != 256) {
    warning("len", num(r_.len) +
                       "; rsa_encryptByPub writes 256, and the unwrap "
                       "reads buf[0..255] whatever len says");
  }
  text_field("block", "buf[0..255], raw RSA-2048 ciphertext");
  // A block is below its modulus, and the largest 2048-bit modulus is the
  // odd number of all 0xff bytes: a block of all 0xff bytes is below none.
  if (std::all_of(buf, buf + 256, [](unsigned char c) { return c == 0xFF; })) {
    error("block",
          "all 0xff bytes: not below any 2048-bit modulus, so no key "
          "unwraps it");
  }
}

void Decoder::dh_wrapped(const unsigned char* buf) {
  r_.type_name = "DEK_TYPE_DH_ENC";
  r_.kind = "DH-wrapped DEK";
  if (r_.len == 0 || r_.len > DEK_MAXLEN) {
    length_error("len", num(r_.len) + "; the library accepts 1 to 400");
    return;
  }
  // Only a warning, because the payload is read from its fixed 312 bytes, which fit the 400-byte
  // buffer for every len.
  if (r_.len != sizeof(dh_payload)) {
    warning("len", num(r_.len) +
                       "; dh_encryptDEK writes 312, and the unwrap reads "
                       "the dh_payload from buf[0..311] whatever len says");
  }
  r_.form = "dh_payload";
  payload(buf, sizeof(dh_payload::efek), false, false);
}

void Decoder::ecdh_wrapped(const unsigned char* buf) {
  r_.type_name = "DEK_TYPE_ECDH256_ENC";
  // Here len is what tells the layouts apart: 312 and 344 are wrapped DEKs with a 48- or 80-byte
  // efek field, and 264 is a carried public key (4 + 4 + 256). A different len leaves the contents
  // undecoded, as there is no telling which layout applies.
  if (r_.len == sizeof(dh_payload)) {
    r_.kind = "ECDH-wrapped DEK";
    r_.form = "dh_payload";
    payload(buf, sizeof(dh_payload::efek), true, false);
  } else if (r_.len == sizeof(dh_payload64)) {
    r_.kind = "ECDH-wrapped DEK";
    r_.form = "dh_payload64";
    payload(buf, sizeof(dh_payload64::efek), true, true);
  } else if (r_.len == sizeof(_kek_short)) {
    r_.kind = "shared-secret request carrying a public key";
    r_.form = "_kek_short";
    carried_pub(buf, "pub", false);
  } else {
    r_.kind = "ECDH-wrapped DEK";
    length_error("len", num(r_.len) +
                            " is neither 312 (dh_payload), 344 "
                            "(dh_payload64) nor 264 (a carried _kek_short)");
  }
}

// A type-8 result (one _ss_key) or a type-9 one (the fresh public key,
// then the _ss_key).
void Decoder::ss_result(const unsigned char* buf) {
  if (r_.type == DEK_TYPE_SS) {
    r_.type_name = "DEK_TYPE_SS";
    r_.kind = "shared secret";
    // The length must match exactly, 36 bytes being the 4-byte length and 32 bytes of secret.
    if (r_.len != sizeof(_ss_key)) {
      length_error("len",
                   num(r_.len) + "; a type-8 result holds one 36-byte _ss_key");
      return;
    }
    r_.form = "_ss_key";
    ss_key(buf, "ss.");
    return;
  }
  r_.type_name = "DEK_TYPE_SS_WITH_PUB";
  r_.kind = "shared secret with the fresh public key";
  // The total is 264 + 36 = 300, and the _ss_key starts right behind the 264 bytes of the public
  // key.
  if (r_.len != sizeof(_kek_short) + sizeof(_ss_key)) {
    length_error("len", num(r_.len) +
                            "; a type-9 result holds a _kek_short and an "
                            "_ss_key (300 bytes)");
    return;
  }
  r_.form = "_kek_short + _ss_key";
  carried_pub(buf, "pub", true);
  ss_key(buf + sizeof(_kek_short), "ss.");
}

// The smallest RSA block: the marker, 0, a DEK length of 0, then zeros.
constexpr unsigned char kSmallestBlock[256] = {0x5A, 0x55, 0x4C, 0x4B};

void Decoder::rsa_blob(const unsigned char* buf, uint32_t len) {
  // Passed is set in two places only: below for a public blob with a good modulus, and at the end
  // of rsa_pair for a key pair.
  r_.rsa_blob_well_formed = Check::kNotPassed;
  // The lower bound lets be16 read the M field; the upper one keeps reads inside the buffer. The
  // largest blob is 2 + 256 + 2 + 256 = 516 bytes for a 2048-bit pair.
  if (len < 2 || len > KEK_MAXLEN) {
    length_error("len", num(len) + "; an RSA blob takes 2 to 516 bytes");
    return;
  }
  const uint32_t m = be16(buf);
  number_field("M", m, "modulus bytes");
  if (m == 0) {
    length_error("M", "0, no modulus");
    return;
  }
  // M is at most 65535, so the sum cannot overflow 32 bits.
  if (m + 2 > len) {
    length_error("M",
                 num(m) + "; the modulus runs past len (" + num(len) + ")");
    return;
  }
  const bool ok = rsa_modulus(buf + 2, m);
  // Nothing in the blob says whether a private half follows; only len does. With M = 256, a len of
  // 258 is a public key, and anything longer is read as a pair.
  if (len == m + 2) {
    r_.form = "rsa_pubkey";
    if (ok) r_.rsa_blob_well_formed = Check::kPassed;
    return;
  }
  r_.form = "rsa_keypair";
  rsa_private(buf, len, m, ok);
}

// Checks the |m|-byte modulus at |mod|; true when the library wraps
// under it.
bool Decoder::rsa_modulus(const unsigned char* mod, uint32_t m) {
  // Exactly 256 bytes with a nonzero first byte are needed. A longer field with leading zeros is
  // refused too. The caller has ruled out m = 0, so mod[0] may be read.
  if (m != 256 || mod[0] == 0) {
    size_t zeros = 0;
    while (zeros < m && mod[zeros] == 0) ++zeros;
    error("modulus", num(m - zeros) +
                         " significant bytes; the library wraps only under a "
                         "256-byte (2048-bit) modulus");
    return false;
  }
  if ((mod[m - 1] & 1) == 0) {
    error("modulus", "even, no RSA modulus");
    return false;
  }
  // Both are big-endian and 256 bytes long, so memcmp orders them as numbers. The length test
  // above has to come first, since the comparison reads all 256 bytes.
  if (memcmp(mod, kSmallestBlock, sizeof kSmallestBlock) <= 0) {
    // Every block starts with the marker: it must stay below the modulus.
    error("modulus",
          "not above the smallest RSA block (5a 55 4c 4b 00 00 ...): "
          "every wrap under it fails");
    return false;
  }
  Bn n = number(mod, m);
  const int bits = n ? BN_num_bits(n.get()) : 0;
  text_field("modulus", num(static_cast<uint64_t>(bits)) + " bits, odd");
  // A modulus that got this far starts with 0x5a or more, so it has 2047 or 2048 bits: first bytes
  // from 0x5a to 0x7f give 2047, which can be used but is not what the library generates.
  if (bits != 2048) {
    warning("modulus", num(static_cast<uint64_t>(bits)) +
                           " bits; rsa_genKeyPair makes 2048-bit moduli");
  }
  return true;
}

// The private half of an rsa_keypair blob of |len| bytes whose modulus
// has |m| bytes; |modulus_ok| says whether the pair can be checked.
void Decoder::rsa_private(const unsigned char* buf, uint32_t len, uint32_t m,
                          bool modulus_ok) {
  // rsa_blob has already seen that len is above M + 2, so this catches the case of one spare byte,
  // where the 2-byte X field would not fit.
  if (m + 4 > len) {
    length_error("len", num(len) + " leaves no room for X after the modulus");
    return;
  }
  const uint32_t x = be16(buf + 2 + m);
  number_field("X", x, "private exponent bytes");
  if (x == 0) {
    length_error("X", "0, no private exponent");
    return;
  }
  // The blob is M, modulus, X and exponent, so it takes 4 bytes beyond the two numbers. Both are
  // below 65536, so the sums here cannot overflow.
  if (m + x + 4 > len) {
    length_error("X", num(x) + "; the private exponent runs past len (" +
                          num(len) + ")");
    return;
  }
  // Extra bytes are tolerated with a warning: M = 256 and X = 255 need 515 bytes, so a len of 516
  // leaves one behind the blob.
  if (m + x + 4 < len) {
    warning("len", num(len) + "; " + num(len - m - x - 4) +
                       " byte(s) behind the blob (rsa_genKeyPair sets len "
                       "to M + X + 4)");
  }
  // With a bad modulus the pair cannot be tested. The exponent is then not reported, and the blob
  // stays marked as not well formed by the error already recorded.
  if (modulus_ok) rsa_pair(buf + 2, m, buf + 4 + m, x);
}

// Checks that the private exponent |d| undoes 65537 for the modulus.
void Decoder::rsa_pair(const unsigned char* mod, uint32_t m,
                       const unsigned char* d, uint32_t x) {
  Bn n = number(mod, m);
  Bn e(BN_new());
  Bn dn = number(d, x);
  Bn t(BN_new());
  Bn c(BN_new());
  Bn back(BN_new());
  BnCtx ctx(BN_CTX_new());
  if (!n || !e || !dn || !t || !c || !back || !ctx ||
      BN_set_word(e.get(), 65537) != 1 || BN_set_word(t.get(), 2) != 1) {
    error("private exponent", "libcrypto could not check the pair");
    return;
  }
  // Comes before the exponentiation so that an exponent out of range gets its own message.
  if (BN_is_zero(dn.get()) || BN_cmp(dn.get(), n.get()) >= 0) {
    error("private exponent", "not in 1..n-1 of the modulus");
    return;
  }
  // A test block through the public and then the private operation.
  if (BN_mod_exp(c.get(), t.get(), e.get(), n.get(), ctx.get()) != 1 ||
      BN_mod_exp(back.get(), c.get(), dn.get(), n.get(), ctx.get()) != 1 ||
      BN_cmp(back.get(), t.get()) != 0) {
    error("private exponent",
          "does not undo the public exponent 65537 for this modulus");
    return;
  }
  text_field("pair", "private exponent matches the modulus");
  // Reached only after the pair has matched, so an exponent that fails the test is never reported,
  // not even with show_secret_.
  secret("exponent", d, x);
  r_.rsa_blob_well_formed = Check::kPassed;
}

void Decoder::kek(const unsigned char* rec, size_t capacity) {
  header(rec, capacity == KEK_MAXLEN ? "_kek" : "_kek_short");
  const unsigned char* buf = rec + 8;
  // The return matters for memory as well: other types would end in rsa_blob, which bounds len by
  // the 516 bytes of a _kek and not by the 256 of a _kek_short.
  if (capacity != KEK_MAXLEN && r_.type != KEK_TYPE_ECDH256_PUB &&
      r_.type != KEK_TYPE_ECDH256_PRIV) {
    r_.kind = "no P-256 key";
    error("type", num(r_.type) + "; a _kek_short holds a P-256 key (15 or 16)");
    return;
  }
  kek_key(buf, capacity);
}

// The key of a _kek or _kek_short of |capacity| bytes of buf.
void Decoder::kek_key(const unsigned char* buf, size_t capacity) {
  switch (r_.type) {
    case KEK_TYPE_DH_PUB:
      r_.type_name = "KEK_TYPE_DH_PUB";
      r_.kind = "DH group-14 public KEK";
      // Each typed key calls kek_len_fits before its bytes are touched, because the checks read
      // len bytes of buf and do not know the capacity.
      if (kek_len_fits(capacity)) dh_value("buf", buf, r_.len);
      break;
    case KEK_TYPE_DH_PRIV:
      r_.type_name = "KEK_TYPE_DH_PRIV";
      r_.kind = "DH group-14 private KEK";
      if (kek_len_fits(capacity)) {
        // Only zero is refused. There is no upper limit here, unlike for the P-256 scalar.
        if (nonzero_count(buf, r_.len) == 0) {
          error("buf", "the private exponent is 0");
        } else {
          secret("exponent", buf, r_.len);
        }
      }
      break;
    case KEK_TYPE_ECDH256_PUB:
      r_.type_name = "KEK_TYPE_ECDH256_PUB";
      r_.kind = "P-256 public KEK";
      if (kek_len_fits(capacity)) point("buf", buf, r_.len);
      break;
    case KEK_TYPE_ECDH256_PRIV:
      r_.type_name = "KEK_TYPE_ECDH256_PRIV";
      r_.kind = "P-256 private KEK";
      if (kek_len_fits(capacity)) ecdh_scalar(buf, r_.len);
      break;
    default:
      // Any unlisted type lands here. Type 0 is the usual RSA record; other values are named as
      // odd in the kind but raise no finding of their own.
      r_.kind = r_.type == 0
                    ? "RSA key blob (RSA records carry no type code)"
                    : "no KEK type code; read as an RSA key blob (the RSA "
                      "functions do not look at the type)";
      rsa_blob(buf, r_.len);
      break;
  }
}

bool Decoder::kek_len_fits(size_t capacity) {
  // Takes len from the report, so header() must have run. Both failures are length errors, and the
  // caller then skips the contents.
  if (r_.len > capacity) {
    length_error("len",
                 num(r_.len) + " exceeds the " + num(capacity) + "-byte buf");
    return false;
  }
  if (r_.len == 0) {
    length_error("len", "0, no key");
    return false;
  }
  return true;
}

std::string check_json(Check c) {
  // Three states: null when the check does not apply to the record, so that a reader of the JSON
  // does not take a missing check for a failed one.
  return c == Check::kNotApplicable ? "null"
         : c == Check::kPassed      ? "true"
                                    : "false";
}

std::string findings_json(const std::vector<Finding>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ",";
    out += "{\"field\":" + json_string(list[i].field) +
           ",\"message\":" + json_string(list[i].message) + "}";
  }
  return out + "]";
}

}  // namespace

// The buffer must hold all kind_size(kind) bytes, since the decoder reads fields at fixed offsets
// and not just what the stored lengths cover.
Report inspect_bytes(const unsigned char* bytes, Kind kind, bool show_secret) {
  Report r;
  r.readable = true;
  r.size = kind_size(kind);
  Decoder d(&r, show_secret);
  switch (kind) {
    case Kind::kKey:
      d.key(bytes);
      break;
    case Kind::kKek:
      d.kek(bytes, KEK_MAXLEN);
      break;
    case Kind::kKekShort:
      d.kek(bytes, KEK_SHORT_MAXLEN);
      break;
    case Kind::kSsKey:
      // This record has no type word: its len is at offset 0, so header() cannot be used and the
      // report is filled in by hand.
      r.record = "_ss_key";
      r.kind = "shared secret";
      r.has_len = true;
      r.len = le32(bytes);
      d.ss_key(bytes, "");
      // The len field is shown once, as the header's.
      if (!r.fields.empty() && r.fields[0].name == "len") {
        r.fields.erase(r.fields.begin());
      }
      break;
  }
  return r;
}

namespace {

void compare_with_modulus(const RecordFile& file, const RsaModulus& modulus,
                          Report* r) {
  // Only an RSA-wrapped _key has a block to compare; for other records a given modulus is ignored
  // without a finding.
  if (file.kind != Kind::kKey || r->type != DEK_TYPE_RSA_ENC) return;
  // The block starts behind the 8-byte header. Big-endian numbers of equal length compare as
  // bytes, and an equal block is refused as well, because RSA works on values below the modulus.
  if (memcmp(file.bytes.data() + 8, modulus.bytes, sizeof modulus.bytes) >= 0) {
    r->errors.push_back({"block", "not below the modulus of " +
                                      printable(modulus.name) +
                                      ": that key does not unwrap it"});
  }
}

}  // namespace

Report inspect_file(const std::string& path, bool show_secret,
                    const RsaModulus* modulus) {
  RecordFile file;
  std::string error;
  Report r;
  if (!read_record_file(path, &file, &error)) {
    r.file = path;
    r.size = file.size;
    r.encoding = file.encoding;
    // The error text has to read "field: message". It is split at the first ": ", so the message
    // may contain further colons, and report_text looks at the field to tell an unreadable file
    // from a damaged one.
    const size_t colon = error.find(": ");
    r.errors.push_back({error.substr(0, colon), error.substr(colon + 2)});
    r.lengths_fit = false;
    return r;
  }
  // This replaces the whole report, so the path and the encoding have to be set after it.
  r = inspect_bytes(file.bytes.data(), file.kind, show_secret);
  if (modulus != nullptr) compare_with_modulus(file, *modulus, &r);
  r.file = path;
  r.encoding = file.encoding;
  return r;
}

std::string report_text(const Report& r) {
  std::string out = printable(r.file) + ":";
  auto line = [&out](const std::string& name, const std::string& text) {
    // Only the name goes through the fixed buffer, which holds 29 characters of it after the
    // indent. The text is appended on its own, so long values and hex dumps are not cut.
    char pad[32];
    (void)snprintf(pad, sizeof pad, "  %-14s", name.c_str());
    out += pad;
    out += text;
    out += "\n";
  };
  if (!r.readable) {
    out += " unreadable\n";
  } else {
    out += " " + r.record + ", " + num(r.size) + " bytes" +
           (r.encoding == "hex" ? " (hex text)" : "") + "\n";
    if (r.has_type) {
      line("type", num(r.type) +
                       (r.type_name.empty() ? "" : " " + r.type_name) + ", " +
                       r.kind);
    } else {
      line("kind", r.kind);
    }
    if (r.has_len)
      line("len", num(r.len) + (r.form.empty() ? "" : ", " + r.form));
    for (const Field& f : r.fields) line(f.name, f.text);
    line("lengths", r.lengths_fit ? "every stored length fits its field"
                                  : "a stored length does not fit its field");
  }
  for (const Finding& w : r.warnings)
    line("warning", w.field + ": " + w.message);
  for (const Finding& e : r.errors) line("error", e.field + ": " + e.message);
  // Looks at the first finding only: a read failure filed under a field other than "file" is
  // counted as damaged in the result line.
  const bool unreadable = !r.errors.empty() && r.errors[0].field == "file";
  // Errors decide the outcome; warnings alone still give "ok", with a remark.
  line("result", unreadable ? "unreadable: " + r.errors[0].message
                 : r.errors.empty()
                     ? (r.warnings.empty() ? "ok" : "ok, with warnings")
                     : "damaged: " + num(r.errors.size()) +
                           (r.errors.size() == 1 ? " error" : " errors"));
  return out;
}

std::string report_json(const Report& r) {
  // The same keys are written for each report, with null for what a record lacks, so a reader need
  // not test whether a key exists.
  std::string out = "{\"schema\":" + num(kJsonSchema) +
                    ",\"file\":" + json_string(printable(r.file));
  out += ",\"readable\":" + std::string(r.readable ? "true" : "false");
  out += ",\"encoding\":" +
         (r.encoding.empty() ? "null" : json_string(r.encoding));
  out += ",\"size\":" + num(r.size);
  out += ",\"record\":" + (r.record.empty() ? "null" : json_string(r.record));
  out += ",\"type\":" + (r.has_type ? num(r.type) : "null");
  out += ",\"type_name\":" +
         (r.type_name.empty() ? "null" : json_string(r.type_name));
  out += ",\"kind\":" + (r.kind.empty() ? "null" : json_string(r.kind));
  out += ",\"len\":" + (r.has_len ? num(r.len) : "null");
  out += ",\"form\":" + (r.form.empty() ? "null" : json_string(r.form));
  out += ",\"fields\":{";
  for (size_t i = 0; i < r.fields.size(); ++i) {
    if (i) out += ",";
    // The value is inserted as it is, because field() was handed finished JSON: numbers stay bare
    // and strings are already quoted.
    out += json_string(r.fields[i].name) + ":" + r.fields[i].json;
  }
  out += "},\"checks\":{\"lengths_fit\":" +
         std::string(r.lengths_fit ? "true" : "false") +
         ",\"point_on_curve\":" + check_json(r.point_on_curve) +
         ",\"dh_value_in_range\":" + check_json(r.dh_value_in_range) +
         ",\"rsa_blob_well_formed\":" + check_json(r.rsa_blob_well_formed) +
         "}";
  out += ",\"errors\":" + findings_json(r.errors);
  out += ",\"warnings\":" + findings_json(r.warnings);
  // Agrees with the result line of report_text: warnings do not turn this to false.
  out += ",\"ok\":" + std::string(r.errors.empty() ? "true" : "false") + "}";
  return out;
}

void require_sound(const std::string& path, const void* bytes, Kind kind) {
  // Runs the full inspection with secrets hidden. Only the first error is passed on, in keeping
  // with one line per failure, and a record with nothing but warnings is accepted. The caller must
  // supply kind_size(kind) bytes.
  const Report r =
      inspect_bytes(static_cast<const unsigned char*>(bytes), kind, false);
  if (!r.errors.empty()) fail(path, r.errors[0].field, r.errors[0].message);
}

}  // namespace zulctl
