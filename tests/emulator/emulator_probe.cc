// SPDX-License-Identifier: Apache-2.0
// A small client of the library for emulator_config_test: run under
// LD_PRELOAD with the emulated driver and a configuration, it prints what
// the library sees, one line each:
//   key_dump VALUE            is_key_dump_enabled()
//   context USERID yes|no     whether new_ZUL_CRYPTO(USERID) succeeded
//   encrypt_dek I RESULT      the I-th encrypt_dek of a fresh DEK
//   log TEXT                  a line the library logged (line ends dropped)
// Usage: emulator_probe USERID COUNT (COUNT encrypt_dek calls).

#include <android/log.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "zul_crypto.h"

namespace {

void print_log_line(const struct __android_logger_data* /*data*/,
                    const char* msg) {
  std::string text(msg);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  printf("log %s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)fputs("usage: emulator_probe USERID COUNT\n", stderr);
    return 2;
  }
  const int userid = atoi(argv[1]);
  const int count = atoi(argv[2]);
  __android_log_set_logger(print_log_line);
  printf("key_dump %d\n", is_key_dump_enabled());
  _ZUL_CRYPTO* ctx = new_ZUL_CRYPTO(userid);
  printf("context %d %s\n", userid, ctx != nullptr ? "yes" : "no");
  if (ctx == nullptr) return 0;
  for (int i = 1; i <= count; ++i) {
    _key dek{}, edek{};
    if (generate_dek(&dek) != 0) return 1;
    const int result = encrypt_dek(ctx, &dek, &edek);
    printf("encrypt_dek %d %d\n", i, result < 0 ? result : 0);
    zeroOut(&dek);
    zeroOut(&edek);
  }
  free_ZUL_CRYPTO(ctx);
  return 0;
}
