#!/usr/bin/env python3
"""Counts the tests of a ctest JUnit report (ctest --output-junit FILE).

Prints "PASSED FAILED SKIPPED". A test that skipped itself (ctest matched
its SKIP_REGULAR_EXPRESSION or SKIP_RETURN_CODE) or is disabled counts as
skipped. A test ctest could not start (no executable, say) counts as failed:
the report puts it among the skipped, but nothing was tested.

Usage: scripts/ctest-counts.py FILE
"""
import sys
import xml.etree.ElementTree as ET


def counts(path):
    passed = failed = skipped = 0
    for case in ET.parse(path).getroot().iter("testcase"):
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


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    print(*counts(sys.argv[1]))
