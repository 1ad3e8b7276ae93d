"""Bad training data and label files reach Python as clear errors, and the next fit still works."""
import json
import re
import subprocess
import sys

import pytest

import checks
import libtovik
from checks import without_leaf_numbers
from conftest import TINY_CSV, configure

HEADER = "x,event,time\n"


def assert_next_fit_works():
    libtovik.configure(json.dumps({"depth_budget": 2, "reference_LB": False}))
    trees = json.loads(libtovik.fit(TINY_CSV))
    assert isinstance(trees, list) and trees


BAD_DATA = [
    pytest.param(HEADER + "1,0,3\n2,1\n", r"line 3 has 2 field\(s\), fewer than the 3 columns", id="short_row"),
    pytest.param(HEADER + "1,0,3\n\n2,1,4\n", r"line 3 has 1 field\(s\)", id="blank_line"),
    pytest.param("a,flag,event,time\nb,c,0,0,11\na,d,1,5\n", r"line 2 has 5 field\(s\), more than the 4 columns",
                 id="long_row"),
    pytest.param(HEADER + "1,0,3\n2,1,1,5\n", r"line 3 has 4 field\(s\), more than the 3 columns .* comma",
                 id="comma_in_time"),
    pytest.param(HEADER + "1,0,3\n2,1,-4\n", r'must not be negative; line 3 has "-4"', id="time_negative"),
    pytest.param(HEADER + "1,0,3\n2,1,0x1p3\n", r'must be a number; line 3 has "0x1p3"', id="time_hexadecimal"),
    pytest.param(HEADER, r"no data rows", id="header_only"),
    pytest.param("", r"empty: expected a header line", id="empty_text"),
    pytest.param(HEADER + "1,0,3\n2,1,4\n3,2,5\n", r'event column "event" must hold exactly two distinct values; '
                 r'found 3', id="event_three_values"),
    pytest.param(HEADER + "1,1,3\n2,1,4\n", r'event column "event" must hold exactly two distinct values; '
                 r'found 1', id="event_one_value"),
    pytest.param(HEADER + "1,0,3\n2,NA,4\n3,1,5\n", r'event column "event" has a missing value on line 3',
                 id="event_missing"),
    pytest.param(HEADER + "1,0,3\n2,1,\n", r'survival time \(column "time"\) is missing on line 3',
                 id="time_missing"),
    pytest.param(HEADER + "1,0,3\n2,1,NA\n", r"is missing on line 3", id="time_na"),
    pytest.param(HEADER + "1,0,3\n2,1,soon\n", r'must be a number; line 3 has "soon"', id="time_not_number"),
    pytest.param(HEADER + "1,0,3\n2,1,nan\n", r'must be finite; line 3 has "nan"', id="time_nan"),
    pytest.param(HEADER + "1,0,inf\n2,1,4\n", r'must be finite; line 2 has "inf"', id="time_infinite"),
    pytest.param(HEADER + "1,0,-inf\n2,1,4\n", r'must be finite; line 2 has "-inf"', id="time_negative_infinite"),
    pytest.param(HEADER + "1,0,7\n2,1,7\n3,1,7\n", r"must span a positive, finite interval", id="times_equal"),
]


@pytest.mark.parametrize(("csv", "match"), BAD_DATA)
def test_fit_rejects_bad_data_with_value_error(csv, match):
    configure(depth_budget=2)
    libtovik.fit(TINY_CSV)
    with pytest.raises(ValueError, match=match):
        libtovik.fit(csv)
    # a failed fit reads as failed: status 1, no statistics of the training before it
    assert (libtovik.status(), libtovik.iterations(), libtovik.size(), libtovik.upper_bound()) == (1, 0, 0, 0.0)
    assert_next_fit_works()


# The first fit of a fresh process, given the text on stdin: it prints the error it raised.
FIRST_FIT = """
import sys
import libtovik
try:
    libtovik.fit(sys.stdin.read())
except ValueError as error:
    print("ValueError:", error)
"""


@pytest.mark.parametrize(("csv", "match"), BAD_DATA)
def test_bad_data_as_first_call_of_a_process_raises_value_error(csv, match):
    # A failure before any search has run takes paths that a process which fitted once never takes again.
    child = subprocess.run([sys.executable, "-c", FIRST_FIT], input=csv, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-3000:]
    assert child.stdout.startswith("ValueError:"), child.stdout
    assert re.search(match, child.stdout), child.stdout


@pytest.mark.parametrize("base", [
    pytest.param(2147483640, id="near_2_to_31"),
    pytest.param(3 * 10**9, id="near_3e9"),
    pytest.param(2**62, id="near_2_to_62"),
])
def test_integers_beyond_32_bits_split_at_an_exact_threshold(base):
    rows = [(base + 10 * (i % 2) + i % 3, i % 2, (5 if i % 2 else 50) + i) for i in range(20)]
    csv = HEADER + "".join(f"{x},{event},{time}\n" for x, event, time in rows)
    configure(depth_budget=2, minimum_captured_points=3)
    tree = json.loads(libtovik.fit(csv))[0]
    assert tree["type"] == "integral" and tree["reference"] in {x for x, _, _ in rows}
    passing = [x >= tree["reference"] for x, _, _ in rows]
    assert any(passing) and not all(passing)
    checks.check_tree(tree, csv, 0.01, libtovik.lower_bound(), libtovik.upper_bound(), minimum_captured_points=3)


def test_fit_rejects_overlong_line_with_value_error():
    configure(depth_budget=2)
    csv = HEADER + "1" * (1 << 24) + ",0,3\n2,1,4\n"
    with pytest.raises(ValueError, match=r"Line number 2 .* exceeds the maximum length of 2\^24-1"):
        libtovik.fit(csv)
    assert_next_fit_works()


@pytest.mark.parametrize("rows", [pytest.param(5, id="fewer"), pytest.param(21, id="more")])
def test_fit_rejects_label_file_whose_rows_are_not_one_per_sample(tmp_path, rows):
    labels = tmp_path / "labels.csv"
    labels.write_text("loss\n" + "0.001\n" * rows)
    configure(depth_budget=2, reference_LB=True, path_to_labels=str(labels))
    with pytest.raises(ValueError, match=rf"the reference label file has {rows} rows but the training data has 20 "
                                         r"samples; it needs one label per sample"):
        libtovik.fit(TINY_CSV)
    assert_next_fit_works()


@pytest.mark.parametrize("label, line", [
    pytest.param("high", 3, id="word"),
    pytest.param("NaN", 3, id="not_a_number"),
    pytest.param("inf", 3, id="infinite"),
    pytest.param("1e30", 3, id="absurdly_large"),
    pytest.param("-0.5", 3, id="negative"),
])
def test_configure_refuses_bad_label_naming_file_and_line_and_applies_nothing(tmp_path, label, line):
    labels = tmp_path / "labels.csv"
    labels.write_text("loss\n0\n" + label + "\n" + "0\n" * 18)
    configure(depth_budget=3, minimum_captured_points=1)
    with pytest.raises(ValueError) as raised:
        configure(depth_budget=1, reference_LB=True, path_to_labels=str(labels))
    assert str(raised.value).startswith(f'reference label file "{labels}", line {line}: a label must be a number '
                                        f'from 0 to 1; got "{label}"')
    # Neither the labels nor the depth budget of the refused call took effect.
    trees = json.loads(libtovik.fit(TINY_CSV))
    assert libtovik.status() == 0 and checks.tree_depth(trees[0]) > 1
    assert_next_fit_works()


def test_configure_missing_label_file_raises_file_not_found(tmp_path, capfd):
    missing = tmp_path / "absent" / "labels.csv"
    with pytest.raises(FileNotFoundError, match=r"reference_LB was true, but path to black box labels") as raised:
        configure(reference_LB=True, path_to_labels=str(missing))
    assert raised.value.filename == str(missing) or str(missing) in str(raised.value)
    assert capfd.readouterr().out == ""
    assert_next_fit_works()


def test_fit_with_reference_labels_can_repeat_without_new_configure(tmp_path):
    labels = tmp_path / "labels.csv"
    labels.write_text("loss\n" + "0\n" * 20)  # zero labels: a valid lower bound for every leaf
    configure(depth_budget=2, reference_LB=True, path_to_labels=str(labels))
    first = without_leaf_numbers(libtovik.fit(TINY_CSV))
    first_bounds = (libtovik.lower_bound(), libtovik.upper_bound())
    assert without_leaf_numbers(libtovik.fit(TINY_CSV)) == first
    assert (libtovik.lower_bound(), libtovik.upper_bound()) == first_bounds
    assert_next_fit_works()


@pytest.mark.parametrize("precision", [10, 17])
def test_precision_limit_beyond_float_digits_keeps_integers_apart(precision):
    values = (16777216, 16777217)  # one value as 32-bit floats
    csv = HEADER + "".join(f"{values[i % 2]},{i % 2},{(5 if i % 2 else 50) + i}\n" for i in range(20))
    configure(depth_budget=2, minimum_captured_points=3)
    unlimited = without_leaf_numbers(libtovik.fit(csv))
    assert "feature" in unlimited[0]
    configure(precision_limit=precision)
    assert without_leaf_numbers(libtovik.fit(csv)) == unlimited
