// Who solves a subproblem (see solver.hpp).
#include "solver.hpp"

#include <cstddef>

#include "configuration.hpp"
#include "last_three_splits.hpp"
#include "state.hpp"

namespace {

// A side of the root with `levels` levels left (its own included; the root has as many levels of splits):
// settled by the root's step in bulk when the root's table holds its features, and otherwise searched as a
// vertex (as are the sides of a root without features, which has none).
Solver bulk_or_vertex(int levels) {
    const std::size_t features = State::dataset.width();
    if (needs_every_split_bound() || features == 0) {
        return Solver::vertex;
    }
    return LastThreeSplits::holds(features, levels) ? Solver::bulk : Solver::vertex;
}

// A set that is not the root, with `levels` levels left (its own included).
Solver solver_below_root(int levels) {
    if (Configuration::depth_budget == 0) {
        return Solver::vertex;
    }
    switch (levels) {
        case 0:
        case 1:
            return Solver::leaf;
        case 2:
            return Solver::last_split;
        case 3:
            if (needs_every_split_bound()) {
                return Solver::vertex;
            }
            // Below the root (depth budget 4), the root settles its sides in bulk when its table holds them, and
            // otherwise searches them as vertices: the root is stored only once its first step ends, so sides
            // solved outright one by one inside that step would leave a search stopped there without a tree
            // better than the greedy one.
            if (Configuration::depth_budget != 4) {
                return Solver::last_two_splits;
            }
            return bulk_or_vertex(levels);
        case 4:
            // below the root (depth budget 5), settled in bulk by the root when its table holds them
            return Configuration::depth_budget == 5 ? bulk_or_vertex(levels) : Solver::vertex;
        default:
            return Solver::vertex;
    }
}

}  // namespace

bool needs_every_split_bound() {
    return Configuration::rule_list || Configuration::reference_LB || Configuration::feature_exchange ||
           Configuration::continuous_feature_exchange;
}

Solver solver_of(const Bitmask& capture) {
    const int levels = capture.get_depth_budget();
    // The root is stored once its exploration ends, so that a search stopped before that has a tree of its
    // own. Only the root has as many levels as the depth budget (each split takes one).
    if (Configuration::depth_budget != 0 && levels == Configuration::depth_budget && capture.full()) {
        return Solver::vertex;
    }
    return solver_below_root(levels);
}

Solver solver_of_sides(const Bitmask& capture) { return solver_below_root(capture.get_depth_budget() - 1); }
