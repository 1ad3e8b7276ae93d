"""Pictures of a fitted tree, drawn with the Agg backend and saved to files."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import tovik  # noqa: E402
from conftest_tovik import needs_native, toy_model, veteran_tree  # noqa: E402,F401

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def saved_png(figure, path):
    figure.savefig(path, dpi=80)
    content = path.read_bytes()
    assert content.startswith(PNG_SIGNATURE) and len(content) > 5000
    return content


@needs_native
def test_plot_tree_draws_every_split_and_one_curve_per_leaf(veteran_tree, tmp_path):
    ax = tovik.plot_tree(veteran_tree)
    texts = [text.get_text() for text in ax.texts]
    for node in (veteran_tree.trees_[0], veteran_tree.trees_[0]["true"]):
        assert any(text.startswith(f"{node['name']} {node['relation']} ") for text in texts)
    curves = ax.child_axes
    assert len(curves) == veteran_tree.n_leaves_
    titles = sorted(curve.get_title() for curve in curves)
    assert titles == sorted(f"leaf {i}: n={s.n_samples}, {s.n_events} events" for i, s in veteran_tree.leaves_.items())
    for curve, leaf_id in zip(curves, veteran_tree.leaf_order()):
        drawn = curve.lines[0].get_ydata()
        np.testing.assert_array_equal(drawn[1:], veteran_tree.leaves_[leaf_id].survival)
    saved_png(ax.figure, tmp_path / "tree.png")


@needs_native
def test_plot_survival_functions_labels_each_leaf(veteran_tree, tmp_path):
    ax = veteran_tree.plot_survival_functions()
    labels = [line.get_label() for line in ax.get_legend().get_lines()]
    assert labels == [
        f"leaf {i} (n={veteran_tree.leaves_[i].n_samples}, {veteran_tree.leaves_[i].n_events} events)"
        for i in veteran_tree.leaf_order()
    ]
    assert ax.get_ylim() == (0.0, 1.03)
    saved_png(ax.figure, tmp_path / "curves.png")


def test_plots_draw_into_a_given_axes_and_a_tree_without_the_trainer(tmp_path):
    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 4))
    model = toy_model()
    assert tovik.plot_tree(model, ax=left) is left
    assert tovik.plot_survival_functions(model, ax=right) is right
    assert len(left.child_axes) == 4 and len(right.get_lines()) == 5  # four leaves and the median guide
    saved_png(figure, tmp_path / "toy.png")


def test_plots_need_a_fitted_tree():
    with pytest.raises(tovik.NotFittedError):
        tovik.plot_tree(tovik.SurvivalTree())
