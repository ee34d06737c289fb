// SPDX-License-Identifier: Apache-2.0
//
// Subcommands on key files: DEK and key-pair generation, wrapping and
// unwrapping under a KEK file, shared-secret derivation, inspection. Every
// key operation goes through the library's exported functions; records are
// checked first, so that a refusal names its file and field. Secrets live
// in Secret records, wiped on every path.

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "inspect.h"
#include "output.h"
#include "schemes.h"
#include "zulctl.h"

namespace zulctl {
namespace {

// Appended to failures of library calls that return no reason of their own. The reason is in the
// library's log, which the logger in main.cc prints only with --verbose.
const std::string kLibraryLog = " (--verbose shows the library's log)";

// Requires the KEK in |path| to have |type|; |what| says which KEK that is.
void require_kek_type(const std::string& path, const _kek& kek, uint32_t type,
                      const std::string& what) {
  // The message shows both the type found and the number wanted, so a public KEK given for a
  // private one can be told from a KEK of another scheme.
  if (kek.type != type) {
    fail(path, "type",
         kek_type_words(kek.type) + " is not " + what + " (" +
             std::to_string(type) + ")");
  }
}

// Requires an RSA blob: the KEK must not carry a type of the other schemes.
void require_rsa_blob(const std::string& path, const _kek& kek, bool pair) {
  // A type that has a name belongs to DH or ECDH. This is tested before anything in buf is read as
  // an RSA length prefix.
  if (kek_type_name(kek.type) != nullptr) {
    fail(
        path, "type",
        kek_type_words(kek.type) + " is a DH or ECDH KEK, not an RSA key blob");
  }
  require_sound(path, &kek, Kind::kKek);
  // The blob starts with the modulus length in bytes, big-endian: 01 00 gives m = 256. A public
  // key is that prefix and the modulus alone, so its len is 258. With |pair| set, exactly that
  // length is refused, because the private part is absent.
  const uint32_t m = static_cast<uint32_t>(kek.buf[0]) << 8 | kek.buf[1];
  if (pair && kek.len == m + 2) {
    fail(path, "len",
         std::to_string(kek.len) +
             ": an rsa_pubkey, where an rsa_keypair is needed");
  }
}

// Requires the KEK for |scheme|'s wrap (|priv| false) or unwrap.
void require_kek(const Scheme& scheme, const std::string& path, const _kek& kek,
                 bool priv) {
  // RSA has no separate public and private type numbers, so |priv| becomes the demand for a pair.
  // Wrapping takes either a public key or a pair; unwrapping takes a pair only.
  if (scheme.rsa) {
    require_rsa_blob(path, kek, priv);
    return;
  }
  require_kek_type(
      path, kek, priv ? scheme.priv_type : scheme.pub_type,
      std::string(priv ? "a private " : "a public ") + scheme.title + " KEK");
  require_sound(path, &kek, Kind::kKek);
}

// Checks the DEK against the scheme's limits before the library sees it. The type must be plain
// for DH and ECDH only, and an empty DEK passes for RSA only; the upper limit max_dek holds for
// all schemes.
void require_dek_for(const Scheme& scheme, const std::string& path,
                     const _key& dek) {
  if (!scheme.rsa && dek.type != DEK_TYPE_PLAIN) {
    fail(path, "type", std::to_string(dek.type) + "; a plain DEK has type 0");
  }
  const uint32_t min = scheme.rsa ? 0 : 1;
  if (dek.len < min || dek.len > scheme.max_dek) {
    fail(path, "len",
         std::to_string(dek.len) + "; " + scheme.title + " wraps DEKs of " +
             (scheme.rsa ? "up to " : "1 to ") +
             std::to_string(scheme.max_dek) + " bytes");
  }
}

// Checks that a record is a wrapped DEK of this scheme, so that a failure later in cmd_unwrap
// points to the key or to damage and not to the wrong kind of file.
void require_wrapped_for(const Scheme& scheme, const std::string& path,
                         const _key& edek) {
  if (edek.type != scheme.wrapped_type) {
    fail(path, "type",
         std::to_string(edek.type) + "; " + scheme.wrapped_words +
             " has type " + std::to_string(scheme.wrapped_type));
  }
  // A shared-secret request has the same type number as an ECDH-wrapped DEK, and only its length
  // of 264, a whole _kek_short, tells them apart. derive_given builds such a request.
  if (scheme.wrapped_type == DEK_TYPE_ECDH256_ENC &&
      edek.len == sizeof(_kek_short)) {
    fail(path, "len", "264: a shared-secret request, not a wrapped DEK");
  }
  if (!scheme.rsa) require_sound(path, &edek, Kind::kKey);
}

// Refuses one file given for both halves of a pair, however it is spelt
// (Output::same_as, on the folders the outputs opened).
void require_distinct(const Output& a, const Output& b) {
  if (!a.same_as(b)) return;
  usage_error(
      "genkey",
      a.path() == b.path()
          ? "'" + printable(a.path()) + "' given for both halves of the pair"
          : "'" + printable(a.path()) + "' and '" + printable(b.path()) +
                "' name one file, given for both halves "
                "of the pair");
}

// Stages both halves before publishing either: the private one first, so
// that a public key is never published without its private half.
template <typename Record>
void write_pair(Output* pub_out, const Record& pub, Output* priv_out,
                const Record& priv, Kind kind, const Common& common) {
  pub_out->stage(&pub, sizeof pub);
  priv_out->stage(&priv, sizeof priv);
  priv_out->publish();
  pub_out->require_apart_from(*priv_out);
  pub_out->publish();
  report_written(common, pub_out->path(), &pub, kind);
  report_written(common, priv_out->path(), &priv, kind);
}

int genkey_rsa(const Args& args, const Common& common) {
  const std::vector<std::string>& ops = args.operands();
  args.expect_operands(2, 3, "rsa [--bits N] PAIR [PUB]");
  const uint32_t bits = number_option(args, "--bits", kRsaBits, 512, kRsaBits);
  Output pair_out(ops[1], common, true);
  std::unique_ptr<Output> pub_out;
  if (ops.size() == 3) {
    pub_out = std::make_unique<Output>(ops[2], common, false);
    require_distinct(pair_out, *pub_out);
  }
  Secret<_kek> pair;
  rsa_genKeyPair(pair.get(), static_cast<int>(bits));
  if (pair->len == 0) fail("genkey", "", "rsa_genKeyPair failed" + kLibraryLog);
  if (!pub_out) {
    write_one(&pair_out, *pair, Kind::kKek, common);
    return kOk;
  }
  _kek pub;
  memset(&pub, 0, sizeof pub);
  pub.len = KEK_MAXLEN;  // the room offered
  rsa_getPublicKey(pair.get(), &pub);
  const uint32_t m = static_cast<uint32_t>(pair->buf[0]) << 8 | pair->buf[1];
  if (pub.len != m + 2) fail("genkey", "", "rsa_getPublicKey failed");
  write_pair(pub_out.get(), pub, &pair_out, *pair, Kind::kKek, common);
  return kOk;
}

int genkey_short(const Args& args, const Common& common) {
  const std::vector<std::string>& ops = args.operands();
  Output pub_out(ops[1], common, false);
  Output priv_out(ops[2], common, true);
  require_distinct(pub_out, priv_out);
  _kek_short pub;
  memset(&pub, 0, sizeof pub);
  Secret<_kek_short> priv;
  if (ecdh_gen_keypair(&pub, priv.get()) != 0) {
    fail("genkey", "", "ecdh_gen_keypair failed" + kLibraryLog);
  }
  write_pair(&pub_out, pub, &priv_out, *priv, Kind::kKekShort, common);
  show_secret(common, "priv", priv->buf, priv->len);
  return kOk;
}

}  // namespace

int cmd_gen_dek(const std::vector<std::string>& argv) {
  Args args("gen-dek", argv);
  args.expect_operands(1, 1, "OUT");
  const Common common = common_options(args);
  // Opened before the key is made: an existing file without --force, or a terminal without
  // --show-secret, is refused before any secret exists.
  Output out(args.operands()[0], common, true);
  Secret<_key> dek;
  if (generate_dek(dek.get()) != 0)
    fail("gen-dek", "", "generate_dek failed" + kLibraryLog);
  write_one(&out, *dek, Kind::kKey, common);
  show_secret(common, "dek", dek->buf, dek->len);
  return kOk;
}

int cmd_genkey(const std::vector<std::string>& argv) {
  Args args("genkey", argv);
  const Common common = common_options(args);
  if (args.operands().empty())
    usage_error("genkey", "missing scheme (ecdh, dh or rsa)");
  const Scheme& scheme = parse_scheme(args, args.operands()[0]);
  if (!scheme.rsa && args.has("--bits"))
    usage_error("genkey", "--bits is for rsa only");
  if (scheme.genkey_short == nullptr && args.has("--short")) {
    usage_error("genkey", "--short is for ecdh only");
  }
  if (scheme.rsa) return genkey_rsa(args, common);
  const std::vector<std::string>& ops = args.operands();
  args.expect_operands(3, 3, std::string(ops[0]) + " PUB PRIV");
  if (args.has("--short")) return genkey_short(args, common);
  Output pub_out(ops[1], common, false);
  Output priv_out(ops[2], common, true);
  require_distinct(pub_out, priv_out);
  _kek pub;
  memset(&pub, 0, sizeof pub);
  Secret<_kek> priv;
  if (scheme.genkey(&pub, priv.get()) != 0) {
    fail("genkey", "",
         std::string(scheme.genkey_name) + " failed" + kLibraryLog);
  }
  write_pair(&pub_out, pub, &priv_out, *priv, Kind::kKek, common);
  show_secret(common, "priv", priv->buf, priv->len);
  return kOk;
}

// Runs in a fixed order: load and check the KEK, load and check the DEK, open the output, wrap,
// write. A refusal at any step leaves OUT as it was, since the output appears under its path only
// when published.
int cmd_wrap(const std::vector<std::string>& argv) {
  Args args("wrap", argv);
  args.expect_operands(4, 4, "ecdh|dh|rsa KEK DEK OUT");
  const Common common = common_options(args);
  const Scheme& scheme = parse_scheme(args, args.operands()[0]);
  const std::string& kek_path = args.operands()[1];
  const std::string& dek_path = args.operands()[2];
  Secret<_kek> kek;
  load_kek(kek_path, kek.get());
  require_kek(scheme, kek_path, *kek, false);
  Secret<_key> dek;
  load_key(dek_path, dek.get());
  require_dek_for(scheme, dek_path, *dek);
  Output out(args.operands()[3], common, false);
  _key edek;
  memset(&edek, 0, sizeof edek);
  if (scheme.wrap(dek.get(), &edek, kek.get()) != 0) {
    fail(kek_path, "", std::string(scheme.wrap_name) + " failed" + kLibraryLog);
  }
  write_one(&out, edek, Kind::kKey, common);
  return kOk;
}

int cmd_unwrap(const std::vector<std::string>& argv) {
  Args args("unwrap", argv);
  args.expect_operands(4, 4, "ecdh|dh|rsa KEK EDEK OUT");
  const Common common = common_options(args);
  const Scheme& scheme = parse_scheme(args, args.operands()[0]);
  // Read before any file is opened, so a bad option value is reported ahead of key errors.
  const uint32_t want_len = dek_len_option(args);
  const std::string& kek_path = args.operands()[1];
  const std::string& edek_path = args.operands()[2];
  Secret<_kek> kek;
  load_kek(kek_path, kek.get());
  require_kek(scheme, kek_path, *kek, true);
  _key edek;
  load_key(edek_path, &edek);
  require_wrapped_for(scheme, edek_path, edek);
  Output out(args.operands()[3], common, true);
  Secret<_key> dek;
  // The failure is reported against the wrapped file and its field, as the KEK has already passed
  // its own checks by now.
  if (scheme.unwrap(&edek, dek.get(), kek.get()) != 0) {
    fail(edek_path, scheme.rsa ? "block" : "efek",
         "does not unwrap with this private KEK (another KEK, or damaged)");
  }
  // The length is checked before write_one, so a DEK refused here does not reach OUT.
  require_dek_len(edek_path, scheme.rsa ? "block" : "efek", dek->len, want_len,
                  "with this private KEK");
  write_one(&out, *dek, Kind::kKey, common);
  show_secret(common, "dek", dek->buf, dek->len);
  return kOk;
}

namespace {

// The public key a given-key derivation agrees with, from |path|.
void load_peer(const std::string& path, _kek_short* peer) {
  RecordFile file;
  std::string error;
  if (!read_record_file(path, &file, &error)) {
    // The reader's error has the form "field: message"; it is split at the first colon so that
    // fail gets the two parts separately.
    const size_t colon = error.find(": ");
    fail(path, error.substr(0, colon), error.substr(colon + 2));
  }
  const unsigned char* b = file.bytes.data();
  const uint32_t type = le32(b);
  const uint32_t len = le32(b + 4);
  if (file.kind == Kind::kKekShort || file.kind == Kind::kKek) {
    if (type != KEK_TYPE_ECDH256_PUB) {
      fail(path, "type",
           kek_type_words(type) + " is not a public ECDH key (15)");
    }
    // A _kek has room for more than a _kek_short. Without this limit, the copy below would cut a
    // longer key short while its len still gave the full size.
    if (len > KEK_SHORT_MAXLEN) {
      fail(path, "len",
           std::to_string(len) + " exceeds the 256 bytes a _kek_short carries");
    }
    // Both records begin with type, len and buf, so the first 264 bytes of a _kek are a valid
    // _kek_short once len is at most 256.
    memcpy(peer, b, sizeof *peer);
  } else if (file.kind == Kind::kKey &&
             (type == DEK_TYPE_SS_WITH_PUB ||
              (type == DEK_TYPE_ECDH256_ENC && len == sizeof(_kek_short)))) {
    require_sound(path, b, Kind::kKey);
    // Skips the outer record's type and len, 4 bytes each; the embedded _kek_short stands at the
    // start of buf.
    memcpy(peer, b + 8, sizeof *peer);
  } else {
    fail(path, "type",
         "no public key: give a _kek_short or _kek of type 15, a type-9 result "
         "or a type-6 request of len 264");
  }
  // Checks the extracted key itself, whichever source it came from; the checks above looked at the
  // container or at two header fields only.
  require_sound(path, peer, Kind::kKekShort);
}

// Derives a secret against a public KEK. The request carries only its type, with no peer key, and
// the result holds the public key that the other side needs for "given".
int derive_fresh(const Args& args, const Common& common) {
  args.expect_operands(3, 3, "fresh PUBKEK OUT");
  const std::string& kek_path = args.operands()[1];
  _kek kek;
  load_kek(kek_path, &kek);
  require_kek(ecdh_scheme(), kek_path, kek, false);
  Output out(args.operands()[2], common, true);
  _key request;
  memset(&request, 0, sizeof request);
  request.type = DEK_TYPE_SS_REQUEST;
  Secret<_key> result;
  if (ecdh_deriveSS(&request, result.get(), &kek) != 0) {
    fail(kek_path, "", "ecdh_deriveSS failed" + kLibraryLog);
  }
  write_one(&out, *result, Kind::kKey, common);
  // The result's buf starts with a 264-byte _kek_short, followed by 4 more bytes, so the secret
  // begins at offset 268. In derive_given no public key comes first and the offset is 4.
  show_secret(common, "secret", result->buf + sizeof(_kek_short) + 4,
              SS_KEY_LEN);
  return kOk;
}

int derive_given(const Args& args, const Common& common) {
  args.expect_operands(4, 4, "given PEER PRIVKEK OUT");
  const std::string& kek_path = args.operands()[2];
  _kek_short peer;
  memset(&peer, 0, sizeof peer);
  load_peer(args.operands()[1], &peer);
  Secret<_kek> kek;
  load_kek(kek_path, kek.get());
  require_kek(ecdh_scheme(), kek_path, *kek, true);
  Output out(args.operands()[3], common, true);
  _key request;
  memset(&request, 0, sizeof request);
  // Same type as a wrapped DEK; the length of 264 is what marks it as a request carrying the
  // peer's public key.
  request.type = DEK_TYPE_ECDH256_ENC;
  request.len = sizeof(_kek_short);
  memcpy(request.buf, &peer, sizeof peer);
  Secret<_key> result;
  if (ecdh_deriveSS(&request, result.get(), kek.get()) != 0) {
    fail(kek_path, "", "ecdh_deriveSS failed" + kLibraryLog);
  }
  write_one(&out, *result, Kind::kKey, common);
  show_secret(common, "secret", result->buf + 4, SS_KEY_LEN);
  return kOk;
}

}  // namespace

int cmd_derive(const std::vector<std::string>& argv) {
  Args args("derive", argv);
  const Common common = common_options(args);
  if (args.operands().empty())
    usage_error("derive", "missing mode (fresh or given)");
  // The mode word stays in the operand list, which is why both functions count it and read their
  // files from operand 1 on.
  const std::string mode = args.operands()[0];
  if (mode == "fresh") return derive_fresh(args, common);
  if (mode == "given") return derive_given(args, common);
  usage_error("derive", "unknown mode '" + mode + "' (fresh or given)");
}

namespace {

// The modulus of the RSA key in |path| (inspect --kek).
std::unique_ptr<RsaModulus> load_modulus(const std::string& path) {
  Secret<_kek> kek;  // a pair carries the private exponent
  load_kek(path, kek.get());
  // False, because a public key is enough: both forms begin with the length prefix and the
  // modulus, which is why the copy below starts at buf + 2.
  require_rsa_blob(path, *kek, false);
  auto modulus = std::make_unique<RsaModulus>();
  modulus->name = path;
  memcpy(modulus->bytes, kek->buf + 2,
         sizeof modulus->bytes);  // a 256-byte modulus
  return modulus;
}

}  // namespace

int cmd_inspect(const std::vector<std::string>& argv) {
  Args args("inspect", argv);
  if (args.operands().empty())
    usage_error("inspect", "missing operand: zulctl inspect FILE...");
  const Common common = common_options(args);
  const bool json = args.has("--json");
  std::unique_ptr<RsaModulus> modulus;
  // Loaded once, ahead of the loop, so a bad --kek file fails before any report is made. Without
  // the option the pointer stays null and no comparison is asked for.
  if (args.has("--kek")) modulus = load_modulus(args.value("--kek", ""));
  int status = kOk;
  std::string out = json ? "[" : "";
  bool first = true;
  for (const std::string& path : args.operands()) {
    const Report r = inspect_file(path, common.show_secret, modulus.get());
    if (json) {
      // The separator goes before each report but the first. Two files A and B give "[", newline,
      // A, comma, newline, B, and the closing bracket is added after the loop.
      out += (first ? "\n" : ",\n") + report_json(r);
    } else {
      out += (first ? "" : "\n") + report_text(r);
    }
    first = false;
    // An unsound record does not stop the loop: later files are still reported, and the command
    // ends with kFailed. Warnings appear in the report but leave the status alone.
    for (const Finding& e : r.errors) {
      print_error_line(path, e.field, e.message);
      status = kFailed;
    }
  }
  if (json) out += "\n]\n";
  // Reports are collected and written in one go, so the error lines of all files come out before
  // the first report.
  write_stdout(reinterpret_cast<const unsigned char*>(out.data()), out.size());
  return status;
}

}  // namespace zulctl
