// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpus of every fuzz target: valid records made from the
// fixed keys by the reference wrappers, in each target's input layout (see
// the comment at the top of each *_fuzzer.cc). Deterministic: the same
// files on every build.
//
// Usage: zul_fuzz_seeds OUTDIR   (creates OUTDIR/<target>/seed-NNN)

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>
#include <map>
#include <string>

#include "support/fuzz_support.h"

namespace {

using zul_fuzz::Bytes;
using zul_fuzz::InputWriter;

// Builds the fuzzer inputs in memory and then writes them out as numbered files. One function per
// target composes inputs with InputWriter and passes them to add(), which files them in g_seeds
// under the target's name; write_all() turns each key into a directory and each entry into a file.
// The order of the add() calls within a target fixes the file numbers, so a seed inserted in the
// middle renumbers those behind it. An input is a plain byte sequence without field tags, so a
// change of a target's input layout has to be repeated here.
std::map<std::string, std::vector<Bytes>> g_seeds;

void add(const char* target, const InputWriter& w) {
  g_seeds[target].push_back(w.data());
}

// Byte i is i * 7 + salt modulo 256, so pattern(3, 5) gives 5, 12, 19. Different salts keep the
// contents of different seeds apart.
Bytes pattern(size_t n, uint8_t salt) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
  return b;
}

std::array<uint8_t, 32> eph(const char* label, uint8_t i) {
  return zul_fuzz::derive(label, i);
}

// The lengths sit around the padding and payload limits. Padding adds 1 to 16 bytes: 15 becomes
// 16, 16 becomes 32, 47 becomes 48 and just fills the small ciphertext field. From 48 on the
// 80-byte field is needed, which 79 fills.
const size_t kEcdhLens[] = {1, 15, 16, 32, 47, 48, 63, 79};

// |k| with a leading zero byte before its content.
_kek zero_padded(const _kek& k) {
  // Copying first keeps the type. The value stays the same number with one more byte, 65 becoming
  // 66 for the point record; |k| must leave one byte free in buf.
  _kek padded = k;
  padded.len = k.len + 1;
  padded.buf[0] = 0;
  memcpy(padded.buf + 1, k.buf, k.len);
  return padded;
}

// The wrapping targets' first mode: a plain DEK of each length in |lens|.
void add_plain_deks(const char* t, std::initializer_list<size_t> lens) {
  for (size_t n : lens) {
    // record() writes the whole struct, so the bytes behind len must be zeroed for the output to
    // be repeatable. Type 0 marks a plain DEK.
    _key dek = {};
    dek.len = static_cast<uint32_t>(n);
    Bytes b = pattern(n, 1);
    if (n > 0) memcpy(dek.buf, b.data(), n);
    add(t, InputWriter().u8(0).u8(0x5A).record(dek));
  }
}

// The wrapping targets' third mode: DEK bytes of each length in |lens|.
template <size_t N>
void add_dek_bytes(const char* t, const size_t (&lens)[N]) {
  for (size_t n : lens) {
    Bytes d = pattern(n, 5);
    // The length byte holds n - 1 because the reader adds 1 after its modulo: for n = 79 it reads
    // 78 % 79 + 1 = 79.
    add(t, InputWriter()
               .u8(2)
               .u8(0x22)
               .u8(static_cast<uint8_t>(n - 1))
               .bytes(d.data(), n));
  }
}

void ecdh_decrypt_edek() {
  const auto& k = zul_fuzz::fixed_keys();
  uint8_t i = 0;
  for (size_t n : kEcdhLens) {
    // The counter is raised between its two uses: the first record takes ephemeral secret 0 and a
    // DEK pattern with salt 1.
    auto e = eph("seed ecdh", i++);
    _key rec = zul_fuzz::ref_ecdh_wrap(pattern(n, i), k.ecdh_pub, e.data());
    add("ecdh_decrypt_edek", InputWriter().u8(0).u8(0xA5).record(rec));
  }
  // Mode 1 brings its own KEK record, here the matching private key, so that the fuzzer starts
  // from an unwrap that can succeed.
  add("ecdh_decrypt_edek", InputWriter().u8(1).u8(0x5A).record(k.ecdh_priv));
  const _kek padded = zero_padded(k.ecdh_priv);  // 33 bytes
  add("ecdh_decrypt_edek", InputWriter().u8(1).u8(0x11).record(padded));
  for (size_t n : kEcdhLens) {
    Bytes dek = pattern(n, 3);
    // The closing zero is the mutation count: the wrapped record stays as it is and must give back
    // the same DEK.
    add("ecdh_decrypt_edek", InputWriter()
                                 .u8(2)
                                 .u8(0x33)
                                 .u8(static_cast<uint8_t>(n - 1))
                                 .bytes(dek.data(), dek.size())
                                 .u8(0));
  }
  // Mutations on ignored bytes: behind the payload and in the zero tail of
  // dpub.
  Bytes dek = pattern(32, 9);
  // Two mutations follow the DEK. A 32-byte DEK gives a 312-byte payload that ends at record
  // offset 8 + 312 = 320, so offset 400 lies behind it. dpub starts at 16 + 48 = 64 and its 65
  // bytes end at 129, so offset 200 falls in the zero tail.
  add("ecdh_decrypt_edek", InputWriter()
                               .u8(2)
                               .u8(0x44)
                               .u8(31)
                               .bytes(dek.data(), dek.size())
                               .u8(2)
                               .u16(400)
                               .u8(0xFF)
                               .u16(200)
                               .u8(0x01));
}

void ecdh_derive_ss() {
  const auto& k = zul_fuzz::fixed_keys();
  const char* t = "ecdh_derive_ss";
  _key fresh = {};
  fresh.type = DEK_TYPE_SS_REQUEST;
  add(t, InputWriter().u8(0).u8(0x5A).record(fresh));
  _key given = {};
  given.type = DEK_TYPE_ECDH256_ENC;
  // 264 is two 32-bit words plus 256 bytes. The 65-byte point fills only the start of the latter;
  // the rest stays zero from the initialiser.
  given.len = 264;
  zul_fuzz::put_le32(given.buf, KEK_TYPE_ECDH256_PUB);
  zul_fuzz::put_le32(given.buf + 4, k.ecdh_pub.len);
  memcpy(given.buf + 8, k.ecdh_pub.buf, k.ecdh_pub.len);
  add(t, InputWriter().u8(0).u8(0xA5).record(given));
  add(t, InputWriter().u8(1).u8(0x01).u8(0).record(k.ecdh_pub));
  add(t, InputWriter().u8(1).u8(0x02).u8(1).record(k.ecdh_priv));
  add(t, InputWriter().u8(1).u8(0x03).u8(0).record(zero_padded(k.ecdh_pub)));
  add(t, InputWriter().u8(2).u8(0x04).u8(0));
  // The tail has the form read_mutations() takes: a count of 3, then the pairs (9, 0x80), (100, 7)
  // and (300, 1).
  add(t, InputWriter()
             .u8(2)
             .u8(0x05)
             .u8(3)
             .u16(9)
             .u8(0x80)
             .u16(100)
             .u8(7)
             .u16(300)
             .u8(1));
}

void ecdh_encrypt_dek() {
  const auto& k = zul_fuzz::fixed_keys();
  const char* t = "ecdh_encrypt_dek";
  // 47 and 48 lie on either side of the switch from the 312-byte to the 344-byte payload. 79 is
  // the longest DEK that can be wrapped, so 80 and 400 are seeds for the refusal.
  add_plain_deks(t, {1, 32, 47, 48, 79, 80, 400});
  Bytes b = pattern(32, 2);
  add(t, InputWriter()
             .u8(1)
             .u8(0xA5)
             .u8(31)
             .bytes(b.data(), 32)
             .record(k.ecdh_pub));
  add(t, InputWriter()
             .u8(1)
             .u8(0x11)
             .u8(47)
             .bytes(b.data(), 32)
             .record(zero_padded(k.ecdh_pub)));
  add_dek_bytes(t, kEcdhLens);
}

// The list ends at 47 because the DH payload has only the 48-byte ciphertext field, and a DEK of
// 48 would pad to 64.
const size_t kDhLens[] = {1, 15, 16, 32, 47};

void dh_decrypt_edek() {
  const auto& k = zul_fuzz::fixed_keys();
  const char* t = "dh_decrypt_edek";
  uint8_t i = 0;
  for (size_t n : kDhLens) {
    auto e = eph("seed dh", i++);
    _key rec = zul_fuzz::ref_dh_wrap(pattern(n, i), k.dh_pub, e.data());
    add(t, InputWriter().u8(0).u8(0xA5).record(rec));
  }
  add(t, InputWriter().u8(1).u8(0x5A).record(k.dh_priv));
  for (size_t n : kDhLens) {
    Bytes dek = pattern(n, 3);
    add(t, InputWriter()
               .u8(2)
               .u8(0x33)
               .u8(static_cast<uint8_t>(n - 1))
               .bytes(dek.data(), n)
               .u8(0));
  }
  Bytes dek = pattern(32, 9);  // len 312 -> 100, a byte behind the payload
  // Offset 4 is the low byte of the little-endian len 0x138; the XOR turns 0x38 into 0x64 and
  // leaves the byte above it alone, so len reads 0x164. A DH reader takes the payload size as
  // fixed and ignores len while it is in range. Offset 399 lies behind the payload, which ends at
  // 320.
  add(t, InputWriter()
             .u8(2)
             .u8(0x44)
             .u8(31)
             .bytes(dek.data(), 32)
             .u8(2)
             .u16(4)
             .u8(0x38 ^ 0x64)
             .u16(399)
             .u8(0xFF));
}

void dh_encrypt_dek() {
  const auto& k = zul_fuzz::fixed_keys();
  const char* t = "dh_encrypt_dek";
  add_plain_deks(t, {1, 32, 47, 48, 400});
  Bytes b = pattern(32, 2);
  add(t,
      InputWriter().u8(1).u8(0xA5).u8(31).bytes(b.data(), 32).record(k.dh_pub));
  add_dek_bytes(t, kDhLens);
}

void rsa_decrypt_by_pair() {
  const auto& k = zul_fuzz::fixed_keys();
  const char* t = "rsa_decrypt_by_pair";
  // 250 is the longest DEK for a 256-byte block, since ref_rsa_wrap() puts six bytes in front of
  // it.
  for (size_t n : {size_t{0}, size_t{1}, size_t{32}, size_t{250}}) {
    _key rec = zul_fuzz::ref_rsa_wrap(pattern(n, 4), k.rsa_pub);
    add(t, InputWriter().u8(0).u8(0xA5).record(rec));
  }
  add(t, InputWriter().u8(1).u8(0x5A).record(k.rsa_pair));
  // 252 bytes are a 256-byte block without its four marker bytes, so the zero byte and the length
  // byte that ref_rsa_wrap() puts at 4 and 5 are at 0 and 1 here.
  Bytes block = pattern(252, 6);
  block[0] = 0;
  block[1] = 32;
  add(t, InputWriter()
             .u8(2)
             .u8(0x11)
             .bytes(block.data(), block.size())
             .u32(DEK_TYPE_RSA_ENC)
             .u32(256));
  // One more than the 250 bytes that fit behind the six leading bytes of a block.
  block[1] = 251;
  add(t, InputWriter()
             .u8(2)
             .u8(0x12)
             .bytes(block.data(), block.size())
             .u32(DEK_TYPE_RSA_ENC)
             .u32(256));
  // The length byte holds n itself and not n - 1, because the empty DEK is one of the cases.
  for (uint8_t n : {uint8_t{0}, uint8_t{32}, uint8_t{250}}) {
    Bytes d = pattern(n, 7);
    add(t, InputWriter().u8(3).u8(0x22).u32(0).u8(n).bytes(d.data(), n).u8(0));
  }
  Bytes d = pattern(32, 8);  // type, len and a byte behind the block
  // The XORs hit the low byte of type (offset 0), the second byte of len (offset 5, turning 0x100
  // into 0x300) and offset 300, behind the block that ends at 8 + 256 = 264.
  add(t, InputWriter()
             .u8(3)
             .u8(0x23)
             .u32(7)
             .u8(32)
             .bytes(d.data(), 32)
             .u8(3)
             .u16(0)
             .u8(1)
             .u16(5)
             .u8(2)
             .u16(300)
             .u8(3));
}

void rsa_encrypt_by_pub() {
  const auto& k = zul_fuzz::fixed_keys();
  const char* t = "rsa_encrypt_by_pub";
  for (uint32_t n : {0u, 32u, 250u, 251u}) {
    _key dek = {};
    // One seed carries a type other than 0 at a length that would fit.
    dek.type = n == 32 ? 3 : 0;
    dek.len = n;
    Bytes b = pattern(n, 1);
    if (n > 0) memcpy(dek.buf, b.data(), n);
    add(t, InputWriter().u8(0).u8(0x5A).record(dek));
  }
  Bytes b = pattern(32, 2);
  add(t, InputWriter()
             .u8(1)
             .u8(0xA5)
             .u32(0)
             .u8(32)
             .bytes(b.data(), 32)
             .record(k.rsa_pub));
  // The pair blob starts with the same length and modulus as the public blob, followed by the
  // private exponent.
  add(t, InputWriter()
             .u8(1)
             .u8(0xA6)
             .u32(0)
             .u8(32)
             .bytes(b.data(), 32)
             .record(k.rsa_pair));
}

void rsa_get_public_key() {
  const auto& k = zul_fuzz::fixed_keys();
  const char* t = "rsa_get_public_key";
  _kek room = {};
  // 258 is the exact length of the public blob, 2 + 256. 516 is that of a pair whose private
  // exponent takes the full 256 bytes, 2 + 256 + 2 + 256.
  for (uint32_t len : {256u, 255u, 258u, 516u}) {
    room.len = len;
    add(t, InputWriter().u8(0).record(k.rsa_pair).record(room));
  }
  add(t, InputWriter().u8(1).record(k.rsa_pair));
}

// Operation, descriptor, userid, KEK type, two records, result, errno and
// the answered request record (see driver_requests_fuzzer.cc).
void driver_requests() {
  const char* t = "driver_requests";
  _key dek = {};
  dek.len = 32;
  Bytes d = pattern(32, 1);
  memcpy(dek.buf, d.data(), 32);
  _key edek = {};
  edek.type = 0x40;
  edek.len = 80;
  Bytes e = pattern(80, 2);
  memcpy(edek.buf, e.data(), 80);
  // Indexed by the operation, so it needs one entry for each value the loop below takes.
  const size_t sizes[] = {532, 820, 820, 12, 820, 820, 12};
  for (uint8_t op = 0; op < 7; ++op) {
    // Operations 2 and 5 take the wrapped record first; for the others the plain one comes first.
    const bool unwrap = op == 2 || op == 5;
    Bytes answer = pattern(sizes[op], op);
    answer[0] = 7;  // the userid as the driver leaves it
    answer[1] = answer[2] = answer[3] = 0;
    for (uint8_t result : {uint8_t{0}, uint8_t{200}}) {
      for (uint8_t err : {uint8_t{ENOENT}, uint8_t{EIO}, uint8_t{EACCES}}) {
        InputWriter w;
        w.u8(op).u8(0).u32(7).u32(16);
        if (unwrap) {
          w.record(edek).record(dek);
        } else {
          w.record(dek).record(edek);
        }
        w.u8(result).u8(err).bytes(answer.data(), answer.size());
        add(t, w);
        // With result 0 one errno value is enough. Each operation thus gives 1 + 3 = 4 seeds, 28
        // for the seven.
        if (result == 0) break;
      }
    }
  }
  // This seed ends after the two records; Input supplies zeros for the result, errno and answer.
  add(t, InputWriter().u8(4).u8(0x80).u32(7).u32(16).record(dek).record(edek));
}

void write_all(const std::string& dir) {
  // An existing directory is accepted, so a second run overwrites files of the same name, but
  // higher-numbered files of an earlier run stay. Only the last path component is created; the
  // parent must exist.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    perror(dir.c_str());
    exit(1);
  }
  for (const auto& [target, seeds] : g_seeds) {
    std::string sub = dir;
    sub.append("/").append(target);
    if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
      perror(sub.c_str());
      exit(1);
    }
    for (size_t i = 0; i < seeds.size(); ++i) {
      char name[32];
      const int n = snprintf(name, sizeof(name), "/seed-%03zu", i);
      if (n < 0 || static_cast<size_t>(n) >= sizeof(name)) {
        perror("seed file name");
        exit(1);
      }
      std::string path = sub + name;
      FILE* f = fopen(path.c_str(), "wb");
      // fclose() is checked too, because buffered bytes may reach the disk only there and a full
      // disk would otherwise go unnoticed. The order matters: a null stream must not reach
      // fwrite().
      if (!f ||
          fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size() ||
          fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    // Nothing is left to report a failed write of the usage line to.
    (void)fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  // The first generator also triggers the search for the RSA primes. All seeds are built before
  // write_all() runs, so a failing reference wrapper aborts before OUTDIR is touched.
  ecdh_decrypt_edek();
  ecdh_derive_ss();
  ecdh_encrypt_dek();
  dh_decrypt_edek();
  dh_encrypt_dek();
  rsa_decrypt_by_pair();
  rsa_encrypt_by_pub();
  rsa_get_public_key();
  driver_requests();
  write_all(argv[1]);
  return 0;
}
