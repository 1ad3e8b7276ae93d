// Reading the optimal trees back out of the dependency graph once the search
// (optimizer.cpp, optimizer_dispatch.cpp) has stopped: every optimal leaf and
// every split whose bounds prove it optimal, combined bottom-up. The driver
// (vendry.cpp) measures, writes and returns the trees.
#include <algorithm>
#include <cfloat>
#include <iostream>
#include <vector>

#include "configuration.hpp"
#include "last_split.hpp"
#include "last_three_splits.hpp"
#include "last_two_splits.hpp"
#include "optimizer.hpp"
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
// and every split into two leaves whose objective reaches the optimum, as the parent's bounds saw it.
void last_split_models(const Bitmask& samples, candidate_set& into) {
    const Task side(samples, Bitmask(State::dataset.width(), true), 0);
    if (side.uncertainty() == 0.0f) {
        into.insert(leaf(samples));
        return;
    }
    const float ceiling = LastSplit::optimum(samples, side.base_objective()) + tolerance;
    if (side.base_objective() <= ceiling) into.insert(leaf(samples));
    std::vector<LastSplit::Candidate> splits;
    LastSplit::candidates(samples, splits);
    for (const LastSplit::Candidate& split : splits) {
        if (split.objective > ceiling || !below_limit(into)) continue;
        into.insert(std::make_shared<Model>(split.feature, leaf(side_samples(samples, split.feature, false)),
                                            leaf(side_samples(samples, split.feature, true))));
    }
}

// The optimal trees of a side two splits above the leaves, which its parent solved outright: solved again
// here (its children's outcomes are cached), then its leaf and every split whose bounds reach its optimum,
// each with the optimal trees of its two sides.
// The same serves a side three splits above the leaves that a root solved in bulk (see LastThreeSplits): its
// sides are two splits above the leaves, solved again in turn.
void last_two_splits_models(Optimizer& optimizer, const Bitmask& samples, candidate_set& into) {
    Task side(samples, Bitmask(State::dataset.width(), true), 0);
    if (side.uncertainty() == 0.0f) {
        into.insert(leaf(samples));
        return;
    }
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
            optimizer.side_models(Tile(), signed_feature(feature, positive), side_samples(samples, feature, positive),
                                  sides[positive]);
        }
        combine_freely(feature, sides[false], sides[true], into);
    }
}

}  // namespace

void Optimizer::side_models(const Tile& parent, int feature, const Bitmask& samples, candidate_set& into) {
    switch (solver_of(samples)) {
        case Solver::leaf:
            into.insert(leaf(samples));
            return;
        case Solver::last_split:
            last_split_models(samples, into);
            return;
        case Solver::last_two_splits:
            // solved outright by its parent (a stopped search leaves the other sides as leaves, below)
            if (LastTwoSplits::solved(samples)) {
                last_two_splits_models(*this, samples, into);
            } else {
                into.insert(leaf(samples));
            }
            return;
        case Solver::bulk:
            // settled by the root's step in bulk (a stopped search leaves the other sides as leaves, below)
            if (LastThreeSplits::solved(samples)) {
                last_two_splits_models(*this, samples, into);
            } else {
                into.insert(leaf(samples));
            }
            return;
        case Solver::vertex: {
            Tile child;
            if (State::graph.find_child(parent, feature, child) || find_stored_side(samples, child)) {
                models(child, into);
            } else {
                // never stored: the search settled this side as a leaf from its bounds alone
                into.insert(leaf(samples));
            }
            return;
        }
    }
}

// A subproblem's upper bound is the objective of a tree that extraction lists under it: its leaf, or a split
// whose sides' bounds are such trees (a side solved outright holds its optimum or its leaf, a stored one its own
// upper bound). Its lower bound is the least of its leaf and its splits' lower bounds, each split's at most the
// rounded sum of its sides' optima. A stored side whose bounds move without resolving tells its parents only once
// its lower bound reaches what they asked of it, so in a stopped search the parents' bounds lag behind their
// children's. Here every split whose two sides are stored subproblems (found as extraction finds them) is summed
// again from its sides' refreshed bounds, children before parents, as Task::split_bounds sums them, and kept where
// tighter: a lowered upper bound is still that of a tree extraction lists, and a raised lower bound still at most
// the optimum (rounded float sums are monotone in their terms). Once extraction is overdue, the subproblems not yet
// refreshed keep the bounds they had, which stay valid.
float Optimizer::refresh_bounds() {
    if (Configuration::rule_list) {
        // a rule list's split pairs a side with the other's leaf: its bounds are not sums of the sides'
        return -FLT_MAX;
    }
    refreshed_bounds refreshed;
    return refresh_bounds(root, refreshed).first;
}

std::pair<float, float> Optimizer::refresh_bounds(const Tile& identifier, refreshed_bounds& refreshed) {
    const auto known = refreshed.find(identifier);
    if (known != refreshed.end()) return known->second;
    Subproblem subproblem;
    if (!read_subproblem(identifier, subproblem)) return {-FLT_MAX, FLT_MAX};
    std::pair<float, float> bounds{subproblem.lowerbound, subproblem.upperbound};
    if (!extraction_overdue() && !subproblem.splits.empty()) {
        float lower = subproblem.base_objective;
        float upper = subproblem.upperbound;
        for (std::size_t index = 0; index < subproblem.splits.size(); ++index) {
            SplitBounds split = subproblem.splits[index];
            Tile sides[2];
            bool stored = true;
            for (const bool positive : {false, true}) {
                const int side = signed_feature(split.feature, positive);
                stored = stored && (State::graph.find_child(identifier, side, sides[positive]) ||
                                    find_stored_side(side_samples(subproblem.capture_set, split.feature, positive),
                                                     sides[positive]));
            }
            if (stored) {
                const std::pair<float, float> negative = refresh_bounds(sides[false], refreshed);
                const std::pair<float, float> positive = refresh_bounds(sides[true], refreshed);
                split.lower = std::max(split.lower, negative.first + positive.first);
                split.upper = std::min(split.upper, negative.second + positive.second);
                Graph::bound_table::accessor stored_bounds;
                if (State::graph.bounds.find(stored_bounds, identifier)) stored_bounds->second[index] = split;
            }
            lower = std::min(lower, split.lower);
            upper = std::min(upper, split.upper);
        }
        vertex_accessor vertex;
        if (State::graph.vertices.find(vertex, identifier)) {
            vertex->second.update(lower, upper);
            bounds = {vertex->second.lowerbound(), vertex->second.upperbound()};
        }
    }
    refreshed.emplace(identifier, bounds);
    return bounds;
}

void Optimizer::models(std::unordered_set<Model>& result) {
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
