#ifndef TOVIK_PARTIAL_RESULTS_HPP
#define TOVIK_PARTIAL_RESULTS_HPP

#include <memory>

#include "model.hpp"

// A tree found before the search ends, as its splits from the root down: it becomes a Model only once the
// workers have stopped (a leaf's Model scores its samples on the caller's buffers, and a set solved outright is
// solved again for its tree).
struct TreeShape {
    enum class Kind {
        leaf,
        split,
        // The best tree of a set that the search solves outright instead of storing it (see
        // Optimizer::solved_models): the search keeps only its objective, so the tree is found by solving the
        // set again when the shape becomes a Model.
        solved,
    };

    // A leaf.
    TreeShape() = default;
    // A leaf, or a set solved outright.
    explicit TreeShape(Kind kind) : kind(kind) {}
    // A split on the binary feature `feature` with the subtrees of its two sides.
    TreeShape(unsigned int feature, std::shared_ptr<const TreeShape> negative,
              std::shared_ptr<const TreeShape> positive)
        : kind(Kind::split), feature(feature), negative(std::move(negative)), positive(std::move(positive)) {}

    Kind kind = Kind::leaf;
    unsigned int feature = 0;
    std::shared_ptr<const TreeShape> negative;
    std::shared_ptr<const TreeShape> positive;

    // The Model of this shape over `samples`, the set of its root.
    std::shared_ptr<Model> model(const Bitmask& samples) const;
};

// What a search has proven before it ends: the best tree found so far (an upper bound on the optimum) and a
// lower bound on the optimum. Long steps publish them as they go, and so do the walks over the graph of the
// best-first search (Optimizer::publish_incumbent), so that a search stopped inside such a step, or at any time,
// reports the progress it made and returns the best tree it found; the root's own bounds in the graph, which
// decide when the search is over, are not changed by them.
class PartialResults {
public:
    // A search starts from the greedy tree's objective (held by the driver, so no shape) and `lower`.
    static void reset(float lower, float greedy_objective);
    // Keeps `tree`, whose objective is `objective`, when it beats the best tree found so far.
    static void offer(float objective, std::shared_ptr<const TreeShape> tree);
    // Raises the proven lower bound to `bound` (never lowers it).
    static void raise_lower_bound(float bound);

    static float lower_bound();
    // The objective of the best tree found so far.
    static float upper_bound();
    // The best tree found by a long step; none while the greedy tree is the best.
    static std::shared_ptr<const TreeShape> tree();
};

#endif
