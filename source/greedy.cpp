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

// Member-lane steps scored between two looks at the clock: a few hundredths of a second.
constexpr std::size_t steps_between_checks = std::size_t{1} << 24;
// Thresholds of each numeric column scored first.
constexpr std::size_t first_thresholds = 16;

float objective_of(const Model& model) { return model.loss() + model.complexity(); }

std::shared_ptr<Model> leaf_of(const Bitmask& capture) { return std::make_shared<Model>(std::make_shared<Bitmask>(capture)); }

Bitmask side_of(const Bitmask& capture, unsigned int feature, bool positive) {
    Bitmask side(capture);
    State::dataset.subset(feature, positive, side);
    return side;
}

// The features in the order a node scores them: first_thresholds of each run of thresholds, evenly spread over
// its values, then every other feature in ascending order. A node stopped by the clock has then had a look at
// every column.
std::vector<unsigned int> scoring_order(const Dataset& data) {
    std::vector<bool> early(data.width(), false);
    std::vector<unsigned int> order;
    for (const std::vector<unsigned int>& run : data.threshold_orders) {
        const std::size_t step = std::max<std::size_t>(run.size() / first_thresholds, 1);
        for (std::size_t place = step / 2; place < run.size(); place += step) {
            early[run[place]] = true;
            order.push_back(run[place]);
        }
    }
    for (unsigned int feature = 0; feature < data.width(); ++feature) {
        if (!early[feature]) {
            order.push_back(feature);
        }
    }
    return order;
}

// The usable split of `capture` whose two leaves cost least (ties to the lowest feature), scored on the
// features of `order` a group at a time; once the time limit passes, the best of the groups scored. False when
// no split scored is usable.
bool best_split(const Bitmask& capture, const std::vector<unsigned int>& order, LastSplit::Candidate& best) {
    const unsigned int least = std::max(Configuration::minimum_captured_points, 1u);
    const float regularization = Configuration::regularization;
    const std::size_t group = std::max<std::size_t>(64, steps_between_checks / std::max(capture.count(), 1u));
    thread_local LastSplit::SideScores scores;
    std::vector<unsigned int> offered;
    bool found = false;
    for (std::size_t first = 0; first < order.size() && (first == 0 || !Budget::out_of_time()); first += group) {
        offered.assign(order.begin() + first, order.begin() + std::min(order.size(), first + group));
        std::sort(offered.begin(), offered.end());
        LastSplit::score_sides(capture, offered.data(), offered.size(), least, LastSplit::SidesHolding::both,
                               scores);
        for (std::size_t index = 0; index < offered.size(); ++index) {
            const unsigned int with = scores.positives[index];
            if (std::min(with, scores.members - with) < least) {
                continue;
            }
            // the sum in the order of the bounds of a split into two leaves (see LastSplit::candidates)
            const float objective = (regularization + scores.negative[index]) + (regularization + scores.positive[index]);
            const unsigned int feature = offered[index];
            if (!found || objective < best.objective || (objective == best.objective && feature < best.feature)) {
                best = LastSplit::Candidate{feature, objective};
                found = true;
            }
        }
    }
    return found;
}

}  // namespace

std::shared_ptr<Model> Greedy::tree(float& objective) {
    const Bitmask everyone(State::dataset.height(), true, nullptr, Configuration::depth_budget);
    return grow(everyone, scoring_order(State::dataset), objective);
}

std::shared_ptr<Model> Greedy::grow(const Bitmask& capture, const std::vector<unsigned int>& order, float& objective) {
    std::shared_ptr<Model> leaf = leaf_of(capture);
    objective = objective_of(*leaf);
    const bool budgeted = Configuration::depth_budget != 0;
    // once the fit's time limit has passed, the nodes not yet split stay leaves: the tree grown so far is returned
    if ((budgeted && capture.get_depth_budget() <= 1) || capture.count() < 2 * Configuration::minimum_captured_points
        || Budget::out_of_time()) {
        return leaf;
    }
    LastSplit::Candidate best{};
    if (!best_split(capture, order, best)) {
        return leaf;
    }

    std::shared_ptr<Model> sides[2];
    float side_objectives[2];
    for (const bool positive : {false, true}) {
        const Bitmask side = side_of(capture, best.feature, positive);
        sides[positive] = grow(side, order, side_objectives[positive]);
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
