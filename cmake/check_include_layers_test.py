#!/usr/bin/python3
"""The layer check on small trees: a back-edge fails naming the file and the
include; links through other libraries, generator expressions and directory
markers count; test-support headers may include what their folder's tests link.
In a folder of several libraries an include belongs to the library of the file
it names; private links lend nothing; sibling folders that include each other
in a loop fail."""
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

    def test_target_list_without_libraries_fails(self):
        self.tree.lines = []
        result = self.tree.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("nothing was checked", result.stdout)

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


class SeveralLibrariesPerFolderTest(unittest.TestCase):
    """A small SDK: api/ holds header-only records (api_records) and the SDK's
    own code (api); reconstruction/ its records and its builder; slam/ has a
    map layer below it in slam/map/; odometry/ is one library over three
    subfolders. Each planted include is a back-edge the check must name."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        t = self.tree = Tree(self.dir.name)
        t.file("api/pose.hpp")
        t.file("api/intake.hpp", "api/pose.hpp")
        t.file("api/intake.cpp", "api/intake.hpp")
        t.file("api/implementation.hpp", "api/intake.hpp")
        t.file("reconstruction/mesh_record.hpp")
        t.file("reconstruction/builder.hpp", "reconstruction/mesh_record.hpp")
        t.file("reconstruction/builder.cpp", "reconstruction/builder.hpp")
        t.file("reconstruction/builder_impl.hpp", "reconstruction/builder.hpp")
        t.file("tracker/tracker.cpp", "api/pose.hpp")
        t.file("slam/map/store.hpp", "api/pose.hpp")
        t.file("slam/map/store.cpp", "slam/map/store.hpp")
        t.file("slam/pipeline.hpp", "slam/map/store.hpp")
        t.file("slam/pipeline.cpp", "slam/pipeline.hpp", "reconstruction/builder.hpp")
        t.file("odometry/session/session.hpp", "odometry/filter/filter.hpp", "slam/pipeline.hpp")
        t.file("odometry/session/session.cpp", "odometry/session/session.hpp", "reconstruction/mesh_record.hpp")
        t.file("odometry/filter/filter.hpp", "odometry/tracks/tracks.hpp")
        t.file("odometry/filter/filter.cpp", "odometry/filter/filter.hpp")
        t.file("odometry/tracks/tracks.hpp", "api/pose.hpp")
        t.file("odometry/tracks/tracks.cpp", "odometry/tracks/tracks.hpp")
        t.target("api_records", "INTERFACE_LIBRARY", "api")
        t.target("api", "STATIC_LIBRARY", "api", ["intake.cpp"], ["api_records", "odometry"],
                 ["api_records", "odometry"])
        t.target("reconstruction_records", "INTERFACE_LIBRARY", "reconstruction")
        t.target("reconstruction", "STATIC_LIBRARY", "reconstruction", ["builder.cpp"], ["reconstruction_records"],
                 ["reconstruction_records"])
        t.target("tracker", "STATIC_LIBRARY", "tracker", ["tracker.cpp"], ["api_records"], ["api_records"])
        t.target("slam_map", "STATIC_LIBRARY", "slam/map", ["store.cpp"], ["api_records"], ["api_records"])
        # The builder is the pipeline's private business.
        t.target("slam", "STATIC_LIBRARY", "slam", ["pipeline.cpp"],
                 ["slam_map", "reconstruction_records", "reconstruction"],
                 ["slam_map", "reconstruction_records", "$<LINK_ONLY:reconstruction>"])
        t.target("odometry", "STATIC_LIBRARY", "odometry",
                 ["session/session.cpp", "filter/filter.cpp", "tracks/tracks.cpp"], ["slam", "tracker"],
                 ["slam", "tracker"])

    def tearDown(self):
        self.dir.cleanup()

    def test_layered_tree_passes(self):
        result = self.tree.check()
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout, "")

    def test_planted_back_edges_fail_naming_file_include_and_library(self):
        cases = [
            # A header beside a source belongs to the library that compiles it,
            # not to the records library of the same folder.
            ("tracker/tracker.cpp", "api/intake.hpp",
             'tracker/tracker.cpp (tracker) includes "api/intake.hpp" of api/ (api) without linking api'),
            # A header-only header that needs the upper library belongs to it.
            ("odometry/tracks/tracks.hpp", "api/implementation.hpp",
             'odometry/tracks/tracks.hpp (odometry) includes "api/implementation.hpp" of api/ (api) '
             'without linking api'),
            # Reached only through a private link of a linked library.
            ("odometry/session/session.cpp", "reconstruction/builder_impl.hpp",
             'odometry/session/session.cpp (odometry) includes "reconstruction/builder_impl.hpp" of '
             'reconstruction/ (reconstruction) without linking reconstruction'),
            # A subfolder's library includes its parent folder's, which links it.
            ("slam/map/store.hpp", "slam/pipeline.hpp",
             'slam/map/store.hpp (slam_map) includes "slam/pipeline.hpp" of slam/ (slam) without linking slam'),
        ]
        for path, include, message in cases:
            with self.subTest(include=include):
                full = os.path.join(self.tree.root, path)
                with open(full) as f:
                    original = f.read()
                with open(full, "a") as f:
                    f.write(f'#include "{include}"\n')
                result = self.tree.check()
                with open(full, "w") as f:
                    f.write(original)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message + "\n", result.stdout)
                self.assertIn("1 include(s) from a layer the including target does not link", result.stdout)

    def test_subfolders_including_each_other_in_a_loop_fail(self):
        # tracks -> session closes filter -> tracks -> session -> filter; one
        # library, so no layer is crossed.
        self.tree.file("odometry/tracks/tracks.cpp", "odometry/tracks/tracks.hpp", "odometry/session/session.hpp")
        result = self.tree.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("include loop between the subfolders of odometry/: odometry/filter/ -> odometry/tracks/ -> "
                      "odometry/session/ -> odometry/filter/ ("
                      'odometry/filter/filter.hpp includes "odometry/tracks/tracks.hpp"; '
                      'odometry/tracks/tracks.cpp includes "odometry/session/session.hpp"; '
                      'odometry/session/session.hpp includes "odometry/filter/filter.hpp")\n', result.stdout)
        self.assertIn("1 include loop(s) between the subfolders of a folder", result.stdout)
        self.assertNotIn("from a layer", result.stdout)

    def test_top_folders_including_each_other_fail(self):
        # api's records are included by odometry, whose records api includes:
        # each edge is linked, the folders still loop.
        self.tree.file("odometry/records.hpp")
        self.tree.file("api/intake.cpp", "api/intake.hpp", "odometry/records.hpp")
        result = self.tree.check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("include loop between the subfolders of the top folders: api/ -> odometry/ -> api/ ("
                      'api/intake.cpp includes "odometry/records.hpp"; '
                      'odometry/tracks/tracks.hpp includes "api/pose.hpp")', result.stdout)


if __name__ == "__main__":
    unittest.main()
