// Reference computations of the reliability tests, made straight with the
// libcrypto and never through the library: what an operation's result must
// be, and which secrets it handles.

#ifndef ZUL_TESTS_SUPPORT_ALLOC_REFERENCE_H_
#define ZUL_TESTS_SUPPORT_ALLOC_REFERENCE_H_

#include <string.h>

#include <string>
#include <vector>

#include "common/backend.h"

namespace zul_ref {

using Bytes = std::vector<unsigned char>;

inline Bytes sha256(const Bytes& in) {
  Bytes out(32);
  SHA256(in.data(), in.size(), out.data());
  return out;
}

// Distinctive key material: the SHA-256 chain of a label.
inline Bytes material(const std::string& label, size_t len) {
  Bytes out;
  Bytes block = sha256(Bytes(label.begin(), label.end()));
  while (out.size() < len) {
    out.insert(out.end(), block.begin(), block.end());
    block = sha256(block);
  }
  out.resize(len);
  return out;
}

inline EC_GROUP* p256() {
  return EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
}

// The uncompressed point d*G of the big-endian scalar |d|; empty on error.
inline Bytes p256_public(const Bytes& d) {
  Bytes out;
  EC_GROUP* group = p256();
  BIGNUM* k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  EC_POINT* p = group ? EC_POINT_new(group) : nullptr;
  if (p != nullptr && k != nullptr &&
      EC_POINT_mul(group, p, k, nullptr, nullptr, nullptr) == 1) {
    out.resize(65);
    if (EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED,
                           out.data(), out.size(), nullptr) != 65) {
      out.clear();
    }
  }
  EC_POINT_free(p);
  BN_clear_free(k);
  EC_GROUP_free(group);
  return out;
}

// The raw ECDH secret: the 32-byte x coordinate of d*Q; empty on error.
inline Bytes p256_shared_x(const Bytes& d, const Bytes& q) {
  Bytes out;
  EC_GROUP* group = p256();
  BIGNUM* k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  BIGNUM* x = BN_new();
  EC_POINT* peer = group ? EC_POINT_new(group) : nullptr;
  EC_POINT* r = group ? EC_POINT_new(group) : nullptr;
  if (peer != nullptr && r != nullptr && k != nullptr && x != nullptr &&
      EC_POINT_oct2point(group, peer, q.data(), q.size(), nullptr) == 1 &&
      EC_POINT_mul(group, r, nullptr, peer, k, nullptr) == 1 &&
      EC_POINT_get_affine_coordinates(group, r, x, nullptr, nullptr) == 1) {
    out.resize(32);
    if (BN_bn2binpad(x, out.data(), 32) != 32) out.clear();
  }
  EC_POINT_free(peer);
  EC_POINT_clear_free(r);
  BN_clear_free(k);
  BN_clear_free(x);
  EC_GROUP_free(group);
  return out;
}

// The session key of an ECDH agreement: SHA-256 of the shared x.
inline Bytes p256_session_key(const Bytes& d, const Bytes& q) {
  const Bytes x = p256_shared_x(d, q);
  return x.empty() ? Bytes() : sha256(x);
}

}  // namespace zul_ref

#endif  // ZUL_TESTS_SUPPORT_ALLOC_REFERENCE_H_
