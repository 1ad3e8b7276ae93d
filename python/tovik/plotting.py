"""Pictures of a fitted tree: the tree diagram with each leaf's Kaplan–Meier curve drawn in it,
and the leaves' curves side by side. Functions return the Axes and never show a window."""

from dataclasses import dataclass
from typing import Optional

import numpy as np

from .nonparametric import exact_median_survival_time
from .leafcounts import LeafCounts
from .statistics import _checked_alpha, _import_lifelines, kaplan_meier_fitter, routed_counts
from .tree import Leaf, leaves

# The tree diagram's data units: leaves sit one unit apart horizontally, and vertical distances are
# inches when the diagram fills a figure of ``tree_figure_size``.
_CURVE_WIDTH = 0.72  # of a leaf's unit of width
_LEVEL_GAP = 0.95  # from a split down to its children
_TITLE_HEIGHT = 0.36  # from a leaf's anchor down to the top of its curve, room for its two lines of title
_CURVE_HEIGHT = 1.15
_TOP_MARGIN = 0.3  # above the root's test
_BOTTOM_MARGIN = 0.8  # under the lowest curves: their ticks, the time label and the three lines of the note
_MARGIN_X = 0.6  # leaf units beside the outer leaves' centres, room for the first curve's axis labels

# Legend labels longer than this (characters) stand one per line rather than two side by side.
_LONGEST_PAIRED_LABEL = 45
# More bands than this, overlapping, hide the curves they belong to.
_MOST_BANDS = 4


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError as error:
        raise ImportError("plotting needs matplotlib: pip install matplotlib") from error
    return plt


def leaf_colors(model):
    """One colour per leaf id, in left-to-right order, shared by both pictures."""
    plt = _pyplot()
    cycle = plt.get_cmap("tab10")
    return {leaf_id: cycle(i % 10) for i, leaf_id in enumerate(model.leaf_order())}


def _layout(node):
    """Positions (x, level) of every node: leaves one unit apart in left-to-right order, each
    split centred over its two children."""
    positions = {}
    next_x = [0.0]

    def place(current, level):
        if isinstance(current, Leaf):
            positions[id(current)] = (next_x[0], level)
            next_x[0] += 1.0
            return positions[id(current)][0]
        x = (place(current.if_true, level + 1) + place(current.if_false, level + 1)) / 2.0
        positions[id(current)] = (x, level)
        return x

    place(node, 0)
    return positions


def _vertical_extent(positions):
    """The diagram's lowest and highest y in data units."""
    n_levels = 1 + max(level for _, level in positions.values())
    bottom = -(n_levels - 1) * _LEVEL_GAP - _TITLE_HEIGHT - _CURVE_HEIGHT - _BOTTOM_MARGIN
    return bottom, _TOP_MARGIN


def tree_figure_size(model):
    """A figure size (inches) that gives every leaf curve room to be read."""
    root = model._nodes[0]
    bottom, top = _vertical_extent(_layout(root))
    return max(5.5, 2.3 * len(leaves(root))), top - bottom


def plot_tree(model, ax=None, *, figsize=None, fontsize=9, time_label=None):
    """Draw the fitted tree: each split as its test, each leaf as its Kaplan–Meier curve.

    Rows that pass a split's test take the left branch ("yes"), the others the right one ("no");
    a category unseen in training fails every test and so follows "no". On a column that had
    missing values in training, the branch that takes them reads "yes or missing" or "no or
    missing"; a note under the tree says so. Each leaf's curve is that of its training samples, titled with
    its id, size and events; the leftmost one carries the axis labels.

    Parameters
    ----------
    model : SurvivalTree
        A fitted tree.
    ax : matplotlib Axes, optional
        Where to draw; by default a new figure of ``tree_figure_size``, which the diagram fills.
        In an Axes smaller than that, every text shrinks with it, so that none overlaps another.
    figsize : (float, float), optional
        The size of a new figure.
    fontsize : float, default=9
        The size of the split tests in a diagram of ``tree_figure_size``; the other texts are a
        little smaller.
    time_label : str, optional
        The label of the curves' time axis, e.g. the name and unit of the time column; by
        default the name of the training target's time field.

    Returns
    -------
    ax : matplotlib Axes
        The Axes of the diagram; the curves are its ``child_axes``, from left to right.
    """
    model._check_fitted()
    root = model._nodes[0]
    positions = _layout(root)
    if ax is None:
        figure = _pyplot().figure(figsize=figsize or tree_figure_size(model))
        ax = figure.add_axes((0.0, 0.0, 1.0, 1.0))
    colors = leaf_colors(model)
    horizon = float(model.unique_times_[-1])
    scale = _text_scale(ax, model, positions, fontsize)
    sizes = _Sizes(fontsize * scale, (fontsize - 1) * scale, (fontsize - 2) * scale, scale)

    def draw(current):
        x, level = positions[id(current)]
        y = -level * _LEVEL_GAP
        if isinstance(current, Leaf):
            _draw_leaf(ax, model, current, x, y, colors[current.leaf_id], horizon, sizes)
            return
        for child, passed in ((current.if_true, True), (current.if_false, False)):
            answer = ("yes" if passed else "no") + current.missing_words(passed)
            cx, clevel = positions[id(child)]
            cy = -clevel * _LEVEL_GAP
            ax.plot([x, cx], [y, cy], color="0.55", linewidth=1.0, zorder=1)
            ax.text(x + 0.45 * (cx - x), y + 0.45 * (cy - y), answer, fontsize=sizes.label, color="0.3",
                    ha="center", va="center", bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none"), zorder=2)
            draw(child)
        ax.text(x, y, current.condition(model.feature_kinds_[current.feature]), fontsize=sizes.test,
                ha="center", va="center", zorder=3,
                bbox=dict(boxstyle="round,pad=0.35", fc="#eef2f7", ec="#4a6785"))

    draw(root)
    first = ax.child_axes[0]
    first.set_xlabel(model._time_name if time_label is None else time_label, fontsize=sizes.label,
                     labelpad=scale)
    first.set_ylabel("survival", fontsize=sizes.label, labelpad=scale)
    ax.set_xlim(-_MARGIN_X, len(leaves(root)) - 1 + _MARGIN_X)
    ax.set_ylim(*_vertical_extent(positions))
    ax.set_axis_off()
    ax.text(0.005, 0.005, _TREE_NOTE, transform=ax.transAxes, ha="left", va="bottom", fontsize=sizes.tick,
            color="0.35")
    return ax


@dataclass(frozen=True)
class _Sizes:
    """Font sizes of the tree diagram (points): the split tests, the labels and titles, the ticks
    and the note; and the scale of the distances between texts and lines."""

    test: float
    label: float
    tick: float
    scale: float


def _text_scale(ax, model, positions, fontsize):
    """The scale of the diagram's texts: 1 where the Axes gives them room, less in an Axes too small,
    where the layout, measured in data units, shrinks with the Axes and every text must shrink with
    it to keep clear of the others.

    Vertically the layout leaves room for texts of the default size in an Axes as tall as
    ``tree_figure_size``. Horizontally, every two texts or curves that share a height must fit
    side by side: a text takes its width in inches, a curve its width in leaf units."""
    figure_width, figure_height = ax.figure.get_size_inches()
    box = ax.get_position()
    width, height = box.width * figure_width, box.height * figure_height
    bottom, top = _vertical_extent(positions)
    vertical = height / (top - bottom) * _DEFAULT_FONTSIZE / fontsize
    span = len(leaves(model._nodes[0])) - 1 + 2 * _MARGIN_X
    per_unit = width / span
    need = max(_inches_per_unit(_footprints(model, positions, fontsize)), 1e-9)
    note = _text_width(_TREE_NOTE, fontsize - 2)
    return min(1.0, vertical, per_unit / need, width / note)


_DEFAULT_FONTSIZE = 9
_TEXT_GAP = 0.05  # inches between two texts side by side


@dataclass(frozen=True)
class _Footprint:
    """Where a text or a curve of the diagram lies: centred at ``x`` (leaf units), ``units`` leaf
    units plus ``inches`` wide, between heights ``low`` and ``high`` (data units)."""

    x: float
    units: float
    inches: float
    low: float
    high: float


def _footprints(model, positions, fontsize):
    """The footprints of the split tests, the leaves' titles and their curves (with the labels of
    their vertical axes) at scale 1."""
    items = []

    def visit(current):
        x, level = positions[id(current)]
        y = -level * _LEVEL_GAP
        if isinstance(current, Leaf):
            summary = model.leaves_[current.leaf_id]
            title = _leaf_title(current.leaf_id, summary)
            items.append(_Footprint(x, 0.0, _text_width(title, fontsize - 1), y - _TITLE_HEIGHT, y))
            # the labels of the vertical axis stand left of the curve, in the gap to its neighbour
            tick_labels = _text_width("0.5", fontsize - 2) + 3.0 / 72.0
            items.append(_Footprint(x, _CURVE_WIDTH, tick_labels, y - _TITLE_HEIGHT - _CURVE_HEIGHT, y - _TITLE_HEIGHT))
            return
        test = current.condition(model.feature_kinds_[current.feature])
        padded = _text_width(test, fontsize) + 0.7 * fontsize / 72.0
        half_height = 0.6 * fontsize / 72.0
        items.append(_Footprint(x, 0.0, padded, y - half_height, y + half_height))
        visit(current.if_true)
        visit(current.if_false)

    visit(model._nodes[0])
    return items


def _inches_per_unit(items):
    """The fewest inches per leaf unit that keep every two footprints at a shared height apart."""
    need = 0.0
    for i, a in enumerate(items):
        for b in items[i + 1:]:
            if a.low >= b.high or b.low >= a.high:
                continue
            room = abs(a.x - b.x) - (a.units + b.units) / 2
            if room > 0:
                need = max(need, ((a.inches + b.inches) / 2 + _TEXT_GAP) / room)
    return need


def _text_width(text, size):
    """The width in inches of the widest line of a text in the default font of ``size`` points."""
    from matplotlib.font_manager import FontProperties
    from matplotlib.textpath import TextToPath

    measure = TextToPath()
    return max(measure.get_text_width_height_descent(line, FontProperties(size=size), ismath=False)[0]
               for line in text.split("\n")) / 72.0


_TREE_NOTE = (
    'A row passing a test goes left ("yes"); missing values follow "or missing",\n'
    'unseen categories "no". Leaf curves: Kaplan–Meier survival of\n'
    "each leaf's training samples."
)


def _draw_leaf(ax, model, leaf, x, y, color, horizon, sizes):
    from matplotlib.ticker import MaxNLocator

    summary = model.leaves_[leaf.leaf_id]
    bounds = [x - _CURVE_WIDTH / 2, y - _TITLE_HEIGHT - _CURVE_HEIGHT, _CURVE_WIDTH, _CURVE_HEIGHT]
    inset = ax.inset_axes(bounds, transform=ax.transData)
    times = np.concatenate(([0.0], model.unique_times_))
    survival = np.concatenate(([1.0], summary.survival))
    inset.step(times, survival, where="post", color=color, linewidth=1.8 * sizes.scale)
    inset.axhline(0.5, color="0.75", linewidth=0.7 * sizes.scale, linestyle=":")
    inset.set_xlim(0.0, horizon)
    inset.set_ylim(0.0, 1.03)
    inset.set_yticks([0.0, 0.5, 1.0])
    inset.xaxis.set_major_locator(MaxNLocator(nbins=3))
    inset.tick_params(labelsize=sizes.tick, length=2 * sizes.scale, pad=sizes.scale, width=sizes.scale)
    inset.set_title(_leaf_title(leaf.leaf_id, summary), fontsize=sizes.label, pad=2 * sizes.scale, color=color,
                    linespacing=1.1)
    for side in ("top", "right"):
        inset.spines[side].set_visible(False)
    for side in ("left", "bottom"):
        inset.spines[side].set_linewidth(0.8 * sizes.scale)


def _leaf_title(leaf_id, summary):
    return f"leaf {leaf_id}\nn={summary.n_samples}, {summary.n_events} events"


@dataclass
class _LeafCurve:
    """What the curves picture draws for one leaf; the data-only parts are None without data."""

    leaf_id: int
    label: str
    times: np.ndarray
    survival: np.ndarray
    median: float
    lower: Optional[np.ndarray] = None
    upper: Optional[np.ndarray] = None
    censored_times: Optional[np.ndarray] = None
    censored_survival: Optional[np.ndarray] = None
    counts: Optional[LeafCounts] = None


def _curve_labels(model, labels):
    """The legend text of every leaf id: its number, its rule or the caller's text, then its size."""
    order = model.leaf_order()
    if isinstance(labels, str) and labels == "leaf":
        return {leaf_id: f"leaf {leaf_id}" for leaf_id in order}
    if isinstance(labels, str) and labels == "rule":
        return {leaf_id: model.leaves_[leaf_id].rule for leaf_id in order}
    if isinstance(labels, str) or not hasattr(labels, "__len__"):
        raise ValueError(f'labels must be "leaf", "rule" or a list of {len(order)} texts, one per leaf from left '
                         f"to right; got {labels!r}")
    if len(labels) != len(order):
        raise ValueError(f"labels must hold one text per leaf, {len(order)} from left to right; got {len(labels)}")
    return {leaf_id: str(text) for leaf_id, text in zip(order, labels)}


def _sized(label, n_samples, n_events):
    return f"{label} (n={n_samples}, {n_events} events)"


def _fitted_curves(model, labels):
    """The leaves' curves as fitted, from the model alone."""
    times = np.concatenate(([0.0], model.unique_times_))
    curves = []
    for leaf_id in model.leaf_order():
        summary = model.leaves_[leaf_id]
        curves.append(_LeafCurve(leaf_id, _sized(labels[leaf_id], summary.n_samples, summary.n_events), times,
                                 np.concatenate(([1.0], summary.survival)), summary.median_survival_time))
    return curves


def _data_curves(model, X, y, alpha, labels):
    """The lifelines Kaplan–Meier fit of the rows of every leaf they reach."""
    lifelines = _import_lifelines()
    curves = []
    for leaf_id, counts in routed_counts(model, X, y).items():
        if not counts.n_samples:
            continue
        fitter = kaplan_meier_fitter(lifelines, counts, alpha)
        bands = fitter.confidence_interval_survival_function_.to_numpy()
        censored = counts.times[counts.censored > 0]
        curves.append(_LeafCurve(
            leaf_id, _sized(labels[leaf_id], counts.n_samples, counts.n_events),
            fitter.timeline, fitter.survival_function_.to_numpy().ravel(),
            exact_median_survival_time(*counts.event_samples()),
            lower=bands[:, 0], upper=bands[:, 1], censored_times=censored,
            censored_survival=fitter.survival_function_at_times(censored).to_numpy(),
            counts=counts,
        ))
    return curves


def plot_survival_functions(model, X=None, y=None, *, ax=None, confidence_band="auto", alpha=0.05,
                            censoring_ticks=True, at_risk=True, time_label=None, labels="leaf", figsize=None):
    """Draw the Kaplan–Meier curve of every leaf on one Axes, with each leaf's median marked.

    The rows of ``X`` and ``y`` (by default the training rows) are routed to the leaves, and
    each leaf that they reach is drawn with lifelines' ``KaplanMeierFitter`` (the training rows
    give the fitted curves again), together with its censoring ticks, its pointwise confidence
    band (log(-log) Greenwood) and a table of the numbers at risk at the time ticks under the
    axes. Without ``X`` and ``y`` the counts that the tree keeps of its training samples in each
    leaf are drawn; a tree read from a save of version 2 keeps none, and then only its leaves'
    curves are drawn.

    Parameters
    ----------
    model : SurvivalTree
        A fitted tree.
    X : array-like or DataFrame of shape (n_samples, n_features), optional
        Rows with the features the tree was fitted on; with ``y``. By default the training rows,
        as the tree keeps them counted in each leaf.
    y : structured array of shape (n_samples,), optional
        Their survival target, as made by ``tovik.Surv``; with ``X``.
    ax : matplotlib Axes, optional
        Where to draw; a new figure by default. The legend is drawn above it and the table of
        numbers at risk under it, outside the Axes.
    confidence_band : bool or "auto", default="auto"
        Shade each curve's pointwise (1 - alpha) confidence band (with data). "auto" shades them
        when at most four leaves are drawn, beyond which overlapping bands hide the curves.
    alpha : float, default=0.05
        The band's level is 1 - alpha.
    censoring_ticks : bool, default=True
        Mark each censoring time on its curve with a vertical tick (with data).
    at_risk : bool, default=True
        Write the numbers at risk under the axes (with data).
    time_label : str, optional
        The label of the time axis, e.g. the name and unit of the time column; by default the
        name of the training target's time field.
    labels : "leaf", "rule" or list of str, default="leaf"
        The legend's name of each curve, followed by its numbers of samples and events: the leaf's
        number, its rule (see ``tovik.statistics.leaf_rules``), or the caller's texts, one per
        leaf from left to right (which then also name the rows of numbers at risk).
    figsize : (float, float), optional
        The size of a new figure.

    Returns
    -------
    ax : matplotlib Axes
        The Axes of the curves. The numbers at risk are its texts with gid ``"at risk"``.
    """
    model._check_fitted()
    alpha = _checked_alpha(alpha)
    names = _curve_labels(model, labels)
    kept = all(model.leaves_[leaf_id].counts is not None for leaf_id in model.leaf_order())
    with_data = X is not None or y is not None or kept
    curves = _data_curves(model, X, y, alpha, names) if with_data else _fitted_curves(model, names)
    with_table = at_risk and with_data
    if confidence_band == "auto":
        confidence_band = len(curves) <= _MOST_BANDS
    elif not isinstance(confidence_band, bool):
        raise ValueError(f'confidence_band must be True, False or "auto"; got {confidence_band!r}')
    # long labels, such as rules, one per line; short ones in two columns
    legend_columns = 1 if max(len(curve.label) for curve in curves) > _LONGEST_PAIRED_LABEL else min(len(curves), 2)
    if ax is None:
        legend_rows = -(-len(curves) // legend_columns)
        height = 4.2 + 0.2 * legend_rows + (0.2 * (len(curves) + 1.5) if with_table else 0.0)
        _, ax = _pyplot().subplots(figsize=figsize or (7.0, height), layout="constrained")
    colors = leaf_colors(model)
    for curve in curves:
        _draw_curve(ax, curve, colors[curve.leaf_id], confidence_band, censoring_ticks)
    horizon = max(float(curve.times[-1]) for curve in curves)
    _mark_medians(ax, curves, colors)
    ax.axhline(0.5, color="0.75", linewidth=0.8, linestyle=":")
    ax.set_xlim(0.0, horizon)
    ax.set_ylim(0.0, 1.03)
    ax.set_xlabel(model._time_name if time_label is None else time_label)
    ax.set_ylabel("survival probability")
    for side in ("top", "right"):
        ax.spines[side].set_visible(False)
    # above the axes, where it can cover no curve, in up to two columns
    ax.legend(loc="lower left", bbox_to_anchor=(0.0, 1.02), borderaxespad=0.0, ncols=legend_columns,
              fontsize="small", frameon=False)
    if with_table:
        _draw_at_risk(ax, curves, colors, names if not isinstance(labels, str) else None)
    return ax


def _draw_curve(ax, curve, color, confidence_band, censoring_ticks):
    ax.step(curve.times, curve.survival, where="post", color=color, linewidth=1.8, label=curve.label)
    if confidence_band and curve.lower is not None:
        ax.fill_between(curve.times, curve.lower, curve.upper, step="post", color=color, alpha=0.15, linewidth=0)
    if censoring_ticks and curve.censored_times is not None:
        ax.plot(curve.censored_times, curve.censored_survival, linestyle="none", marker="|", markersize=6,
                markeredgewidth=1.0, color=color)


def _mark_medians(ax, curves, colors):
    """A dashed drop line from one half down to the time axis at every median reached."""
    reached = [curve for curve in curves if np.isfinite(curve.median)]
    if reached:
        ax.vlines([curve.median for curve in reached], 0.0, 0.5, colors=[colors[c.leaf_id] for c in reached],
                  linestyles="--", linewidth=1.0)


def _draw_at_risk(ax, curves, colors, row_names=None):
    """Numbers at risk at every time tick, a row per leaf, under the axes' time label; the row
    labels stand left of the axes, clear of the numbers centred on the first tick."""
    from matplotlib import transforms

    low, high = ax.get_xlim()
    ticks = [t for t in ax.get_xticks() if low <= t <= high]
    ax.set_xticks(ticks)
    numbers = transforms.blended_transform_factory(ax.transData, ax.transAxes)
    row_height = 1.45 * _points("small")
    label_gap = 2.5 * _points("small")

    def row_text(row, x, text, transform, x_offset=0.0, **style):
        y_offset = -_points_under_axis() - row * row_height
        moved = transforms.offset_copy(transform, ax.figure, x=x_offset, y=y_offset, units="points")
        ax.text(x, 0.0, text, transform=moved, va="top", fontsize="small", **style)

    row_text(0, 0.0, "Number at risk", ax.transAxes, -label_gap, ha="right", fontweight="bold")
    for row, curve in enumerate(curves, start=1):
        name = row_names[curve.leaf_id] if row_names else f"leaf {curve.leaf_id}"
        row_text(row, 0.0, name, ax.transAxes, -label_gap, ha="right", color=colors[curve.leaf_id])
        for tick, at_risk in zip(ticks, curve.counts.at_risk_at(ticks)):
            row_text(row, tick, str(int(at_risk)), numbers, ha="center", gid="at risk")


def _points_under_axis():
    """Points from the bottom of the axes to below its time label: ticks, tick labels and label."""
    from matplotlib import rcParams as rc

    return (rc["xtick.major.size"] + rc["xtick.major.pad"] + _points(rc["xtick.labelsize"]) + rc["axes.labelpad"]
            + _points(rc["axes.labelsize"]) + 6.0)


def _points(size):
    """A font size ("small", 10, ...) in points."""
    from matplotlib import font_manager

    return font_manager.FontProperties(size=size).get_size_in_points()
