"""Pictures of a fitted tree, drawn with the Agg backend and saved to files."""

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from lifelines import KaplanMeierFitter  # noqa: E402
from matplotlib.collections import LineCollection, PolyCollection  # noqa: E402

import tovik  # noqa: E402
from conftest_tovik import fitted, needs_native, toy_model, veteran, veteran_tree  # noqa: E402,F401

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
    assert titles == sorted(f"leaf {i}\nn={s.n_samples}, {s.n_events} events" for i, s in veteran_tree.leaves_.items())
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


def tree_of_depth(depth):
    """The one place where these tests ask for an estimator: ``depth`` levels of splits on veteran."""
    return fitted("veteran.csv", max_depth=depth, regularization=0.001)


def extent(artist):
    return artist.get_window_extent(artist.figure.canvas.get_renderer())


def at_risk_numbers(ax):
    return [int(text.get_text()) for text in ax.texts if text.get_gid() == "at risk"]


@needs_native
def test_curves_from_data_carry_bands_censoring_ticks_medians_and_the_numbers_at_risk(veteran):
    X, y = veteran
    model = tree_of_depth(2)
    ax = tovik.plot_survival_functions(model, X, y, time_label="days")
    leaf_ids = model.apply(X)
    members = [leaf_ids == leaf for leaf in model.leaf_order()]
    ticks = ax.get_xticks()
    assert ticks[0] == 0 and ticks[-1] <= y["time"].max() and ax.get_xlabel() == "days"
    assert at_risk_numbers(ax) == [int(np.sum(y["time"][rows] >= tick)) for rows in members for tick in ticks]

    bands = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert len(bands) == model.n_leaves_
    censoring = [line for line in ax.get_lines() if line.get_marker() == "|"]
    assert [list(line.get_xdata()) for line in censoring] == [
        sorted(set(y["time"][rows & ~y["event"]])) for rows in members if (rows & ~y["event"]).any()
    ]
    medians = [KaplanMeierFitter().fit(y["time"][rows], y["event"][rows]).median_survival_time_ for rows in members]
    (drops,) = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert [segment[0, 0] for segment in drops.get_segments()] == [m for m in medians if np.isfinite(m)]
    assert [text.get_text() for text in ax.get_legend().get_texts()] == [
        f"leaf {leaf} (n={rows.sum()}, {y['event'][rows].sum()} events)"
        for leaf, rows in zip(model.leaf_order(), members)
    ]


@needs_native
@pytest.mark.parametrize(
    "depth, confidence_band, banded", [(2, "auto", True), (3, "auto", False), (3, True, True), (2, False, False)]
)
def test_confidence_bands_are_drawn_as_asked(veteran, depth, confidence_band, banded):
    model = tree_of_depth(depth)
    # "auto" shades the curves of a tree of at most four leaves: the depth-2 tree has them, the depth-3 one more
    assert (model.n_leaves_ <= 4) == (depth == 2)
    ax = tovik.plot_survival_functions(model, *veteran, confidence_band=confidence_band)
    assert sum(isinstance(c, PolyCollection) for c in ax.collections) == (model.n_leaves_ if banded else 0)


@needs_native
def test_legend_and_numbers_at_risk_stay_clear_of_the_curves_and_inside_the_figure(veteran):
    ax = tovik.plot_survival_functions(tree_of_depth(3), *veteran)
    ax.figure.canvas.draw()
    frame, figure = extent(ax), ax.figure.bbox
    assert extent(ax.get_legend()).y0 >= frame.y1
    label = extent(ax.xaxis.label)
    table = [extent(text) for text in ax.texts]
    assert all(box.y1 <= label.y0 for box in table)
    first_column = [extent(t) for t in ax.texts if t.get_gid() == "at risk" and t.get_position()[0] == 0]
    row_labels = [box for box, t in zip(table, ax.texts) if t.get_gid() != "at risk"]
    assert max(box.x1 for box in row_labels) < min(box.x0 for box in first_column)
    for box in [*table, extent(ax.get_legend())]:
        assert figure.x0 <= box.x0 and box.x1 <= figure.x1 and figure.y0 <= box.y0 and box.y1 <= figure.y1


@needs_native
def test_the_tree_fills_its_figure_and_states_the_time_axis_and_the_missing_value_rule(veteran_tree):
    ax = tovik.plot_tree(veteran_tree, time_label="time (days)")
    figure = ax.figure
    figure.canvas.draw()
    assert ax.child_axes[0].get_xlabel() == "time (days)"
    assert any("missing value" in text.get_text() and '"no"' in text.get_text() for text in ax.texts)
    drawn = figure.get_tightbbox(figure.canvas.get_renderer())  # inches
    width, height = figure.get_size_inches()
    assert drawn.x0 >= 0 and drawn.y0 >= 0 and drawn.x1 <= width and drawn.y1 <= height
    assert drawn.width >= 0.9 * width and drawn.height >= 0.9 * height


def test_curves_need_both_x_and_y():
    model = toy_model()
    with pytest.raises(ValueError, match="give X and y together"):
        tovik.plot_survival_functions(model, X=np.zeros((2, 3)))


@needs_native
def test_a_fitted_tree_draws_its_training_rows_and_names_the_time_axis_after_the_target(veteran):
    X, y = veteran
    model = tree_of_depth(1)
    frame = X.assign(days=y["time"], died=y["event"])
    named = tovik.SurvivalTree(**model.get_params()).fit(frame, duration_col="days", event_col="died")
    ax = named.plot_survival_functions()
    assert ax.get_xlabel() == "days" and named.plot_tree().child_axes[0].get_xlabel() == "days"
    assert at_risk_numbers(ax) == at_risk_numbers(tovik.plot_survival_functions(model, X, y))
    saved = tovik.SurvivalTree.from_dict(named.to_dict())
    assert saved.plot_survival_functions().get_xlabel() == "days"
    assert at_risk_numbers(saved.plot_survival_functions()) == at_risk_numbers(ax), "from the counts it keeps"


def drawn_texts(ax):
    """Every visible, non-empty text of a tree diagram, its curves' titles, labels and tick labels included."""
    texts = list(ax.texts)
    for inset in ax.child_axes:
        texts += [inset.title, inset.xaxis.label, inset.yaxis.label]
        for axis in (inset.xaxis, inset.yaxis):
            low, high = sorted(axis.get_view_interval())
            texts += [tick.label1 for tick in axis.get_major_ticks() if low <= tick.get_loc() <= high]
    return [text for text in texts if text.get_visible() and text.get_text()]


def overlapping_texts(figure, ax):
    figure.canvas.draw()
    renderer = figure.canvas.get_renderer()
    boxes = [(text.get_text(), text.get_window_extent(renderer)) for text in drawn_texts(ax)]
    return [(a, b) for i, (a, box_a) in enumerate(boxes) for b, box_b in boxes[i + 1:]
            if box_a.x0 < box_b.x1 - 0.5 and box_b.x0 < box_a.x1 - 0.5
            and box_a.y0 < box_b.y1 - 0.5 and box_b.y0 < box_a.y1 - 0.5]


@needs_native
@pytest.mark.parametrize("depth, figsize, where", [
    (2, (8.0, 3.5), 121),
    (3, (6.0, 4.0), 111),
    (2, (3.0, 6.0), 111),
    (3, (12.0, 2.5), 111),
    (3, None, None),
])
def test_the_tree_fits_any_axes_without_overlapping_texts(depth, figsize, where):
    model = tree_of_depth(depth)
    if where is None:
        ax = tovik.plot_tree(model)
    else:
        ax = model.plot_tree(ax=plt.figure(figsize=figsize).add_subplot(where))
    assert overlapping_texts(ax.figure, ax) == []
    assert len(drawn_texts(ax)) > 4 * model.n_leaves_, "titles, tick labels, tests and answers all counted"


@needs_native
@pytest.mark.parametrize("labels, expected", [
    ("leaf", lambda model, leaf: f"leaf {leaf}"),
    ("rule", lambda model, leaf: model.leaves_[leaf].rule),
    (["short", "long"], lambda model, leaf: ["short", "long"][leaf]),
])
def test_curves_are_labelled_by_leaf_rule_or_the_callers_texts(veteran, labels, expected):
    X, y = veteran
    model = tree_of_depth(1)
    legend = [text.get_text() for text in model.plot_survival_functions(X, y, labels=labels).get_legend().get_texts()]
    sizes = [f" (n={model.leaves_[leaf].n_samples}, {model.leaves_[leaf].n_events} events)" for leaf in (0, 1)]
    assert legend == [expected(model, leaf) + sizes[leaf] for leaf in (0, 1)]


@pytest.mark.parametrize("labels, match", [("rules", "labels must be"), (["one"], "one text per leaf, 4"), (3, "labels must be")])
def test_bad_labels_are_refused(labels, match):
    with pytest.raises(ValueError, match=match):
        tovik.plot_survival_functions(toy_model(), labels=labels)
