// SPDX-License-Identifier: Apache-2.0
//
// The scheme table. The longest DEK of each scheme follows from the
// library's record layouts: an ECDH or DH wrap is AES-256-CBC with PKCS#7
// padding into the efek field of its payload (one byte of padding at
// least); an RSA wrap is one block of the 2048-bit modulus, of which the
// library's padding takes six bytes (rsa_encryptByPub: len <= 250).

#include "schemes.h"

#include <string>

namespace zulctl {
namespace {

constexpr uint32_t kRsaBlock = kRsaBits / 8;

const Scheme kSchemes[] = {
    {"ecdh", "ECDH", false, KEK_TYPE_ECDH256_PUB, KEK_TYPE_ECDH256_PRIV,
     DEK_TYPE_ECDH256_ENC, "an ECDH-wrapped DEK",
     static_cast<uint32_t>(sizeof(dh_payload64::efek) - 1), ecdh_GenKeyPair,
     "ecdh_GenKeyPair", ecdh_gen_keypair, ecdh_encryptDEK, "ecdh_encryptDEK",
     ecdh_decryptEDEK},
    {"dh", "DH", false, KEK_TYPE_DH_PUB, KEK_TYPE_DH_PRIV, DEK_TYPE_DH_ENC,
     "a DH-wrapped DEK", static_cast<uint32_t>(sizeof(dh_payload::efek) - 1),
     dh_GenKeyPair, "dh_GenKeyPair", nullptr, dh_encryptDEK, "dh_encryptDEK",
     dh_decryptEDEK},
    {"rsa", "RSA", true, 0, 0, DEK_TYPE_RSA_ENC, "an RSA-wrapped DEK",
     kRsaBlock - 6, nullptr, "rsa_genKeyPair", nullptr, rsa_encryptByPub,
     "rsa_encryptByPub", rsa_decryptByPair},
};

struct KekTypeName {
  uint32_t type;
  const char* name;
};
constexpr KekTypeName kKekTypeNames[] = {
    {KEK_TYPE_DH_PUB, "KEK_TYPE_DH_PUB"},
    {KEK_TYPE_DH_PRIV, "KEK_TYPE_DH_PRIV"},
    {KEK_TYPE_ECDH256_PUB, "KEK_TYPE_ECDH256_PUB"},
    {KEK_TYPE_ECDH256_PRIV, "KEK_TYPE_ECDH256_PRIV"},
};

}  // namespace

const Scheme& parse_scheme(const Args& args, const std::string& word) {
  for (const Scheme& s : kSchemes) {
    if (word == s.word) return s;
  }
  usage_error(args.command(),
              "unknown scheme '" + word + "' (ecdh, dh or rsa)");
}

const Scheme& ecdh_scheme() { return kSchemes[0]; }

const Scheme* scheme_of_wrapped(uint32_t type) {
  for (const Scheme& s : kSchemes) {
    if (!s.rsa && s.wrapped_type == type) return &s;
  }
  return nullptr;
}

const char* kek_type_name(uint32_t type) {
  for (const KekTypeName& k : kKekTypeNames) {
    if (k.type == type) return k.name;
  }
  return nullptr;
}

std::string kek_type_words(uint32_t type) {
  const char* name = kek_type_name(type);
  return std::to_string(type) + (name ? std::string(" (") + name + ")" : "");
}

}  // namespace zulctl
