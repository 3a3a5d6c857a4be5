#!/usr/bin/python3
"""The every-test-ran check on small JUnit reports as CTest writes them: a test
skipped in every phase that started it fails by name, one that ran in any
phase passes, a disabled test and the tests run only on request are left
aside, and reports without a test fail as having seen nothing."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_every_test_ran.py")


def report(folder, name, cases):
    """A report with `cases`: (CTest name, status), status as CTest writes
    it ("run", "notrun" for a skip, "disabled", "fail")."""
    rows = []
    for test, status in cases:
        skipped = '<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>' if status == "notrun" else ""
        rows.append('<testcase name="%s" classname="%s" time="0.1" status="%s">%s<system-out>x</system-out>'
                    '</testcase>' % (test, test, status, skipped))
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)" tests="%d">\n%s\n</testsuite>\n'
                % (len(cases), "\n".join(rows)))
    return path


def check(*reports):
    result = subprocess.run([sys.executable, CHECK, *reports], capture_output=True, text=True)
    return result.returncode, result.stdout


class EveryTestRan(unittest.TestCase):
    def test_a_test_skipped_in_every_phase_fails_by_name(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = report(folder, "plain.xml", [("Suite.Long", "run"), ("Tool.Smoke", "run")])
            asan = report(folder, "asan.xml", [("Suite.Short", "run"), ("Suite.SkippedHere", "notrun"),
                                               ("Motions/P.Run/Eight  # GetParam() = 1", "notrun"),
                                               ("Suite.DISABLED_Bound", "disabled")])
            tsan = report(folder, "tsan.xml", [("Suite.SkippedHere", "notrun"), ("Suite.Short", "run")])
            code, out = check(plain, asan, tsan)
            self.assertEqual(code, 1, out)
            self.assertIn("Suite.SkippedHere: skipped or not run in every phase", out)
            self.assertIn("Motions/P.Run/Eight: skipped", out)
            self.assertNotIn("Suite.Short", out)
            self.assertNotIn("DISABLED", out)
            self.assertIn("2 ran in no phase", out)

    def test_a_skip_in_one_phase_passes_when_another_ran_it(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = report(folder, "plain.xml", [("Suite.Heavy", "run")])
            asan = report(folder, "asan.xml", [("Suite.Heavy", "notrun"), ("LiveInputChild.FeedsOneRow", "notrun")])
            code, out = check(plain, asan)
            self.assertEqual(code, 0, out)
            self.assertIn("0 ran in no phase", out)

    def test_reports_without_tests_check_nothing(self):
        with tempfile.TemporaryDirectory() as folder:
            code, out = check(report(folder, "empty.xml", []))
            self.assertEqual(code, 1, out)
            self.assertIn("the check saw nothing", out)


if __name__ == "__main__":
    unittest.main()
