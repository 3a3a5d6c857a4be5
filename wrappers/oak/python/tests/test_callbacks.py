"""Python callables as SDK callbacks: threads, reference counts, errors, None."""

import sys

import pytest

import lumorix
import _lumorix_testing as testing
from conftest import THREAD_SANITIZER


def test_eight_threads_call_one_callable_while_python_runs(child):
    # Each call takes the interpreter lock from a C++ thread: 2,000 calls a
    # thread hand the lock between the eight threads and the spinner as often
    # as ThreadSanitizer needs to see every path; elsewhere the count checks
    # 10,000 calls a thread.
    per_thread = 2000 if THREAD_SANITIZER else 10000
    result = child("""
        import sys, threading
        import lumorix, _lumorix_testing as testing
        calls = [0]
        def callback(output):
            calls[0] += 1
            assert isinstance(output, lumorix.VioOutput)
        baseline = sys.getrefcount(callback)
        spins = [0]
        done = threading.Event()
        def spin():
            while not done.is_set():
                spins[0] += 1
        spinner = threading.Thread(target=spin)
        spinner.start()
        testing.pump(callback, 8, int(sys.argv[1]))
        done.set()
        spinner.join()
        print(calls[0], sys.getrefcount(callback) - baseline, spins[0] > 0)
    """, timeout=120, args=[str(per_thread)])
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(8 * per_thread), "0", "True"]


class Counter:
    def __init__(self):
        self.tags = []

    def __call__(self, output):
        self.tags.append(output.tag)
        return "ignored"

    def method(self, output):
        self.tags.append(output.tag)
        return 42


def test_callable_kinds_receive_every_output_in_order():
    counter = Counter()
    testing.deliver(counter, 20)
    testing.deliver(counter.method, 20)
    seen = []
    testing.deliver(lambda output: seen.append(output.tag), 20)
    assert counter.tags == list(range(1, 21)) * 2 and seen == list(range(1, 21))


@pytest.mark.parametrize("bad", [1, "callback", 2.5, [lambda o: None]])
def test_non_callables_are_refused_at_the_setter(bad):
    with pytest.raises(TypeError):
        testing.deliver(bad, 1)
    with pytest.raises(TypeError):
        testing.pump(bad, 1, 1)


def test_none_means_no_callback():
    testing.deliver(None, 10)
    testing.pump(None, 2, 10)


def test_raising_callback_is_reported_each_time_and_delivery_goes_on(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reports.append(
        (info.exc_type, str(info.exc_value), info.exc_traceback is not None, str(info.object))))
    tags = []

    def callback(output):
        tags.append(output.tag)
        if output.tag % 3 == 0:
            raise ValueError("bad output %d" % output.tag)

    testing.deliver(callback, 12)
    assert tags == list(range(1, 13))
    assert [r[1] for r in reports] == ["bad output %d" % t for t in (3, 6, 9, 12)]
    assert all(r[0] is ValueError and r[2] and "lumorix output callback" in r[3] for r in reports)


def test_wrong_arity_is_reported_like_any_other_error(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reports.append(info.exc_type))
    testing.deliver(lambda: None, 3)
    assert reports == [TypeError] * 3


def test_kept_outputs_outlive_delivery():
    kept = []
    testing.deliver(kept.append, 150)  # more than the pool's former capacity
    assert [o.tag for o in kept] == list(range(1, 151))
    assert all(o.getCameraPose(1).pose.time == o.pose.time for o in kept)


def test_callable_reference_count_returns_to_baseline():
    def callback(output):
        pass
    baseline = sys.getrefcount(callback)
    testing.deliver(callback, 5)
    testing.pump(callback, 2, 100)
    assert sys.getrefcount(callback) == baseline


WORKER_RUNNING = """
    import sys, time
    import lumorix, _lumorix_testing as testing
    tags = []
    def slow(output):
        tags.append(output.tag)
        time.sleep(0.002)
    worker = testing.CallbackWorker(slow)
    while len(tags) < 5:
        time.sleep(0.001)
"""


def test_dropping_a_running_worker_with_a_slow_callback_returns(child):
    result = child(WORKER_RUNNING + """
    del worker
    count = len(tags)
    time.sleep(0.02)
    print("returned", count == len(tags), tags == list(range(1, len(tags) + 1)))
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["returned", "True", "True"]


def test_close_from_python_then_drop(child):
    result = child(WORKER_RUNNING + """
    worker.close()
    count = len(tags)
    print(worker.closed)
    worker.close()
    del worker
    print(count == len(tags))
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


def test_exit_with_a_live_worker_is_clean(child):
    result = child(WORKER_RUNNING + """
    print("exiting", flush=True)
    sys.exit(0)
    """, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["exiting"] and result.stderr == ""
