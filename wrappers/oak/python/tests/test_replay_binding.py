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
                                      b"raw": "a: b", "ratio": 0.25, "name": "x y", "off": False,
                                      "gone": None, "pair": (0.5, -1e-05)})
    assert yaml == ('"useSlam": !!bool true\n"keyframeCandidateInterval": !!int 0\n'
                    '"size": [!!int 640, !!int 480]\n"raw": !!str "a: b"\n"ratio": !!float 0.25\n'
                    '"name": !!str "x y"\n"off": !!bool false\n"pair": [!!float 0.5, !!float -1e-05]\n')
    assert testing.configurationYaml({}) == "" and testing.configurationYaml({"a": None}) == ""


@pytest.mark.parametrize("value,text", [
    ("True\nsecretKey: 1", '!!str "True\\x0asecretKey: 1"'),  # a line break cannot open another key
    ("b\rc", '!!str "b\\x0dc"'),
    ('say "hi" \\ #not a comment', '!!str "say \\"hi\\" \\\\ #not a comment"'),
    ("None", '!!str "None"'),
    (float("nan"), "!!float .nan"),
    (float("-inf"), "!!float -.inf"),
    (2 ** 70, "!!int 1180591620717411303424"),
])
def test_values_are_written_by_their_type(value, text):
    assert testing.configurationYaml({"k": value}) == '"k": ' + text + "\n"


class Opaque:
    def __str__(self):
        raise KeyError("no text")


@pytest.mark.parametrize("value,what", [
    ({"a": 1}, "has type dict"),
    (b"bytes", "has type bytes"),
    ([[1, 2]], "(a list element) has type list"),
    ([1, None], "(a list element) has type NoneType"),
    ({1, 2}, "has type set"),
    (Opaque(), "has type Opaque"),
])
def test_values_of_other_types_are_refused_naming_the_key(value, what):
    with pytest.raises(TypeError) as info:
        lumorix.Replay("folder", configuration={"mapSavePath": value})
    assert str(info.value).startswith("configuration value of key 'mapSavePath' " + what)


def test_key_that_is_not_text_is_refused():
    with pytest.raises(RuntimeError, match="^configuration keys must be str, not int$"):
        lumorix.Replay("folder", configuration={1: 2})


def test_member_docstrings():
    R = lumorix.Replay
    assert R.setOutputCallback.__doc__.endswith("Set a callback that's called for new output\n")
    assert R.setExtendedOutputCallback.__doc__.endswith("Set a callback that's called for new output\n")
    assert "Callable[[lumorix.VioOutput, List[lumorix.Frame]], None]" in R.setExtendedOutputCallback.__doc__
    assert "Closes replay." in R.close.__doc__
    assert [k for k in vars(R) if not k.startswith("_")] == [
        "setPlaybackSpeed", "startReplay", "runReplay", "close", "setOutputCallback", "setExtendedOutputCallback"]
