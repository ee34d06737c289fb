#!/bin/bash
# The armhf configuration end to end: scripts/armhf.sh (host packages,
# sysroot, cross configure and build), then the whole suite under qemu-arm
# through ctest.
#
# Usage: scripts/build-and-test-armhf.sh [DIR]   (default build/armhf)
# Environment: as scripts/armhf.sh; JOBS also sets ctest's parallelism.

set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-${SRC}/build/armhf}
"${SRC}/scripts/armhf.sh" "${OUT}"
ctest --test-dir "${OUT}/build" --output-on-failure -j "${JOBS:-8}"
