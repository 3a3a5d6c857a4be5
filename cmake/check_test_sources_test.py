#!/usr/bin/python3
"""The test-source check on a small build folder: a stand-in `ctest` lists a
program's tests with their labels and the program lists them with their
files. A thread or long test whose file the subset trees leave out fails,
named with the program and the kind; a parameterised test is found by its
filter, not by the CTest name and its comment; a folder without a thread or a
long test fails as having checked nothing."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_test_sources.py")


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class Build:
    """A build folder with one GoogleTest program, `prog`, whose tests are
    (CTest name, filter, file, labels)."""

    def __init__(self, root, tests, kept):
        self.root = root
        program = os.path.join(root, "prog")
        suites = {}
        for _, test_filter, source, _ in tests:
            suite, name = test_filter.split(".", 1)
            suites.setdefault(suite, []).append({"name": name, "file": os.path.join(root, source), "line": 1})
        listing = {"testsuites": [{"name": s, "testsuite": t} for s, t in suites.items()]}
        executable(program, textwrap.dedent("""\
            #!%s
            import sys
            out = [a for a in sys.argv if a.startswith("--gtest_output=json:")][0].split(":", 1)[1]
            open(out, "w").write(%r)
            """) % (sys.executable, json.dumps(listing)))
        ctest = {"tests": [{"name": name, "command": [program, "--gtest_filter=" + test_filter],
                            "properties": [{"name": "LABELS", "value": labels}]}
                           for name, test_filter, _, labels in tests]}
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir)
        executable(os.path.join(bin_dir, "ctest"), "#!/bin/sh\ncat <<'EOF'\n%s\nEOF\n" % json.dumps(ctest))
        with open(os.path.join(root, "lumorix_test_sources.txt"), "w") as f:
            f.write("".join("prog\t%s\t%s\n" % (kind, os.path.join(root, source)) for kind, source in kept))

    def check(self):
        env = dict(os.environ, PATH=os.path.join(self.root, "bin") + os.pathsep + os.environ["PATH"])
        return subprocess.run([sys.executable, CHECK, self.root], capture_output=True, text=True, env=env)


TESTS = [
    ("Pool.Runs", "Pool.Runs", "pool_test.cpp", ["util", "threads", "short"]),
    ("Roads/Input.Follows/stereo  # GetParam() = stereo", "Roads/Input.Follows/stereo", "input_test.cpp",
     ["util", "threads", "long"]),
    ("Math.Adds", "Math.Adds", "math_test.cpp", ["util", "short"]),
]


class CheckTest(unittest.TestCase):
    def run_check(self, tests, kept):
        with tempfile.TemporaryDirectory() as root:
            return Build(root, tests, kept).check()

    def test_every_test_in_its_tree_passes(self):
        result = self.run_check(TESTS, [("threads", "pool_test.cpp"), ("threads", "input_test.cpp"),
                                        ("long", "input_test.cpp")])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("2 thread tests and 1 long tests checked, 0 faults", result.stdout)

    def test_a_left_out_source_fails_naming_the_test_and_kind(self):
        result = self.run_check(TESTS, [("threads", "pool_test.cpp"), ("long", "input_test.cpp")])
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("Roads/Input.Follows/stereo  # GetParam() = stereo (prog, threads): its source", result.stdout)
        self.assertIn("input_test.cpp is not compiled into prog in the tree that runs the threads tests",
                      result.stdout)
        self.assertIn("1 faults", result.stdout)

    def test_nothing_to_check_fails(self):
        result = self.run_check([TESTS[2]], [])
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("the check saw nothing", result.stdout)


if __name__ == "__main__":
    unittest.main()
