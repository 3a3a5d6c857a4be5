#!/usr/bin/env python3
"""Costs of the Python path of the lumorix module (not a pytest file).

    LUMORIX_BUILD_DIR=build /usr/bin/python3 bench/python/python_overhead.py

Prints, as median and p99 over repeated runs:
  - the Python path's cost per frame of a recording replayed at speed -1: the
    time the delivery thread spends in each bridged call of a callback that
    reads the pose matrix, in us; and the whole replay per frame through
    lumorix.Replay beside the same replay in C++ alone;
  - one bridged callback call from an SDK (C++) thread into Python, in us;
  - the same with the callback reading the output's pose matrix;
  - Bitmap.toArray at 640x400 GRAY and 1280x800 RGB in GB/s, beside numpy
    copying the same number of bytes.
"""

import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

build = pathlib.Path(os.environ.get("LUMORIX_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
sys.path.insert(0, str(build / "wrappers" / "oak" / "python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "wrappers" / "oak" / "python" / "tests"))

import numpy as np  # noqa: E402

import lumorix  # noqa: E402,F401
import _lumorix_testing as testing  # noqa: E402
import recording  # noqa: E402


def percentiles(samples):
    samples = sorted(samples)
    return statistics.median(samples), samples[min(len(samples) - 1, int(0.99 * len(samples)))]


def bridged_call(callback, calls=20000, runs=30):
    per_call = []
    for _ in range(runs):
        start = time.perf_counter()
        testing.pump(callback, 1, calls)
        per_call.append((time.perf_counter() - start) / calls * 1e6)
    return percentiles(per_call)


def copy_rate(function, nbytes, runs=200):
    """Median and slowest-1 % rate in GB/s."""
    rates = []
    for _ in range(runs):
        start = time.perf_counter()
        function()
        rates.append(nbytes / (time.perf_counter() - start) / 1e9)
    rates.sort()
    return statistics.median(rates), rates[int(0.01 * len(rates))]


def replay_overhead(seconds=10.0, runs=5):
    """The Python path's cost per frame in a replay at full speed: the time
    the delivery thread spends in each bridged call (interpreter lock, output
    conversion, a callback reading the pose matrix), which the C++ path does
    not spend; and the replay's total time through lumorix.Replay beside the
    same replay in C++ alone (differences of totals are within the noise of
    the session's own processing)."""
    folder = tempfile.mkdtemp(prefix="lumorix-bench-")
    try:
        sequence = testing.StereoSequence(duration=seconds)
        frames = len(recording.write_recording(folder, sequence))

        def on_output(output):
            output.pose.asMatrix()

        calls, python, cpp = [], [], []
        for _ in range(runs):
            calls += testing.replayTimedCallback(folder, on_output)
            cpp.append(testing.replaySeconds(folder) / frames * 1e6)
            start = time.perf_counter()
            replay = lumorix.Replay(folder)
            replay.setPlaybackSpeed(-1)
            replay.setOutputCallback(on_output)
            replay.runReplay()
            replay.close()
            del replay
            python.append((time.perf_counter() - start) / frames * 1e6)
        return frames, percentiles(calls), statistics.median(python), statistics.median(cpp)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    frames, calls, python, cpp = replay_overhead()
    print("replay of %d stereo frames at speed -1, 640x480:" % frames)
    print("  Python path per frame (bridged call reading the pose matrix): median %.2f us, p99 %.2f us" % calls)
    print("  whole replay per frame: lumorix.Replay %.0f us, C++ alone %.0f us (medians)" % (python, cpp))
    def empty(output):
        pass

    def read_pose(output):
        output.pose.asMatrix()

    print("bridged call, empty callback:      median %.2f us, p99 %.2f us" % bridged_call(empty))
    print("bridged call, reads pose matrix:   median %.2f us, p99 %.2f us" % bridged_call(read_pose))
    for fmt, width, height, name in ((1, 640, 400, "GRAY 640x400"), (2, 1280, 800, "RGB 1280x800")):
        bitmap, expected = testing.makeBitmap(fmt, width, height)
        nbytes = expected.nbytes
        ours = copy_rate(bitmap.toArray, nbytes)
        numpy_copy = copy_rate(expected.copy, nbytes)
        print("toArray %-13s median %.2f GB/s (slowest 1 %%: %.2f); numpy copy median %.2f GB/s (%.2f)" % (
            name, ours[0], ours[1], numpy_copy[0], numpy_copy[1]))


if __name__ == "__main__":
    main()
