"""Misuses of the module's objects, one table: each row runs in a child
interpreter and must end in the documented exception (or, where the row says
so, in a report on standard error). A row that ends the process fails alone
instead of taking the suite with it.

A row is the code the child runs (module `lumorix`, `folders` and the helpers
of CHILD are at hand) and what it must end in: the name of the exception that
leaves the code and a text of its message (None: the code returns), and a text
that standard error must hold exactly once (None: nothing is checked there)."""

import json
import os
import shutil

import pytest

CHILD = r"""
import gc, json, os, sys, threading, time
import lumorix

folders = json.loads(sys.argv[1])


def replay_of(name, speed=None):
    replay = lumorix.Replay(folders[name])
    if speed is not None:
        replay.setPlaybackSpeed(speed)
    return replay


def tasks():
    names = {}
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as f:
                names[task] = f.read().strip()
        except OSError:
            pass
    return names


def start_and_wait_for_its_end(replay, timeout=60):
    # startReplay's thread: the new thread named "replay", or still by the
    # name of the thread that made it.
    before = tasks()
    names = ("replay", before[str(threading.get_native_id())])
    replay.startReplay()
    deadline = time.monotonic() + timeout
    while any(name in names for task, name in tasks().items() if task not in before):
        if time.monotonic() > deadline:
            raise AssertionError("startReplay's thread still runs")
        time.sleep(0.005)


try:
    exec(compile(sys.argv[2], "<row>", "exec"))
except BaseException as error:
    print("OUTCOME " + json.dumps([type(error).__name__, str(error)]), flush=True)
else:
    print("OUTCOME " + json.dumps(None), flush=True)
"""


def row(name, code, exception, text, stderr=None):
    return pytest.param(code, exception, text, stderr, id=name)


RUNNING_ELSEWHERE = "runReplay() while the replay runs: "
CLOSED = "() after close(): the replay is closed (a new Replay replays the recording again)"
RAN = "(): the replay has already run to the end of its data; a new Replay replays the recording again"
NEVER_CLOSED = "Lumorix ERROR: a replay callback raised (and close() was not called to raise it): "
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
    row("run from two threads", """
replay = replay_of("long")
reading = threading.Event()
replay.setOutputCallback(lambda output: reading.set())
first = threading.Thread(target=replay.runReplay)
first.start()
assert reading.wait(60)
try:
    replay.runReplay()
finally:
    replay.close()
    first.join()
""", "RuntimeError", RUNNING_ELSEWHERE + "another thread is replaying it"),
    row("start while another thread runs", """
replay = replay_of("long")
reading = threading.Event()
replay.setOutputCallback(lambda output: reading.set())
first = threading.Thread(target=replay.runReplay)
first.start()
assert reading.wait(60)
try:
    replay.startReplay()
finally:
    replay.close()
    first.join()
""", "RuntimeError", "startReplay() while the replay runs: another thread is replaying it"),
    # -- Replay: every call after close() but close() itself and clearing a
    #    callback.
    *[row("%s after close" % call.split("(")[0], "replay = replay_of('short')\nreplay.close()\nreplay." + call,
          "RuntimeError", call.split("(")[0] + CLOSED)
      for call in ("runReplay()", "startReplay()", "setPlaybackSpeed(2.0)", "setOutputCallback(print)",
                   "setExtendedOutputCallback(print)")],
    row("close twice is harmless", "replay = replay_of('short')\nreplay.close()\nreplay.close()", None, None),
    row("no callbacks after close is harmless", "replay = replay_of('short')\nreplay.close()\n"
        "replay.setOutputCallback(None)\nreplay.setExtendedOutputCallback(None)", None, None),
    # -- Replay: it runs once.
    row("run again after the end", "replay = replay_of('short', -1)\nreplay.runReplay()\nreplay.runReplay()",
        "RuntimeError", "runReplay" + RAN),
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
    # -- Replay: the playback speed is a number (0 and below: unpaced).
    *[row("speed %s" % value, "replay_of('short').setPlaybackSpeed(float('%s'))" % value, "ValueError",
          "setPlaybackSpeed(%s): the speed must be a finite number" % value) for value in ("nan", "inf", "-inf")],
    row("speed 0 and -1 are unpaced", "replay = replay_of('short', 0.0)\nreplay.setPlaybackSpeed(-1.0)",
        None, None),

    # -- Arguments the binding refuses: Pose.fromMatrix of a matrix that is
    #    not a rotation, Path objects and numpy scalars in a replay's
    #    configuration, keys that are not strings. Rows go here.
]


@pytest.fixture(scope="module")
def folders(small_recording, tmp_path_factory):
    """The recordings the rows read: "long" (5 s of stereo frames), "short"
    (its first 3 frames), "damaged" ("short" with a line that is not JSON as
    its line 9) and "truncated" ("short" ending in the middle of its line
    12)."""
    source = small_recording[0]
    with open(os.path.join(source, "data.jsonl")) as f:
        lines = f.readlines()
    frame_lines = [k for k, line in enumerate(lines) if '"frames"' in line]
    short = lines[:frame_lines[2] + 1]
    texts = {
        "short": "".join(short),
        "damaged": "".join(short[:8] + ['{"sensor":{"type":"gyroscope","values":[1.0,2.0]},"time":\n'] + short[8:]),
        "truncated": "".join(short[:11]) + short[11][:len(short[11]) // 2],
    }
    result = {"long": source}
    for name, text in texts.items():
        folder = tmp_path_factory.mktemp(name)
        for entry in os.listdir(source):
            if entry != "data.jsonl":
                (shutil.copytree if os.path.isdir(os.path.join(source, entry)) else shutil.copy)(
                    os.path.join(source, entry), str(folder / entry))
        with open(str(folder / "data.jsonl"), "w") as f:
            f.write(text)
        result[name] = str(folder)
    return result


@pytest.mark.parametrize("code,exception,text,stderr", ROWS)
def test_misuse(child, folders, code, exception, text, stderr):
    result = child(CHILD, timeout=120, args=[json.dumps(folders), code])
    assert result.returncode == 0, "the child ended with %d:\n%s" % (result.returncode, result.stderr)
    outcomes = [line[len("OUTCOME "):] for line in result.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert len(outcomes) == 1, result.stdout + result.stderr
    outcome = json.loads(outcomes[0])
    if exception is None:
        assert outcome is None, outcome
    else:
        assert outcome is not None, "no exception"
        assert outcome[0] == exception and text in outcome[1], outcome
    if stderr is not None:
        assert result.stderr.count(stderr) == 1, result.stderr
