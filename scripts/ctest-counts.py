#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reads a ctest JUnit report (ctest --output-junit FILE).

  ctest-counts.py FILE          prints "PASSED FAILED SKIPPED"
  ctest-counts.py FILE REGEX    prints the lines of the tests' output that
                                match REGEX (Python's re.search), in order

A test that skipped itself (ctest matched its SKIP_REGULAR_EXPRESSION or
SKIP_RETURN_CODE) or is disabled counts as skipped. A test ctest could not
start (no executable, say) counts as failed: the report puts it among the
skipped, but nothing was tested. A passed test's output is kept whole only
up to the test preset's maxPassedTestOutputSize (CMakePresets.json).
"""
import re
import sys
import xml.etree.ElementTree as ET


def counts(root):
    passed = failed = skipped = 0
    for case in root.iter("testcase"):
        status = case.get("status")
        skip = case.find("skipped")
        why = skip.get("message", "") if skip is not None else ""
        if status == "run":
            passed += 1
        elif status == "disabled" or (
            status == "notrun"
            and (why == "SKIP_REGULAR_EXPRESSION_MATCHED"
                 or why.startswith("SKIP_RETURN_CODE"))):
            skipped += 1
        else:
            failed += 1
    return passed, failed, skipped


def output_lines(root, pattern):
    regex = re.compile(pattern)
    for case in root.iter("testcase"):
        for out in case.iter("system-out"):
            for line in (out.text or "").splitlines():
                if regex.search(line):
                    yield line


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    root = ET.parse(sys.argv[1]).getroot()
    if len(sys.argv) == 2:
        print(*counts(root))
    else:
        for line in output_lines(root, sys.argv[2]):
            print(line)
