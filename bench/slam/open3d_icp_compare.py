#!/usr/bin/python3
"""Open3D's point-to-plane registration_icp beside lumorix's refineVioTransform.

Reads a folder written by build/bench/slam/slam_icp_clouds (the ICP
benchmark's hall clouds with normals, the initial guess, the true transform,
the registration limits and lumorix's results), registers the reading onto
the reference with Open3D 0.16's point-to-plane registration_icp from the same
initial guess, within the same correspondence distance and iteration limit,
and prints each system's median time, its transform's distance from the truth
and the translation / rotation difference between Open3D's transform and
lumorix's (the comparison asks for 2 mm).

Open3D has no trimming, no normal-angle filter and no 4-DoF solver; its
convergence test compares relative changes of fitness and RMSE, set here to
lumorix's translation change limit. lumorix's 6-DoF run is the like-for-like
comparison; the default (4-DoF) run is printed beside it. lumorix registers
on one thread; Open3D uses OpenMP (OMP_NUM_THREADS=1 for one thread).

A development tool: Debian's python3-open3d is never a build dependency; the
script says so and exits 0 when it is absent.

    build/bench/slam/slam_icp_clouds /tmp/icp
    OMP_NUM_THREADS=1 /usr/bin/python3 bench/slam/open3d_icp_compare.py /tmp/icp
"""

import sys
import time

import numpy as np

try:
    import open3d as o3d
except ImportError:
    print("open3d_icp_compare: python3-open3d is not installed; skipped")
    sys.exit(0)


def load_cloud(path):
    rows = np.loadtxt(path, ndmin=2)
    cloud = o3d.geometry.PointCloud()
    cloud.points = o3d.utility.Vector3dVector(rows[:, 0:3])
    cloud.normals = o3d.utility.Vector3dVector(rows[:, 3:6])
    return cloud


def difference(a, b):
    """Translation (m) and rotation (degrees) of a^-1 b."""
    d = np.linalg.inv(a) @ b
    cos = np.clip((np.trace(d[:3, :3]) - 1.0) / 2.0, -1.0, 1.0)
    return np.linalg.norm(d[:3, 3]), np.degrees(np.arccos(cos))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/tmp/icp"
    reference = load_cloud(folder + "/reference.txt")
    reading = load_cloud(folder + "/reading.txt")
    guess = np.loadtxt(folder + "/initial_guess.txt").reshape(4, 4)
    truth = np.loadtxt(folder + "/truth.txt").reshape(4, 4)
    limits = {}
    with open(folder + "/limits.txt") as f:
        for line in f:
            key, value = line.split()
            limits[key] = float(value)
    lumorix = {}
    with open(folder + "/lumorix.txt") as f:
        for line in f:
            parts = line.split()
            lumorix[parts[0]] = (float(parts[1]), np.array([float(x) for x in parts[2:18]]).reshape(4, 4))

    estimation = o3d.pipelines.registration.TransformationEstimationPointToPlane()
    max_iteration = int(limits["icpMaxIterations"])

    def register(relative):
        """Median ms of 21 calls, the result, and the iterations it took."""
        def run(iterations):
            criteria = o3d.pipelines.registration.ICPConvergenceCriteria(
                relative_fitness=relative, relative_rmse=relative, max_iteration=iterations)
            return o3d.pipelines.registration.registration_icp(
                reading, reference, limits["icpMaxCorrespondenceDistance"], guess, estimation, criteria)
        times = []
        for _ in range(21):
            start = time.perf_counter()
            result = run(max_iteration)
            times.append(1000.0 * (time.perf_counter() - start))
        final = np.asarray(result.transformation)
        # Open3D's threaded sums differ in the last bits from run to run.
        iterations = next((k for k in range(1, max_iteration + 1)
                           if np.allclose(np.asarray(run(k).transformation), final, rtol=0, atol=1e-9)),
                          max_iteration)
        return float(np.median(times)), result, iterations

    ms, result, iterations = register(limits["icpMinTranslationChange"])
    open3d_transform = np.asarray(result.transformation)
    default_ms, default_result, default_iterations = register(1e-6)

    print(f"{len(reference.points)} reference points, {len(reading.points)} reading points; "
          f"correspondence distance {limits['icpMaxCorrespondenceDistance']:g} m, "
          f"at most {int(limits['icpMaxIterations'])} iterations")
    t, r = difference(guess, truth)
    print(f"initial guess: {1000 * t:.1f} mm / {r:.2f} deg from the truth")
    t, r = difference(truth, open3d_transform)
    print(f"Open3D {o3d.__version__} registration_icp point-to-plane (relative change "
          f"{limits['icpMinTranslationChange']:g}): {ms:.2f} ms per call (median of 21), {iterations} iterations, "
          f"fitness {result.fitness:.3f}, inlier RMSE {1000 * result.inlier_rmse:.2f} mm; "
          f"{1000 * t:.2f} mm / {r:.4f} deg from the truth")
    t, r = difference(truth, np.asarray(default_result.transformation))
    dt, dr = difference(open3d_transform, np.asarray(default_result.transformation))
    print(f"  with Open3D's default relative change 1e-06: {default_ms:.2f} ms per call, {default_iterations} "
          f"iterations; {1000 * t:.2f} mm / {r:.4f} deg from the truth, {1000 * dt:.3f} mm / {dr:.5f} deg "
          f"from the run above")
    within = True
    for name in sorted(lumorix):
        call_ms, transform = lumorix[name]
        t, r = difference(truth, transform)
        dt, dr = difference(open3d_transform, transform)
        within = within and dt <= 0.002
        print(f"{name} refineVioTransform: {call_ms:.2f} ms per call (median of 21, cloud assembly included); "
              f"{1000 * t:.2f} mm / {r:.4f} deg from the truth; Open3D - lumorix: {1000 * dt:.2f} mm / {dr:.4f} deg")
    print("transforms within 2 mm of each other: " + ("yes" if within else "no"))


if __name__ == "__main__":
    main()
