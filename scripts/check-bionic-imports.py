#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks that libzul_crypto.so imports from the C library only what bionic,
Android's C library, has at API level 28 on 32-bit ARM: the library is built
here on glibc, and a function an API 28 device's libc lacks keeps it from
loading there.

The imports are the library's undefined, non-weak dynamic symbols that the
build's own C library (libc.so.6 of its runtime) defines. glibc names for
what bionic spells otherwise (its errno accessor, its assertion handler) are
translated first; any other glibc-only name fails. bionic's side is
scripts/data/bionic-libc.map.txt, the public bionic tree's libc/libc.map.txt
as of mid-2018: a symbol of the LIBC section counts when it is not limited to
other architectures and its introduced level for arm is at most 28; every
symbol of LIBC_N, LIBC_O and LIBC_P counts (API 24, 26 and 28); LIBC_Q
(API 29), LIBC_PRIVATE, LIBC_DEPRECATED and LIBC_PLATFORM do not.

Usage: scripts/check-bionic-imports.py BUILD_DIR...
Prints one line per build; exits 1 when an import is missing at API 28."""

import os
import re
import subprocess
import sys

API = 28
ARCH = "arm"
ARCHES = {"arm", "arm64", "x86", "x86_64", "mips", "mips64"}
LETTERS = {"N": 24, "O": 26, "P": 28, "Q": 29}
COUNTED = {"LIBC": None, "LIBC_N": 24, "LIBC_O": 26, "LIBC_P": 28}
# glibc's ABI names for functions bionic exports under another name.
GLIBC_TO_BIONIC = {
    "__errno_location": "__errno",
    "__assert_fail": "__assert2",
}
HERE = os.path.dirname(os.path.abspath(__file__))
MAP = os.path.join(HERE, "data", "bionic-libc.map.txt")


def level(text):
    return LETTERS.get(text) or int(text)


def bionic_symbols(path=MAP):
    """The names an API-level-28 arm device's libc exports."""
    have = set()
    section = None
    for line in open(path, encoding="utf-8"):
        head = re.match(r"^(\w+)\s*\{", line)
        if head:
            section = head.group(1)
            continue
        entry = re.match(r"^\s+([A-Za-z_][\w]*);\s*(?:#(.*))?$", line)
        if not entry or section not in COUNTED:
            continue
        name, tags = entry.group(1), (entry.group(2) or "").split()
        arches = {t for t in tags if t in ARCHES}
        if arches and ARCH not in arches:
            continue
        introduced = COUNTED[section] or 0
        for tag in tags:
            key, _, value = tag.partition("=")
            if key in ("introduced", "introduced-" + ARCH):
                introduced = level(value)
        if introduced <= API:
            have.add(name)
    return have


def dynamic_symbols(elf, defined):
    out = subprocess.run(["readelf", "--dyn-syms", "-W", elf], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for row in out.splitlines():
        f = row.split()
        if len(f) < 8 or not f[0].endswith(":"):
            continue
        undefined = f[6] == "UND"
        if undefined == defined or (undefined and f[4] == "WEAK"):
            continue
        names.add(f[7].split("@")[0])
    return names


def build_libc(build):
    """The libc.so.6 the build links against, from its CMakeCache.txt."""
    cache = open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8").read()
    cross = "toolchain-armhf" in cache
    folder = "/usr/arm-linux-gnueabihf/lib" if cross else None
    if folder is None:
        multiarch = re.search(r"^ZUL_MULTIARCH:\w+=(.*)$", cache, re.M).group(1)
        folder = "/lib/" + multiarch
    return os.path.join(folder, "libc.so.6")


def main(builds):
    if not builds:
        sys.exit(__doc__.split("\n\n")[-1])
    have = bionic_symbols()
    failed = 0
    for build in builds:
        lib = os.path.join(build, "libzul_crypto.so")
        libc = build_libc(build)
        if not os.path.isfile(lib) or not os.path.isfile(libc):
            print("%s: FAILED: no library or C library found" % build)
            failed = 1
            continue
        imports = dynamic_symbols(lib, False) & dynamic_symbols(libc, True)
        missing = sorted(n for n in imports if GLIBC_TO_BIONIC.get(n, n) not in have)
        if not imports:
            print("%s: FAILED: no import from %s found" % (build, libc))
            failed = 1
        elif missing:
            print("%s: imports from %s that bionic lacks at API %d on %s:" %
                  (build, libc, API, ARCH))
            for name in missing:
                print("  " + name)
            failed = 1
        else:
            print("%s: %d imports from the C library, each in bionic at API %d on %s" %
                  (build, len(imports), API, ARCH))
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
