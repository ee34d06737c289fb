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
#include "output.h"
#include "schemes.h"
#include "zulctl.h"

namespace zulctl {

// A persona id is a 32-bit value, written as the unsigned number (the
// library passes it on as its int).
int persona_of(const Args& args) {
  const std::string text = args.value("--persona", "0");
  char* end = nullptr;
  errno = 0;
  const long long v = strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || errno != 0 || v < 0 ||
      v > static_cast<long long>(UINT32_MAX)) {
    usage_error(
        args.command(),
        "--persona takes a persona id (0 to 4294967295), not '" + text + "'");
  }
  return static_cast<int>(static_cast<uint32_t>(v));
}

namespace {

const char kDevice[] = "/dev/dek_req";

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
    if (text == std::to_string(k.type) || text == k.word ||
        text == k.constant) {
      return k.type;
    }
  }
  usage_error(args.command(),
              "unknown KEK type '" + text +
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

bool same_dek(const _key& a, const _key& b) {
  return a.len == b.len && a.len <= DEK_MAXLEN &&
         memcmp(a.buf, b.buf, a.len) == 0;
}

// The DH or ECDH scheme of a record wrapped under a public KEK.
const Scheme& rewrap_scheme(const std::string& path, const _key& edek) {
  const Scheme* scheme = scheme_of_wrapped(edek.type);
  if (scheme == nullptr) {
    fail(path, "type",
         std::to_string(edek.type) +
             "; rewrap takes a record wrapped under a public KEK: 6 "
             "(ECDH) or 5 (DH)");
  }
  if (edek.type == DEK_TYPE_ECDH256_ENC && edek.len == sizeof(_kek_short)) {
    fail(path, "len", "264: a shared-secret request, not a wrapped DEK");
  }
  require_sound(path, &edek, Kind::kKey);
  return *scheme;
}

// Unwraps |edek| under the persona's private KEK into |dek|.
void unwrap_with_persona(const Device& device, int persona,
                         const Scheme& scheme, const std::string& path,
                         _key* edek, _key* dek, uint32_t want_len) {
  _ZUL_CRYPTO* ctx = device.ctx();
  Secret<_kek> priv;
  if (zul_drv_get_kek(ctx->fd, ctx->userid, static_cast<int>(scheme.priv_type),
                      priv.get()) != 0) {
    fail(kDevice, "",
         persona_words(persona) + ": no private KEK of type " +
             std::to_string(scheme.priv_type) + " (" +
             kek_constant(static_cast<int>(scheme.priv_type)) +
             "); is the persona locked?" + kLibraryLog);
  }
  if (scheme.unwrap(edek, dek, priv.get()) != 0) {
    fail(path, "efek",
         std::string("does not unwrap with ") + persona_words(persona) +
             "'s private " + scheme.title +
             " KEK (another persona's record, or damaged); nothing written");
  }
  require_dek_len(path, "efek", dek->len, want_len,
                  "with " + persona_words(persona) + "'s private KEK");
}

// Wraps |dek| through the kernel into |kernel_edek| and checks that the
// kernel unwraps it to the same DEK.
void kernel_round_trip(const Device& device, int persona, _key* dek,
                       _key* kernel_edek) {
  _ZUL_CRYPTO* ctx = device.ctx();
  if (encrypt_dek(ctx, dek, kernel_edek) < 0) {
    fail(kDevice, "",
         persona_words(persona) +
             ": the kernel did not wrap the DEK (a locked persona "
             "cannot); nothing written" +
             kLibraryLog);
  }
  _key check = *kernel_edek;
  Secret<_key> back;
  if (decrypt_edek(ctx, &check, 0, back.get()) != 0 || !same_dek(*back, *dek)) {
    fail(kDevice, "",
         persona_words(persona) +
             ": the kernel's record did not unwrap to the same DEK; "
             "nothing written" +
             kLibraryLog);
  }
}

}  // namespace

int cmd_avail(const std::vector<std::string>& argv) {
  Args args("avail", argv);
  args.expect_operands(0, 0, "[--persona N]");
  const Common common = common_options(args);
  const int persona = persona_of(args);
  Device device(persona);
  std::string out = persona_words(persona) + "\n";
  for (const KekTypeName& k : kKekTypes) {
    const int a = is_kek_available(device.ctx(), k.type);
    if (a != 1 && persona_missing()) {
      fail(kDevice, "", persona_words(persona) + " does not exist");
    }
    char line[80];
    (void)snprintf(line, sizeof line, "  %d %-22s %s\n", k.type, k.constant,
                   a == 1 ? "available" : "unavailable");
    out += line;
  }
  if (!common.quiet)
    write_stdout(reinterpret_cast<const unsigned char*>(out.data()),
                 out.size());
  return kOk;
}

int cmd_get_kek(const std::vector<std::string>& argv) {
  Args args("get-kek", argv);
  args.expect_operands(2, 2, "[--persona N] TYPE OUT");
  const Common common = common_options(args);
  const int persona = persona_of(args);
  const int type = parse_kek_type(args, args.operands()[0]);
  const bool priv = type == KEK_TYPE_DH_PRIV || type == KEK_TYPE_ECDH256_PRIV;
  Output out(args.operands()[1], common, priv);
  Device device(persona);
  Secret<_kek> kek;
  if (zul_drv_get_kek(device.ctx()->fd, device.ctx()->userid, type,
                      kek.get()) != 0) {
    fail(kDevice, "",
         persona_words(persona) +
             (persona_missing() ? std::string(" does not exist")
                                : ": no KEK of type " + std::to_string(type) +
                                      " (" + kek_constant(type) +
                                      "); a locked persona has no private KEK" +
                                      kLibraryLog));
  }
  write_one(&out, *kek, Kind::kKek, common);
  return kOk;
}

int cmd_kernel_wrap(const std::vector<std::string>& argv) {
  Args args("kernel-wrap", argv);
  args.expect_operands(2, 2, "[--persona N] DEK OUT");
  const Common common = common_options(args);
  const int persona = persona_of(args);
  const std::string& dek_path = args.operands()[0];
  Secret<_key> dek;
  load_key(dek_path, dek.get());
  if (dek->type != DEK_TYPE_PLAIN) {
    fail(dek_path, "type",
         std::to_string(dek->type) + "; a plain DEK has type 0");
  }
  if (dek->len < 1 || dek->len > DEK_MAXLEN) {
    fail(dek_path, "len",
         std::to_string(dek->len) + "; a plain DEK holds 1 to " +
             std::to_string(DEK_MAXLEN) + " bytes");
  }
  Output out(args.operands()[1], common, false);
  Device device(persona);
  _key edek;
  memset(&edek, 0, sizeof edek);
  if (encrypt_dek(device.ctx(), dek.get(), &edek) < 0) {
    fail(kDevice, "",
         persona_words(persona) +
             (persona_missing() ? std::string(" does not exist")
                                : ": the kernel did not wrap the DEK (a locked "
                                  "persona cannot)" +
                                      kLibraryLog));
  }
  write_one(&out, edek, Kind::kKey, common);
  return kOk;
}

int cmd_kernel_unwrap(const std::vector<std::string>& argv) {
  Args args("kernel-unwrap", argv);
  args.expect_operands(2, 2, "[--persona N] EDEK OUT");
  const Common common = common_options(args);
  const int persona = persona_of(args);
  const std::string& edek_path = args.operands()[0];
  _key edek;
  load_key(edek_path, &edek);
  if (edek.len == 0 || edek.len > DEK_MAXLEN) {
    fail(edek_path, "len",
         std::to_string(edek.len) + "; a record holds 1 to " +
             std::to_string(DEK_MAXLEN) + " bytes");
  }
  Output out(args.operands()[1], common, true);
  Device device(persona);
  Secret<_key> dek;
  if (decrypt_edek(device.ctx(), &edek, 0, dek.get()) != 0) {
    fail(edek_path, "",
         persona_words(persona) +
             (persona_missing() ? std::string(" does not exist")
                                : ": the kernel did not unwrap it (a locked "
                                  "persona, another persona's record or a "
                                  "damaged one)" +
                                      kLibraryLog));
  }
  write_one(&out, *dek, Kind::kKey, common);
  show_secret(common, "dek", dek->buf, dek->len);
  return kOk;
}

int cmd_rewrap(const std::vector<std::string>& argv) {
  Args args("rewrap", argv);
  args.expect_operands(1, 2, "[--persona N] [--dek-len N|any] EDEK [OUT]");
  const Common common = common_options(args);
  const int persona = persona_of(args);
  const uint32_t want_len = dek_len_option(args);
  const std::string& edek_path = args.operands()[0];
  const bool in_place = args.operands().size() == 1;
  const std::string out_path = in_place ? edek_path : args.operands()[1];
  _key edek;
  load_key(edek_path, &edek);
  const Scheme& scheme = rewrap_scheme(edek_path, edek);
  Output out(out_path, common, false, in_place);
  Device device(persona);
  Secret<_key> dek;
  unwrap_with_persona(device, persona, scheme, edek_path, &edek, dek.get(),
                      want_len);
  _key kernel_edek;
  memset(&kernel_edek, 0, sizeof kernel_edek);
  kernel_round_trip(device, persona, dek.get(), &kernel_edek);
  out.stage(&kernel_edek, sizeof kernel_edek);
  out.publish();
  report_line(common, printable(edek_path) + ": " + scheme.title +
                          " record (type " + std::to_string(edek.type) +
                          ") rewrapped through the kernel for " +
                          persona_words(persona));
  report_written(common, out_path, &kernel_edek, Kind::kKey);
  return kOk;
}

}  // namespace zulctl
