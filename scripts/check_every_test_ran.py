#!/usr/bin/python3
"""Checks that every test ran in at least one of the phases of scripts/test.sh.

Each phase runs part of the tests, and a test may skip itself in some builds
(a long run under the sanitizers): a test that every phase left out or that
skipped wherever it was started checks nothing, and the run would still be
green. This reads the JUnit reports CTest wrote for the phases
(`ctest --output-junit`) and fails naming each test that was started
somewhere but ran nowhere. Disabled tests are left aside, and so are the
tests below, which run only when asked.

usage: check_every_test_ran.py <junit report>...
"""

import sys
import xml.etree.ElementTree as ElementTree

# Tests that skip unless asked, and why.
ON_REQUEST = {
    "VioEndToEndTest.TracksPerUpdateCurve": "a measurement, run by hand with LUMORIX_TRACKS_CURVE",
    "LiveInputChild.FeedsOneRow": "the child process of the LiveInput rows, which start it themselves",
}


def statuses(reports):
    """{test name: set of statuses} over the reports ("run", "notrun" for a
    skipped test, "disabled", "fail")."""
    seen = {}
    for report in reports:
        for case in ElementTree.parse(report).getroot().iter("testcase"):
            # A parameterised test's CTest name may carry its parameter's
            # printout after "  # ".
            name = case.get("name").split("  # ")[0]
            seen.setdefault(name, set()).add(case.get("status"))
    return seen


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    seen = statuses(argv[1:])
    never = sorted(name for name, status in seen.items()
                   if "run" not in status and "fail" not in status and status != {"disabled"}
                   and name not in ON_REQUEST)
    for name in never:
        print("%s: skipped or not run in every phase that started it" % name)
    print("%d tests in %d reports, %d ran in no phase" % (len(seen), len(argv) - 1, len(never)))
    if not seen:
        print("no test in the reports: the check saw nothing")
        return 1
    return 1 if never else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
