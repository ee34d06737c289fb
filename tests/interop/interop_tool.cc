// SPDX-License-Identifier: Apache-2.0
// Writes records wrapped by this build, or checks records that another
// build wrote: run "write DIR" with one libcrypto backend and "check DIR"
// with the other to show that both agree on every stored format.
//
// DIR/records.txt holds one line per case: a kind, the key record that
// unwraps, the wrapped record and the expected result, each as the hex of
// the whole record.

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zul_crypto.h"

namespace {

template <typename T>
std::string hex_of(const T& rec) {
  static const char kDigits[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&rec);
  std::string out;
  for (size_t i = 0; i < sizeof(T); ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

template <typename T>
bool from_hex(const std::string& hex, T* rec) {
  if (hex.size() != 2 * sizeof(T)) return false;
  unsigned char* p = reinterpret_cast<unsigned char*>(rec);
  for (size_t i = 0; i < sizeof(T); ++i) {
    unsigned v = 0;
    if (sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    p[i] = static_cast<unsigned char>(v);
  }
  return true;
}

_key plain_dek(unsigned int len, unsigned char seed) {
  _key dek{};
  dek.type = DEK_TYPE_PLAIN;
  dek.len = len;
  for (unsigned int i = 0; i < len; ++i)
    dek.buf[i] = static_cast<unsigned char>(seed + i * 7);
  return dek;
}

int write_records(const std::string& dir) {
  std::ofstream out(dir + "/records.txt");
  _kek ec_pub{}, ec_priv{}, dh_pub{}, dh_priv{}, rsa_pair{};
  if (ecdh_GenKeyPair(&ec_pub, &ec_priv) != 0 ||
      dh_GenKeyPair(&dh_pub, &dh_priv) != 0) {
    return 1;
  }
  rsa_genKeyPair(&rsa_pair, 2048);
  for (unsigned int len : {1u, 32u, 47u, 48u, 79u}) {
    _key dek = plain_dek(len, static_cast<unsigned char>(len)), edek{};
    if (ecdh_encryptDEK(&dek, &edek, &ec_pub) != 0) return 1;
    out << "ecdh " << hex_of(ec_priv) << ' ' << hex_of(edek) << ' '
        << hex_of(dek) << '\n';
  }
  for (unsigned int len : {1u, 32u, 47u}) {
    _key dek = plain_dek(len, 0x40), edek{};
    if (dh_encryptDEK(&dek, &edek, &dh_pub) != 0) return 1;
    out << "dh " << hex_of(dh_priv) << ' ' << hex_of(edek) << ' ' << hex_of(dek)
        << '\n';
  }
  for (unsigned int len : {0u, 32u, 250u}) {
    _key dek = plain_dek(len, 0x80), edek{};
    if (rsa_encryptByPub(&dek, &edek, &rsa_pair) != 0) return 1;
    out << "rsa " << hex_of(rsa_pair) << ' ' << hex_of(edek) << ' '
        << hex_of(dek) << '\n';
  }
  // A fresh-pair derivation against ec_pub; the other side derives the same
  // secret from the returned public key and ec_priv.
  _key request{}, result{};
  request.type = DEK_TYPE_SS_REQUEST;
  if (ecdh_deriveSS(&request, &result, &ec_pub) != 0) return 1;
  _key given{}, expected{};
  given.type = DEK_TYPE_ECDH256_ENC;
  given.len = sizeof(_kek_short);
  memcpy(given.buf, result.buf, sizeof(_kek_short));
  expected.type = DEK_TYPE_SS;
  expected.len = sizeof(_ss_key);
  memcpy(expected.buf, result.buf + sizeof(_kek_short), sizeof(_ss_key));
  out << "ss " << hex_of(ec_priv) << ' ' << hex_of(given) << ' '
      << hex_of(expected) << '\n';
  return out.good() ? 0 : 1;
}

// Unwraps one case with this build; true when the result is the expected one.
bool check_case(const std::string& kind, _kek* key, _key* wrapped,
                const _key& expected) {
  _key got{};
  int rc = -1;
  if (kind == "ecdh") rc = ecdh_decryptEDEK(wrapped, &got, key);
  if (kind == "dh") rc = dh_decryptEDEK(wrapped, &got, key);
  if (kind == "rsa") rc = rsa_decryptByPair(wrapped, &got, key);
  if (kind == "ss") {
    rc = ecdh_deriveSS(wrapped, &got, key);
    return rc == 0 && memcmp(&got, &expected, 8 + sizeof(_ss_key)) == 0;
  }
  return rc == 0 && got.type == DEK_TYPE_PLAIN && got.len == expected.len &&
         memcmp(got.buf, expected.buf, expected.len) == 0;
}

int check_records(const std::string& dir) {
  std::ifstream in(dir + "/records.txt");
  std::string line;
  int cases = 0, bad = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, key_hex, wrapped_hex, expected_hex;
    fields >> kind >> key_hex >> wrapped_hex >> expected_hex;
    _kek key{};
    _key wrapped{}, expected{};
    ++cases;
    if (!from_hex(key_hex, &key) || !from_hex(wrapped_hex, &wrapped) ||
        !from_hex(expected_hex, &expected) ||
        !check_case(kind, &key, &wrapped, expected)) {
      ++bad;
      printf("  case %d (%s) did not unwrap\n", cases, kind.c_str());
    }
  }
  printf("  %d records checked, %d failed\n", cases, bad);
  return cases > 0 && bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    // Nothing is left to report a failed write of the usage line to.
    (void)fprintf(stderr, "usage: %s write|check DIR\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "write") return write_records(argv[2]);
  if (mode == "check") return check_records(argv[2]);
  return 2;
}
