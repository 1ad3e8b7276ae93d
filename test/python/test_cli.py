"""The command line: ``python3 -m tovik fit DATA.csv`` and ``python3 -m tovik predict TREE.json DATA.csv``."""

import csv
import io
import json
import re
import subprocess
import sys

import numpy as np
import pytest

import checks
import pandas as pd
import libtovik
import reference
import tovik
from tovik.cli import main, read_data
from conftest_tovik import DATA, load_dataset, needs_native, toy_model, veteran_tree  # noqa: F401 (fixture)

VETERAN = str(DATA / "veteran.csv")


@needs_native
def test_fit_prints_the_tree_and_writes_model_and_picture(tmp_path, capfd):
    model_path, picture_path = tmp_path / "tree.json", tmp_path / "tree.png"
    status = main(["fit", VETERAN, "--max-depth", "2", "--regularization", "0.001", "--quiet",
                   "--json", str(model_path), "--plot", str(picture_path)])
    out, err = capfd.readouterr()
    assert status == 0 and err == ""
    assert out.startswith("# survival tree 1 of 1: ") and "if karno >= " in out
    assert "objective: " in out and "search: the tree is proven optimal, after " in out
    saved = tovik.SurvivalTree.from_dict(json.loads(model_path.read_text()))
    X, y = load_dataset("veteran.csv")
    assert out.startswith(saved.export_text())
    assert saved.get_params()["max_depth"] == 2
    assert saved.objective_ == pytest.approx(sum(tovik.leaf_losses(y, saved.apply(X), horizon=saved.horizon_).values()) + 0.001 * saved.n_leaves_,
                                             abs=1e-5)
    assert picture_path.read_bytes().startswith(b"\x89PNG") and picture_path.stat().st_size > 10000


@needs_native
def test_fit_takes_settings_from_a_config_file_and_reports_progress_on_stderr(tmp_path, capfd):
    config = tmp_path / "settings.json"
    config.write_text(json.dumps({"max_depth": 1, "regularization": 0.001}))
    assert main(["fit", VETERAN, "--config", str(config)]) == 0
    out, err = capfd.readouterr()
    assert out.count("leaf ") == 2, "one level of splits"
    assert "tovik: fitting 137 samples x 6 features" in err
    assert "tovik: event column 'event' ('1' marks an event, '0' a censoring), time column 'time'" in err
    assert "SurvivalTree: 137 samples" in err, "the fit's own report goes to standard error"
    assert "tovik:" not in out and "SurvivalTree" not in out


@needs_native
def test_fit_max_thresholds_option_keeps_the_splits_among_the_thresholds_the_loss_places(tmp_path, capfd):
    model_path = tmp_path / "tree.json"
    assert main(["fit", str(DATA / "gbsg.csv"), "--max-depth", "2", "--regularization", "0.001", "--horizon", "none",
                 "--max-thresholds", "3", "--quiet", "--json", str(model_path)]) == 0
    saved = json.loads(model_path.read_text())
    assert saved["params"]["max_thresholds"] == 3
    splits = checks.numeric_splits(saved["trees"][0])
    kept = reference.binarize(reference.load_data("gbsg.csv"), max_thresholds=3, threshold_placement="supervised",
                              minimum_captured_points=saved["params"]["min_samples_leaf"])
    assert splits and splits <= checks.kept_thresholds(kept)


@needs_native
def test_fit_horizon_option_reaches_the_loss_and_the_saved_model(tmp_path, capfd):
    model_path = tmp_path / "tree.json"
    assert main(["fit", VETERAN, "--max-depth", "2", "--regularization", "0.001", "--horizon", "q80", "--quiet",
                 "--json", str(model_path)]) == 0
    out, _ = capfd.readouterr()
    X, y = load_dataset("veteran.csv")
    saved = tovik.SurvivalTree.from_dict(json.loads(model_path.read_text()))
    assert saved.get_params()["horizon"] == "q80"
    assert saved.horizon_ == pytest.approx(np.percentile(y["time"], 80))
    assert f"horizon: the loss integrates up to time {saved.horizon_:g}\n" in out
    losses = tovik.leaf_losses(y, saved.apply(X), horizon=saved.horizon_)
    assert saved.loss_ == pytest.approx(sum(losses.values()), abs=1e-5)


@pytest.mark.parametrize(
    "config, match",
    [
        pytest.param({"depth_budget": 3}, r"unknown settings \['depth_budget'\]", id="unknown_key"),
        pytest.param({"horizon": "q0"}, "horizon must be None, a time > 0 or a percentile", id="bad_horizon"),
        pytest.param([2], "must hold a JSON object", id="not_an_object"),
        pytest.param({"max_depth": -2}, "max_depth must be None or an integer >= 0", id="bad_value"),
    ],
)
def test_fit_rejects_a_bad_config_file(tmp_path, capfd, config, match):
    path = tmp_path / "settings.json"
    path.write_text(json.dumps(config))
    assert main(["fit", VETERAN, "--config", str(path), "--quiet"]) == 1
    out, err = capfd.readouterr()
    assert out == "" and err.startswith("tovik: error: ")
    assert len(err.splitlines()) == 1
    assert re.search(match, err)


# An integer column with missing cells in several of the trainer's spellings ("na" and "Null" are words to
# pandas). The rows with a value live long and the others die early, so the best split parts the missing
# values from the present ones, which only integer thresholds (x >= its least value) can do; the values lie
# on both sides of 0, where a missing value read as 0 would pass a threshold.
MISSING_INTEGERS = """x,event,time
-3,0,40
5,1,38
NA,1,2
8,0,41
,1,3
-3,1,35
na,1,4
5,0,44
Null,1,1
8,1,36
NaN,0,5
-3,0,42
"""


@needs_native
def test_fit_reads_missing_integers_as_the_module_does(tmp_path, capfd):
    path = tmp_path / "data.csv"
    path.write_text(MISSING_INTEGERS)
    X, y = read_data(str(path))
    with pytest.warns(UserWarning, match=r"missing values \(x: 5\)"):
        model = tovik.SurvivalTree(max_depth=1, regularization=0.01, min_samples_leaf=2, horizon=None).fit(X, y)
    libtovik.configure(json.dumps({"depth_budget": 2, "regularization": 0.01, "minimum_captured_points": 2}))
    module_tree = json.loads(libtovik.fit(MISSING_INTEGERS))[0]
    assert model.status_ == libtovik.status() == 0
    assert model.objective_ == pytest.approx(libtovik.upper_bound(), abs=1e-6)
    assert {k: module_tree[k] for k in ("name", "relation", "reference", "type")} == {
        "name": "x", "relation": ">=", "reference": -3, "type": "integral"}
    assert {k: model.trees_[0][k] for k in ("name", "relation", "reference", "type")} == {
        "name": "x", "relation": ">=", "reference": -3, "type": "integral"}
    assert model.apply(X).tolist() == [model.trees_[0]["true" if pd.notna(text) else "false"]["prediction"]
                                       for text in X["x"]]


@pytest.mark.parametrize("text, match", [
    pytest.param("x,event,time\n1,0,3\n2,1,4,5\n", r"cannot read .* Expected 3 fields in line 3, saw 4", id="long_row"),
    pytest.param("x,event,time\n1,0,3\n2,1\n", r"column 'time' has a missing value on line 3", id="short_row"),
    pytest.param("x,event,time\n1,0,3\n2,1,soon\n", r"time column 'time' must hold numbers; line 3 has 'soon'",
                 id="time_not_a_number"),
    pytest.param("x,event,time\n1,0,3\n2,NA,4\n", r"column 'event' has a missing value on line 3", id="event_missing"),
    pytest.param("x,event\n1,0\n", r"needs at least 3 columns", id="two_columns"),
    pytest.param("", r"is empty", id="empty_file"),
])
def test_fit_rejects_unreadable_rows(tmp_path, capfd, text, match):
    path = tmp_path / "data.csv"
    path.write_text(text)
    assert main(["fit", str(path), "--quiet"]) == 1
    out, err = capfd.readouterr()
    assert out == "" and re.search(match, err)


def _veteran_frame():
    return pd.read_csv(VETERAN)


def _write(frame, path, **options):
    frame.to_csv(path, index=False, **options)
    return str(path)


# Veteran written in the codings and layouts users have, with the flags that read it and the line that
# reports the reading. Every one must train the tree that the Python API trains on the original.
READINGS = {
    "time_event_first": (
        lambda f: f[["time", "event", *f.columns[:-2]]], {},
        ["--event-col", "event", "--time-col", "time"], "event column 'event' ('1' marks an event, '0' a censoring)"),
    "dead_alive": (
        lambda f: f.assign(status=f["event"].map({1: "Dead", 0: "alive"})).drop(columns="event")
                   .rename(columns={"time": "days"}), {},
        ["--event-col", "status", "--time-col", "days", "--event-value", "Dead"],
        "event column 'status' ('Dead' marks an event, 'alive' a censoring), time column 'days'"),
    "booleans_last": (
        lambda f: f.assign(event=f["event"].astype(bool), time=f.pop("time")), {},
        [], "event column 'event' ('True' marks an event, 'False' a censoring), time column 'time'"),
    "one_two_coding": (
        lambda f: f.assign(event=f["event"] + 1, time=f.pop("time")), {},
        ["--event-value", "2"], "event column 'event' ('2' marks an event, '1' a censoring)"),
    "every_field_quoted": (lambda f: f, {"quoting": csv.QUOTE_ALL}, [], "('1' marks an event, '0' a censoring)"),
}


@needs_native
@pytest.mark.parametrize("reading", READINGS.values(), ids=READINGS.keys())
def test_fit_reads_the_target_as_named_and_reports_it(tmp_path, capfd, veteran_tree, reading):
    layout, write_options, flags, line = reading
    path = _write(layout(_veteran_frame()), tmp_path / "data.csv", **write_options)
    assert main(["fit", path, "--max-depth", "2", "--regularization", "0.001", "--horizon", "none", *flags]) == 0
    out, err = capfd.readouterr()
    assert out.startswith(veteran_tree.export_text() + "\n")
    assert line in err


@needs_native
def test_fit_trains_on_text_values_with_quoted_commas_and_quotes(tmp_path, capfd, veteran_tree):
    text = 'squamous, "cell"'
    frame = _veteran_frame().assign(celltype=lambda f: f["celltype"].str.replace("squamous", text))
    assert main(["fit", _write(frame, tmp_path / "data.csv"), "--max-depth", "2", "--regularization", "0.001",
                 "--horizon", "none"]) == 0
    out = capfd.readouterr().out
    # the tree shows the text in JSON's quotes and escapes
    assert out.startswith(veteran_tree.export_text().replace('"squamous"', '"squamous, \\"cell\\""') + "\n")


@pytest.mark.parametrize("layout, flags, match", [
    pytest.param(lambda f: f.assign(event=f["event"].map({1: "Dead", 0: "alive"})), [],
                 r"cannot tell which value of event column 'event' marks an event: it holds 'Dead', 'alive'.*"
                 r"--event-value VALUE", id="dead_alive_unnamed"),
    pytest.param(lambda f: f.assign(event=f["event"] + 1), [],
                 r"event column 'event' .* it holds '1', '2'.*--event-value", id="one_two_unnamed"),
    pytest.param(lambda f: f, ["--event-value", "dead"],
                 r"--event-value 'dead' is not a value of event column 'event'; its values are '0', '1'",
                 id="absent_event_value"),
    pytest.param(lambda f: f[["time", "event", *f.columns[:-2]]], [],
                 r"event column 'age'.*The last two columns, 'age' and 'prior', were taken as the event "
                 r"and the time; name the right ones with --event-col and --time-col", id="time_first_unnamed"),
    pytest.param(lambda f: f, ["--event-col", "event"], r"name the event and time columns together",
                 id="event_col_alone"),
    pytest.param(lambda f: f, ["--event-col", "status", "--time-col", "time"],
                 r"has no column 'status'; its columns are \['trt', 'celltype'", id="unknown_column"),
])
def test_fit_refuses_a_target_it_cannot_read_and_says_how_to_name_it(tmp_path, capfd, layout, flags, match):
    path = _write(layout(_veteran_frame()), tmp_path / "data.csv")
    assert main(["fit", path, "--quiet", *flags]) == 1
    out, err = capfd.readouterr()
    assert out == "" and err.startswith("tovik: error: ") and len(err.splitlines()) == 1
    assert re.search(match, err)


@needs_native
def test_predict_applies_a_saved_tree_to_new_rows_as_the_estimator_does(tmp_path, capfd, veteran_tree):
    model_path, output = tmp_path / "tree.json", tmp_path / "predictions.csv"
    assert main(["fit", VETERAN, "--max-depth", "2", "--regularization", "0.001", "--horizon", "none", "--quiet",
                 "--json", str(model_path)]) == 0
    capfd.readouterr()
    # new rows in another column order, with the target and a text column holding quoted commas
    frame = _veteran_frame().iloc[::7].iloc[:, ::-1].assign(note="seen, then lost")
    data = _write(frame, tmp_path / "new.csv")
    assert main(["predict", str(model_path), data, "--output", str(output), "--quiet"]) == 0
    assert capfd.readouterr() == ("", "")
    predictions = pd.read_csv(output)
    assert list(predictions.columns) == ["leaf", "median_survival_time", "risk_score"]
    X = frame.drop(columns=["event", "time", "note"])
    np.testing.assert_array_equal(predictions["leaf"], veteran_tree.apply(X))
    np.testing.assert_allclose(predictions["median_survival_time"], veteran_tree.predict_median_survival_time(X))
    np.testing.assert_allclose(predictions["risk_score"], veteran_tree.predict(X), rtol=1e-12)
    assert len(set(predictions["leaf"])) == veteran_tree.n_leaves_, "the rows reach every leaf"


@pytest.mark.parametrize("tree, drop, match", [
    pytest.param("toy", ["grade"], r"lacks the column\(s\) 'grade' that the tree in .* splits on",
                 id="missing_feature"),
    pytest.param({"format": "other"}, [], r"not a saved tovik.SurvivalTree", id="not_a_saved_tree"),
    pytest.param({"format": "tovik.SurvivalTree", "version": 2}, [], r"is not a tree saved by fit --json",
                 id="incomplete_tree"),
])
def test_predict_rejects_data_or_trees_that_do_not_fit(tmp_path, capfd, tree, drop, match):
    saved = toy_model().to_dict() if tree == "toy" else tree
    model_path = tmp_path / "tree.json"
    model_path.write_text(json.dumps(saved))
    rows = pd.DataFrame({"age": [40, 60], "cell": ["large", "small"], "grade": ["1", "x"]}).drop(columns=drop)
    assert main(["predict", str(model_path), _write(rows, tmp_path / "new.csv")]) == 1
    out, err = capfd.readouterr()
    assert out == "" and re.search(match, err)


def test_module_entry_point_exits_with_a_message_for_a_missing_file(tmp_path):
    missing = tmp_path / "absent.csv"
    run = subprocess.run([sys.executable, "-m", "tovik", "fit", str(missing)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr.strip() == f"tovik: error: cannot read data file '{missing}': no such file"


def test_predict_stops_quietly_when_the_reader_of_its_output_does(tmp_path):
    model_path = tmp_path / "tree.json"
    model_path.write_text(json.dumps(toy_model().to_dict()))
    rows = pd.DataFrame({"age": [40, 60] * 5000, "cell": ["large", "small"] * 5000, "grade": ["1", "x"] * 5000})
    command = [sys.executable, "-m", "tovik", "predict", str(model_path), _write(rows, tmp_path / "new.csv")]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as run:
        assert run.stdout.readline() == "leaf,median_survival_time,risk_score\n"
        run.stdout.close()
        assert run.stderr.read() == ""
    assert run.returncode == 1


def _run(arguments, stdin):
    return subprocess.run([sys.executable, "-m", "tovik", *arguments], input=stdin, capture_output=True, text=True,
                          timeout=300)


@needs_native
def test_a_semicolon_file_with_decimal_commas_trains_and_predicts_through_standard_streams(tmp_path, veteran_tree):
    frame = _veteran_frame().assign(karno=lambda f: f["karno"] + 0.25)
    frame.insert(0, "patient", [f"P-{row:03d}" for row in range(len(frame))])
    text = frame.to_csv(sep=";", decimal=",", index=False)
    assert "60,25" in text
    model_path = tmp_path / "tree.json"
    fitted = _run(["fit", "-", "--sep", ";", "--decimal", ",", "--max-depth", "2", "--regularization", "0.001", "--horizon", "none",
                   "--json", str(model_path)], text)
    assert fitted.returncode == 0, fitted.stderr
    assert "fitting 137 samples x 7 features from standard input" in fitted.stderr
    saved = tovik.SurvivalTree.from_dict(json.loads(model_path.read_text()))
    X = frame.drop(columns=["event", "time"])
    np.testing.assert_array_equal(saved.apply(X), veteran_tree.apply(X.assign(karno=X["karno"] - 0.25)))

    used = frame[["patient", *saved.used_features_]].iloc[::9]
    predicted = _run(["predict", str(model_path), "-", "--sep", ";", "--decimal", ",", "--id-col", "patient",
                      "--output", "-"], used.to_csv(sep=";", decimal=",", index=False))
    assert predicted.returncode == 0 and predicted.stderr == ""
    table = pd.read_csv(io.StringIO(predicted.stdout), sep=";", decimal=",")
    assert list(table.columns) == ["patient", "leaf", "median_survival_time", "risk_score"]
    assert table["patient"].tolist() == used["patient"].tolist()
    np.testing.assert_array_equal(table["leaf"], saved.apply(used))
    np.testing.assert_allclose(table["risk_score"], saved.predict(used), rtol=1e-12)


@pytest.mark.parametrize("sep, flags, match", [
    (";", [], r"reads as one column, 'x;event;time': its fields look separated by ';'; pass --sep ';'"),
    ("\t", [], r"look separated by '\\t'; pass --sep '\\t'"),
    (",", ["--sep", ";"], r"look separated by ','; pass --sep ','"),
    (",", ["--sep", ";", "--decimal", ";"], "--sep and --decimal must differ"),
])
def test_a_file_read_with_the_wrong_separator_gets_a_hint_naming_the_likely_one(sep, flags, match):
    text = "".join(sep.join(fields) + "\n" for fields in [("x", "event", "time"), ("1", "1", "5"), ("2", "0", "7")])
    run = _run(["fit", "-", *flags], text)
    assert run.returncode == 1 and run.stdout == ""
    assert re.search(match, run.stderr), run.stderr


@needs_native
def test_predict_needs_only_the_columns_the_tree_splits_on_and_names_a_missing_one(tmp_path, capfd, veteran_tree):
    model_path = tmp_path / "tree.json"
    model_path.write_text(json.dumps(veteran_tree.to_dict()))
    frame = _veteran_frame()
    only_used = _write(frame[veteran_tree.used_features_], tmp_path / "used.csv")
    assert main(["predict", str(model_path), only_used]) == 0
    out, _ = capfd.readouterr()
    np.testing.assert_array_equal(pd.read_csv(io.StringIO(out))["leaf"], veteran_tree.apply(frame))
    lacking = _write(frame.drop(columns=[veteran_tree.used_features_[-1], "trt"]), tmp_path / "lacking.csv")
    assert main(["predict", str(model_path), lacking, "--id-col", "age"]) == 1
    _, err = capfd.readouterr()
    assert f"lacks the column(s) {veteran_tree.used_features_[-1]!r} that the tree in" in err
    assert main(["predict", str(model_path), only_used, "--id-col", "patient"]) == 1
    assert "has no column 'patient' (--id-col)" in capfd.readouterr().err
