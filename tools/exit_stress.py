#!/usr/bin/python3
"""Stress runs of the Python module's exit, fork and destruction paths, each
row in fresh child interpreters with a time limit (not part of CI: 200 runs
of every row take a while). For each row it counts the runs that ended with a
non-zero status (an abort, a signal, an exception) and those still running at
the limit (killed), and, for the rows whose main ends while other threads
keep calling in, the time from the end of main to the end of the process.

    tools/exit_stress.py [--build build] [--runs 200] [--limit 20] [--jobs 4]
                         [--rows REGEX] [--keep-going]

The rows use the module of BUILD (wrappers/oak/python), a recording made
with its test double (5 s of 320x240 stereo at 20 Hz, written into a
temporary folder) and the stand-in depthai package of wrappers/oak/testing.
The exit status is 1 when any run failed."""

import argparse
import concurrent.futures
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

REPO = pathlib.Path(__file__).resolve().parents[1]

# Every row starts with this. `FOLDER` is the recording; `main_ends()` marks
# the end of main (the time is read by the parent: CLOCK_MONOTONIC is the
# system's).
PRELUDE = r"""
import gc, os, signal, sys, threading, time
import lumorix, lumorix.depthai
FOLDER = sys.argv[1]
RUN = int(sys.argv[2])

def main_ends():
    print("MAIN_ENDS %r" % time.monotonic(), flush=True)

def first_output(replay, slam=False):
    seen = threading.Event()
    replay.setOutputCallback(lambda output: seen.set())
    return seen
"""

DAI_PRELUDE = r"""
import depthai as dai
ld = lumorix.depthai

def calibration():
    identity = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    def extrinsics(t):
        return [r + [x] for r, x in zip(identity, t)] + [[0.0, 0.0, 0.0, 1.0]]
    return dai.CalibrationHandler(
        board_name="OAK-D-S2-POE",
        extrinsics={("CAM_B", "CAM_C"): extrinsics([-7.5, 0.0, 0.0]),
                    ("CAM_A", "CAM_B"): extrinsics([3.75, 0.0, 0.0]),
                    ("CAM_A", "CAM_C"): extrinsics([-3.75, 0.0, 0.0])},
        intrinsics={"CAM_A": ([[1500.0, 0.0, 960.0], [0.0, 1500.0, 540.0], [0.0, 0.0, 1.0]], 1920, 1080),
                    "CAM_B": ([[800.0, 0.0, 640.0], [0.0, 800.0, 400.0], [0.0, 0.0, 1.0]], 1280, 800),
                    "CAM_C": ([[800.0, 0.0, 640.0], [0.0, 800.0, 400.0], [0.0, 0.0, 1.0]], 1280, 800)},
        distortion={"CAM_A": [0.0] * 14, "CAM_B": [0.0] * 14, "CAM_C": [0.0] * 14})

def device():
    # An endless IMU stream: the worker always has something to read.
    def imu():
        k = 0
        while True:
            t = 10.0 + k / 30.0
            yield dai.IMUData([dai.IMUPacket(dai.IMUReport(t, 0.0, 9.81, 0.0), dai.IMUReport(t, 0.0, 0.0, 0.0))])
            k += 1
    return dai.Device(outputs={"lumorix_imu": imu(), "lumorix_trackedFeatures": [], "lumorix_depth": []},
                      calibration=calibration())

RECORDING = os.path.join(os.environ["EXIT_STRESS_TMP"], "rec-%d-%d" % (os.getpid(), RUN))

def pipeline():
    return ld.Pipeline(dai.Pipeline(), recordingOnly=True, recordingFolder=RECORDING)

IDENTITY = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
"""

# The SLAM replay's configuration: a map saved into the temporary folder.
SLAM = '{"useSlam": True, "mapSavePath": os.path.join(os.environ["EXIT_STRESS_TMP"], "map-%d.bin" % os.getpid())}'


def daemon_run(local, callbacks, slam):
    make = "lumorix.Replay(FOLDER%s%s)" % (", lambda output: None" if slam and callbacks else "",
                                          (", configuration=" + SLAM) if slam else "")
    # Without callbacks main ends once the run has begun.
    setup = "replay.setOutputCallback(lambda output: seen.set())" if callbacks else "seen.set()"
    if local:
        start = """
def run():
    replay = %s
    %s
    replay.runReplay()
threading.Thread(target=run, daemon=True).start()
""" % (make, setup)
    else:
        start = """
replay = %s
%s
threading.Thread(target=replay.runReplay, daemon=True).start()
""" % (make, setup)
    return """
seen = threading.Event()
%s
seen.wait(10)
time.sleep(0.1 * (RUN %% 4))
main_ends()
""" % start


ROWS = {}
for slam in (False, True):
    for callbacks in ((False, True) if not slam else (True,)):
        for local in (False, True):
            ROWS["daemon runReplay, %s%s, %s" % ("SLAM, " if slam else "",
                                                 "callbacks" if callbacks else "no callbacks",
                                                 "local" if local else "global")] = daemon_run(local, callbacks, slam)

ROWS["daemon threads looping on close()"] = """
replay = lumorix.Replay(FOLDER)
seen = first_output(replay)
threading.Thread(target=replay.runReplay, daemon=True).start()
seen.wait(10)
def closing():
    while True:
        replay.close()
for _ in range(4):
    threading.Thread(target=closing, daemon=True).start()
time.sleep(0.2)
main_ends()
"""

ROWS["daemon threads looping on the setters"] = """
replay = lumorix.Replay(FOLDER)
seen = first_output(replay)
replay.startReplay()
seen.wait(10)
def setting(k):
    f = lambda output: None
    while True:
        replay.setOutputCallback(f)
        replay.setExtendedOutputCallback(f if k % 2 else None)
for k in range(4):
    threading.Thread(target=setting, args=(k,), daemon=True).start()
time.sleep(0.2)
main_ends()
"""

ROWS["daemon threads making and dropping replays"] = """
def churn():
    while True:
        replay = lumorix.Replay(FOLDER)
        replay.setOutputCallback(lambda output: None)
        replay.startReplay()
        time.sleep(0.01)
for _ in range(3):
    threading.Thread(target=churn, daemon=True).start()
time.sleep(0.5)
main_ends()
"""

ROWS["exit during a callback"] = """
inside = threading.Event()
def slow(output):
    inside.set()
    time.sleep(0.3)
replay = lumorix.Replay(FOLDER, lambda output: time.sleep(0.05))
replay.setOutputCallback(slow)
replay.startReplay()
inside.wait(10)
main_ends()
"""

ROWS["exit during a callback that drops the last reference"] = """
holder = {"replay": lumorix.Replay(FOLDER)}
inside = threading.Event()
def drop(output):
    holder.pop("replay", None)
    inside.set()
    time.sleep(0.2)
holder["replay"].setOutputCallback(drop)
holder["replay"].startReplay()
inside.wait(10)
main_ends()
"""

for action in ("exit", "close()", "del"):
    for started in (False, True):
        ROWS["fork then %s, replay %s" % (action, "started" if started else "never started")] = """
replay = lumorix.Replay(FOLDER)
%s
pid = os.fork()
if pid == 0:
    %s
    # A replay of the child's own works as usual.
    own = lumorix.Replay(FOLDER)
    own.setPlaybackSpeed(-1)
    own.setOutputCallback(lambda output: None)
    own.startReplay()
    own.close()
    sys.exit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
replay.close()
main_ends()
""" % ("seen = first_output(replay)\nreplay.startReplay()\nseen.wait(10)" if started else "",
       {"exit": "pass", "close()": "replay.close()", "del": "del replay\n    gc.collect()"}[action])

for call in ("addTrigger", "addAbsolutePose", "addGnss", "startSession", "close"):
    ROWS["device session: daemon thread looping on %s" % call] = DAI_PRELUDE + """
p = pipeline()
session = p.startSession(device())
pose = lumorix.Pose.fromMatrix(1.0, [[1.0, 0, 0, 0], [0, 1.0, 0, 0], [0, 0, 1.0, 0], [0, 0, 0, 1.0]])
def calling():
    k = 0
    while True:
        k += 1
        try:
            %s
        except RuntimeError:
            pass
for _ in range(2):
    threading.Thread(target=calling, daemon=True).start()
time.sleep(0.2)
main_ends()
""" % {"addTrigger": "session.addTrigger(float(k), k)",
       "addAbsolutePose": "session.addAbsolutePose(pose, IDENTITY, 0.1)",
       "addGnss": "session.addGnss(float(k), lumorix.WgsCoordinates(), IDENTITY)",
       "startSession": "p.startSession(device()).close()",
       "close": "session.close()"}[call]

ROWS["device session: last reference dropped in a hook"] = DAI_PRELUDE + """
holder = {}
dropped = threading.Event()
def hook(message):
    if holder.pop("session", None) is not None:
        dropped.set()
p = pipeline()
p.hooks.imu = hook
holder["session"] = p.startSession(device())
assert dropped.wait(10)
gc.collect()
time.sleep(0.1)
main_ends()
"""

ROWS["device session: Ctrl+C in waitForOutput"] = DAI_PRELUDE + """
session = pipeline().startSession(device())
threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    session.waitForOutput()
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("no KeyboardInterrupt")
session.close()
main_ends()
"""

ROWS["device session: waitForOutput in a hook is refused"] = DAI_PRELUDE + """
holder = {}
errors = []
def hook(message):
    if "session" in holder and not errors:
        try:
            holder["session"].waitForOutput()
        except RuntimeError as e:
            errors.append(str(e))
p = pipeline()
p.hooks.imu = hook
holder["session"] = p.startSession(device())
deadline = time.monotonic() + 5
while not errors and time.monotonic() < deadline:
    time.sleep(0.01)
holder["session"].close()
assert errors and "called from a callback or hook" in errors[0], errors
main_ends()
"""



# Fork during a recording: the recording's encoder is fed through a pipe that
# no forked child may keep open. Each run first times close() of a recording
# without a fork, then of one with the fork, and fails (status 3) when the
# second takes more than 1 s longer. With FORK_STRESS_TIMES set, each run
# appends "<row> <without> <with>" (seconds) to that file.
FORK_PRELUDE = DAI_PRELUDE + r"""
import multiprocessing

def recording_device():
    # Endless IMU, tracked features and depth: the depth video's encoder runs.
    def endless(make):
        k = 0
        while True:
            yield make(k)
            k += 1
    imu = lambda k: dai.IMUData([dai.IMUPacket(dai.IMUReport(10.0 + k / 30.0, 0.0, 9.81, 0.0),
                                               dai.IMUReport(10.0 + k / 30.0, 0.0, 0.0, 0.0))])
    features = lambda k: dai.TrackedFeatures(k, 10.0 + k / 30.0, [dai.TrackedFeature(1, 5.0, 6.0)])
    depth = lambda k: dai.ImgFrame(640 * 400 * 2, k, 10.0 + k / 30.0, width=640, height=400, exposure_us=8000)
    return dai.Device(outputs={"lumorix_imu": endless(imu), "lumorix_trackedFeatures": endless(features),
                               "lumorix_depth": endless(depth)}, calibration=calibration())

def recording(name):
    folder = RECORDING + "-" + name
    session = ld.Pipeline(dai.Pipeline(), recordingOnly=True, recordingFolder=folder).startSession(recording_device())
    deadline = time.monotonic() + 10
    while not os.path.exists(os.path.join(folder, "data.mkv")) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert os.path.exists(os.path.join(folder, "data.mkv")), "no video was started"
    time.sleep(0.3)  # frames through the encoder
    return session

def timed_close(session):
    start = time.monotonic()
    session.close()
    return time.monotonic() - start

def quiet_child():
    # The harness waits for the end of our output: a child keeps none of it.
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)

def fork_child(seconds):
    pid = os.fork()
    if pid == 0:
        quiet_child()
        time.sleep(seconds)
        os._exit(0)
    return pid

def check(row, without, with_fork):
    if os.environ.get("FORK_STRESS_TIMES"):
        with open(os.environ["FORK_STRESS_TIMES"], "a") as f:
            f.write("%s %.3f %.3f\n" % (row.replace(" ", "_"), without, with_fork))
    if with_fork > without + 1.0:
        print("close() took %.2f s, %.2f s without the fork" % (with_fork, without), file=sys.stderr)
        sys.exit(3)
"""


def fork_recording_rows():
    rows = {}
    rows["recording: child forked, living 5 s, then close()"] = FORK_PRELUDE + """
without = timed_close(recording("plain"))
session = recording("forked")
fork_child(5)
check("child", without, timed_close(session))
main_ends()
"""
    rows["recording: multiprocessing.Pool made, then close()"] = FORK_PRELUDE + """
without = timed_close(recording("plain"))
session = recording("pool")
pool = multiprocessing.Pool(2, initializer=quiet_child)
assert pool.map(abs, range(-4, 0)) == [4, 3, 2, 1]
check("pool", without, timed_close(session))
pool.terminate()
pool.join()
main_ends()
"""
    # At the interpreter's end the session is closed by the module: compare
    # the exit figures of these rows with those of the first one.
    rows["recording: no fork, interpreter's end"] = FORK_PRELUDE + """
session = recording("plain")
main_ends()
"""
    rows["recording: child forked, living 5 s, interpreter's end"] = FORK_PRELUDE + """
session = recording("forked")
fork_child(5)
main_ends()
"""
    rows["recording: multiprocessing.Pool made, interpreter's end"] = FORK_PRELUDE + """
session = recording("pool")
pool = multiprocessing.Pool(2, initializer=quiet_child)
assert pool.map(abs, range(-4, 0)) == [4, 3, 2, 1]
main_ends()
"""
    return rows


ROWS.update(fork_recording_rows())


# Reference cycles through callbacks: an owner whose bound methods are the
# callbacks of the replay or session it holds, dropped and collected (on the
# main thread, in a callback of another replay or a hook of another session,
# or left to the interpreter's exit). Collected, the replay or session is
# closed: its threads end, no callback comes within 1 s, the map is saved,
# the device is free.
CYCLE_PRELUDE = r"""
import weakref
calls = []

def tasks():
    return len(os.listdir("/proc/self/task"))

def wait_for(condition, seconds=20.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)

MAP = os.path.join(os.environ["EXIT_STRESS_TMP"], "cycle-map-%d.bin" % os.getpid())

collect, collected = threading.Event(), threading.Event()

def collecting(name):
    # A callback no owner refers to: collects on its own thread once asked.
    def callback(message):
        calls.append("final map" if getattr(message, "finalMap", False) else name)
        if collect.is_set() and not collected.is_set():
            gc.collect()
            collected.set()
    return callback

class ReplayOwner:
    def __init__(self, mapper=None):
        self.replay = lumorix.Replay(FOLDER, mapper or self.on_map,
                                     configuration={"useSlam": True, "mapSavePath": MAP})
        self.replay.setOutputCallback(self.on_output)
        self.replay.startReplay()
    def on_output(self, output):
        calls.append("output")
    def on_map(self, output):
        calls.append("final map" if output.finalMap else "map")

class SessionOwner:
    def __init__(self, device, imu=None):
        self.pipeline = ld.Pipeline(dai.Pipeline(), ld.Configuration(recordingOnly=True, recordingFolder=RECORDING),
                                    self.on_map)
        self.pipeline.hooks.imu = imu or self.on_imu
        self.pipeline.hooks.depth = self.on_imu
        self.session = self.pipeline.startSession(device)
    def on_imu(self, message):
        calls.append("imu")
    def on_map(self, output):
        calls.append("map")

def in_a_callback(run):
    # Runs `run` inside an output callback of another replay.
    done = threading.Event()
    def callback(output):
        if not done.is_set():
            run()
            done.set()
    other = lumorix.Replay(FOLDER)
    other.setOutputCallback(callback)
    other.startReplay()
    assert done.wait(20)
    other.close()

def in_a_hook(run):
    # Runs `run` in a hook of another session (on its worker).
    done = threading.Event()
    def hook(message):
        if not done.is_set():
            run()
            done.set()
    p = ld.Pipeline(dai.Pipeline(), recordingOnly=True)
    p.hooks.imu = hook
    with p.startSession(device()):
        assert done.wait(20)

def check_closed(before):
    wait_for(lambda: tasks() == before)
    count = len(calls)
    time.sleep(1.0)
    assert len(calls) == count, "%d callbacks after the collection" % (len(calls) - count)
"""


def cycle_row(kind, collector):
    own = "collecting(%r)" % ("map" if kind == "replay" else "imu") if collector == "own thread" else ""
    if kind == "replay":
        make = "owner = ReplayOwner(%s)\nwait_for(lambda: \"map\" in calls)" % own
        # Collected on its own thread, its callbacks go before it ends.
        after = "assert os.path.getsize(MAP) > 0\n" + (
            "" if own else "assert calls[-1] == \"final map\", calls[-3:]\n")
        elsewhere = "in_a_callback(gc.collect)"
    else:
        make = "dev = device()\nowner = SessionOwner(dev, %s)\nwait_for(lambda: calls.count(\"imu\") > 3)" % own
        after = "ld.Pipeline(dai.Pipeline(), recordingOnly=True).startSession(dev).close()"
        elsewhere = "in_a_hook(gc.collect)"
    if own:
        # (A replay that reached its end first delivered its final map.)
        elsewhere = "collect.set()\nif not collected.wait(20):\n    assert \"final map\" in calls\n    gc.collect()"
    if collector == "exit":
        # Never collected before the exit hook closes it.
        return DAI_PRELUDE + CYCLE_PRELUDE + make + "\ndel owner\ntime.sleep(0.05 * (RUN % 4))\nmain_ends()\n"
    return DAI_PRELUDE + CYCLE_PRELUDE + """
before = tasks()
%s
time.sleep(0.05 * (RUN %% 4))
alive = weakref.ref(owner)
del owner
%s
assert alive() is None, "not collected"
check_closed(before)
%s
main_ends()
""" % (make, "gc.collect()" if collector == "main thread" else elsewhere, after)


for kind in ("replay", "session"):
    for collector in ("main thread", "callback thread", "exit", "own thread"):
        ROWS["cycle: %s of a dropped owner, collected %s" % (
            kind, {"main thread": "on the main thread", "callback thread":
                   "in another's callback" if kind == "replay" else "in another session's hook",
                   "own thread": "on its own thread", "exit": "at exit"}[collector])] = cycle_row(kind, collector)


def make_recording(module_dir, folder):
    code = """
import sys, _lumorix_testing, recording
stereo = _lumorix_testing.StereoSequence(duration=5.0, width=320, height=240)
recording.write_recording(sys.argv[1], stereo, configuration="outputOnInit: true\\n")
"""
    subprocess.run([sys.executable, "-c", code, folder], check=True, env=environment(module_dir, folder))


def environment(module_dir, tmp):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(module_dir), str(REPO / "wrappers" / "oak" / "testing"),
                                         str(REPO / "wrappers" / "oak" / "python" / "tests")])
    env["EXIT_STRESS_TMP"] = tmp
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_once(code, folder, run, env, limit):
    """(status or None when killed at the limit, seconds from main's end to the exit or None, stderr tail).
    The run's files (recordings, maps) go to a folder of its own, removed when it ends: the recording rows
    write a few hundred megabytes each."""
    env = dict(env)
    env["EXIT_STRESS_TMP"] = tempfile.mkdtemp(prefix="run-%d-" % run, dir=env["EXIT_STRESS_TMP"])
    try:
        process = subprocess.Popen([sys.executable, "-c", code, folder, str(run)], env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = process.communicate(timeout=limit)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            out, err = process.communicate()
            return None, None, err[-400:]
        ended = time.monotonic()
    finally:
        shutil.rmtree(env["EXIT_STRESS_TMP"], ignore_errors=True)
    main_end = [float(line.split()[1]) for line in out.splitlines() if line.startswith("MAIN_ENDS ")]
    return process.returncode, (ended - main_end[-1]) if main_end else None, err[-400:]


def percentile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(REPO / "build"))
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--limit", type=float, default=20.0)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--rows", default="")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    rows = {name: code for name, code in ROWS.items() if re.search(args.rows, name)}
    if args.list:
        print("\n".join(rows))
        return 0
    module_dir = pathlib.Path(args.build) / "wrappers" / "oak" / "python"
    failed = False
    figures = {}
    with tempfile.TemporaryDirectory(prefix="exit-stress-") as tmp:
        folder = os.path.join(tmp, "recording")
        os.mkdir(folder)
        make_recording(module_dir, folder)
        env = environment(module_dir, tmp)
        print("%-58s %5s %8s %8s %9s %9s" % ("row", "runs", "non-zero", "killed", "exit p50", "exit p95"))
        for name, code in rows.items():
            code = textwrap.dedent(PRELUDE) + textwrap.dedent(code)
            with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
                results = list(pool.map(lambda k: run_once(code, folder, k, env, args.limit), range(args.runs)))
            nonzero = [r for r in results if r[0] not in (None, 0)]
            killed = [r for r in results if r[0] is None]
            exits = [r[1] for r in results if r[0] == 0 and r[1] is not None]
            figures[name] = {"runs": len(results), "nonzero": len(nonzero), "killed": len(killed),
                             "statuses": sorted({r[0] for r in nonzero}),
                             "exit_p50": percentile(exits, 0.5), "exit_p95": percentile(exits, 0.95),
                             "exit_max": max(exits) if exits else float("nan")}
            print("%-58s %5d %8d %8d %8.2fs %8.2fs" % (name[:58], len(results), len(nonzero), len(killed),
                                                        figures[name]["exit_p50"], figures[name]["exit_p95"]),
                  flush=True)
            for status, _, err in (nonzero + killed)[:2]:
                print("    status %s: %s" % (status, " | ".join(err.strip().splitlines()[-3:])), flush=True)
            failed = failed or nonzero or killed
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
