// Reading trees back out of the dependency graph. Once the search (optimizer.cpp,
// optimizer_dispatch.cpp) has stopped: every optimal leaf and every split whose
// bounds prove it optimal, combined bottom-up; the driver (vendry.cpp) measures,
// writes and returns the trees. While it runs: the best tree the graph holds,
// read without changing it (publish_incumbent).
#include <algorithm>
#include <cfloat>
#include <iostream>
#include <numeric>
#include <optional>
#include <vector>

#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "last_split.hpp"
#include "last_three_splits.hpp"
#include "last_two_splits.hpp"
#include "optimizer.hpp"
#include "signed_feature.hpp"
#include "solver.hpp"
#include "state.hpp"

namespace {

using candidate_set = Optimizer::candidate_set;

// What extraction needs of a stored subproblem, copied so that no graph entry
// stays locked while its children are extracted.
struct Subproblem {
    Bitmask capture_set;
    float base_objective;
    float lowerbound;
    float upperbound;
    std::vector<SplitBounds> splits;
};

bool read_subproblem(const Tile& identifier, Subproblem& subproblem) {
    {
        Graph::vertex_table::const_accessor vertex;
        if (!State::graph.vertices.find(vertex, identifier)) return false;
        const Task& task = vertex->second;
        subproblem.capture_set = task.capture_set();
        subproblem.base_objective = task.base_objective();
        subproblem.lowerbound = task.lowerbound();
        subproblem.upperbound = task.upperbound();
    }
    {
        Graph::bound_table::const_accessor bounds;
        if (State::graph.bounds.find(bounds, identifier)) {
            subproblem.splits.assign(bounds->second.begin(), bounds->second.end());
        }
    }
    return true;
}

// A side that the subproblem never linked may still be stored, reached through another parent: without
// feature_transform a split's bounds are read from such stored children, and a subproblem resolved by
// them at once sends no exploration, so no link is made. Its key follows from its samples.
bool find_stored_side(const Bitmask& samples, Tile& child) {
    const Tile key(samples, 0);
    if (State::graph.vertices.count(key) == 0) return false;
    child = key;
    return true;
}

// The indices of `splits`, in the order of their upper bounds (then of their indices) when `by_upper_bound`, so
// that good trees come first, and else as stored.
std::vector<std::size_t> split_order(const std::vector<SplitBounds>& splits, bool by_upper_bound) {
    std::vector<std::size_t> order(splits.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (by_upper_bound) {
        std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
            return splits[left].upper < splits[right].upper ||
                   (splits[left].upper == splits[right].upper && left < right);
        });
    }
    return order;
}

// The candidates of a set in model order, so that combinations are built in an
// order that does not depend on the hash-set layout.
std::vector<std::shared_ptr<Model>> in_order(const candidate_set& candidates) {
    std::vector<std::shared_ptr<Model>> ordered(candidates.begin(), candidates.end());
    std::sort(ordered.begin(), ordered.end(), ModelOrder());
    return ordered;
}

std::shared_ptr<Model> leaf(const Bitmask& samples) {
    return std::make_shared<Model>(std::make_shared<Bitmask>(samples));
}

Bitmask side_samples(const Bitmask& capture_set, unsigned int feature, bool positive) {
    Bitmask samples(capture_set);
    State::dataset.subset(feature, positive, samples);
    return samples;
}

// The stored side of `parent`, over `capture`, through the signed feature (feature, positive).
bool find_side(const Tile& parent, const Bitmask& capture, unsigned int feature, bool positive, Tile& side) {
    return State::graph.find_child(parent, signed_feature(feature, positive), side) ||
           find_stored_side(side_samples(capture, feature, positive), side);
}

bool below_limit(const candidate_set& into) {
    return Configuration::model_limit == 0 || into.size() < Configuration::model_limit;
}

float leaf_objective(const Bitmask& samples) {
    float info, potential, min_loss, guaranteed_min_loss, max_loss;
    unsigned int target;
    State::dataset.summary(samples, info, potential, min_loss, guaranteed_min_loss, max_loss, target, 0);
    return max_loss + Configuration::regularization;
}

// Every pair of optimal subtrees makes an optimal split: both children are
// optimal for their subproblems and the split's bounds say the sum is.
void combine_freely(unsigned int feature, const candidate_set& negatives, const candidate_set& positives,
                    candidate_set& into) {
    const std::vector<std::shared_ptr<Model>> positive_order = in_order(positives);
    for (const std::shared_ptr<Model>& negative : in_order(negatives)) {
        for (const std::shared_ptr<Model>& positive : positive_order) {
            if (!below_limit(into)) return;
            into.insert(std::make_shared<Model>(feature, negative, positive));
        }
    }
}

// Rule lists keep a leaf on one side of every split, so each subtree is paired
// with the opposite side as a single leaf, when that pairing is still optimal.
void combine_as_rule_list(unsigned int feature, const Subproblem& subproblem, const candidate_set& negatives,
                          const candidate_set& positives, candidate_set& into) {
    const float ceiling = subproblem.upperbound + tolerance;
    const Bitmask negative_samples = side_samples(subproblem.capture_set, feature, false);
    const Bitmask positive_samples = side_samples(subproblem.capture_set, feature, true);
    const float negative_leaf = leaf_objective(negative_samples);
    const float positive_leaf = leaf_objective(positive_samples);

    for (const std::shared_ptr<Model>& negative : in_order(negatives)) {
        const float objective = negative->loss() + positive_leaf + negative->complexity();
        if (objective <= ceiling && below_limit(into)) {
            into.insert(std::make_shared<Model>(feature, negative, leaf(positive_samples)));
        }
    }
    for (const std::shared_ptr<Model>& positive : in_order(positives)) {
        const float objective = positive->loss() + negative_leaf + positive->complexity();
        if (objective <= ceiling && below_limit(into)) {
            into.insert(std::make_shared<Model>(feature, leaf(negative_samples), positive));
        }
    }
}

// The optimal trees of a side one split above the leaves, which its parent solved outright: the leaf
// and every split into two leaves whose objective reaches the optimum, as the parent's bounds saw it (the
// optimum the root's step in bulk settled, when it settled this side).
void last_split_models(const Bitmask& samples, std::optional<float> settled, candidate_set& into) {
    const Task side(samples, Bitmask(State::dataset.width(), true), 0);
    if (side.uncertainty() == 0.0f) {
        into.insert(leaf(samples));
        return;
    }
    const float ceiling = settled.value_or(LastSplit::optimum(samples, side.base_objective())) + tolerance;
    if (side.base_objective() <= ceiling) into.insert(leaf(samples));
    std::vector<LastSplit::Candidate> splits;
    LastSplit::candidates(samples, splits);
    for (const LastSplit::Candidate& split : splits) {
        if (split.objective > ceiling || !below_limit(into)) continue;
        into.insert(std::make_shared<Model>(split.feature, leaf(side_samples(samples, split.feature, false)),
                                            leaf(side_samples(samples, split.feature, true))));
    }
}

// The signed features that cut a side from the root, one more: those of its own side on `feature`.
std::vector<int> cut_further(std::vector<int> cuts, unsigned int feature, bool positive) {
    cuts.push_back(signed_feature(feature, positive));
    return cuts;
}

// The optimal trees of a set that a solver settles outright, reached from the root through the signed features
// `cuts` when the root's step in bulk settled it (empty otherwise; see Optimizer::solved_models).
void solved_models_along(const Bitmask& samples, const std::vector<int>& cuts, candidate_set& into);

// The optimal trees of a side two splits above the leaves, which its parent solved outright: solved again
// here (its children's outcomes are cached), then its leaf and every split whose bounds reach its optimum,
// each with the optimal trees of its two sides.
// The same serves a side three splits above the leaves that a root solved in bulk (see LastThreeSplits): its
// sides are two splits above the leaves, solved again in turn.
void all_last_two_splits_models(Task& side, candidate_set& into) {
    const Bitmask& samples = side.capture_set();
    LastTwoSplits::solve_in_place(side, 0);
    const float ceiling = side.upperbound() + tolerance;
    if (side.base_objective() <= ceiling) into.insert(leaf(samples));
    // the optimal splits are read before their sides are solved again, which takes the neighbourhood
    const std::vector<Task>& neighbourhood = State::locals[0].neighbourhood;
    std::vector<unsigned int> optimal;
    for_each_member(side.feature_set(), [&](unsigned int feature) {
        float lower = 0.0f;
        float upper = 0.0f;
        Task::split_bounds(neighbourhood[side_slot(feature, false)], neighbourhood[side_slot(feature, true)], lower,
                           upper);
        if (upper <= ceiling) optimal.push_back(feature);
    });
    for (const unsigned int feature : optimal) {
        if (!below_limit(into)) return;
        candidate_set sides[2];
        for (const bool positive : {false, true}) {
            Optimizer::solved_models(side_samples(samples, feature, positive), sides[positive]);
        }
        combine_freely(feature, sides[false], sides[true], into);
    }
}

// The first optimal trees of such a side, up to model_limit, whose parent found its optimum `optimum`. The trees
// listed are those the side's leaf and its optimal splits give in ascending order of features, as above; with
// the optimum known, a split is optimal when its objective is within the tolerance of it, so the splits are
// solved in that order until the limit is reached (often at the first optimal one), instead of all of them
// that might beat the best one found so far. A split whose sides' proven lower bounds pass the optimum's
// ceiling cannot be optimal and is not solved. Solving a side gives its optimum whatever the order, so every
// split reaches the objective it reaches above. Should no tree reach the optimum, or a split beat it (the parent's
// sums and these disagree), the side is solved in full as above.
// A side that the root's step in bulk settled, reached through the signed features `cuts`, solves none of its
// splits' sides: the step settled each one's optimum, to the bit what solving it gives (see
// LastThreeSplits::settled_optimum), so a split's objective is their sum as Task::split_bounds takes it, the same
// splits are listed in the same order, and only their sides are read again, to list their own trees.
void first_last_two_splits_models(const Bitmask& samples, float optimum, const std::vector<int>& cuts,
                                  candidate_set& into) {
    Task side(samples, Bitmask(State::dataset.width(), true), 0);
    if (side.uncertainty() == 0.0f) {
        into.insert(leaf(samples));
        return;
    }
    const Solver sides = solver_of_sides(samples);
    if (Configuration::model_limit == 0 || !Task::spares(sides) || !into.empty()) {
        all_last_two_splits_models(side, into);
        return;
    }
    side.prepare_children(sides, 0);
    // listing a split's sides prepares theirs in the same neighbourhood
    std::vector<Task> prepared = State::locals[0].neighbourhood;
    const float ceiling = optimum + tolerance;
    candidate_set found;
    if (side.base_objective() <= ceiling) found.insert(leaf(samples));
    bool beaten = side.base_objective() < optimum;
    for_each_member(side.feature_set(), [&](unsigned int feature) {
        if (beaten || !below_limit(found)) return;
        std::vector<int> side_cuts[2];
        std::optional<float> settled[2];
        if (!cuts.empty()) {
            for (const bool positive : {false, true}) {
                side_cuts[positive] = cut_further(cuts, feature, positive);
                settled[positive] = LastThreeSplits::settled_optimum(side_cuts[positive]);
            }
        }
        float upper = 0.0f;
        if (settled[false] && settled[true]) {
            upper = *settled[false] + *settled[true];
        } else {
            Task& negative = prepared[side_slot(feature, false)];
            Task& positive = prepared[side_slot(feature, true)];
            const auto possible = [&] { return negative.lowerbound() + positive.lowerbound() <= ceiling; };
            if (!possible()) return;
            Task::solve_side(negative, sides, 0);
            if (!possible()) return;
            Task::solve_side(positive, sides, 0);
            float lower = 0.0f;
            Task::split_bounds(negative, positive, lower, upper);
        }
        beaten = upper < optimum;
        if (upper > ceiling || beaten) return;
        candidate_set listed[2];
        for (const bool positive_side : {false, true}) {
            solved_models_along(side_samples(samples, feature, positive_side), side_cuts[positive_side],
                                listed[positive_side]);
        }
        combine_freely(feature, listed[false], listed[true], found);
    });
    if (beaten || found.empty()) {
        Task again(samples, Bitmask(State::dataset.width(), true), 0);
        all_last_two_splits_models(again, into);
        return;
    }
    into.insert(found.begin(), found.end());
}

void solved_models_along(const Bitmask& samples, const std::vector<int>& cuts, candidate_set& into) {
    LastSplit::Outcome outcome{};
    switch (solver_of(samples)) {
        case Solver::leaf:
            into.insert(leaf(samples));
            return;
        case Solver::last_split:
            last_split_models(samples, LastThreeSplits::settled_optimum(cuts), into);
            return;
        case Solver::last_two_splits:
            // solved outright by its parent (a stopped search leaves the other sides as leaves, below), or
            // settled by the root's step in bulk
            if (const std::optional<float> settled = LastThreeSplits::settled_optimum(cuts)) {
                first_last_two_splits_models(samples, *settled, cuts, into);
            } else if (State::graph.last_two_splits_outcomes.find(samples, outcome)) {
                first_last_two_splits_models(samples, outcome.optimum, {}, into);
            } else {
                into.insert(leaf(samples));
            }
            return;
        case Solver::bulk:
            // settled by the root's step in bulk (a stopped search leaves the other sides as leaves, below)
            if (State::graph.bulk_outcomes.find(samples, outcome)) {
                first_last_two_splits_models(samples, outcome.optimum, cuts, into);
            } else {
                into.insert(leaf(samples));
            }
            return;
        case Solver::vertex:
            throw IntegrityViolation("Optimizer::solved_models", "a set the search stores is read from the graph");
    }
}

}  // namespace

void Optimizer::side_models(const Tile& parent, int feature, const Bitmask& samples, candidate_set& into) {
    const Solver solver = solver_of(samples);
    if (solver != Solver::vertex) {
        // a side that the root's step in bulk settled leads extraction to what the step settled below it
        solved_models_along(samples, solver == Solver::bulk ? std::vector<int>{feature} : std::vector<int>{}, into);
        return;
    }
    Tile child;
    if (State::graph.find_child(parent, feature, child) || find_stored_side(samples, child)) {
        models(child, into);
    } else {
        // never stored: the search settled this side as a leaf from its bounds alone
        into.insert(leaf(samples));
    }
}

void Optimizer::solved_models(const Bitmask& samples, candidate_set& into) { solved_models_along(samples, {}, into); }

std::shared_ptr<Model> Optimizer::best_solved_model(const Bitmask& samples) {
    candidate_set candidates;
    solved_models(samples, candidates);
    return candidates.empty() ? leaf(samples) : in_order(candidates).front();
}

// A subproblem's upper bound is the objective of a tree that extraction lists under it: its leaf, or a split
// whose sides' bounds are such trees (a side solved outright holds its optimum or its leaf, a stored one its own
// upper bound). Its lower bound is the least of its leaf and its splits' lower bounds, each split's at most the
// rounded sum of its sides' optima. A stored side whose bounds move without resolving tells its parents only once
// its lower bound reaches what they asked of it, so the parents' bounds lag behind their children's, and the root
// learns of a better tree only once its children resolve. A walk over the graph sums every split whose two sides
// are stored subproblems (found as extraction finds them) again from its sides' refreshed bounds, children before
// parents, as Task::split_bounds sums them:
//  - a split's lower bound becomes the larger of its stored one and the sum, still at most its optimum (rounded
//    float sums are monotone in their terms), and the subproblem's the least of its leaf and its splits';
//  - a split's upper bound becomes the sum of its sides' refreshed upper bounds, each the objective of a tree
//    below that side, so the sum is that of the split over those two trees; a subproblem's upper bound is the
//    least of its leaf and its splits', and `split` names the one that reaches it.
// Every stored bound only tightens, and a side's tree only gets better, so a split whose sides are not both stored
// keeps its stored bounds, which stay valid. Sides solved outright are never stored (solver_of), so only a
// subproblem whose sides are vertices looks its sides up.
//
// A stopped search writes the refreshed bounds back (taking the least of the stored upper bound and the sum),
// so that extraction finds the best tree the graph holds; once extraction is overdue, the subproblems not yet
// refreshed keep the bounds they had. A running search only reads: a subproblem's entries are read under their
// entries' read locks, one at a time (never one while another is held, so no lock order is at stake), and the
// workers decide as they would without the walk.
float Optimizer::refresh_bounds() {
    if (Configuration::rule_list) {
        // a rule list's split pairs a side with the other's leaf: its bounds are not sums of the sides'
        return -FLT_MAX;
    }
    refreshed_bounds refreshed;
    return refresh(root, refreshed, Refresh::write_back).lower;
}

Optimizer::Refreshed Optimizer::refresh(const Tile& identifier, refreshed_bounds& refreshed, Refresh mode) {
    const auto known = refreshed.find(identifier);
    if (known != refreshed.end()) return known->second;
    const bool read_only = mode == Refresh::read_only;
    if (read_only && State::stopping.load(std::memory_order_relaxed)) {
        // the search is ending, and the stopped search walks the graph itself
        throw SearchStopped();
    }
    Subproblem subproblem;
    if (!read_subproblem(identifier, subproblem)) return Refreshed{-FLT_MAX, FLT_MAX, std::nullopt};
    // Without its splits, a subproblem keeps its stored lower bound and has its leaf as a tree (its stored upper
    // bound may be no tree's: the root's is capped at the greedy tree's objective).
    Refreshed bounds{subproblem.lowerbound, read_only ? subproblem.base_objective : subproblem.upperbound,
                     std::nullopt};
    if (subproblem.splits.empty() || (!read_only && extraction_overdue())) {
        refreshed.emplace(identifier, bounds);
        return bounds;
    }
    // A resolved subproblem's bounds no longer move, so a read-only walk takes its best tree from its stored
    // split bounds, as it does past its deadline; a stopped search still sums the splits of a resolved one again,
    // so that extraction lists every split that reaches its optimum.
    const bool resolved = subproblem.upperbound <= subproblem.lowerbound;
    bool sums_sides = solver_of_sides(subproblem.capture_set) == Solver::vertex && !(read_only && resolved);
    if (sums_sides && read_only && elapsed() > incumbent_walks.deadline) {
        sums_sides = false;
        incumbent_walks.cut_short = true;
    }
    float lower = subproblem.base_objective;
    float upper = subproblem.base_objective;
    for (const std::size_t index : split_order(subproblem.splits, sums_sides)) {
        SplitBounds split = subproblem.splits[index];
        // Summing a split again could only raise its lower bound, and its upper bound stays at least that: one
        // whose lower bound already exceeds the best tree so far (the subproblem's final upper bound U, or above)
        // beyond the tolerance changes neither the subproblem's bounds (the least lower bound is that of a split
        // or leaf reaching U, at most U) nor the splits that extraction lists (within the tolerance of U).
        if (sums_sides && split.lower <= upper + tolerance &&
            sum_sides(identifier, subproblem.capture_set, split, refreshed, mode) && !read_only) {
            Graph::bound_table::accessor stored_bounds;
            if (State::graph.bounds.find(stored_bounds, identifier)) stored_bounds->second[index] = split;
        }
        lower = std::min(lower, split.lower);
        if (split.upper < upper) {
            upper = split.upper;
            bounds.split = split.feature;
        }
    }
    if (read_only) {
        bounds.lower = std::max(bounds.lower, lower);
        bounds.upper = upper;
    } else {
        vertex_accessor vertex;
        if (State::graph.vertices.find(vertex, identifier)) {
            vertex->second.update(lower, upper);
            bounds.lower = vertex->second.lowerbound();
            bounds.upper = vertex->second.upperbound();
        }
    }
    refreshed.emplace(identifier, bounds);
    return bounds;
}

bool Optimizer::sum_sides(const Tile& identifier, const Bitmask& capture, SplitBounds& split,
                          refreshed_bounds& refreshed, Refresh mode) {
    Tile sides[2];
    if (!find_side(identifier, capture, split.feature, false, sides[false]) ||
        !find_side(identifier, capture, split.feature, true, sides[true])) {
        return false;
    }
    const Refreshed negative = refresh(sides[false], refreshed, mode);
    const Refreshed positive = refresh(sides[true], refreshed, mode);
    split.lower = std::max(split.lower, negative.lower + positive.lower);
    const float trees = negative.upper + positive.upper;
    split.upper = mode == Refresh::read_only ? trees : std::min(split.upper, trees);
    return true;
}

// The tree follows the splits that the walk found reaching each upper bound, and its objective is at most that
// bound: a stored side leads to its own tree (whose objective is the side's refreshed upper bound, at most what its
// split's stored bounds counted for it), a side the search never stored to its leaf (a side that may be a vertex and
// is not stored entered its split's bounds as a leaf), and a side solved outright to the tree its solver finds
// again once the search has stopped (its split's bounds held its optimum once solved, else its leaf, and the tree
// extraction finds is no worse).
std::shared_ptr<const TreeShape> Optimizer::incumbent_shape(const Tile& identifier, refreshed_bounds& refreshed) {
    const Refreshed bounds = refresh(identifier, refreshed, Refresh::read_only);
    Subproblem subproblem;
    if (!bounds.split || !read_subproblem(identifier, subproblem)) return std::make_shared<TreeShape>();
    const unsigned int feature = *bounds.split;
    const bool stored_sides = solver_of_sides(subproblem.capture_set) == Solver::vertex;
    std::shared_ptr<const TreeShape> sides[2];
    for (const bool positive : {false, true}) {
        Tile side;
        if (!stored_sides) {
            sides[positive] = std::make_shared<TreeShape>(TreeShape::Kind::solved);
        } else if (find_side(identifier, subproblem.capture_set, feature, positive, side)) {
            sides[positive] = incumbent_shape(side, refreshed);
        } else {
            sides[positive] = std::make_shared<TreeShape>();
        }
    }
    return std::make_shared<TreeShape>(feature, sides[false], sides[true]);
}

bool Optimizer::publish_incumbent(float deadline) {
    if (Configuration::rule_list || State::graph.vertices.count(root) == 0) return false;
    incumbent_walks.deadline = deadline;
    incumbent_walks.cut_short = false;
    refreshed_bounds refreshed;
    const Refreshed bounds = refresh(root, refreshed, Refresh::read_only);
    const float lower_before = PartialResults::lower_bound();
    PartialResults::raise_lower_bound(bounds.lower);
    bool improved = PartialResults::lower_bound() > lower_before;
    if (bounds.upper < PartialResults::upper_bound()) {
        PartialResults::offer(bounds.upper, incumbent_shape(root, refreshed));
        improved = true;
    }
    return improved;
}

void Optimizer::models(std::unordered_set<Model>& result) {
    // what the root's step in bulk settled serves this extraction only, however it ends
    struct SettledForgetter {
        ~SettledForgetter() { LastThreeSplits::forget_settled(); }
    } forget_settled;
    if (Configuration::model_limit == 0) return;
    // The workers have stopped: the signal that ended them must not end the subproblems solved again here
    // (extraction_overdue bounds the time this takes).
    State::stopping = false;
    candidate_set candidates;
    models(root, candidates);
    if (Configuration::verbose) {
        std::cout << "Summary calls: " << State::dataset.summary_calls.load() << std::endl;
        std::cout << "IBS calls: " << State::dataset.ibs_calls.load() << std::endl;
    }
    for (const std::shared_ptr<Model>& candidate : in_order(candidates)) {
        result.insert(*candidate);
    }
}

void Optimizer::models(const Tile& identifier, candidate_set& into) {
    if (extraction_overdue()) {
        throw SearchStopped();
    }
    Subproblem subproblem;
    if (!read_subproblem(identifier, subproblem)) return;
    const float ceiling = subproblem.upperbound + tolerance;

    // leaf: ending the tree here is optimal (offered whatever the limit)
    if (subproblem.base_objective <= ceiling) into.insert(leaf(subproblem.capture_set));

    for (const SplitBounds& split : subproblem.splits) {
        // skip: this split's best tree is worse than the subproblem's best
        if (split.upper > ceiling) continue;

        candidate_set sides[2];
        for (const bool positive : {false, true}) {
            side_models(identifier, signed_feature(split.feature, positive),
                        side_samples(subproblem.capture_set, split.feature, positive), sides[positive]);
        }
        if (sides[false].empty() || sides[true].empty()) continue;

        if (Configuration::rule_list) {
            combine_as_rule_list(split.feature, subproblem, sides[false], sides[true], into);
        } else {
            combine_freely(split.feature, sides[false], sides[true], into);
        }
    }
}
