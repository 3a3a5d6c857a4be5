#!/usr/bin/python3
"""Checks that the trees that compile only part of each test program still
compile every test they run.

The ThreadSanitizer tree compiles into a test program only the sources that
define its thread tests, and the plain tree of LUMORIX_LONG_TEST_PROGRAMS_ONLY
only those that define its long tests (lumorix_test_sources in
cmake/LumorixTargets.cmake chooses them by reading the sources).
<build>/lumorix_test_sources.txt records the choice: "<program>\\t<kind>\\t<source>"
with kind "threads" or "long". Run in a tree that builds every program, this
lists every GoogleTest test with its labels (CTest) and its source file (the
program's own listing) and reports each test labelled "threads" or "long"
whose file was left out for that kind.

usage: check_test_sources.py <build folder>
"""

import collections
import json
import os
import subprocess
import sys
import tempfile


def ctest_tests(build):
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True,
                             check=True)
    for test in json.loads(listing.stdout)["tests"]:
        command = test.get("command") or []
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        yield test["name"], command, properties.get("LABELS", [])


def sources_of(program, scratch):
    """{"Suite.Name": source file} as the program lists its tests."""
    out = os.path.join(scratch, "list.json")
    subprocess.run([program, "--gtest_list_tests", "--gtest_output=json:" + out], capture_output=True, check=True)
    with open(out) as f:
        listing = json.load(f)
    return {suite["name"] + "." + test["name"]: os.path.realpath(test["file"])
            for suite in listing["testsuites"] for test in suite["testsuite"]}


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    build = argv[1]
    kept = collections.defaultdict(set)
    with open(os.path.join(build, "lumorix_test_sources.txt")) as f:
        for line in f:
            if line.strip():
                program, kind, source = line.rstrip("\n").split("\t")
                kept[(program, kind)].add(os.path.realpath(source))
    faults = []
    checked = collections.Counter()
    listings = {}
    with tempfile.TemporaryDirectory() as scratch:
        for name, command, labels in ctest_tests(build):
            kinds = [kind for kind in ("threads", "long") if kind in labels]
            # GoogleTest programs only: the filter names the test (the CTest
            # name may carry a parameter's comment or leave out DISABLED_).
            filters = [a[len("--gtest_filter="):] for a in command if a.startswith("--gtest_filter=")]
            if not kinds or not filters:
                continue
            program = command[0]
            if program not in listings:
                listings[program] = sources_of(program, scratch)
            source = listings[program].get(filters[0])
            if source is None:
                faults.append("%s: not in the listing of %s" % (name, program))
                continue
            for kind in kinds:
                checked[kind] += 1
                if source not in kept[(os.path.basename(program), kind)]:
                    faults.append("%s (%s, %s): its source %s is not compiled into %s in the tree that runs the %s "
                                  "tests" % (name, os.path.basename(program), kind, source,
                                             os.path.basename(program), kind))
    for fault in faults:
        print(fault)
    print("%d thread tests and %d long tests checked, %d faults" % (checked["threads"], checked["long"], len(faults)))
    if not checked["threads"] or not checked["long"]:
        print("no thread or no long test found: the check saw nothing")
        return 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
