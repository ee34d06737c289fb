// Support for the public-key wrapping tests: records placed against an
// inaccessible page, allocation-failure sweeps (through the allocation
// interposer: the test must be listed in alloc_support.cmake), stored
// test-data helpers, and independent big-number arithmetic.

#ifndef ZUL_TESTS_SUPPORT_WRAP_SUPPORT_H_
#define ZUL_TESTS_SUPPORT_WRAP_SUPPORT_H_

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/alloc_hooks.h"
#include "support/guarded.h"
#include "support/hex.h"
#include "zul_crypto.h"

namespace zul_test {

// ---------------------------------------------------------------------------
// Allocation failures.

// Runs |op| with every allocation after the first k failing, for
// k = 0, 1, ... until |op| runs without a refused allocation; |check(rc)|
// judges each run in which an allocation was refused. |op| must restore its
// inputs itself and return 0 on success. Returns the number of runs in which an
// allocation was refused.
template <typename Op, typename Check>
int sweep_alloc_failures(Op op, Check check, int max_runs = 5000) {
  // One plain run first, so that the libcrypto's lazy set-up is done.
  EXPECT_EQ(op(), 0) << "run without injection";
  int failed_runs = 0;
  for (long k = 0; k < max_runs; ++k) {
    zul_alloc::arm_failing_from(k + 1);
    const int rc = op();
    if (!zul_alloc::disarm().failed) {
      EXPECT_EQ(rc, 0) << "run without refused allocation, k=" << k;
      return failed_runs;
    }
    ++failed_runs;
    SCOPED_TRACE("allocation " + std::to_string(k) + " refused");
    check(rc);
    if (::testing::Test::HasFailure()) return failed_runs;
  }
  ADD_FAILURE() << "operation still allocating after " << max_runs << " runs";
  return failed_runs;
}

// ---------------------------------------------------------------------------
// Hex and records.

template <typename T>
std::vector<unsigned char> bytes_of(const T& rec) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&rec);
  return std::vector<unsigned char>(p, p + sizeof(T));
}

// Fills a whole record from its stored hex image.
template <typename T>
bool record_from_hex(const std::string& hex, T* rec) {
  std::vector<unsigned char> b = zul_test::hex(hex);
  if (b.size() != sizeof(T)) return false;
  memcpy(rec, b.data(), sizeof(T));
  return true;
}

// Stored test data: blocks that start with "case NAME", then "key value"
// lines; '#' starts a comment line.
using DataCase = std::map<std::string, std::string>;

inline std::vector<DataCase> read_data_cases(const std::string& file) {
  std::vector<DataCase> cases;
  std::ifstream in(std::string(ZUL_TEST_DATA_DIR) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string key = line.substr(0, sp);
    const std::string value = line.substr(sp + 1);
    if (key == "case") cases.emplace_back();
    if (cases.empty()) continue;
    cases.back()[key] = value;
  }
  return cases;
}

// ---------------------------------------------------------------------------
// Big numbers, computed independently of the library.

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

inline Bn bn(const unsigned char* p, size_t n) {
  return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr));
}
inline Bn bn(const std::vector<unsigned char>& v) {
  return bn(v.data(), v.size());
}
inline Bn bn_hex(const char* hex) {
  BIGNUM* b = nullptr;
  if (BN_hex2bn(&b, hex) == 0) return nullptr;
  return Bn(b);
}
inline Bn bn_word(unsigned long w) {
  Bn b(BN_new());
  BN_set_word(b.get(), w);
  return b;
}

// Minimal big-endian encoding (empty for zero).
inline std::vector<unsigned char> bn_bytes(const BIGNUM* b) {
  std::vector<unsigned char> v(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, v.data());
  return v;
}

inline Bn mod_exp(const BIGNUM* base, const BIGNUM* e, const BIGNUM* m) {
  Bn r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  const bool ok = r && ctx && BN_mod_exp(r.get(), base, e, m, ctx) == 1;
  BN_CTX_free(ctx);
  if (!ok) return nullptr;
  return r;
}

// AES-256-CBC with PKCS#7 padding and an all-zero IV, through the cipher
// interface directly. Returns false when the padding does not check out.
inline bool evp_aes(bool encrypt, const unsigned char* key,
                    const std::vector<unsigned char>& in,
                    std::vector<unsigned char>* out) {
  const unsigned char iv[16] = {0};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  out->assign(in.size() + 16, 0);
  int n1 = 0, n2 = 0;
  bool ok = ctx &&
            EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv,
                              encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out->data(), &n1, in.data(),
                             static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out->data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out->resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  return ok;
}

}  // namespace zul_test

#endif  // ZUL_TESTS_SUPPORT_WRAP_SUPPORT_H_
