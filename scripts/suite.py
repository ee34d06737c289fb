#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The suite's output and summary, for scripts/test.sh.

  suite.py follow             reads `ctest -V` of the stages project on
                              stdin and prints each stage's lines as they
                              come, "NAME | LINE", and ctest's word on a
                              stage it stopped or did not run
  suite.py summary STAGES LOGS SECONDS JOBS [--doc FILE]
                              prints the summary: per stage, in the order
                              of scripts/stages/CMakeLists.txt, its result
                              line with its time, then its figures; the
                              suite's time; last "suite: N passed, M
                              failed". STAGES: the stages project's build
                              tree; LOGS: build/logs. With --doc, writes the
                              same block into FILE between the lines
                              "<!-- suite-summary -->" and
                              "<!-- /suite-summary -->". Exits 1 when
                              anything failed.

N counts the tests passed in the preset stages and one per passed check;
M the failures, and one for each stage that ended without its results
(stopped at its time limit, not run).
"""
import datetime
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

NOISE = re.compile(r"^(Test command: |Working Directory: |Test timeout computed to be: |"
                   r"Environment variables: |Resource locks: |\s*ZUL_)")


def follow():
    names = {}
    width = 14
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        m = re.match(r"^\s*Start\s+(\d+): (\S+)$", line)
        if m:
            names[m.group(1)] = m.group(2)
            continue
        m = re.match(r"^(\d+): (.*)$", line)
        if m and m.group(1) in names:
            text = m.group(2)
            if not NOISE.match(text):
                print("%-*s| %s" % (width, names[m.group(1)], text), flush=True)
            continue
        # ctest's own line for a stage it stopped, or one it could not run.
        m = re.match(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*(.*)$", line)
        if m and not m.group(2).startswith(("Passed", "***Failed")):
            print("%-*s| ctest: %s" % (width, m.group(1), " ".join(m.group(2).split())), flush=True)


def stages(tree):
    out = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
    result = []
    for test in json.loads(out)["tests"]:
        lane = ""
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                lane = prop["value"][0]
        # The stage's label: the argument after its name (scripts/stage.sh).
        cmd = test["command"]
        result.append((test["name"], cmd[cmd.index(test["name"]) + 1], lane))
    return result


def ctest_statuses(junit):
    try:
        root = ET.parse(junit).getroot()
    except (OSError, ET.ParseError):
        return {}
    statuses = {}
    for case in root.iter("testcase"):
        why = case.find("skipped")
        statuses[case.get("name")] = (case.get("status"),
                                      why.get("message", "") if why is not None else "")
    return statuses


def summary(tree, logs, seconds, jobs):
    statuses = ctest_statuses(logs + "/stages.junit.xml")
    lines = []
    passed = failed = 0
    for name, label, lane in stages(tree):
        counts = {"pass": 0, "fail": 0}
        head, notes, time = None, [], None
        try:
            with open("%s/%s.result" % (logs, name)) as f:
                for line in f:
                    kind, _, rest = line.rstrip("\n").partition(" ")
                    if kind in counts:
                        counts[kind] += int(rest)
                    elif kind == "note":
                        notes.append(rest)
                    elif kind == "time":
                        time = rest.split()
                    elif kind == "label":
                        head = rest
        except OSError:
            pass
        if head is None or time is None:
            status, why = statuses.get(name, ("notrun", ""))
            if status == "notrun":
                lines.append("%s: FAILED, not run (ctest: %s)" % (label, why or status))
            else:
                lines.append("%s: FAILED, ended without its results (ctest: %s; log: %s/%s.*)"
                             % (label, why or status, logs, name))
            counts["fail"] += 1
        else:
            lines.append("%s (%s s, %s cores busy)" % (head, time[0], time[1]))
        lines.extend(notes)
        passed += counts["pass"]
        failed += counts["fail"]
    lines.append("time: %d min %d s, %s jobs" % (seconds // 60, seconds % 60, jobs))
    lines.append("suite: %d passed, %d failed" % (passed, failed))
    return lines, failed


def write_doc(path, lines):
    with open(path) as f:
        text = f.read()
    begin, end = "<!-- suite-summary -->\n", "<!-- /suite-summary -->"
    if begin not in text or end not in text:
        sys.exit("%s: no %s ... %s block" % (path, begin.strip(), end))
    block = ("%sThe summary of a run (%s), written by `scripts/test.sh --write-docs`:\n\n```\n%s\n```\n"
             % (begin, datetime.date.today().isoformat(), "\n".join(lines)))
    head, rest = text.split(begin, 1)
    with open(path, "w") as f:
        f.write(head + block + end + rest.split(end, 1)[1])


if __name__ == "__main__":
    if sys.argv[1:2] == ["follow"]:
        follow()
    elif sys.argv[1:2] == ["summary"] and len(sys.argv) in (6, 8):
        lines, failed = summary(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])
        print("\n".join(lines))
        if len(sys.argv) == 8 and sys.argv[6] == "--doc":
            write_doc(sys.argv[7], lines)
        sys.exit(1 if failed else 0)
    else:
        sys.exit(__doc__)
