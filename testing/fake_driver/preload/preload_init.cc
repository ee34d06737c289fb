// SPDX-License-Identifier: Apache-2.0
// Initial state of the emulated driver loaded with LD_PRELOAD: persona 0
// present and unlocked, and a key-dump file reading "0".

#include <stdio.h>
#include <stdlib.h>

#include "fake_driver/fake_driver.h"

namespace {

__attribute__((constructor)) void set_up_preloaded_driver() {
  zul_fake::reset();
  zul_fake::set_key_dump("0");
  if (!zul_fake::add_persona(0)) {
    (void)fputs("zul_fake_driver: cannot create persona 0\n", stderr);
    abort();
  }
}

}  // namespace
