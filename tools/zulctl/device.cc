// SPDX-License-Identifier: Apache-2.0
//
// Subcommands that talk to the key device for one persona: KEK
// availability, fetching a KEK, kernel wrapping and unwrapping, and moving
// a record wrapped under a public KEK to a kernel-wrapped one.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "inspect.h"
#include "zulctl.h"

namespace zulctl {
namespace {

const char kDevice[] = "/dev/dek_req";

int persona_of(const Args& args) {
  const std::string text = args.value("--persona", "0");
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno != 0 || v < INT32_MIN ||
      v > INT32_MAX) {
    usage_error(args.command(), "--persona takes a persona id, not '" + text + "'");
  }
  return static_cast<int>(v);
}

struct KekTypeName {
  int type;
  const char* constant;
  const char* word;
};
constexpr KekTypeName kKekTypes[] = {
    {13, "KEK_TYPE_DH_PUB", "dh-pub"},
    {14, "KEK_TYPE_DH_PRIV", "dh-priv"},
    {15, "KEK_TYPE_ECDH256_PUB", "ecdh-pub"},
    {16, "KEK_TYPE_ECDH256_PRIV", "ecdh-priv"},
};

int parse_kek_type(const Args& args, const std::string& text) {
  for (const KekTypeName& k : kKekTypes) {
    if (text == std::to_string(k.type) || text == k.word || text == k.constant) {
      return k.type;
    }
  }
  usage_error(args.command(), "unknown KEK type '" + text +
                                  "' (13 to 16, or dh-pub, dh-priv, ecdh-pub, ecdh-priv)");
}

const char* kek_constant(int type) {
  for (const KekTypeName& k : kKekTypes) {
    if (k.type == type) return k.constant;
  }
  return "?";
}

std::string persona_words(int persona) {
  return "persona " + std::to_string(persona);
}

const std::string kLibraryLog = " (--verbose shows the library's log)";

void print_record(const std::string& path, const void* rec, Kind kind) {
  const Report r = inspect_bytes(static_cast<const unsigned char*>(rec), kind, false);
  std::string s = path + ": " + r.record + ", type " + std::to_string(r.type);
  if (!r.type_name.empty()) s += " (" + r.type_name + ")";
  s += ", len " + std::to_string(r.len);
  if (!r.form.empty()) s += ", " + r.form;
  printf("%s\n", s.c_str());
}

bool same_dek(const _key& a, const _key& b) {
  return a.len == b.len && a.len <= DEK_MAXLEN && memcmp(a.buf, b.buf, a.len) == 0;
}

}  // namespace

int cmd_avail(const std::vector<std::string>& argv) {
  Args args("avail", argv, {}, {"--persona"});
  args.expect_operands(0, 0, "[--persona N]");
  const int persona = persona_of(args);
  Device device(persona);
  printf("%s\n", persona_words(persona).c_str());
  for (const KekTypeName& k : kKekTypes) {
    const int a = is_kek_available(device.ctx(), k.type);
    printf("  %d %-22s %s\n", k.type, k.constant, a == 1 ? "available" : "unavailable");
  }
  return kOk;
}

int cmd_get_kek(const std::vector<std::string>& argv) {
  Args args("get-kek", argv, {}, {"--persona"});
  args.expect_operands(2, 2, "[--persona N] TYPE OUT");
  const Common common = common_options(args);
  const int persona = persona_of(args);
  const int type = parse_kek_type(args, args.operands()[0]);
  Device device(persona);
  _kek kek;
  memset(&kek, 0, sizeof kek);
  if (zul_drv_get_kek(device.ctx()->fd, device.ctx()->userid, type, &kek) != 0) {
    fail(kDevice, "", persona_words(persona) + ": no KEK of type " +
                          std::to_string(type) + " (" + kek_constant(type) +
                          "); a locked persona has no private KEK" + kLibraryLog);
  }
  write_record(args.operands()[1], &kek, sizeof kek, common);
  print_record(args.operands()[1], &kek, Kind::kKek);
  wipe_record(&kek);
  return kOk;
}

int cmd_kernel_wrap(const std::vector<std::string>& argv) {
  Args args("kernel-wrap", argv, {}, {"--persona"});
  args.expect_operands(2, 2, "[--persona N] DEK OUT");
  const Common common = common_options(args);
  const int persona = persona_of(args);
  const std::string& dek_path = args.operands()[0];
  _key dek = load_key(dek_path);
  if (dek.type != DEK_TYPE_PLAIN) {
    fail(dek_path, "type", std::to_string(dek.type) + "; a plain DEK has type 0");
  }
  if (dek.len < 1 || dek.len > DEK_MAXLEN) {
    fail(dek_path, "len", std::to_string(dek.len) + "; a plain DEK holds 1 to 400 bytes");
  }
  Device device(persona);
  _key edek;
  memset(&edek, 0, sizeof edek);
  const int r = encrypt_dek(device.ctx(), &dek, &edek);
  wipe_record(&dek);
  if (r < 0) {
    fail(kDevice, "", persona_words(persona) +
                          ": the kernel did not wrap the DEK (a locked persona "
                          "cannot)" + kLibraryLog);
  }
  write_record(args.operands()[1], &edek, sizeof edek, common);
  print_record(args.operands()[1], &edek, Kind::kKey);
  return kOk;
}

int cmd_kernel_unwrap(const std::vector<std::string>& argv) {
  Args args("kernel-unwrap", argv, {}, {"--persona"});
  args.expect_operands(2, 2, "[--persona N] EDEK OUT");
  const Common common = common_options(args);
  const int persona = persona_of(args);
  const std::string& edek_path = args.operands()[0];
  _key edek = load_key(edek_path);
  if (edek.len == 0 || edek.len > DEK_MAXLEN) {
    fail(edek_path, "len", std::to_string(edek.len) + "; a record holds 1 to 400 bytes");
  }
  Device device(persona);
  _key dek;
  memset(&dek, 0, sizeof dek);
  if (decrypt_edek(device.ctx(), &edek, 0, &dek) != 0) {
    fail(edek_path, "", persona_words(persona) +
                            ": the kernel did not unwrap it (a locked persona, "
                            "another persona's record or a damaged one)" + kLibraryLog);
  }
  write_record(args.operands()[1], &dek, sizeof dek, common);
  print_record(args.operands()[1], &dek, Kind::kKey);
  if (common.show_secret) printf("dek %s\n", to_hex(dek.buf, dek.len).c_str());
  wipe_record(&dek);
  return kOk;
}

int cmd_rewrap(const std::vector<std::string>& argv) {
  Args args("rewrap", argv, {}, {"--persona", "--dek-len"});
  args.expect_operands(1, 2, "[--persona N] [--dek-len N|any] EDEK [OUT]");
  const Common common = common_options(args);
  const int persona = persona_of(args);
  const std::string& edek_path = args.operands()[0];
  const std::string out_path = args.operands().size() == 2 ? args.operands()[1] : edek_path;
  const std::string want_text = args.value("--dek-len", "32");
  uint32_t want_len = 0;  // 0: any
  if (want_text != "any") {
    char* end = nullptr;
    const long v = strtol(want_text.c_str(), &end, 10);
    if (end == want_text.c_str() || *end != '\0' || v < 1 || v > 400) {
      usage_error("rewrap", "--dek-len takes 1 to 400 or 'any', not '" + want_text + "'");
    }
    want_len = static_cast<uint32_t>(v);
  }

  _key edek = load_key(edek_path);
  int priv_type = 0;
  const char* scheme = "";
  if (edek.type == DEK_TYPE_ECDH256_ENC) {
    if (edek.len == sizeof(_kek_short)) {
      fail(edek_path, "len", "264: a shared-secret request, not a wrapped DEK");
    }
    priv_type = KEK_TYPE_ECDH256_PRIV;
    scheme = "ECDH";
  } else if (edek.type == DEK_TYPE_DH_ENC) {
    priv_type = KEK_TYPE_DH_PRIV;
    scheme = "DH";
  } else {
    fail(edek_path, "type", std::to_string(edek.type) +
                                "; rewrap takes a record wrapped under a public KEK: 6 "
                                "(ECDH) or 5 (DH)");
  }
  require_sound(edek_path, &edek, Kind::kKey);

  Device device(persona);
  _ZUL_CRYPTO* ctx = device.ctx();
  _kek priv;
  memset(&priv, 0, sizeof priv);
  if (zul_drv_get_kek(ctx->fd, ctx->userid, priv_type, &priv) != 0) {
    fail(kDevice, "", persona_words(persona) + ": no private KEK of type " +
                          std::to_string(priv_type) + " (" + kek_constant(priv_type) +
                          "); is the persona locked?" + kLibraryLog);
  }
  _key dek, kernel_edek, back;
  memset(&dek, 0, sizeof dek);
  memset(&kernel_edek, 0, sizeof kernel_edek);
  memset(&back, 0, sizeof back);
  const int r = priv_type == KEK_TYPE_ECDH256_PRIV ? ecdh_decryptEDEK(&edek, &dek, &priv)
                                                   : dh_decryptEDEK(&edek, &dek, &priv);
  wipe_record(&priv);
  auto wipe_all = [&]() {
    wipe_record(&dek);
    wipe_record(&back);
  };
  if (r != 0) {
    wipe_all();
    fail(edek_path, "efek", std::string("does not unwrap with ") + persona_words(persona) +
                                "'s private " + scheme + " KEK (another persona's "
                                "record, or damaged); nothing written");
  }
  if (want_len != 0 && dek.len != want_len) {
    const uint32_t got = dek.len;
    wipe_all();
    fail(edek_path, "efek", "unwraps to " + std::to_string(got) + " bytes, not " +
                                std::to_string(want_len) +
                                ": most likely not wrapped under this persona's KEK "
                                "(--dek-len any accepts it); nothing written");
  }
  const int kernel_type = encrypt_dek(ctx, &dek, &kernel_edek);
  if (kernel_type < 0) {
    wipe_all();
    fail(kDevice, "", persona_words(persona) +
                          ": the kernel did not wrap the DEK (a locked persona "
                          "cannot); nothing written" + kLibraryLog);
  }
  _key check = kernel_edek;
  if (decrypt_edek(ctx, &check, 0, &back) != 0 || !same_dek(back, dek)) {
    wipe_all();
    fail(kDevice, "", persona_words(persona) +
                          ": the kernel's record did not unwrap to the same DEK; "
                          "nothing written" + kLibraryLog);
  }
  wipe_all();
  write_record(out_path, &kernel_edek, sizeof kernel_edek, common);
  printf("%s: %s record (type %u) rewrapped through the kernel for %s\n",
         edek_path.c_str(), scheme, edek.type, persona_words(persona).c_str());
  print_record(out_path, &kernel_edek, Kind::kKey);
  return kOk;
}

}  // namespace zulctl
