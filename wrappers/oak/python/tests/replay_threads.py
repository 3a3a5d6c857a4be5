"""The thread of a started replay, seen from the test: startReplay() then a
wait for that thread's end (shared by the test files and their child
interpreters)."""

import os
import threading
import time


def tasks():
    """The threads of this process: native id (as text) -> name."""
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
