// SPDX-License-Identifier: Apache-2.0
// Initial state of the emulated driver loaded with LD_PRELOAD: the
// configuration of the environment (emulator/emulator_config.h), by
// default persona 0 present and unlocked and a key-dump file reading "0".
// An invalid configuration leaves the device absent, with one line on
// stderr saying why.

#include "emulator/emulator_config.h"

namespace {

__attribute__((constructor)) void set_up_preloaded_driver() {
  (void)zul_emulator::config::configure_from_environment();
}

}  // namespace
