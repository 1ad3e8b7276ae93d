"""Pictures of a fitted tree: the tree diagram with each leaf's Kaplan–Meier curve drawn in it,
and the leaves' curves side by side. Functions return the Axes and never show a window."""

import numpy as np

from .tree import Leaf, leaves

# Box sizes in data units: leaves sit one unit apart horizontally, levels one unit apart vertically.
_CURVE_WIDTH, _CURVE_HEIGHT = 0.8, 0.56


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


def tree_figure_size(model):
    """A figure size (inches) that gives every leaf curve room to be read."""
    root = model._nodes[0]
    n_levels = 1 + max(level for _, level in _layout(root).values())
    return max(5.0, 2.3 * len(leaves(root))), max(3.2, 2.0 * n_levels)


def plot_tree(model, ax=None, *, figsize=None, fontsize=9):
    """Draw the fitted tree: each split as its test (left branch "yes", right branch "no"; a
    missing or unseen value takes "no"), each leaf as its Kaplan–Meier curve with size and events."""
    model._check_fitted()
    plt = _pyplot()
    root = model._nodes[0]
    positions = _layout(root)
    n_leaves = len(leaves(root))
    n_levels = 1 + max(level for _, level in positions.values())
    if ax is None:
        _, ax = plt.subplots(figsize=figsize or tree_figure_size(model))
    colors = leaf_colors(model)
    horizon = float(model.unique_times_[-1])

    def draw(current):
        x, level = positions[id(current)]
        y = -level
        if isinstance(current, Leaf):
            _draw_leaf(ax, model, current, x, y, colors[current.leaf_id], horizon, fontsize)
            return
        for child, answer in ((current.if_true, "yes"), (current.if_false, "no")):
            cx, clevel = positions[id(child)]
            top = -clevel + (_CURVE_HEIGHT / 2 + 0.16 if isinstance(child, Leaf) else 0.0)
            ax.plot([x, cx], [y, top], color="0.55", linewidth=1.0, zorder=1)
            ax.text((x + cx) / 2, (y + top) / 2, answer, fontsize=fontsize - 1, color="0.3",
                    ha="center", va="center", bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none"), zorder=2)
            draw(child)
        ax.text(x, y, current.condition(model.feature_kinds_[current.feature]), fontsize=fontsize,
                ha="center", va="center", zorder=3,
                bbox=dict(boxstyle="round,pad=0.35", fc="#eef2f7", ec="#4a6785"))

    draw(root)
    ax.set_xlim(-0.5, n_leaves - 0.5)
    ax.set_ylim(-(n_levels - 1) - _CURVE_HEIGHT / 2 - 0.12, 0.2)
    ax.set_axis_off()
    ax.text(0.0, 1.0, "leaf curves: Kaplan–Meier survival of the leaf's training samples over time\n"
            "a missing or unseen value follows \"no\"", transform=ax.transAxes, ha="left", va="top",
            fontsize=fontsize - 2, color="0.4")
    return ax


def _draw_leaf(ax, model, leaf, x, y, color, horizon, fontsize):
    summary = model.leaves_[leaf.leaf_id]
    inset = ax.inset_axes([x - _CURVE_WIDTH / 2, y - _CURVE_HEIGHT / 2, _CURVE_WIDTH, _CURVE_HEIGHT],
                          transform=ax.transData)
    times = np.concatenate(([0.0], model.unique_times_))
    survival = np.concatenate(([1.0], summary.survival))
    inset.step(times, survival, where="post", color=color, linewidth=1.8)
    inset.axhline(0.5, color="0.75", linewidth=0.7, linestyle=":")
    inset.set_xlim(0.0, horizon)
    inset.set_ylim(0.0, 1.03)
    inset.set_yticks([0.0, 0.5, 1.0])
    inset.tick_params(labelsize=fontsize - 2, length=2, pad=1)
    inset.set_title(f"leaf {leaf.leaf_id}: n={summary.n_samples}, {summary.n_events} events",
                    fontsize=fontsize - 1, pad=2, color=color)
    for side in ("top", "right"):
        inset.spines[side].set_visible(False)


def plot_survival_functions(model, ax=None, *, figsize=(6.4, 4.2)):
    """Draw the Kaplan–Meier curve of every leaf on one Axes, labelled by leaf id and size."""
    model._check_fitted()
    plt = _pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=figsize)
    colors = leaf_colors(model)
    times = np.concatenate(([0.0], model.unique_times_))
    for leaf_id in model.leaf_order():
        summary = model.leaves_[leaf_id]
        ax.step(times, np.concatenate(([1.0], summary.survival)), where="post", color=colors[leaf_id],
                linewidth=1.8, label=f"leaf {leaf_id} (n={summary.n_samples}, {summary.n_events} events)")
    ax.axhline(0.5, color="0.75", linewidth=0.8, linestyle=":")
    ax.set_xlim(0.0, float(model.unique_times_[-1]))
    ax.set_ylim(0.0, 1.03)
    ax.set_xlabel("time")
    ax.set_ylabel("survival probability")
    ax.legend(fontsize="small", frameon=False)
    return ax
