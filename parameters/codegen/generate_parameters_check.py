#!/usr/bin/python3
"""Checks that the validation of the parameter definitions catches broken files.

Run by CTest: each case edits the real definitions file in memory and expects
generate_parameters.validate to refuse it with the reason given.
"""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate_parameters as g  # noqa: E402

DEFINITIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "parameter_definitions")


def load(text):
    with tempfile.NamedTemporaryFile("w", suffix=".defs", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        defs = g.parse_definitions(path)
        g.validate(defs)
    finally:
        os.unlink(path)


def replace_line(text, pattern, replacement):
    new, count = re.subn(pattern, replacement, text, count=1, flags=re.M)
    assert count == 1, pattern
    return new


CASES = [
    ("type counts", r"^17 depthErrorScale float32 1", "17 depthErrorScale float64 1"),
    ("required key 'computeStereoPointCloud'", r" extra=computeStereoPointCloud", ""),
    ("required key 'vioThread'", r"^106 vioThread ", "106 vioThreadEnabled "),
    ("command-line option key", r"^172 vioThreadCpuAffinity string \"\" extra=slamCpuAffinity",
     "172 vioThreadCpuAffinity string \"\" extra=slamCpuAffinity,frames"),
    ("is also a key of field", r" extra=minTriangulationDistance,", " extra=cameraTrailLength,"),
    ("must belong to field 484", r"^484 pointCloudNormalsEnabled ", "484 pointCloudNormalsOn "),
    ("numbered 1 to 514", r"^514 slamReserved514 bool false\n", ""),
    ("set names must be distinct", r"^set 21 optimize-camera-orientations :", "set 21 none :"),
    ("required set name 'live'", r"^set 25 live :", "set 25 lively :"),
    ("non-scalar field", r"^set 11 poll-slam : 332=true", "set 11 poll-slam : 332=true 163=x"),
    ("is not a uint32 value", r"^set 11 poll-slam : 332=true", "set 11 poll-slam : 332=true 333=-1"),
    ("lists sets=", r"^set 11 poll-slam : 332=true", "set 11 poll-slam : 332=true 334=true"),
    ("enumerated fields", r"values=FRACTION,NONE,ALL_PAIRS,STEREO_PAIRS", "values=FRACTION,NONE,ALL_PAIRS"),
    ("must be upper case", r"values=UNIFORM,", "values=Uniform,"),
]


def main():
    with open(DEFINITIONS, encoding="utf-8") as f:
        original = f.read()
    load(original)  # the real file passes
    failures = 0
    for reason, pattern, replacement in CASES:
        try:
            load(replace_line(original, pattern, replacement))
            print("NOT REFUSED: %s" % reason)
            failures += 1
        except g.DefinitionError as e:
            if reason not in str(e):
                print("WRONG REASON for %s: %s" % (reason, e))
                failures += 1
    print("%d cases, %d failures" % (len(CASES), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
