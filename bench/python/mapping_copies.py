#!/usr/bin/env python3
"""Bulk copies of lumorix.mapping point clouds and meshes (not a pytest file).

    LUMORIX_BUILD_DIR=build /usr/bin/python3 bench/python/mapping_copies.py

Prints, as the median over repeated calls, the copy rate in GB/s of
PointCloud.getPositionData, getNormalData and getRGB24Data for a 10^6-point
cloud from the real mapper (getRGB24Data after its first call, which packs the
colours), beside numpy copying an array of the same bytes.
"""

import os
import pathlib
import statistics
import sys
import time

build = pathlib.Path(os.environ.get("LUMORIX_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
sys.path.insert(0, str(build / "wrappers" / "oak" / "python"))

import numpy as np  # noqa: E402

import lumorix  # noqa: E402,F401
import _lumorix_testing as testing  # noqa: E402


def rate(call, nbytes, repeats=30):
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return nbytes / statistics.median(samples) / 1e9


def main():
    points = 1000000
    driver = testing.MapperDriver("mono")
    driver.addKeyFrame(1, np.eye(4), "normals", points)
    driver.step()
    cloud = driver.hooked()[0].map.keyFrames[1].pointCloud
    cloud.getRGB24Data()  # packs the colours once
    for name, nbytes in (("getPositionData", 12 * points), ("getNormalData", 12 * points),
                         ("getRGB24Data", 3 * points)):
        source = np.ones(nbytes, dtype=np.uint8)
        print("%-16s %6.2f GB/s   numpy copy of the same bytes %6.2f GB/s" %
              (name, rate(getattr(cloud, name), nbytes), rate(source.copy, nbytes)))
    driver.finish()
    driver.close()


if __name__ == "__main__":
    main()
