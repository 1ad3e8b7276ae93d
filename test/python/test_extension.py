"""The module's surface, its configuration and how its failures reach Python."""
import contextlib
import io
import json
import re
import shutil
import subprocess
import sys

import pytest

import libtovik
from conftest import TINY_CSV, configure, read_data

FUNCTIONS = {
    "configure": "Configures the algorithm using an input JSON string",
    "fit": "Trains the model using an input CSV string",
    "time": "Number of seconds spent training",
    "iterations": "Number of iterations spent training",
    "size": "Number of vertices in the depency graph",
    "status": "Check the status code of the algorithm",
    "lower_bound": "Check the lower_bound code of the algorithm",
    "upper_bound": "Check the upper_bound code of the algorithm",
    "model_loss": "Check the model_loss code of the algorithm",
    "greedy_objective": "The objective of the greedy tree the search started from",
}


def echoed_configuration(capfd):
    """The configuration as the driver echoes it at the start of a verbose training."""
    capfd.readouterr()
    configure(verbose=True)
    libtovik.fit(TINY_CSV)
    out = capfd.readouterr().out
    start = out.index("Using configuration: ") + len("Using configuration: ")
    end = out.index("\n}", start) + 2
    return out[start:end]


def test_module_exposes_exactly_its_documented_functions():
    public = {name for name in dir(libtovik) if not name.startswith("_")}
    assert public == set(FUNCTIONS)
    assert libtovik.__doc__ == "Tovik"
    for name, doc in FUNCTIONS.items():
        assert getattr(libtovik, name).__doc__ == doc


def test_getters_start_at_zero_in_a_fresh_process():
    code = ("import libtovik as m; print(m.status(), m.iterations(), m.size(), m.time(), m.lower_bound(), "
            "m.upper_bound(), m.model_loss())")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["0", "0", "0", "0.0", "0.0", "0.0", "0.0"]


def test_configure_empty_object_returns_none_and_changes_nothing(capfd):
    before = echoed_configuration(capfd)
    assert libtovik.configure("{}") is None
    assert echoed_configuration(capfd) == before


def test_echo_of_defaults_has_every_member_in_byte_order(capfd):
    configure(verbose=False)
    text = echoed_configuration(capfd)
    lines = text.split("\n")
    assert len(lines) == 38
    assert lines[0] == "{" and lines[-1] == "}"
    keys = [re.match(r'  "([^"]+)": ', line).group(1) for line in lines[1:-1]]
    assert keys == sorted(keys, key=lambda k: k.encode())
    assert keys[:3] == ["balance", "bucketize", "cancellation"]
    assert keys[-4:] == ["uncertainty_tolerance", "upperbound", "verbose", "worker_limit"]
    assert '  "regularization": 0.009999999776482582,' in lines
    assert '  "uncertainty_tolerance": 0.0,' in lines
    assert '  "memory_limit": 0,' in lines
    assert '  "max_thresholds": 0,' in lines
    assert '  "threshold_placement": "quantile",' in lines
    assert "k_cluster" not in text and "metric" not in text and "weights" not in text


@pytest.mark.parametrize("settings, member", [
    pytest.param({"time_limit": 2.9}, '"time_limit": 2.9,', id="fractional_seconds"),
    pytest.param({"depth_budget": 4.0}, '"depth_budget": 4,', id="whole_decimal_as_integer"),
    pytest.param({"model_limit": 4294967295}, '"model_limit": 4294967295,', id="largest_unsigned"),
    pytest.param({"warm_LB": True, "reference_LB": False}, '"reference_LB": false,', id="reference_wins_over_alias"),
    pytest.param({"depth_budget": 3}, '"depth_budget": 3,', id="depth_budget"),
    pytest.param({"max_thresholds": 16}, '"max_thresholds": 16,', id="max_thresholds"),
    pytest.param({"time_horizon": 12.5}, '"time_horizon": 12.5,', id="time_horizon"),
])
def test_configure_converts_values(capfd, settings, member):
    configure(**settings)
    assert member in echoed_configuration(capfd)


def test_configure_accumulates_across_calls(capfd):
    configure(model_limit=3)
    configure(verbose=True)
    assert '"model_limit": 3,' in echoed_configuration(capfd)


@pytest.mark.parametrize("text, error, match", [
    pytest.param("{", ValueError, "parse error", id="syntax_error"),
    # The parser's message quotes the bytes it read, cutting a two-byte character in half.
    pytest.param("\u00deD\u00ed\u00a3", ValueError, "parse error", id="message_cuts_a_character"),
    pytest.param("[1]", TypeError, 'the settings must be a JSON object such as {"depth_budget": 3}; got [1]',
                 id="not_an_object"),
    pytest.param('{"weights": ' + "[" * 63 + "]" * 63 + "}", TypeError, "weights[0] must be a number; got [[[",
                 id="nested_64_levels"),
    pytest.param('{"weights": ' + "[" * 64 + "]" * 64 + "}", ValueError, "more than 64 levels deep",
                 id="nested_65_levels"),
    # Messages quote at most the start of a long value or reading.
    pytest.param('{"depth_budget": "' + "x" * 10**6 + '"}', TypeError, 'depth_budget must be an integer; got "xxx',
                 id="long_value"),
    pytest.param('"' + "x" * 10**6, ValueError, "missing closing quote; last read: '\"xxx", id="long_reading"),
])
def test_configure_rejects_unreadable_settings_and_interpreter_survives(capfd, text, error, match):
    with pytest.raises(error, match=re.escape(match)) as raised:
        libtovik.configure(text)
    assert type(raised.value) is error
    assert len(str(raised.value)) < 400
    assert json.loads(libtovik.fit(TINY_CSV)) is not None


# Settings nested far too deep, refused as the first calls of a process, on its main thread and on a thread
# with a small stack: nothing may recurse over the levels.
DEEP_SETTINGS = """
import threading
import libtovik
n = 100000
texts = ['{"depth_budget": ' + "[" * n + "]" * n + "}", "[" * n + "]" * n, '{"a": ' * n + "1" + "}" * n]
def configure_each():
    for text in texts:
        try:
            libtovik.configure(text)
        except ValueError as error:
            print("ValueError:", error)
configure_each()
threading.stack_size(64 * 1024)
thread = threading.Thread(target=configure_each)
thread.start()
thread.join()
"""


def test_configure_refuses_deep_nesting_without_recursing():
    child = subprocess.run([sys.executable, "-c", DEEP_SETTINGS], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    lines = child.stdout.splitlines()
    assert len(lines) == 6 and all(line.startswith("ValueError:") and "more than 64 levels deep" in line
                                   for line in lines), lines


@pytest.mark.parametrize("setting, error, message", [
    pytest.param({"depth_budget": 259}, ValueError, "depth_budget must be an integer from 0 to 255; got 259",
                 id="depth_beyond_byte"),
    pytest.param({"depth_budget": 256}, ValueError, "depth_budget must be an integer from 0 to 255; got 256",
                 id="depth_wrapping_to_unlimited"),
    pytest.param({"depth_budget": -1}, ValueError, "depth_budget must be an integer from 0 to 255; got -1",
                 id="depth_negative"),
    pytest.param({"depth_budget": 2.5}, ValueError, "depth_budget must be an integer from 0 to 255; got 2.5",
                 id="depth_fraction"),
    pytest.param({"model_limit": 4294967296}, ValueError,
                 "model_limit must be an integer from 0 to 4294967295; got 4294967296", id="models_beyond_32_bits"),
    pytest.param({"number_of_buckets": 1e20}, ValueError,
                 "number_of_buckets must be an integer from 0 to 4294967295; got 1e+20", id="decimal_beyond_unsigned"),
    pytest.param({"stack_limit": -0.5}, ValueError, "stack_limit must be an integer from 0 to 4294967295; got -0.5",
                 id="negative_decimal_for_unsigned"),
    pytest.param({"minimum_captured_points": 2147483648}, ValueError,
                 "minimum_captured_points must be an integer from 0 to 2147483647; got 2147483648",
                 id="leaf_size_that_doubles_past_32_bits"),
    pytest.param({"worker_limit": 0}, ValueError, "worker_limit must be an integer from 1 to 4096; got 0",
                 id="no_workers"),
    pytest.param({"max_thresholds": -1}, ValueError,
                 "max_thresholds must be an integer from 0 to 4294967295; got -1", id="negative_thresholds"),
    pytest.param({"max_thresholds": 8.5}, ValueError,
                 "max_thresholds must be an integer from 0 to 4294967295; got 8.5", id="fractional_thresholds"),
    pytest.param({"precision_limit": 18}, ValueError, "precision_limit must be an integer from 0 to 17; got 18",
                 id="precision_beyond_double"),
    pytest.param({"regularization": -0.5}, ValueError, "regularization must be a number from 0 to 3.40282e+38; "
                 "got -0.5", id="negative_regularization"),
    pytest.param({"regularization": 1e39}, ValueError, "regularization must be a number from 0 to 3.40282e+38; "
                 "got 1e+39", id="regularization_beyond_float"),
    pytest.param({"time_limit": -1}, ValueError, "time_limit must be a number of at least 0; got -1",
                 id="negative_time_limit"),
    pytest.param({"time_horizon": -1}, ValueError, "time_horizon must be a number from 0 to 3.40282e+38; got -1",
                 id="negative_time_horizon"),
    pytest.param({"uncertainty_tolerance": 2}, ValueError, "uncertainty_tolerance must be a number from 0 to 1; got 2",
                 id="tolerance_beyond_one"),
    pytest.param({"metric": "l1"}, ValueError, 'metric must be "L1" or "L2"; got "l1"', id="unknown_metric"),
    pytest.param({"threshold_placement": "quantiles"}, ValueError,
                 'threshold_placement must be "quantile" or "supervised"; got "quantiles"', id="unknown_placement"),
    pytest.param({"threshold_placement": 1}, TypeError, "threshold_placement must be a string; got 1",
                 id="placement_from_number"),
    pytest.param({"weights": [1, -2]}, ValueError, "weights[1] must be a number from 0 to 3.40282e+38; got -2",
                 id="negative_weight"),
    pytest.param({"regularization": "abc"}, TypeError, 'regularization must be a number; got "abc"',
                 id="number_from_text"),
    pytest.param({"worker_limit": True}, TypeError, "worker_limit must be an integer; got true",
                 id="integer_from_boolean"),
    pytest.param({"time_limit": None}, TypeError, "time_limit must be a number; got null", id="number_from_null"),
    pytest.param({"verbose": 1}, TypeError, "verbose must be true or false; got 1", id="boolean_from_number"),
    pytest.param({"model": 3}, TypeError, "model must be a string; got 3", id="string_from_number"),
    pytest.param({"weights": 1}, TypeError, "weights must be an array of numbers; got 1", id="weights_not_array"),
    pytest.param({"weights": [0.5, "x"]}, TypeError, 'weights[1] must be a number; got "x"', id="weight_from_text"),
])
def test_configure_refuses_bad_value_naming_key_and_applies_nothing(capfd, setting, error, message):
    before = echoed_configuration(capfd)
    with pytest.raises(error) as raised:
        libtovik.configure(json.dumps({"model_limit": 3, **setting, "rule_list": True}))
    assert str(raised.value).startswith(message)
    assert echoed_configuration(capfd) == before
    assert json.loads(libtovik.fit(TINY_CSV))


def test_failing_key_applies_no_key_of_the_call(capfd):
    with pytest.raises(TypeError, match="verbose must be true or false; got 1"):
        libtovik.configure('{"regularization": 0.5, "verbose": 1, "minimum_captured_points": 4}')
    text = echoed_configuration(capfd)
    assert '"regularization": 0.009999999776482582,' in text
    assert '"minimum_captured_points": 7,' in text


def test_zero_workers_keeps_previous_worker_limit(capfd):
    configure(worker_limit=2)
    with pytest.raises(ValueError):
        configure(worker_limit=0)
    assert '"worker_limit": 2' in echoed_configuration(capfd)


def test_missing_label_file_raises_file_not_found_naming_path(capfd, tmp_path):
    missing = str(tmp_path / "labels.csv")
    with pytest.raises(FileNotFoundError) as raised:
        configure(reference_LB=True, path_to_labels=missing)
    assert raised.value.filename == missing
    assert "path to black box labels" in str(raised.value)
    assert capfd.readouterr().out == ""


def test_metric_is_accepted_and_ignored(capfd):
    configure(metric="L1", model_limit=2)
    assert '"model_limit": 2,' in echoed_configuration(capfd)


@pytest.mark.parametrize("call", [
    pytest.param(lambda: libtovik.fit(123), id="fit_number"),
    pytest.param(lambda: libtovik.configure(), id="configure_nothing"),
    pytest.param(lambda: libtovik.fit("a", "b"), id="fit_two_arguments"),
])
def test_wrong_arguments_raise_type_error_and_leave_statistics(call):
    libtovik.fit(TINY_CSV)
    before = (libtovik.status(), libtovik.iterations(), libtovik.size())
    with pytest.raises(TypeError):
        call()
    assert (libtovik.status(), libtovik.iterations(), libtovik.size()) == before


ONE_VALUED_EVENT = "x,event,time\n" + "".join(f"{i % 4},1,{i + 1}\n" for i in range(20))


@pytest.mark.parametrize("settings, data, error", [
    pytest.param({}, ONE_VALUED_EVENT, ValueError, id="one_valued_event"),
    pytest.param({"model": "/nonexistent-directory/models.json"}, TINY_CSV, FileNotFoundError, id="unwritable_model"),
])
def test_failed_fit_resets_every_statistic(settings, data, error):
    # a search of several steps (up to depth budget 5 the root is solved in bulk, in the search's first step)
    configure(minimum_captured_points=2, depth_budget=6)
    libtovik.fit(TINY_CSV)
    assert libtovik.status() == 0 and libtovik.iterations() > 0 and libtovik.model_loss() > 0
    configure(**settings)
    with pytest.raises(error):
        libtovik.fit(data)
    statistics = (libtovik.status(), libtovik.time(), libtovik.iterations(), libtovik.size(), libtovik.lower_bound(),
                  libtovik.upper_bound(), libtovik.model_loss())
    assert statistics == (1, 0.0, 0, 0, 0.0, 0.0, 0.0)


@pytest.mark.parametrize("setting", ["model", "timing", "profile"])
@pytest.mark.parametrize("place, error", [
    pytest.param("in_missing_directory", FileNotFoundError, id="missing_directory"),
    pytest.param("directory", IsADirectoryError, id="directory"),
])
def test_unwritable_output_path_is_refused_before_training(capfd, tmp_path, setting, place, error):
    path = str(tmp_path / "missing" / "out.txt") if place == "in_missing_directory" else str(tmp_path)
    configure(**{setting: path}, verbose=True)
    capfd.readouterr()
    with pytest.raises(error) as raised:
        libtovik.fit(TINY_CSV)
    assert raised.value.filename == path
    assert f"the {setting} setting names a file that cannot be written" in str(raised.value)
    assert capfd.readouterr().out == "", "nothing of the training ran"
    assert sorted(p.name for p in tmp_path.iterdir()) == []


def test_module_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", libtovik.__file__], capture_output=True, text=True,
                             check=True).stdout
    exported = [line.split()[-1] for line in listing.splitlines() if line.split()[1] in "TtWwVvDdBbRr"]
    assert exported == ["PyInit_libtovik"]


LONG_SEARCH = {"depth_budget": 6, "regularization": 0.0002, "minimum_captured_points": 1}


def test_progress_hears_the_bounds_and_stops_the_search_with_the_best_tree():
    configure(**LONG_SEARCH)
    heard = []

    def progress(elapsed, lower_bound, upper_bound):
        heard.append((elapsed, lower_bound, upper_bound))
        return len(heard) == 3

    trees = json.loads(libtovik.fit(read_data("pbc_coarse.csv"), progress=progress))
    assert len(heard) == 3 and libtovik.status() == 2 and len(trees) == 1
    assert all(0 <= lower <= upper for _, lower, upper in heard)
    assert [elapsed for elapsed, _, _ in heard] == sorted(elapsed for elapsed, _, _ in heard)
    assert libtovik.lower_bound() <= libtovik.upper_bound()


def test_an_exception_from_progress_stops_the_search_and_propagates():
    configure(**LONG_SEARCH)

    def progress(elapsed, lower_bound, upper_bound):
        raise LookupError("stop here")

    with pytest.raises(LookupError, match="stop here"):
        libtovik.fit(read_data("pbc_coarse.csv"), progress)
    libtovik.fit(TINY_CSV)  # the module is free for the next training
    assert libtovik.status() == 0


def test_progress_must_be_callable():
    with pytest.raises(TypeError, match="progress must be a callable"):
        libtovik.fit(TINY_CSV, progress=3)


def test_text_goes_to_python_stdout_and_only_when_verbose(capfd):
    configure(verbose=True)
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        libtovik.fit(TINY_CSV)
    assert "Using configuration" in captured.getvalue() and "Training Duration" in captured.getvalue()
    assert capfd.readouterr().out == ""
    configure(verbose=False, **LONG_SEARCH, time_limit=0.3)
    libtovik.fit(read_data("pbc_coarse.csv"))
    assert libtovik.status() == 2
    assert capfd.readouterr() == ("", "")
