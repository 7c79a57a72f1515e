#!/usr/bin/python3
"""Counts the tests a ctest run in a build folder ran: the GoogleTest cases
from the JSON results each suite entry wrote (build/test-results), plus the
entries that are not GoogleTest programs. A failed entry that wrote no
results (a crash, a time-out) counts as one failed test.

Prints "<tests> <failed>"."""
import json
import os
import re
import subprocess
import sys

build = sys.argv[1]
results = os.path.join(build, "test-results")

tests = failed = 0
written = set()
if os.path.isdir(results):
    for name in os.listdir(results):
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(results, name), encoding="utf-8") as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        written.add(name[:-5])
        # "tests" counts the disabled ones too (the child halves of tests
        # that start their own program again): they did not run.
        tests += int(data.get("tests", 0)) - int(data.get("disabled", 0))
        failed += int(data.get("failures", 0)) + int(data.get("errors", 0))

# Entries without the gtest label (scripts) count as one test each.
listing = subprocess.run(["ctest", "--test-dir", build, "-N", "-LE", "gtest"],
                         capture_output=True, text=True).stdout
m = re.search(r"Total Tests: (\d+)", listing)
tests += int(m.group(1)) if m else 0

# Failed entries: a gtest entry without results, or any other entry.
log = os.path.join(build, "Testing", "Temporary", "LastTestsFailed.log")
if os.path.exists(log):
    with open(log, encoding="utf-8") as f:
        for line in f:
            name = line.strip().split(":", 1)[-1]
            if not name:
                continue
            if name.startswith("test_") and ":" in name:
                if name.replace(":", ".", 1).replace("/", "_") in written:
                    continue
                tests += 1
            failed += 1
print(tests, failed)
