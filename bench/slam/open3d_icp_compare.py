#!/usr/bin/python3
"""lumorix's refineVioTransform beside Open3D's point-to-plane registration_icp.

For each layout (the ICP benchmark's hall and room, bench/slam/icp_scene.hpp)
the script runs build/bench/slam/slam_icp_clouds, which writes the clouds with
their normals, the initial guess, the true transform, the registration limits
and lumorix's results and times, then registers the same reading onto the same
reference with Open3D 0.16's point-to-plane registration_icp from the same
initial guess, within the same correspondence distance and iteration limit.
Both run on one thread on the same core (taskset for the program, the
script's own affinity and OMP_NUM_THREADS=1 for Open3D), in alternating
rounds; each figure is the median of the rounds' medians of 21 calls, in
wall time and in the thread's CPU time (which leaves out the time other
processes hold the core: the figure to read on a loaded machine).

Printed per layout:
  - ms per call of lumorix's 4-DoF (the default) and 6-DoF refineVioTransform
    (cloud assembly included) and of the registration alone (the same clouds
    in the map frame, with its chain iterations), Open3D's ms per call, and
    the ratios lumorix / Open3D measured in this run;
  - each transform's distance from the truth, lumorix's from the transforms
    recorded before the registration chain was sped up
    (bench/slam/icp_transforms_before.txt; the bound is 1 mm / 0.05 deg) and
    from Open3D's;
  - the load average before and after.

Open3D has no trimming, no normal-angle filter and no 4-DoF solver; its
convergence test compares relative changes of fitness and RMSE, set here to
lumorix's translation change limit. The 6-DoF run is the like-for-like
comparison; the 4-DoF run is set against the same Open3D figure.

A development tool: Debian's python3-open3d is never a build dependency; the
script says so and exits 0 when it is absent.

    bench/slam/open3d_icp_compare.py [--build build] [--core N] [--rounds 3]
                                     [--folder /tmp/icp] [hall] [room]
"""

import argparse
import os
import subprocess
import sys
import time

# Open3D's OpenMP reads this when the module loads.
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

try:
    import open3d as o3d  # noqa: E402
except ImportError:
    print("open3d_icp_compare: python3-open3d is not installed; skipped")
    sys.exit(0)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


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


def load_before(path):
    """{(layout, run): 4 x 4} from the recorded transforms."""
    before = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if not parts or parts[0].startswith("#"):
                continue
            before[(parts[0], parts[1])] = np.array([float(x) for x in parts[2:18]]).reshape(4, 4)
    return before


def read_lumorix(folder):
    """{run: {call, call_cpu, alone, alone_cpu (ms), iterations, transform (4 x 4)}} from lumorix.txt."""
    out = {}
    with open(folder + "/lumorix.txt") as f:
        for line in f:
            parts = line.split()
            out[parts[0]] = {"call": float(parts[1]), "call_cpu": float(parts[2]), "alone": float(parts[3]),
                             "alone_cpu": float(parts[4]), "iterations": int(parts[5]),
                             "transform": np.array([float(x) for x in parts[6:22]]).reshape(4, 4)}
    return out


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Open3dRun:
    def __init__(self, folder):
        self.reference = load_cloud(folder + "/reference.txt")
        self.reading = load_cloud(folder + "/reading.txt")
        self.guess = np.loadtxt(folder + "/initial_guess.txt").reshape(4, 4)
        self.truth = np.loadtxt(folder + "/truth.txt").reshape(4, 4)
        self.limits = {}
        with open(folder + "/limits.txt") as f:
            for line in f:
                key, value = line.split()
                self.limits[key] = float(value)
        self.estimation = o3d.pipelines.registration.TransformationEstimationPointToPlane()
        self.max_iteration = int(self.limits["icpMaxIterations"])

    def run(self, iterations, relative):
        criteria = o3d.pipelines.registration.ICPConvergenceCriteria(
            relative_fitness=relative, relative_rmse=relative, max_iteration=iterations)
        return o3d.pipelines.registration.registration_icp(
            self.reading, self.reference, self.limits["icpMaxCorrespondenceDistance"], self.guess,
            self.estimation, criteria)

    def timed(self, relative):
        """Median wall and CPU ms of 21 calls and the last result."""
        wall, cpu = [], []
        for _ in range(21):
            cpu_start = time.thread_time()
            start = time.perf_counter()
            result = self.run(self.max_iteration, relative)
            wall.append(1000.0 * (time.perf_counter() - start))
            cpu.append(1000.0 * (time.thread_time() - cpu_start))
        return float(np.median(wall)), float(np.median(cpu)), result

    def iterations(self, relative, final):
        return next((k for k in range(1, self.max_iteration + 1)
                     if np.allclose(np.asarray(self.run(k, relative).transformation), final, rtol=0, atol=1e-9)),
                    self.max_iteration)


def compare(layout, args, before):
    folder = f"{args.folder}/{layout}"
    program = os.path.join(args.build, "bench/slam/slam_icp_clouds")
    command = ["taskset", "-c", str(args.core), program, folder] + (["room"] if layout == "room" else [])
    load_start = loadavg()
    ours_rounds, open3d_rounds = [], []
    reference = None
    for _ in range(args.rounds):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        ours_rounds.append(read_lumorix(folder))
        if reference is None:
            reference = Open3dRun(folder)
        wall, cpu, result = reference.timed(reference.limits["icpMinTranslationChange"])
        open3d_rounds.append((wall, cpu))
    load_end = loadavg()
    open3d_ms = float(np.median([r[0] for r in open3d_rounds]))
    open3d_cpu = float(np.median([r[1] for r in open3d_rounds]))
    open3d_transform = np.asarray(result.transformation)
    iterations = reference.iterations(reference.limits["icpMinTranslationChange"], open3d_transform)

    print(f"== {layout}: {len(reference.reference.points)} reference points, {len(reference.reading.points)} "
          f"reading points; correspondence distance {reference.limits['icpMaxCorrespondenceDistance']:g} m, at most "
          f"{reference.max_iteration} iterations; core {args.core}, {args.rounds} rounds; load {load_start} -> "
          f"{load_end}")
    t, r = difference(reference.guess, reference.truth)
    print(f"initial guess: {1000 * t:.1f} mm / {r:.2f} deg from the truth")
    t, r = difference(reference.truth, open3d_transform)
    print(f"Open3D {o3d.__version__} point-to-plane registration_icp (relative change "
          f"{reference.limits['icpMinTranslationChange']:g}): {open3d_ms:.2f} ms per call (CPU {open3d_cpu:.2f} ms), "
          f"{iterations} iterations, "
          f"fitness {result.fitness:.3f}; {1000 * t:.2f} mm / {r:.4f} deg from the truth")
    within = True
    for name in sorted(ours_rounds[0]):
        def median(key):
            return float(np.median([rounds[name][key] for rounds in ours_rounds]))
        call, call_cpu, alone, alone_cpu = median("call"), median("call_cpu"), median("alone"), median("alone_cpu")
        transform = ours_rounds[-1][name]["transform"]
        t, r = difference(reference.truth, transform)
        ot, orr = difference(open3d_transform, transform)
        line = (f"{name}: refineVioTransform {call:.2f} ms per call (CPU {call_cpu:.2f}), ratio to Open3D "
                f"{call / open3d_ms:.2f} (CPU {call_cpu / open3d_cpu:.2f}); registration alone {alone:.2f} ms "
                f"(CPU {alone_cpu:.2f}, {ours_rounds[-1][name]['iterations']} iterations), ratio "
                f"{alone / open3d_ms:.2f} (CPU {alone_cpu / open3d_cpu:.2f}); from the truth {1000 * t:.2f} mm / "
                f"{r:.4f} deg; from Open3D {1000 * ot:.2f} mm / {orr:.4f} deg")
        if (layout, name) in before:
            bt, br = difference(before[(layout, name)], transform)
            within = within and bt <= 0.001 and br <= 0.05
            line += f"; from before {1000 * bt:.4f} mm / {br:.5f} deg"
        print(line)
    return within


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("layouts", nargs="*", default=["hall", "room"], help="hall, room or both (the default)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--core", type=int, default=min(os.sched_getaffinity(0)))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--folder", default="/tmp/icp")
    args = parser.parse_args()
    if not set(args.layouts) <= {"hall", "room"}:
        parser.error("layouts are hall and room")
    os.sched_setaffinity(0, {args.core})
    before = load_before(os.path.join(HERE, "icp_transforms_before.txt"))
    within = True
    for layout in args.layouts:
        within = compare(layout, args, before) and within
    print("transforms within 1 mm / 0.05 deg of before: " + ("yes" if within else "no"))


if __name__ == "__main__":
    main()
