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
import tables  # noqa: E402

OPTION_KEYS = [k for o in tables.read_options() for k in o.keys]


def load(text):
    with tempfile.NamedTemporaryFile("w", suffix=".defs", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        g.validate(tables.read_definitions(path), OPTION_KEYS)
    finally:
        os.unlink(path)


def replace_line(text, pattern, replacement):
    new, count = re.subn(pattern, replacement, text, count=1, flags=re.M)
    assert count == 1, pattern
    return new


# (reason expected in the refusal, line pattern, replacement)
CASES = [
    ("required key 'computeStereoPointCloud'", r" extra=computeStereoPointCloud", ""),
    ("required key 'vioThread'", r"^106 vioThread ", "106 vioThreadEnabled "),
    ("command-line option key", r"^172 vioThreadCpuAffinity string \"\" extra=slamCpuAffinity",
     "172 vioThreadCpuAffinity string \"\" extra=slamCpuAffinity,frames"),
    ("command-line option key", r"^172 vioThreadCpuAffinity ", "172 help "),
    ("is also a key of field", r" extra=minTriangulationDistance,", " extra=cameraTrailLength,"),
    ("must be numbered 1 to ", r"^514 slamReserved514 ", "513 slamReserved514 "),
    ("must be numbered 1 to ", r"^300 ", "301 "),
    ("set names must be distinct", r"^set 21 optimize-camera-orientations :", "set 21 none :"),
    ("required set name 'live'", r"^set 25 live :", "set 25 lively :"),
    ("non-scalar field", r"^set 11 poll-slam : 332=true", "set 11 poll-slam : 332=true 163=x"),
    ("is not a uint32 value", r"^set 11 poll-slam : 332=true", "set 11 poll-slam : 332=true 333=-1"),
    ("lists sets=", r"^set 11 poll-slam : 332=true", "set 11 poll-slam : 332=true 334=true"),
    ("is not a value number", r"^13 trackScoringMethod enum 1 ", "13 trackScoringMethod enum 3 "),
    ("is not a value number", r"^set 13 next-gen-back-end : ", "set 13 next-gen-back-end : 13=5 "),
    ("values= only for enumerated", r"^14 linearTriangulation bool false", "14 linearTriangulation bool false values=A,B"),
    ("must be upper case", r"values=UNIFORM,", "values=Uniform,"),
    ("must start with a letter", r"values=UNIFORM,", "values=2D,"),
    ("is not a float32 value", r"^17 depthErrorScale float32 1", "17 depthErrorScale float32 one"),
    ("outside range=", r"^3 visualUpdateInterval int32 1 range=1..1000", "3 visualUpdateInterval int32 0 range=1..1000"),
    ("outside range=", r"^set 11 poll-slam : 332=true", "set 11 poll-slam : 332=true 168=0"),
    ("range= only for numeric and string", r"^14 linearTriangulation bool false", "14 linearTriangulation bool false range=0..1"),
    ("a range is written LO..HI", r" range=0..1000$", " range=1000"),
    ("empty range", r" range=0..1000$", " range=1000..0"),
    ("is not a float64 value", r" range=0..1000$", " range=0..many"),
]

def appended_field(text):
    """The definitions with one new field after the last field line: a new key
    is this one line."""
    last = list(re.finditer(r"^(\d+) .*$", text, flags=re.M))[-1]
    line = "%d checkAppendedKey float64 0.5 extra=checkAppendedKeyAlias" % (int(last.group(1)) + 1)
    return text[:last.end()] + "\n" + line + text[last.end():]


def main():
    with open(tables.DEFINITIONS_FILE, encoding="utf-8") as f:
        original = f.read()
    load(original)  # the real file passes
    failures = 0
    try:
        load(appended_field(original))
    except tables.TableError as e:
        print("REFUSED a field appended after the last: %s" % e)
        failures += 1
    for reason, pattern, replacement in CASES:
        try:
            load(replace_line(original, pattern, replacement))
            print("NOT REFUSED: %s" % reason)
            failures += 1
        except tables.TableError as e:
            if reason not in str(e):
                print("WRONG REASON for %s: %s" % (reason, e))
                failures += 1
    print("%d cases, %d failures" % (len(CASES) + 1, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
