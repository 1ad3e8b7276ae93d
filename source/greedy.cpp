// The greedy starting tree. The driver (vendry.cpp) builds it before the search, the root of the search
// (optimizer_dispatch.cpp) starts from its objective, and the outcome falls back on it.
#include "greedy.hpp"

#include <algorithm>
#include <vector>

#include "budget.hpp"
#include "configuration.hpp"
#include "last_split.hpp"
#include "state.hpp"

namespace {

float objective_of(const Model& model) { return model.loss() + model.complexity(); }

std::shared_ptr<Model> leaf_of(const Bitmask& capture) { return std::make_shared<Model>(std::make_shared<Bitmask>(capture)); }

Bitmask side_of(const Bitmask& capture, unsigned int feature, bool positive) {
    Bitmask side(capture);
    State::dataset.subset(feature, positive, side);
    return side;
}

}  // namespace

std::shared_ptr<Model> Greedy::tree(float& objective) {
    const Bitmask everyone(State::dataset.height(), true, nullptr, Configuration::depth_budget);
    return grow(everyone, objective);
}

std::shared_ptr<Model> Greedy::grow(const Bitmask& capture, float& objective) {
    std::shared_ptr<Model> leaf = leaf_of(capture);
    objective = objective_of(*leaf);
    const bool budgeted = Configuration::depth_budget != 0;
    // once the fit's time limit has passed, the nodes not yet split stay leaves: the tree grown so far is returned
    if ((budgeted && capture.get_depth_budget() <= 1) || capture.count() < 2 * Configuration::minimum_captured_points
        || Budget::out_of_time()) {
        return leaf;
    }
    std::vector<LastSplit::Candidate> splits;
    LastSplit::candidates(capture, splits);
    if (splits.empty()) {
        return leaf;
    }
    const LastSplit::Candidate best = *std::min_element(
        splits.begin(), splits.end(),
        [](const LastSplit::Candidate& a, const LastSplit::Candidate& b) { return a.objective < b.objective; });

    std::shared_ptr<Model> sides[2];
    float side_objectives[2];
    for (const bool positive : {false, true}) {
        const Bitmask side = side_of(capture, best.feature, positive);
        sides[positive] = grow(side, side_objectives[positive]);
    }
    // a rule list keeps a leaf on one side of every split: the side whose subtree gains less becomes one
    if (Configuration::rule_list && !sides[false]->terminal && !sides[true]->terminal) {
        float leaf_objectives[2];
        std::shared_ptr<Model> leaves[2];
        for (const bool positive : {false, true}) {
            leaves[positive] = leaf_of(side_of(capture, best.feature, positive));
            leaf_objectives[positive] = objective_of(*leaves[positive]);
        }
        const bool cut_positive = leaf_objectives[true] + side_objectives[false]
                                  <= leaf_objectives[false] + side_objectives[true];
        sides[cut_positive] = leaves[cut_positive];
        side_objectives[cut_positive] = leaf_objectives[cut_positive];
    }
    std::shared_ptr<Model> split = std::make_shared<Model>(best.feature, sides[false], sides[true]);
    const float split_objective = objective_of(*split);
    if (split_objective < objective) {
        objective = split_objective;
        return split;
    }
    return leaf;
}
