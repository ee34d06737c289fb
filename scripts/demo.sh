#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the library and runs the demo against the emulated key driver.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh demo
cmake -S . -B build/demo -DZUL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/demo -j"${ZUL_JOBS:-$(nproc)}" --target zul_demo zul_emulator_preload >/dev/null
# LD_PRELOAD splits at blanks: the emulated driver is named, its folder searched.
LD_LIBRARY_PATH="$PWD/build/demo/testing" LD_PRELOAD=libzul_emulator_preload.so build/demo/demo/zul_demo
