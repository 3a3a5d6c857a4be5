#!/usr/bin/python3
"""The layer check on small trees: a back-edge fails naming the file and the
include; links through other libraries, generator expressions and directory
markers count; test-support headers may include what their folder's tests link."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_include_layers.py")


class Tree:
    def __init__(self, root):
        self.root = root
        self.lines = []

    def file(self, rel, *includes):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write("".join(f'#include "{i}"\n' for i in includes) + "int x;\n")

    def target(self, name, kind, folder, sources=(), links=(), interface=()):
        self.lines.append("\t".join([name, kind, os.path.join(self.root, folder), ";".join(sources),
                                     ";".join(links), ";".join(interface)]))

    def check(self):
        path = os.path.join(self.root, "targets.txt")
        with open(path, "w") as f:
            f.write("\n".join(self.lines) + "\n")
        return subprocess.run([sys.executable, CHECK, "--targets", path, "--source-dir", self.root],
                              capture_output=True, text=True)


class CheckTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        t = self.tree = Tree(self.dir.name)
        # records <- low <- mid <- high; low links records privately only through a generator expression.
        t.file("records/r.hpp")
        t.file("low/a.hpp", "records/r.hpp")
        t.file("low/a.cpp", "low/a.hpp")
        t.file("mid/m.cpp", "low/a.hpp")
        t.file("high/sub/b.hpp", "low/a.hpp", "records/r.hpp", "lumorix/public.hpp")
        t.file("high/sub/b.cpp", "high/sub/b.hpp")
        t.target("lib_records", "INTERFACE_LIBRARY", "records")
        t.target("lib_low", "STATIC_LIBRARY", "low", ["a.cpp"], ["::@(0x1)", "lib_records", "::@"],
                 ["lib_records"])
        t.target("lib_mid", "STATIC_LIBRARY", "mid", ["m.cpp"], ["lib_low", "Eigen3::Eigen"], ["lib_low"])
        t.target("lib_high", "STATIC_LIBRARY", "high", ["sub/b.cpp"], ["lib_mid"], ["$<LINK_ONLY:lib_mid>"])

    def tearDown(self):
        self.dir.cleanup()

    def test_layered_tree_passes(self):
        result = self.tree.check()
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_header_including_a_layer_above_fails(self):
        self.tree.file("low/a.hpp", "records/r.hpp", "high/sub/b.hpp")
        self.tree.file("records/r.hpp", "low/a.hpp")
        result = self.tree.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn('low/a.hpp (lib_low) includes "high/sub/b.hpp" of high/sub/ (lib_high)', result.stdout)
        self.assertIn('records/r.hpp (lib_records) includes "low/a.hpp" of low/ (lib_low)', result.stdout)
        self.assertIn("2 include(s)", result.stdout)

    def test_source_including_a_layer_above_fails(self):
        self.tree.file("mid/m.cpp", "high/sub/b.hpp")
        result = self.tree.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn('mid/m.cpp (lib_mid) includes "high/sub/b.hpp"', result.stdout)

    def test_test_support_header_may_include_what_the_folder_tests_link(self):
        self.tree.file("low/a_test_support.hpp", "high/sub/b.hpp")
        self.assertEqual(self.tree.check().returncode, 1)
        self.tree.file("low/a_test.cpp", "low/a_test_support.hpp")
        self.tree.target("low_tests", "EXECUTABLE", "low", ["a_test.cpp"], ["lib_low", "lib_high"])
        result = self.tree.check()
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
