// SPDX-License-Identifier: Apache-2.0
//
// Subcommands on key files: DEK and key-pair generation, wrapping and
// unwrapping under a KEK file, shared-secret derivation, inspection. Every
// key operation goes through the library's exported functions; records are
// checked first, so that a refusal names its file and field.

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "inspect.h"
#include "zulctl.h"

namespace zulctl {
namespace {

enum class Scheme { kEcdh, kDh, kRsa };

Scheme parse_scheme(const Args& args, const std::string& word) {
  if (word == "ecdh") return Scheme::kEcdh;
  if (word == "dh") return Scheme::kDh;
  if (word == "rsa") return Scheme::kRsa;
  usage_error(args.command(), "unknown scheme '" + word + "' (ecdh, dh or rsa)");
}

const char* kek_type_name(uint32_t type) {
  switch (type) {
    case KEK_TYPE_DH_PUB:
      return "KEK_TYPE_DH_PUB";
    case KEK_TYPE_DH_PRIV:
      return "KEK_TYPE_DH_PRIV";
    case KEK_TYPE_ECDH256_PUB:
      return "KEK_TYPE_ECDH256_PUB";
    case KEK_TYPE_ECDH256_PRIV:
      return "KEK_TYPE_ECDH256_PRIV";
    default:
      return nullptr;
  }
}

std::string type_words(uint32_t type) {
  const char* name = kek_type_name(type);
  return std::to_string(type) + (name ? std::string(" (") + name + ")" : "");
}

// Requires the KEK in |path| to have |type|; |what| says which KEK that is.
void require_kek_type(const std::string& path, const _kek& kek, uint32_t type,
                      const std::string& what) {
  if (kek.type != type) {
    fail(path, "type",
         type_words(kek.type) + " is not " + what + " (" + std::to_string(type) + ")");
  }
}

// Requires an RSA blob: the KEK must not carry a type of the other schemes.
void require_rsa_blob(const std::string& path, const _kek& kek, bool pair) {
  if (kek_type_name(kek.type) != nullptr) {
    fail(path, "type",
         type_words(kek.type) + " is a DH or ECDH KEK, not an RSA key blob");
  }
  require_sound(path, &kek, Kind::kKek);
  const uint32_t m = static_cast<uint32_t>(kek.buf[0]) << 8 | kek.buf[1];
  if (pair && kek.len == m + 2) {
    fail(path, "len", std::to_string(kek.len) +
                          ": an rsa_pubkey, where an rsa_keypair is needed");
  }
}

void require_plain_dek(const std::string& path, const _key& dek,
                       uint32_t max_len, const std::string& scheme) {
  if (dek.type != DEK_TYPE_PLAIN) {
    fail(path, "type", std::to_string(dek.type) + "; a plain DEK has type 0");
  }
  if (dek.len < 1 || dek.len > max_len) {
    fail(path, "len", std::to_string(dek.len) + "; " + scheme + " wraps DEKs of 1 to " +
                          std::to_string(max_len) + " bytes");
  }
}

void print_written(const std::string& path, const Report& r) {
  std::string s = path + ": " + r.record;
  if (r.has_type) {
    s += ", type " + std::to_string(r.type);
    if (!r.type_name.empty()) s += " (" + r.type_name + ")";
  }
  if (r.has_len) s += ", len " + std::to_string(r.len);
  if (!r.form.empty()) s += ", " + r.form;
  printf("%s\n", s.c_str());
}

template <typename Record>
void write_and_tell(const std::string& path, const Record& rec, Kind kind,
                    const Common& common) {
  write_record(path, &rec, sizeof rec, common);
  print_written(path, inspect_bytes(reinterpret_cast<const unsigned char*>(&rec),
                                    kind, false));
}

void show_secret(const Common& common, const char* label,
                 const unsigned char* p, size_t len) {
  if (common.show_secret) printf("%s %s\n", label, to_hex(p, len).c_str());
}

const std::string kLibraryLog = " (--verbose shows the library's log)";

}  // namespace

int cmd_gen_dek(const std::vector<std::string>& argv) {
  Args args("gen-dek", argv, {}, {});
  args.expect_operands(1, 1, "OUT");
  const Common common = common_options(args);
  _key dek;
  memset(&dek, 0, sizeof dek);
  if (generate_dek(&dek) != 0) fail("gen-dek", "", "generate_dek failed" + kLibraryLog);
  write_and_tell(args.operands()[0], dek, Kind::kKey, common);
  show_secret(common, "dek", dek.buf, dek.len);
  wipe_record(&dek);
  return kOk;
}

int cmd_genkey(const std::vector<std::string>& argv) {
  Args args("genkey", argv, {"--short"}, {"--bits"});
  const Common common = common_options(args);
  if (args.operands().empty()) usage_error("genkey", "missing scheme (ecdh, dh or rsa)");
  const Scheme scheme = parse_scheme(args, args.operands()[0]);
  const std::vector<std::string>& ops = args.operands();
  if (scheme != Scheme::kRsa && args.has("--bits")) {
    usage_error("genkey", "--bits is for rsa only");
  }
  if (scheme != Scheme::kEcdh && args.has("--short")) {
    usage_error("genkey", "--short is for ecdh only");
  }
  if (scheme == Scheme::kRsa) {
    args.expect_operands(2, 3, "rsa [--bits N] PAIR [PUB]");
    const std::string bits_text = args.value("--bits", "2048");
    char* end = nullptr;
    const long bits = strtol(bits_text.c_str(), &end, 10);
    if (end == bits_text.c_str() || *end != '\0' || bits < 512 || bits > 2048) {
      usage_error("genkey", "--bits takes 512 to 2048, not '" + bits_text + "'");
    }
    _kek pair;
    memset(&pair, 0, sizeof pair);
    rsa_genKeyPair(&pair, static_cast<int>(bits));
    if (pair.len == 0) fail("genkey", "", "rsa_genKeyPair failed" + kLibraryLog);
    write_and_tell(ops[1], pair, Kind::kKek, common);
    if (ops.size() == 3) {
      _kek pub;
      memset(&pub, 0, sizeof pub);
      pub.len = KEK_MAXLEN;  // the room offered
      rsa_getPublicKey(&pair, &pub);
      const uint32_t m = static_cast<uint32_t>(pair.buf[0]) << 8 | pair.buf[1];
      if (pub.len != m + 2) {
        wipe_record(&pair);
        fail("genkey", "", "rsa_getPublicKey failed");
      }
      write_and_tell(ops[2], pub, Kind::kKek, common);
    }
    wipe_record(&pair);
    return kOk;
  }
  args.expect_operands(3, 3, std::string(ops[0]) + " PUB PRIV");
  if (scheme == Scheme::kEcdh && args.has("--short")) {
    _kek_short pub, priv;
    memset(&pub, 0, sizeof pub);
    memset(&priv, 0, sizeof priv);
    if (ecdh_gen_keypair(&pub, &priv) != 0) {
      fail("genkey", "", "ecdh_gen_keypair failed" + kLibraryLog);
    }
    write_and_tell(ops[1], pub, Kind::kKekShort, common);
    write_and_tell(ops[2], priv, Kind::kKekShort, common);
    show_secret(common, "priv", priv.buf, priv.len);
    wipe_record(&priv);
    return kOk;
  }
  _kek pub, priv;
  memset(&pub, 0, sizeof pub);
  memset(&priv, 0, sizeof priv);
  const int r = scheme == Scheme::kEcdh ? ecdh_GenKeyPair(&pub, &priv)
                                        : dh_GenKeyPair(&pub, &priv);
  if (r != 0) {
    fail("genkey", "",
         std::string(scheme == Scheme::kEcdh ? "ecdh_GenKeyPair" : "dh_GenKeyPair") +
             " failed" + kLibraryLog);
  }
  write_and_tell(ops[1], pub, Kind::kKek, common);
  write_and_tell(ops[2], priv, Kind::kKek, common);
  show_secret(common, "priv", priv.buf, priv.len);
  wipe_record(&priv);
  return kOk;
}

int cmd_wrap(const std::vector<std::string>& argv) {
  Args args("wrap", argv, {}, {});
  args.expect_operands(4, 4, "ecdh|dh|rsa KEK DEK OUT");
  const Common common = common_options(args);
  const Scheme scheme = parse_scheme(args, args.operands()[0]);
  const std::string& kek_path = args.operands()[1];
  const std::string& dek_path = args.operands()[2];
  _kek kek = load_kek(kek_path);
  _key dek = load_key(dek_path);
  _key edek;
  memset(&edek, 0, sizeof edek);
  int r = -1;
  const char* function = "";
  switch (scheme) {
    case Scheme::kEcdh:
      require_kek_type(kek_path, kek, KEK_TYPE_ECDH256_PUB, "a public ECDH KEK");
      require_sound(kek_path, &kek, Kind::kKek);
      require_plain_dek(dek_path, dek, 79, "ECDH");
      function = "ecdh_encryptDEK";
      r = ecdh_encryptDEK(&dek, &edek, &kek);
      break;
    case Scheme::kDh:
      require_kek_type(kek_path, kek, KEK_TYPE_DH_PUB, "a public DH KEK");
      require_sound(kek_path, &kek, Kind::kKek);
      require_plain_dek(dek_path, dek, 47, "DH");
      function = "dh_encryptDEK";
      r = dh_encryptDEK(&dek, &edek, &kek);
      break;
    case Scheme::kRsa:
      require_rsa_blob(kek_path, kek, false);
      if (dek.len > 250) {
        fail(dek_path, "len", std::to_string(dek.len) +
                                  "; RSA wraps DEKs of up to 250 bytes");
      }
      function = "rsa_encryptByPub";
      r = rsa_encryptByPub(&dek, &edek, &kek);
      break;
  }
  wipe_record(&dek);
  if (r != 0) fail(kek_path, "", std::string(function) + " failed" + kLibraryLog);
  write_and_tell(args.operands()[3], edek, Kind::kKey, common);
  return kOk;
}

int cmd_unwrap(const std::vector<std::string>& argv) {
  Args args("unwrap", argv, {}, {});
  args.expect_operands(4, 4, "ecdh|dh|rsa KEK EDEK OUT");
  const Common common = common_options(args);
  const Scheme scheme = parse_scheme(args, args.operands()[0]);
  const std::string& kek_path = args.operands()[1];
  const std::string& edek_path = args.operands()[2];
  _kek kek = load_kek(kek_path);
  _key edek = load_key(edek_path);
  _key dek;
  memset(&dek, 0, sizeof dek);
  int r = -1;
  switch (scheme) {
    case Scheme::kEcdh:
      require_kek_type(kek_path, kek, KEK_TYPE_ECDH256_PRIV, "a private ECDH KEK");
      require_sound(kek_path, &kek, Kind::kKek);
      if (edek.type != DEK_TYPE_ECDH256_ENC) {
        fail(edek_path, "type", std::to_string(edek.type) +
                                    "; an ECDH-wrapped DEK has type 6");
      }
      if (edek.len == sizeof(_kek_short)) {
        fail(edek_path, "len", "264: a shared-secret request, not a wrapped DEK");
      }
      require_sound(edek_path, &edek, Kind::kKey);
      r = ecdh_decryptEDEK(&edek, &dek, &kek);
      break;
    case Scheme::kDh:
      require_kek_type(kek_path, kek, KEK_TYPE_DH_PRIV, "a private DH KEK");
      require_sound(kek_path, &kek, Kind::kKek);
      if (edek.type != DEK_TYPE_DH_ENC) {
        fail(edek_path, "type", std::to_string(edek.type) +
                                    "; a DH-wrapped DEK has type 5");
      }
      require_sound(edek_path, &edek, Kind::kKey);
      r = dh_decryptEDEK(&edek, &dek, &kek);
      break;
    case Scheme::kRsa:
      require_rsa_blob(kek_path, kek, true);
      if (edek.type != DEK_TYPE_RSA_ENC) {
        fail(edek_path, "type", std::to_string(edek.type) +
                                    "; an RSA-wrapped DEK has type 1");
      }
      r = rsa_decryptByPair(&edek, &dek, &kek);
      break;
  }
  wipe_record(&kek);
  if (r != 0) {
    wipe_record(&dek);
    fail(edek_path, scheme == Scheme::kRsa ? "block" : "efek",
         "does not unwrap with this private KEK (another KEK, or damaged)");
  }
  write_and_tell(args.operands()[3], dek, Kind::kKey, common);
  show_secret(common, "dek", dek.buf, dek.len);
  wipe_record(&dek);
  return kOk;
}

int cmd_derive(const std::vector<std::string>& argv) {
  Args args("derive", argv, {}, {});
  const Common common = common_options(args);
  if (args.operands().empty()) usage_error("derive", "missing mode (fresh or given)");
  const std::string mode = args.operands()[0];
  _key request, result;
  memset(&request, 0, sizeof request);
  memset(&result, 0, sizeof result);
  if (mode == "fresh") {
    args.expect_operands(3, 3, "fresh PUBKEK OUT");
    const std::string& kek_path = args.operands()[1];
    _kek kek = load_kek(kek_path);
    require_kek_type(kek_path, kek, KEK_TYPE_ECDH256_PUB, "a public ECDH KEK");
    require_sound(kek_path, &kek, Kind::kKek);
    request.type = DEK_TYPE_SS_REQUEST;
    if (ecdh_deriveSS(&request, &result, &kek) != 0) {
      fail(kek_path, "", "ecdh_deriveSS failed" + kLibraryLog);
    }
    write_and_tell(args.operands()[2], result, Kind::kKey, common);
    show_secret(common, "secret", result.buf + sizeof(_kek_short) + 4, SS_KEY_LEN);
    wipe_record(&result);
    return kOk;
  }
  if (mode != "given") usage_error("derive", "unknown mode '" + mode + "' (fresh or given)");
  args.expect_operands(4, 4, "given PEER PRIVKEK OUT");
  const std::string& peer_path = args.operands()[1];
  const std::string& kek_path = args.operands()[2];
  RecordFile peer_file;
  std::string error;
  if (!read_record_file(peer_path, &peer_file, &error)) {
    if (error.compare(0, 6, "size: ") == 0) fail(peer_path, "size", error.substr(6));
    fail(peer_path, "", "cannot read: " + error);
  }
  _kek_short peer;
  memset(&peer, 0, sizeof peer);
  const unsigned char* b = peer_file.bytes.data();
  const uint32_t type = static_cast<uint32_t>(b[0]) | b[1] << 8 | b[2] << 16 |
                        static_cast<uint32_t>(b[3]) << 24;
  const uint32_t len = static_cast<uint32_t>(b[4]) | b[5] << 8 | b[6] << 16 |
                       static_cast<uint32_t>(b[7]) << 24;
  if (peer_file.kind == Kind::kKekShort || peer_file.kind == Kind::kKek) {
    if (type != KEK_TYPE_ECDH256_PUB) {
      fail(peer_path, "type", type_words(type) + " is not a public ECDH key (15)");
    }
    if (len > KEK_SHORT_MAXLEN) {
      fail(peer_path, "len", std::to_string(len) +
                                 " exceeds the 256 bytes a _kek_short carries");
    }
    memcpy(&peer, b, sizeof peer);
  } else if (peer_file.kind == Kind::kKey &&
             (type == DEK_TYPE_SS_WITH_PUB ||
              (type == DEK_TYPE_ECDH256_ENC && len == sizeof(_kek_short)))) {
    require_sound(peer_path, b, Kind::kKey);
    memcpy(&peer, b + 8, sizeof peer);
  } else {
    fail(peer_path, "type",
         "no public key: give a _kek_short or _kek of type 15, a type-9 result "
         "or a type-6 request of len 264");
  }
  require_sound(peer_path, &peer, Kind::kKekShort);
  _kek kek = load_kek(kek_path);
  require_kek_type(kek_path, kek, KEK_TYPE_ECDH256_PRIV, "a private ECDH KEK");
  require_sound(kek_path, &kek, Kind::kKek);
  request.type = DEK_TYPE_ECDH256_ENC;
  request.len = sizeof(_kek_short);
  memcpy(request.buf, &peer, sizeof peer);
  const int r = ecdh_deriveSS(&request, &result, &kek);
  wipe_record(&kek);
  if (r != 0) fail(kek_path, "", "ecdh_deriveSS failed" + kLibraryLog);
  write_and_tell(args.operands()[3], result, Kind::kKey, common);
  show_secret(common, "secret", result.buf + 4, SS_KEY_LEN);
  wipe_record(&result);
  return kOk;
}

int cmd_inspect(const std::vector<std::string>& argv) {
  Args args("inspect", argv, {"--json"}, {});
  if (args.operands().empty()) usage_error("inspect", "missing operand: zulctl inspect FILE...");
  const Common common = common_options(args);
  const bool json = args.has("--json");
  int status = kOk;
  std::string out = json ? "[" : "";
  bool first = true;
  for (const std::string& path : args.operands()) {
    const Report r = inspect_file(path, common.show_secret);
    if (json) {
      out += (first ? "\n" : ",\n") + report_json(r);
    } else {
      out += (first ? "" : "\n") + report_text(r);
    }
    first = false;
    for (const Finding& e : r.errors) {
      fprintf(stderr, "zulctl: %s: %s: %s\n", path.c_str(), e.field.c_str(),
              e.message.c_str());
      status = kFailed;
    }
  }
  if (json) out += "\n]\n";
  fputs(out.c_str(), stdout);
  return status;
}

}  // namespace zulctl
