"""The command line: ``python3 -m tovik fit DATA.csv``."""

import json
import re
import subprocess
import sys

import pytest

import tovik
from tovik.cli import main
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
