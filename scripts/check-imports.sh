#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What each built library imports, checked against the libraries an API 28
# device and later Android releases have: its libcrypto imports declared in
# the headers of both BoringSSL generations (Debian's Android 13 one, and
# the 2018 one of API 28 devices where scripts/api28-boringssl.sh staged
# it) as well as its own backend's (scripts/check-libcrypto-imports.sh), and
# its C library imports in bionic at API 28 on 32-bit ARM
# (scripts/check-bionic-imports.py).
#
# Usage: scripts/check-imports.sh BUILD_DIR...
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
rc=0
scripts/check-libcrypto-imports.sh --boringssl-headers /usr/include/android \
  --boringssl-headers build/api28-boringssl/host/include "$@" || rc=1
scripts/check-bionic-imports.py "$@" || rc=1
exit "$rc"
