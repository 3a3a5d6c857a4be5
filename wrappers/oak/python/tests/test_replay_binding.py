"""Replay's constructor forms and its configuration dictionary, checked before
any folder is read (replaying itself: test_replay.py)."""

import pytest

import lumorix
import _lumorix_testing as testing


def mapper(output):
    pass


@pytest.mark.parametrize("args,kwargs", [
    (("folder", {"useSlam": True}), {}),          # configuration by position
    (("folder", mapper, {}), {}),                 # third positional argument
    ((), {}),
    ((3,), {}),
    (("folder", 1), {}),                          # not callable
    (("folder",), {"configuration": [("a", 1)]}),
    (("folder",), {"config": {}}),
])
def test_refused_constructor_forms(args, kwargs):
    with pytest.raises(TypeError, match="__init__"):
        lumorix.Replay(*args, **kwargs)


def test_configuration_lines_in_insertion_order():
    yaml = testing.configurationYaml({"useSlam": True, "keyframeCandidateInterval": 0, "size": [640, 480],
                                      b"raw": "a: b", "ratio": 0.25, "name": "x y"})
    assert yaml == ("useSlam: True\nkeyframeCandidateInterval: 0\nsize: [640, 480]\nraw: a: b\nratio: 0.25\n"
                    "name: x y\n")
    assert testing.configurationYaml({}) == ""


@pytest.mark.parametrize("configuration", [
    {"useSlam": "True\nsecretKey: 1"},
    {"useSlam\nsecretKey": 1},
    {"a": "b\rc"},
    {"a": "x\n"},
])
def test_line_breaks_are_refused(configuration):
    with pytest.raises(ValueError, match="line break"):
        testing.configurationYaml(configuration)
    with pytest.raises(ValueError, match="line break"):
        lumorix.Replay("folder", configuration=configuration)


def test_key_that_is_not_text_is_refused():
    with pytest.raises(RuntimeError, match="Unable to cast"):
        lumorix.Replay("folder", configuration={1: 2})


def test_value_str_errors_propagate():
    class Bad:
        def __str__(self):
            raise KeyError("no text")
    with pytest.raises(KeyError):
        lumorix.Replay("folder", configuration={"a": Bad()})


def test_member_docstrings():
    R = lumorix.Replay
    assert R.setOutputCallback.__doc__.endswith("Set a callback that's called for new output\n")
    assert R.setExtendedOutputCallback.__doc__.endswith("Set a callback that's called for new output\n")
    assert "Callable[[lumorix.VioOutput, List[lumorix.Frame]], None]" in R.setExtendedOutputCallback.__doc__
    assert R.close.__doc__.endswith("Closes replay.\n")
    assert [k for k in vars(R) if not k.startswith("_")] == [
        "setPlaybackSpeed", "startReplay", "runReplay", "close", "setOutputCallback", "setExtendedOutputCallback"]
