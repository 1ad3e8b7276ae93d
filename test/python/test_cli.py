"""The command line: ``python3 -m tovik fit DATA.csv``."""

import json
import re
import subprocess
import sys

import pytest

import checks
import libtovik
import reference
import tovik
from tovik.cli import main, read_data
from conftest_tovik import DATA, load_dataset, needs_native

VETERAN = str(DATA / "veteran.csv")


@needs_native
def test_fit_prints_the_tree_and_writes_model_and_picture(tmp_path, capfd):
    model_path, picture_path = tmp_path / "tree.json", tmp_path / "tree.png"
    status = main(["fit", VETERAN, "--depth-budget", "3", "--regularization", "0.001", "--quiet",
                   "--json", str(model_path), "--plot", str(picture_path)])
    out, err = capfd.readouterr()
    assert status == 0 and err == ""
    assert out.startswith("# survival tree 1 of 1: ") and "if karno >= " in out
    assert "objective: " in out and "status: 0 (optimal)" in out
    saved = tovik.SurvivalTree.from_dict(json.loads(model_path.read_text()))
    X, y = load_dataset("veteran.csv")
    assert out.startswith(saved.export_text())
    assert saved.get_params()["depth_budget"] == 3
    assert saved.objective_ == pytest.approx(sum(tovik.leaf_losses(y, saved.apply(X)).values()) + 0.001 * saved.n_leaves_,
                                             abs=1e-5)
    assert picture_path.read_bytes().startswith(b"\x89PNG") and picture_path.stat().st_size > 10000


@needs_native
def test_fit_takes_settings_from_a_config_file_and_reports_progress_on_stderr(tmp_path, capfd):
    config = tmp_path / "settings.json"
    config.write_text(json.dumps({"depth_budget": 2, "regularization": 0.001}))
    assert main(["fit", VETERAN, "--config", str(config)]) == 0
    out, err = capfd.readouterr()
    assert out.count("leaf ") == 2, "depth 2 allows one split"
    assert "fitting 137 samples x 6 features" in err and "Objective" in err
    assert "Objective" not in out


@needs_native
def test_fit_max_thresholds_option_keeps_the_splits_among_the_quantile_thresholds(tmp_path, capfd):
    model_path = tmp_path / "tree.json"
    assert main(["fit", str(DATA / "gbsg.csv"), "--depth-budget", "3", "--regularization", "0.001",
                 "--max-thresholds", "3", "--quiet", "--json", str(model_path)]) == 0
    saved = json.loads(model_path.read_text())
    assert saved["params"]["max_thresholds"] == 3
    splits = checks.numeric_splits(saved["trees"][0])
    assert splits and splits <= checks.kept_thresholds(reference.binarize(reference.load_data("gbsg.csv"),
                                                                          max_thresholds=3))


@pytest.mark.parametrize(
    "config, match",
    [
        pytest.param({"depth": 2}, r"unknown settings \['depth'\]", id="unknown_key"),
        pytest.param([2], "must hold a JSON object", id="not_an_object"),
        pytest.param({"depth_budget": -2}, "depth_budget must be an integer >= 0", id="bad_value"),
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
def test_fit_reads_a_csv_as_the_module_does_with_missing_integers(tmp_path, capfd):
    path = tmp_path / "data.csv"
    path.write_text(MISSING_INTEGERS)
    settings = {"depth_budget": 2, "regularization": 0.01, "minimum_captured_points": 2}
    X, y = read_data(str(path))
    model = tovik.SurvivalTree(**settings).fit(X, y)
    libtovik.configure(json.dumps(settings))
    module_tree = json.loads(libtovik.fit(MISSING_INTEGERS))[0]
    assert model.status_ == libtovik.status() == 0
    assert model.objective_ == pytest.approx(libtovik.upper_bound(), abs=1e-6)
    assert {k: module_tree[k] for k in ("name", "relation", "reference", "type")} == {
        "name": "x", "relation": ">=", "reference": -3, "type": "integral"}
    assert {k: model.trees_[0][k] for k in ("name", "relation", "reference", "type")} == {
        "name": "x", "relation": ">=", "reference": -3, "type": "integral"}
    assert model.apply(X).tolist() == [model.trees_[0]["true" if text is not None else "false"]["prediction"]
                                       for text in X["x"]]


@pytest.mark.parametrize("text, match", [
    pytest.param("x,event,time\n1,0,3\n2,1,4,5\n", r"line 3 has 4 field\(s\), more than the 3 columns", id="long_row"),
    pytest.param("x,event,time\n1,0,3\n2,1\n", r"line 3 has 2 field\(s\), fewer than the 3 columns", id="short_row"),
    pytest.param("x,event,time\n1,0,3\n2,1, 4\n", r"time column 'time' must hold numbers; row 1 has ' 4'",
                 id="time_with_blank"),
])
def test_fit_rejects_rows_the_module_refuses(tmp_path, capfd, text, match):
    path = tmp_path / "data.csv"
    path.write_text(text)
    assert main(["fit", str(path), "--quiet"]) == 1
    assert re.search(match, capfd.readouterr().err)
    assert main(["fit", VETERAN, "--quiet", "--depth-budget", "2"]) == 0


def test_fit_rejects_data_without_two_event_values(tmp_path, capfd):
    path = tmp_path / "data.csv"
    path.write_text("x,event,time\n1,1,5\n2,2,6\n3,3,7\n")
    assert main(["fit", str(path), "--quiet"]) == 1
    assert "event column 'event' must take exactly two values" in capfd.readouterr().err


def test_module_entry_point_exits_with_a_message_for_a_missing_file(tmp_path):
    missing = tmp_path / "absent.csv"
    run = subprocess.run([sys.executable, "-m", "tovik", "fit", str(missing)], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 1
    assert run.stdout == ""
    assert run.stderr.strip() == f"tovik: error: cannot read data file '{missing}': no such file"
