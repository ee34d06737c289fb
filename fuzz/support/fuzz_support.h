// SPDX-License-Identifier: Apache-2.0
// What only the fuzz targets and the seed generator need: a reader over the
// fuzzer's input (and its writer), property checks that abort, the fixed key
// pairs every target and the seed generator share, and reference wrappers
// that build valid stored records without the library. Records, byte
// helpers and oracles come from the shared test support (testing/support).
//
// Everything here uses the libcrypto directly and none of the library's
// code, so a property that compares the library with an oracle compares two
// implementations.

#ifndef ZUL_FUZZ_SUPPORT_H_
#define ZUL_FUZZ_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <vector>

#include "support/bytes.h"
#include "support/guarded_record.h"
#include "support/oracles.h"
#include "zul_crypto.h"

namespace zul_fuzz {

using zul_test::Bytes;

// Aborts the process with |what| when |cond| is false. libFuzzer reports the
// abort as a crash and keeps the input that caused it.
#define ZUL_FUZZ_CHECK(cond, what)                                          \
  do {                                                                      \
    if (!(cond)) ::zul_fuzz::check_failed(__FILE__, __LINE__, #cond, what); \
  } while (0)
[[noreturn]] void check_failed(const char* file, int line, const char* cond,
                               const char* what);

// Records in exact-size heap blocks (the fuzz build has the address
// sanitizer), byte helpers and the oracles: the shared test support.
using zul_test::Guarded;
using zul_test::le32;
using zul_test::put_le32;
using zul_test::same_range;
using zul_test::same_record;

// Sequential reader over the fuzzer's input. Reads past the end give zero
// bytes, so every input is a complete case.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t u8();
  uint16_t u16();  // big-endian
  uint32_t u32();  // little-endian, like the record fields
  Bytes bytes(size_t n);
  Bytes rest();
  size_t remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// The two bytes every target's input starts with: the mode, taken modulo
// the number of modes, then the byte the output record is filled with.
struct Start {
  Start(Input& in, uint8_t modes) : mode(in.u8() % modes), fill(in.u8()) {}
  uint8_t mode;
  uint8_t fill;
};

// Defines the fuzzer's entry points: before the first input the fixed keys
// are made and prepare() runs; each input is read by run(Input&).
#define ZUL_FUZZ_TARGET(prepare, run)                                       \
  extern "C" int LLVMFuzzerInitialize(int*, char***) {                      \
    ::zul_fuzz::fixed_keys();                                               \
    prepare();                                                              \
    return 0;                                                               \
  }                                                                         \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    ::zul_fuzz::Input in(data, size);                                       \
    run(in);                                                                \
    return 0;                                                               \
  }

// Builds an input for Input to read back: the seed generator's writer.
class InputWriter {
 public:
  InputWriter& u8(uint8_t v);
  InputWriter& u16(uint16_t v);
  InputWriter& u32(uint32_t v);
  InputWriter& bytes(const void* p, size_t n);
  template <typename T>
  InputWriter& record(const T& r) {
    return bytes(&r, sizeof(r));
  }
  const Bytes& data() const { return data_; }

 private:
  Bytes data_;
};

// Byte mutations of a record: |count| (offset, xor) pairs read from the
// input. Offsets are taken modulo the record size; xor 0 is skipped.
struct Mutation {
  size_t offset;
  uint8_t x;
};
std::vector<Mutation> read_mutations(Input& in, size_t record_size);
void apply_mutations(uint8_t* rec, const std::vector<Mutation>& m);

// The key pairs the fuzz targets use, derived deterministically so that the
// seed corpus and the targets agree on them in every build.
struct FixedKeys {
  _kek ecdh_pub;   // type 15, the 65-byte uncompressed point
  _kek ecdh_priv;  // type 16, 32-byte scalar
  _kek dh_pub;     // type 13, 2^x mod p
  _kek dh_priv;    // type 14, 32-byte exponent
  _kek rsa_pair;   // rsa_keypair blob of a 2048-bit key
  _kek rsa_pub;    // its rsa_pubkey blob
  Bytes rsa_n;     // 256 bytes
  Bytes rsa_d;     // minimal length
};
const FixedKeys& fixed_keys();

// The four marker bytes of an RSA block.
inline constexpr uint8_t kRsaMarker[4] = {'Z', 'U', 'L', 'K'};

// Oracles (support/oracles.h). Each returns false when no value exists (the
// agreement or the operation is impossible for these inputs): a call of the
// library that succeeds on such inputs has used a value it never computed.
using zul_test::aes_cbc_decrypt;
using zul_test::aes_cbc_encrypt;
using zul_test::dh_session_key;
using zul_test::dh_valid_public;
using zul_test::ecdh_session_key;
using zul_test::ecdh_valid_point;
using zul_test::rsa_power;

// ---------------------------------------------------------------------------
// Reference wrappers: stored records as a conforming writer makes them, from
// a given ephemeral secret, without the library.
_key ref_ecdh_wrap(const Bytes& dek, const _kek& pub, const uint8_t eph[32]);
_key ref_dh_wrap(const Bytes& dek, const _kek& pub, const uint8_t eph[32]);
_key ref_rsa_wrap(const Bytes& dek, const _kek& pub);

// SHA-256 of |label| followed by |counter| as one byte: the deterministic
// source of fixed secrets.
std::array<uint8_t, 32> derive(const char* label, uint8_t counter);

}  // namespace zul_fuzz

#endif  // ZUL_FUZZ_SUPPORT_H_
