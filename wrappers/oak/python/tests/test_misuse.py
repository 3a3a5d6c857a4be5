"""Misuses of the module's objects, one table: each row runs in a child
interpreter and must end in the documented exception (or, where the row says
so, in a report on standard error). A row that ends the process fails alone
instead of taking the suite with it.

Under the sanitizers, where each child's start costs half a second, the rows
marked `together` (calls that raise or return at once and leave nothing
running) share one child, each in a namespace of its own; a row that ends
that child, or keeps it past its time, is then run again alone, so that it
still fails alone.

A row is the code the child runs (modules `lumorix`, `numpy as np` and
`_lumorix_testing as testing`, `folders`, FOLDER and TMP and the helpers of
CHILD are at hand) and what it must end in: the name of the exception that
leaves the code and the start of its message, runs of white space read as one
space and "<TMP>" as TMP (None: the code returns), and a text that standard
error must hold exactly once (None: nothing is checked there)."""

import json
import os
import shutil

import pytest

from conftest import SANITIZED, run_child

CHILD = r"""
import gc, json, math, os, pathlib, signal, sys, threading, time
import numpy as np
import lumorix, lumorix.depthai
import _lumorix_testing as testing
from replay_threads import start_and_wait_for_its_end, tasks

folders = json.loads(sys.argv[1])
# A recording and an empty folder, as path objects.
FOLDER, TMP = pathlib.Path(folders["long"]), pathlib.Path(folders["tmp"])


def replay_of(name, speed=None):
    replay = lumorix.Replay(folders[name])
    if speed is not None:
        replay.setPlaybackSpeed(speed)
    return replay


def rotation(angle, axis):
    # A rigid transform: the rotation by `angle` about `axis`, then a shift.
    a = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -a[2], a[1]], [a[2], 0, -a[0]], [-a[1], a[0], 0]])
    m = np.eye(4)
    m[:3, :3] = np.eye(3) + math.sin(angle) * k + (1 - math.cos(angle)) * k @ k
    m[:3, 3] = [1.0, -2.0, 0.5]
    return m


def setters():
    # Every property setter of the module, with the class and property name.
    for module in (lumorix, lumorix.mapping, lumorix.depthai):
        for cls_name, cls in vars(module).items():
            if isinstance(cls, type):
                for name, member in vars(cls).items():
                    if isinstance(member, property) and member.fset is not None:
                        yield cls_name, name, member.fset


def outcome(code, namespace):
    try:
        exec(compile(code, "<row>", "exec"), namespace)
    except BaseException as error:
        return [type(error).__name__, str(error)]
    return None


if sys.argv[2:3] == ["--rows"]:
    # Rows that share this child: each in a copy of these globals, its
    # objects released before the next one starts.
    for index, code in enumerate(json.loads(sys.argv[3])):
        namespace = dict(globals())
        result = outcome(code, namespace)
        namespace.clear()
        del namespace
        gc.collect()
        print("OUTCOME %d %s" % (index, json.dumps(result)), flush=True)
else:
    print("OUTCOME " + json.dumps(outcome(sys.argv[2], globals())), flush=True)
"""


def row(name, code, exception, text, stderr=None, timeout=120):
    """A hang of the child past `timeout` seconds fails the row."""
    return pytest.param(code, exception, text, stderr, timeout, False, id=name)


def together(*rows):
    """`rows`, which may share a child under the sanitizers: none checks
    standard error or the child's end, and none leaves a thread running."""
    for param in rows:
        assert param.values[3] is None, param.id
    return [pytest.param(*param.values[:5], True, id=param.id) for param in rows]


RUNNING_ELSEWHERE = "runReplay() while the replay runs: "
CLOSED = "() after close(): the replay is closed (a new Replay replays the recording again)"
RAN = "(): the replay has already run to the end of its data; a new Replay replays the recording again"
NEVER_CLOSED = "Lumorix ERROR: a replay callback raised (and close() was not called to raise it): "
ROTATION = "rotation(0.7, [1, 2, 3])"
NOT_A_ROTATION = "Pose.fromMatrix: the upper-left 3x3 block is not a rotation"
NOT_FINITE = "Pose.fromMatrix: the matrix holds a value that is not finite: "
# A run timed: it must return at once, without an exception.
RETURNS_AT_ONCE = """%s
start = time.monotonic()
replay.runReplay()
assert time.monotonic() - start < 0.5, time.monotonic() - start
"""
# A SLAM replay stopped by `code` (which may replace `replay`), then closed:
# the map file is there when close() returns, and the mapper received its
# final output unless it raised before.
MAP_SAVED = """
path = TMP / ("map-%%d.bin" %% os.getpid())
configuration = {"useSlam": True, "mapSavePath": path}
finals = []
replay = lumorix.Replay(FOLDER, lambda output: finals.append(output.finalMap), configuration=configuration)
replay.setPlaybackSpeed(-1)
%s
replay.close()
assert path.stat().st_size > 0
assert finals[-1:] == [True] or finals == [False], finals
"""
# SIGINT raised at the first output after the mapper's first one (the map's
# SLAM has begun, near the 60th output of 100), the number of outputs then in
# `stopped`. A fixed later output only replayed more frames first.
INTERRUPT_ONCE_MAPPED = """
outputs, stopped = [], []
def interrupt(output):
    outputs.append(output)
    if finals and not stopped:
        stopped.append(len(outputs))
        signal.raise_signal(signal.SIGINT)
replay.setOutputCallback(interrupt)
"""
RAISING_CALLBACK = """
replay = replay_of("short", -1)
called = threading.Event()
def raising(output):
    called.set()
    raise ValueError("callback failed on purpose")
replay.setOutputCallback(raising)
replay.startReplay()
assert called.wait(60)
"""

ROWS = [
    # -- Replay: one reader at a time. "long" replays for 5 s in real time.
    row("start then run", """
replay = replay_of("long")
replay.startReplay()
replay.runReplay()
""", "RuntimeError", RUNNING_ELSEWHERE + "startReplay() replays it on the replay's own thread until close()"),
    *[row(name, """
replay = replay_of("long")
reading = threading.Event()
replay.setOutputCallback(lambda output: reading.set())
first = threading.Thread(target=replay.runReplay)
first.start()
assert reading.wait(60)
try:
    replay.%s
finally:
    replay.close()
    first.join()
""" % call, "RuntimeError", text) for name, call, text in (
        ("run from two threads", "runReplay()", RUNNING_ELSEWHERE + "another thread is replaying it"),
        ("start while another thread runs", "startReplay()",
         "startReplay() while the replay runs: another thread is replaying it"))],
    # -- Replay: every call after close() but close() itself, runReplay()
    #    (which returns at once) and clearing a callback.
    *together(*[
        row("%s after close" % call.split("(")[0], "replay = replay_of('short')\nreplay.close()\nreplay." + call,
            "RuntimeError", call.split("(")[0] + CLOSED)
        for call in ("startReplay()", "setPlaybackSpeed(2.0)", "setOutputCallback(print)",
                     "setExtendedOutputCallback(print)")]),
    row("run after close returns at once", RETURNS_AT_ONCE % "replay = replay_of('long')\nreplay.close()",
        None, None, timeout=60),
    *together(
    row("close twice is harmless", "replay = replay_of('short')\nreplay.close()\nreplay.close()", None, None),
    row("no callbacks after close is harmless", "replay = replay_of('short')\nreplay.close()\n"
        "replay.setOutputCallback(None)\nreplay.setExtendedOutputCallback(None)", None, None),
    ),
    # -- Replay: it runs once; a run after the end returns at once.
    row("run again after the end returns at once", RETURNS_AT_ONCE % "replay = replay_of('short', -1)\n"
        "replay.runReplay()", None, None, timeout=60),
    row("start after the end", "replay = replay_of('short', -1)\nreplay.runReplay()\nreplay.startReplay()",
        "RuntimeError", "startReplay" + RAN),
    # -- Replay: the errors of startReplay's thread reach the caller.
    *[row("%s after start raised by close" % name, """
replay = replay_of("%s", -1)
start_and_wait_for_its_end(replay)
replay.close()
""" % name, "RuntimeError", "data.jsonl line %d" % line) for name, line in (("damaged", 9), ("truncated", 12))],
    row("callback exception, replay collected unclosed", RAISING_CALLBACK + "del replay\ngc.collect()", None, None,
        stderr=NEVER_CLOSED + "ValueError: callback failed on purpose"),
    row("callback exception, interpreter exits unclosed", RAISING_CALLBACK, None, None,
        stderr=NEVER_CLOSED + "ValueError: callback failed on purpose"),
    # -- Replay: calls from several threads neither hang nor race.
    row("start, close mid-replay on another thread, start again", """
# Unpaced, the 10 ms callback falls behind: outputs wait for delivery, which
# needs the interpreter lock, when close() joins the replay's thread.
replay = replay_of("long", -1)
delivered = []
def slow(output):
    delivered.append(output.tag)
    time.sleep(0.01)
replay.setOutputCallback(slow)
replay.startReplay()
while len(delivered) < 10:
    time.sleep(0.001)
closer = threading.Thread(target=replay.close)
closer.start()
time.sleep(0.05)
try:
    replay.startReplay()
finally:
    closer.join()
""", "RuntimeError", "startReplay" + CLOSED, timeout=60),
    row("close, then clear the callbacks while a run on another thread finishes", """
replay = replay_of("long")
delivered = []
reading = threading.Event()
def slow(output):
    delivered.append(output.tag)
    reading.set()
    time.sleep(0.01)
replay.setOutputCallback(slow)
runner = threading.Thread(target=replay.runReplay)
runner.start()
assert reading.wait(60)
replay.close()
at_close = len(delivered)
replay.setOutputCallback(None)
replay.setExtendedOutputCallback(None)
runner.join(30)
assert not runner.is_alive()
assert len(delivered) == at_close and at_close < 100, (len(delivered), at_close)
""", None, None, timeout=60),
    row("callbacks replaced while another thread runs the replay", """
replay = replay_of("brief", -1)
calls = []
runner = threading.Thread(target=replay.runReplay)
runner.start()
swaps = 0
while runner.is_alive():
    replay.setOutputCallback(None if swaps % 3 == 2 else (lambda output, n=swaps: calls.append(n)))
    replay.setExtendedOutputCallback(lambda output, frames, n=swaps: calls.append(n))
    swaps += 1
runner.join()
replay.close()
assert calls and swaps > 10, (len(calls), swaps)
""", None, None, timeout=60),
    # -- Replay: the map it was asked to save is saved however it ends.
    row("map saved after Ctrl+C", MAP_SAVED % (INTERRUPT_ONCE_MAPPED + """try:
    replay.runReplay()
except KeyboardInterrupt:
    assert stopped and len(outputs) < 100, (stopped, len(outputs))
else:
    raise AssertionError("not interrupted")
"""), None, None),
    # -- Replay: close() on the replay's own thread (a signal handler during
    #    runReplay(), a callback) only asks it to stop; the replay ends at its
    #    next record as at the end of its data.
    row("close in a SIGINT handler during runReplay", MAP_SAVED % (INTERRUPT_ONCE_MAPPED + """
signal.signal(signal.SIGINT, lambda *args: replay.close())
replay.runReplay()
assert stopped and stopped[0] <= len(outputs) < 100, (stopped, len(outputs))
assert finals[-1:] == [True], finals
"""), None, None, timeout=90),
    *[row("close in the %s callback" % kind, MAP_SAVED % ("""
outputs, stopped = [], []
def stop(output):
    outputs.append(output)
    if finals and not stopped:  # the map's SLAM has begun
        stopped.append(len(outputs))
        replay.close()
replay.%s(%s)
%s
assert stopped and stopped[0] <= len(outputs) < 100, (stopped, len(outputs))
""" % (setter, callback, run)), None, None, timeout=90)
      for kind, setter, callback, run in (
          ("output", "setOutputCallback", "stop", "replay.runReplay()"),
          ("extended output", "setExtendedOutputCallback", "lambda output, frames: stop(output)",
           "start_and_wait_for_its_end(replay)"))],
    # -- Replay: the holder's reference dropped inside a callback of the
    #    replay (a mapper or output callback). After startReplay() it is the
    #    last one: the process goes on, and the replay is closed elsewhere,
    #    its map saved. Under runReplay() on another thread the run holds the
    #    replay (its `self`) until it returns: the run goes on to the end, and
    #    the runner's drop closes the replay, off its threads, its map saved.
    #    They read "slam", whose run to the end is a quarter shorter; the
    #    output callback drops the reference once the mapper has had its
    #    first output (SLAM has begun).
    *[row("%s reference dropped in the %s callback, %s" % (
              "holder's" if "runReplay" in how else "last", kind, how), """
path = TMP / ("map-%%d.bin" %% os.getpid())
holder = {}
dropped, mapped = threading.Event(), threading.Event()
def drop(output):
    if holder.pop("replay", None) is not None:
        dropped.set()
mapper = %s
holder["replay"] = lumorix.Replay(folders["slam"], mapper, configuration={"useSlam": True, "mapSavePath": path})
holder["replay"].setPlaybackSpeed(-1)
%s
%s
assert dropped.wait(60)
deadline = time.monotonic() + 60
while not (path.exists() and path.stat().st_size > 0):
    assert time.monotonic() < deadline, "no map"
    time.sleep(0.05)
gc.collect()
""" % (mapper, setter, run), None, None, timeout=120)
      for kind, mapper, setter in (
          ("mapper", "drop", ""),
          ("output", "lambda output: mapped.set()",
           "holder['replay'].setOutputCallback(lambda output: mapped.is_set() and drop(output))"))
      for how, run in (
          ("after startReplay", "holder['replay'].startReplay()"),
          ("while runReplay on another thread holds the replay",
           "runner = threading.Thread(target=lambda replay=holder['replay']: replay.runReplay())\nrunner.start()"))],
    row("last reference dropped in a callback, no SLAM", """
holder = {"replay": replay_of("long", -1)}
dropped = threading.Event()
def drop(output):
    if holder.pop("replay", None) is not None:
        dropped.set()
holder["replay"].setOutputCallback(drop)
holder["replay"].startReplay()
assert dropped.wait(60)
gc.collect()
time.sleep(0.5)
""", None, None),
    # -- Replay: the interpreter exits while a daemon thread is inside
    #    runReplay() (the replay global, or local to the thread, whose frame
    #    then drops the last reference), and while daemon threads keep
    #    calling close() and the setters: the exit hook closes the replay and
    #    the interpreter gate, and waits only for the threads inside it; the
    #    others stay out of the finalizing interpreter (the child's exit
    #    status is 0, within seconds). tools/exit_stress.py runs these cases
    #    hundreds of times.
    *[row("interpreter exit beside a daemon runReplay, %s" % where, """
reading = threading.Event()
def run():
    replay = replay_of("long")
    replay.setOutputCallback(lambda output: reading.set())
    replay.runReplay()
%s
assert reading.wait(60)
""" % start, None, None) for where, start in (
        ("global", "replay = replay_of('long')\nreplay.setOutputCallback(lambda output: reading.set())\n"
                   "threading.Thread(target=replay.runReplay, daemon=True).start()"),
        ("local", "threading.Thread(target=run, daemon=True).start()"))],
    row("interpreter exit beside daemon threads looping on close() and the setters", """
replay = replay_of("long")
reading = threading.Event()
replay.setOutputCallback(lambda output: reading.set())
replay.startReplay()
assert reading.wait(60)
def closing():
    while True:
        replay.close()
def setting():
    while True:
        replay.setOutputCallback(None)
        replay.setExtendedOutputCallback(None)
for target in (closing, setting, setting):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.1)
""", None, None, timeout=30),
    # -- fork: the child has none of the parent's threads. It passes the
    #    parent's replays by (close() and del do nothing, the exit hook
    #    skips them), its other methods raise naming the parent, and the
    #    child's own replays work as usual.
    row("fork: the child passes the parent's replays by", """
started, idle = replay_of("long"), replay_of("short")
reading = threading.Event()
started.setOutputCallback(lambda output: reading.set())
started.startReplay()
assert reading.wait(60)
pid = os.fork()
if pid == 0:
    try:
        started.close()
        try:
            idle.runReplay()
        except RuntimeError as e:
            assert str(e).startswith("Lumorix SDK:  error: Replay.runReplay() in a forked child: the object was "
                                     "made by process %d before fork()" % os.getppid()), str(e)
        else:
            raise AssertionError("no error")
        del idle
        gc.collect()
        # The child's own replay runs unsanitized only. ThreadSanitizer ends
        # a child that starts threads after a fork of a process with threads;
        # clang 14's AddressSanitizer allocator takes no lock across fork(),
        # so a child forked while one of the parent's replay threads held it
        # waits for ever in its next allocation of that size (seen in the
        # PNG reader of the child's replay).
        if not any(runtime in os.environ.get("LD_PRELOAD", "") for runtime in ("tsan", "asan")):
            own = replay_of("short", -1)
            outputs = []
            own.setOutputCallback(outputs.append)
            own.runReplay()
            own.close()
            assert outputs
    except BaseException:
        import traceback
        traceback.print_exc()
        os._exit(1)
    # The child's outcome is not the row's: it ends the row here, and the
    # interpreter's exit (its exit hook passes `started` by).
    sys.stdout.flush()
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    raise SystemExit(0)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
started.close()
""", None, None, timeout=60),
    row("map saved after a raising mapper callback", MAP_SAVED % """
def mapper(output):
    finals.append(output.finalMap)
    raise ValueError("mapper failed on purpose")
replay = lumorix.Replay(FOLDER, mapper, configuration=configuration)
replay.setPlaybackSpeed(-1)
try:
    replay.runReplay()
except ValueError:
    assert finals == [False], finals
else:
    raise AssertionError("no exception")
""", None, None),
    # -- Replay: the playback speed is a number (0 and below: unpaced).
    *together(
    *[row("speed %s" % value, "replay_of('short').setPlaybackSpeed(float('%s'))" % value, "ValueError",
          "setPlaybackSpeed(%s): the speed must be a finite number" % value) for value in ("nan", "inf", "-inf")],
    row("speed 0 and -1 are unpaced", "replay = replay_of('short', 0.0)\nreplay.setPlaybackSpeed(-1.0)",
        None, None),

    # -- Arguments the binding refuses: Pose.fromMatrix of a matrix that is
    #    not a rotation, Path objects and numpy scalars in a replay's
    #    configuration, keys that are not strings.
    row("fromMatrix scaled", "m = %s; m[:3, :3] *= 1.01; lumorix.Pose.fromMatrix(0.0, m)" % ROTATION,
        "ValueError", NOT_A_ROTATION + " (tolerance 0.001"),
    row("fromMatrix sheared", "m = %s; m[0, 1] += 0.05; lumorix.Pose.fromMatrix(0.0, m)" % ROTATION,
        "ValueError", NOT_A_ROTATION),
    row("fromMatrix zero block", "lumorix.Pose.fromMatrix(0.0, np.diag([0.0, 0.0, 0.0, 1.0]))",
        "ValueError", NOT_A_ROTATION),
    row("fromMatrix reflection", "lumorix.Pose.fromMatrix(0.0, %s @ np.diag([1.0, 1.0, -1.0, 1.0]))" % ROTATION,
        "ValueError", "Pose.fromMatrix: the upper-left 3x3 block is a reflection, not a rotation: its determinant "
        "is -1"),
    row("fromMatrix nan", "m = %s; m[1, 2] = float('nan'); lumorix.Pose.fromMatrix(0.0, m)" % ROTATION,
        "ValueError", NOT_FINITE + "nan"),
    row("fromMatrix inf translation", "m = np.eye(4); m[2, 3] = float('-inf'); lumorix.Pose.fromMatrix(0.0, m)",
        "ValueError", NOT_FINITE + "-inf"),
    # A rotation given in single precision is one: a unit quaternion that
    # gives the matrix back.
    row("fromMatrix float32 rotation",
        "m = %s; p = lumorix.Pose.fromMatrix(1.0, m.astype(np.float32)); q = p.orientation\n"
        "assert abs(math.sqrt(q.w ** 2 + q.x ** 2 + q.y ** 2 + q.z ** 2) - 1) < 1e-12\n"
        "assert np.abs(p.asMatrix() - m).max() < 1e-6" % ROTATION, None, None),
    # File and folder names as path objects.
    row("replay of a path object", "lumorix.Replay(FOLDER).close()", None, None),
    row("replay of a missing path object", "lumorix.Replay(TMP / 'missing')",
        "RuntimeError", "Could not open <TMP>/missing/data.jsonl"),
    row("path object as a configuration value",
        "c = {'useSlam': True, 'mapSavePath': TMP / 'map.bin'}\n"
        "assert testing.configurationYaml(c) == '\"useSlam\": !!bool true\\n\"mapSavePath\": !!str \"%s\"\\n' "
        "% (TMP / 'map.bin')\n"
        "lumorix.Replay(str(FOLDER), configuration=c).close()", None, None),
    row("path objects for Configuration's paths",
        "c = lumorix.depthai.Configuration(recordingFolder=TMP / 'rec', mapLoadPath=TMP / 'in.bin')\n"
        "c.mapSavePath = TMP / 'out.ply'; c.aprilTagPath = TMP / 'tags.json'\n"
        "assert [c.recordingFolder, c.mapLoadPath, c.mapSavePath, c.aprilTagPath] == "
        "[str(TMP / n) for n in ('rec', 'in.bin', 'out.ply', 'tags.json')]", None, None),
    row("number for a Configuration path", "lumorix.depthai.Configuration().recordingFolder = 3",
        "TypeError", "recordingFolder(): incompatible function arguments."),
    # numpy scalars in a configuration dictionary count by the kind they hold.
    row("numpy scalars by kind",
        "y = testing.configurationYaml({'a': np.bool_(True), 'b': np.int8(-3), 'c': np.uint64(7), "
        "'d': np.float32(0.25), 'e': np.float64(1e-7), 'f': [np.bool_(False), np.float16(2)]})\n"
        "assert y == '\"a\": !!bool true\\n\"b\": !!int -3\\n\"c\": !!int 7\\n\"d\": !!float 0.25\\n"
        "\"e\": !!float 1e-07\\n\"f\": [!!bool false, !!float 2.0]\\n', y", None, None),
    row("numpy scalars in a replay",
        "lumorix.Replay(FOLDER, configuration={'useSlam': np.bool_(False), 'outputOnInit': np.bool_(True), "
        "'maxMonoTrackFraction': np.float32(0.5), 'opticalFlowWindowSize': np.int64(21)}).close()", None, None),
    row("numpy bool for an integer key",
        "lumorix.Replay(FOLDER, configuration={'opticalFlowWindowSize': np.bool_(True)})",
        "ValueError", "invalid integer value for opticalFlowWindowSize: true (given as bool)"),
    row("numpy complex refused", "lumorix.Replay(FOLDER, configuration={'maxMonoTrackFraction': np.complex64(1)})",
        "TypeError", "configuration value of key 'maxMonoTrackFraction' has type complex64"),
    # Keys that are not text: a failed conversion (RuntimeError) naming the
    # type, before anything is built.
    *[row("%s key" % kind, code, "RuntimeError", "configuration keys must be str, not " + kind)
      for kind, code in (("int", "lumorix.Replay(FOLDER, configuration={'useSlam': True, 1: 2})"),
                         ("tuple", "lumorix.Replay(FOLDER, configuration={(1, 2): 3})"),
                         ("PosixPath", "testing.configurationYaml({TMP: 1})"),
                         ("NoneType", "lumorix.depthai.Configuration().internalParameters = {None: 'x'}"))],
    row("bytes key", "assert testing.configurationYaml({b'useSlam': True}) == '\"useSlam\": !!bool true\\n'",
        None, None),
    # A NUL in a name would end the C string early ("run.bin\0.tmp" wrote
    # run.bin): refused naming the key or argument, and nothing is written.
    *[row("NUL in %s" % key, """
c = {'useSlam': True, 'meshEnabled': True, '%s': %s(str(TMP / 'run.bin') + '\\x00.tmp')}
try:
    lumorix.Replay(FOLDER, configuration=c).close()
finally:
    assert not [name for name in os.listdir(TMP) if name.startswith('run')], os.listdir(TMP)
""" % (key, kind), "ValueError", "invalid string value for %s: embedded null character" % key)
      for key, kind in (("mapSavePath", "str"), ("meshSavePath", "str"), ("mapLoadPath", "str"),
                        ("debugMapPath", "str"), ("aprilTagPath", "pathlib.Path"))],
    row("NUL in a string list", "lumorix.Replay(FOLDER, configuration={'parameterSets': ['none', 'a\\x00b']})",
        "ValueError", "invalid string value for std::vector<parameterSets>: embedded null character"),
    *[row("NUL in the folder (%s)" % kind, "lumorix.Replay(%s(str(FOLDER) + '\\x00/elsewhere'))" % kind,
          "ValueError", "folder: embedded null character") for kind in ("str", "pathlib.Path")],
    row("NUL in a Configuration path", "c = lumorix.depthai.Configuration(mapSavePath='a.bin')\n"
        "try:\n    c.mapSavePath = 'run.bin\\x00.tmp'\nfinally:\n    assert c.mapSavePath == 'a.bin'",
        "ValueError", "mapSavePath: embedded null character"),
    ),
    # -- Messages quoting bytes that are not UTF-8 (a damaged line, a folder,
    #    a map file's version block) keep their type and their text, the
    #    other bytes written \xNN.
    *[row("line that is not UTF-8, %s" % road, code, "RuntimeError",
          'data.jsonl line 9: Malformed JSON line: '
          '{"sensor":{"type":"gyr\\xff\\xfe","values":[1.0,2.0,3.0]},"time":1}')
      for road, code in (("runReplay", "replay_of('not_utf8', -1).runReplay()"),
                         ("startReplay", "replay = replay_of('not_utf8', -1)\n"
                                         "start_and_wait_for_its_end(replay)\nreplay.close()"))],
    *together(
    *[row("folder that is not UTF-8, as %s" % kind, """
folder = os.path.join(os.fsencode(TMP), b'rec\\xff\\xc3')
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folders['short'], 'calibration.json'), 'rb') as source:
    pathlib.Path(os.fsdecode(folder), 'calibration.json').write_bytes(source.read())
lumorix.Replay(%s)
""" % code, "RuntimeError", "Could not open <TMP>/rec\\xff\\xc3/data.jsonl.")
      for kind, code in (("bytes", "folder"), ("str", "os.fsdecode(folder)"),
                         ("path", "pathlib.Path(os.fsdecode(folder))"))],
    # A damaged map file to load: named in every error, its version block
    # quoted whole (a NUL does not end it) and short (32 bytes at most).
    *[row("map file %s" % name, """
path = pathlib.Path(os.fsdecode(os.path.join(os.fsencode(TMP), %r)))
path.write_bytes(b''.join(v.to_bytes(4, 'little') for v in %r) + bytes(%d))
lumorix.Replay(FOLDER, configuration={'useSlam': True, 'fixedMap': True, 'mapLoadPath': path})
""" % (file, version, padding), "RuntimeError", message % ("<TMP>/" + file.decode(errors="backslashreplace")))
      for name, file, version, padding, message in (
          ("whose version is not UTF-8", b"version.bin", (3, 0x31, 0xff, 0xc3), 64,
           "Binary map version (1\\xff\\xc3) must be the same as the SDK version (1.23.0) in %s"),
          ("whose version holds a NUL", b"nul.bin", (6, 0x61, 0x67, 0xfe, 0x72, 0x65, 0), 64,
           "Binary map version (ag\\xfere\\x00) must be the same as the SDK version (1.23.0) in %s"),
          ("whose version length is huge", b"huge.bin", (0x7fffffff,) + (0xfe,) * 80, 0,
           "Binary map version (" + "\\xfe" * 32 + "...) must be the same as the SDK version (1.23.0) in %s"),
          ("cut short, its name not UTF-8", b"cut\xff.bin", (6, 0x31, 0x2e, 0x32, 0x33, 0x2e, 0x30), 4,
           "failed to read map from %s"))],
    row("key that is not UTF-8", "lumorix.Replay(FOLDER, configuration={b'useSlam\\xff': True})",
        "RuntimeError", "invalid parameter(s): useSlam\\xff"),
    # A recording folder's configuration file that the parser refuses: the
    # file named, the bytes that are not UTF-8 written \xNN, a NUL reported
    # as a string's NUL is.
    *[row("vio_config.yaml with %s" % name, """
import shutil
top = pathlib.Path(os.fsdecode(os.path.join(os.fsencode(TMP), b'yaml\\xfe-%s')))
shutil.rmtree(top, ignore_errors=True)
shutil.copytree(folders['short'], top / 'rec')
os.remove(top / 'rec' / 'vio_config.yaml')
(top / %r).write_bytes(%r)
lumorix.Replay(top / 'rec')
""" % (tag, file, text), exception, "<TMP>/yaml\\xfe-%s/%s: %s" % (tag, file, message))
      for name, tag, file, text, exception, message in (
          ("a bad escape", "escape", "rec/vio_config.yaml", b'useSlam: "\\\xff"\n', "RuntimeError",
           "yaml-cpp: error at line 1, column 13: unknown escape character: \\xff"),
          ("a bad escape, the parent folder's", "parent", "vio_config.yaml", b'useSlam: "\\\xff"\n',
           "RuntimeError", "yaml-cpp: error at line 1, column 13: unknown escape character: \\xff"),
          ("a NUL byte", "nul", "rec/vio_config.yaml", b'useSlam: "\\\x00"\n', "ValueError",
           "embedded null character in the YAML document at line 1, column 12"))],
    # Names as os.fsdecode gives them (bytes that are not UTF-8 as surrogate
    # escapes) are taken as the folder is: encoded back to their bytes, for
    # every key, as a str or a path object.
    *[row("name that is not UTF-8 for %s, as %s" % (key, kind), """
name = os.fsdecode(os.path.join(os.fsencode(TMP), %r))
lumorix.Replay(FOLDER, configuration={'useSlam': True, %r: True, %r: %s(name)})
""" % (file, switch, key, kind), "RuntimeError", message % ("<TMP>/" + file.decode(errors="backslashreplace")))
      for key, switch, kind, file, message in (
          ("mapLoadPath", "fixedMap", "str", b"load\xff.bin", "failed to open %s for reading"),
          ("mapLoadPath", "fixedMap", "pathlib.Path", b"load\xff.bin", "failed to open %s for reading"),
          ("aprilTagPath", "aprilTagEnabled", "str", b"tags\xff.json", "Cannot open file: %s"))],
    ),
    # A map is saved once SLAM has its first key frame: the run stops at the
    # first output after the mapper's first one.
    row("name that is not UTF-8 for mapSavePath", """
path = os.path.join(os.fsencode(TMP), b'save\\xff.bin')
mapped = threading.Event()
replay = lumorix.Replay(folders['slam'], lambda output: mapped.set(),
                        configuration={'useSlam': True, 'mapSavePath': os.fsdecode(path)})
replay.setPlaybackSpeed(-1)
replay.setOutputCallback(lambda output: mapped.is_set() and replay.close())
replay.runReplay()
replay.close()
assert mapped.is_set() and os.path.getsize(path) > 0
""", None, None),
    *together(
    row("text that is not UTF-8 for videoRecordingEncoder",
        "lumorix.Replay(FOLDER, configuration={'videoRecordingEncoder': os.fsdecode(b'ffv1 \\xff')}).close()",
        None, None),
    row("key as os.fsdecode gives it", "lumorix.Replay(FOLDER, configuration={os.fsdecode(b'useSlam\\xff'): True})",
        "RuntimeError", "invalid parameter(s): useSlam\\xff"),
    row("internalParameters as os.fsdecode gives them", """
c = lumorix.depthai.Configuration()
c.internalParameters = {os.fsdecode(b'k\\xff'): os.fsdecode(b'v\\xfe'), b'b\\xfd': 1}
assert c.internalParameters == {os.fsdecode(b'k\\xff'): os.fsdecode(b'v\\xfe'), os.fsdecode(b'b\\xfd'): '1'}
""", None, None),
    # Text that no bytes encode (a surrogate that escapes no byte): ValueError
    # naming the key.
    *[row("text that cannot be encoded, %s" % name, code, "ValueError",
          where + ": 'utf-8' codec can't encode character '\\ud800' in position %d: surrogates not allowed" % at)
      for name, code, where, at in (
          ("str value", "lumorix.Replay(FOLDER, configuration={'mapSavePath': 'map\\ud800.bin'})",
           "configuration value of key 'mapSavePath'", 3),
          ("path object", "lumorix.Replay(FOLDER, configuration={'aprilTagPath': pathlib.Path('tags\\ud800')})",
           "configuration value of key 'aprilTagPath'", 4),
          ("key", "lumorix.Replay(FOLDER, configuration={'use\\ud800Slam': True})",
           "configuration key 'use\\ud800Slam'", 3),
          ("Configuration path", "lumorix.depthai.Configuration().mapSavePath = 'a\\ud800'", "mapSavePath", 1))],
    ),
    # -- Key frames: the mapper rewrites their frames' poses on the SLAM
    #    thread. A write from Python reaches only its own copy: re-reading it,
    #    later outputs and the SDK's own objects show the map's pose, and a
    #    camera pose kept from an earlier output follows the map.
    row("a key frame's pose written in the mapper callback", """
def at(x):
    m = np.eye(4)
    m[0, 3] = x
    return m
delivered, reread, views = [], [], []
each = threading.Semaphore(0)
def callback(output):
    cameraPose = output.map.keyFrames[1].frameSet.primaryFrame.cameraPose
    views.append(cameraPose)
    delivered.append(cameraPose.pose.position.x)
    cameraPose.pose.position.x = 1e6
    pose = cameraPose.pose
    pose.position.y = -1e6
    pose.orientation.w = 0.5
    reread.append((cameraPose.pose.position.x, cameraPose.pose.position.y, cameraPose.pose.orientation.w,
                   cameraPose.getPosition().x))
    each.release()
driver = testing.MapperDriver("mono", callback=callback)
driver.addKeyFrame(1, at(1.0))
for x in (None, None, 2.0):
    if x is not None:
        driver.setPose(1, at(x))
    driver.step()
    assert each.acquire(timeout=60)
driver.finish()
mine = driver.hooked()[-1].map.keyFrames[1].frameSet.primaryFrame.cameraPose
driver.close()
assert delivered == [1.0, 1.0, 2.0, 2.0], delivered
assert reread == [(1.0, 0.0, 1.0, 1.0)] * 2 + [(2.0, 0.0, 1.0, 2.0)] * 2, reread
assert np.allclose(mine.getCameraToWorldMatrix(), at(2.0)) and mine.pose.position.y == 0.0
assert np.allclose(views[0].getCameraToWorldMatrix(), at(2.0)) and views[0].pose.position.x == 2.0
""", None, None),
    row("a key frame's pose read while the map moves", """
driver = testing.MapperDriver("mono")
driver.addKeyFrame(1, testing.rewrittenPose(0))
driver.step()
cameraPose = driver.hooked()[0].map.keyFrames[1].frameSet.primaryFrame.cameraPose
driver.startRewriting(1, 20000)
for _ in range(20000):
    p = cameraPose.pose  # one pose of the sequence, never parts of two
    k = round(p.position.x / 0.01)
    assert abs(p.position.y - 0.02 * k) < 1e-9 and abs(p.position.z - 0.03 * k) < 1e-9, (k, p.position.y)
driver.joinRewriter()
driver.finish()
driver.close()
""", None, None),
    # Property setters name the property they refuse a value for.
    *together(
    row("setter names the property", "c = lumorix.depthai.Configuration(); c.useStereo = 'yes'",
        "TypeError", "useStereo(): incompatible function arguments. The following argument types are supported: "
        "1. (self: lumorix.depthai.Configuration, useStereo: bool) -> None"),
    row("setter of a value type", "lumorix.Pose.fromMatrix(0.0, np.eye(4)).time = 'now'",
        "TypeError", "time(): incompatible function arguments. The following argument types are supported: "
        "1. (self: lumorix.Pose, time: float) -> None"),
    row("every setter names its property", """
count = 0
for cls_name, name, fset in setters():
    try:
        fset(None, object())
    except TypeError as e:
        text = str(e)
        assert text.startswith(name + '(): incompatible function arguments'), (cls_name, text)
        assert ', %s: ' % name in text and 'arg0' not in text, (cls_name, text)
        count += 1
assert count >= 49, count
""", None, None),
    ),
]


@pytest.fixture(scope="module")
def folders(small_recording, tmp_path_factory):
    """The recordings the rows read: "long" (5 s of stereo frames, 100),
    "slam" (its first 75: SLAM's first key frame comes near the 57th, the
    mapper's first output near the 60th output), "brief" (its first 20),
    "short" (its first 3 frames), "damaged" ("short" with a line that is not
    JSON as its line 9), "not_utf8" (the same with a line holding bytes that
    are not UTF-8), "truncated" ("short" ending in the middle of its line 12)
    and "tmp" (an empty folder)."""
    source = small_recording[0]
    with open(os.path.join(source, "data.jsonl")) as f:
        lines = f.readlines()
    frame_lines = [k for k, line in enumerate(lines) if '"frames"' in line]
    short = lines[:frame_lines[2] + 1]
    texts = {
        "slam": "".join(lines[:frame_lines[74] + 1]),
        "brief": "".join(lines[:frame_lines[19] + 1]),
        "short": "".join(short),
        "damaged": "".join(short[:8] + ['{"sensor":{"type":"gyroscope","values":[1.0,2.0]},"time":\n'] + short[8:]),
        "truncated": "".join(short[:11]) + short[11][:len(short[11]) // 2],
    }
    texts = {name: text.encode() for name, text in texts.items()}
    texts["not_utf8"] = b"".join(line.encode() for line in short[:8]) + \
        b'{"sensor":{"type":"gyr\xff\xfe","values":[1.0,2.0,3.0]},"time":1}\n' + \
        b"".join(line.encode() for line in short[8:])
    result = {"long": source, "tmp": str(tmp_path_factory.mktemp("tmp"))}
    for name, text in texts.items():
        folder = tmp_path_factory.mktemp(name)
        for entry in os.listdir(source):
            if entry != "data.jsonl":
                (shutil.copytree if os.path.isdir(os.path.join(source, entry)) else shutil.copy)(
                    os.path.join(source, entry), str(folder / entry))
        with open(str(folder / "data.jsonl"), "wb") as f:
            f.write(text)
        result[name] = str(folder)
    return result


@pytest.fixture(scope="module")
def shared_outcomes(folders):
    """Under the sanitizers, the outcomes of the rows marked `together`, run in
    one child (each row's code -> its outcome). Empty elsewhere, and when that
    child did not end well: then every row runs alone."""
    if not SANITIZED:
        return {}
    codes = [param.values[0] for param in ROWS if param.values[5]]
    try:
        result = run_child(CHILD, timeout=300,
                           args=[json.dumps(folders), "--rows", json.dumps(codes)])
    except pytest.fail.Exception:
        return {}
    outcomes = {}
    for line in result.stdout.splitlines():
        if line.startswith("OUTCOME "):
            index, outcome = line[len("OUTCOME "):].split(" ", 1)
            outcomes[codes[int(index)]] = json.loads(outcome)
    if result.returncode != 0 or len(outcomes) != len(set(codes)):
        return {}
    return outcomes


@pytest.mark.parametrize("code,exception,text,stderr,timeout,shared", ROWS)
def test_misuse(child, folders, shared_outcomes, code, exception, text, stderr, timeout, shared):
    if shared and code in shared_outcomes:
        outcome = shared_outcomes[code]
    else:
        result = child(CHILD, timeout=timeout, args=[json.dumps(folders), code])
        assert result.returncode == 0, "the child ended with %d:\n%s" % (result.returncode, result.stderr)
        outcomes = [line[len("OUTCOME "):] for line in result.stdout.splitlines() if line.startswith("OUTCOME ")]
        assert len(outcomes) == 1, result.stdout + result.stderr
        outcome = json.loads(outcomes[0])
        if stderr is not None:
            assert result.stderr.count(stderr) == 1, result.stderr
    if exception is None:
        assert outcome is None, outcome
    else:
        assert outcome is not None, "no exception"
        message = " ".join(outcome[1].split())
        assert outcome[0] == exception and message.startswith(text.replace("<TMP>", folders["tmp"])), outcome
