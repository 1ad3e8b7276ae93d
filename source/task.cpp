// A subproblem's own computations: construction from the loss summary, scopes,
// bound updates, the prospective children and the bounds over all splits, with
// the optional exchange rules. Sending explorations is in task_exploration.cpp.
#include "task.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <sstream>
#include <utility>
#include <vector>

#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "last_split.hpp"
#include "last_three_splits.hpp"
#include "last_two_splits.hpp"
#include "signed_feature.hpp"
#include "solver.hpp"
#include "state.hpp"

namespace {
// Visits every usable feature in ascending order; features the visitor prunes are skipped.
template <typename Visit>
void for_each_feature(const Bitmask& features, Visit visit) {
    for_each_member(features, [&](unsigned int j) {
        if (features.get(j)) {
            visit(j);
        }
    });
}
}  // namespace

Task::Task()
    : _support(0.0f),
      _base_objective(0.0f),
      _lowerbound(-FLT_MAX),
      _upperbound(FLT_MAX),
      _guaranteed_bound(-FLT_MAX),
      _lowerscope(-FLT_MAX),
      _upperscope(FLT_MAX),
      _coverage(-FLT_MAX) {}

Task::Task(const Bitmask& capture_set, const Bitmask& feature_set, unsigned int worker) : Task() {
    float info = 0.0f;
    float potential = 0.0f;
    float min_loss = 0.0f;
    float guaranteed_min_loss = 0.0f;
    float max_loss = 0.0f;
    unsigned int target = 0;
    State::dataset.summary(capture_set, info, potential, min_loss, guaranteed_min_loss, max_loss, target, worker);
    bound_by_leaf(capture_set, capture_set.count(), feature_set, max_loss, min_loss, guaranteed_min_loss, potential);
}

void Task::assign_leaf_loss(const Bitmask& capture_set, unsigned int captured, const Bitmask& feature_set,
                            float leaf_loss) {
    // what a fresh task holds before its bounds (assigning a fresh task leaves the identifier's bits and clears
    // its width, as this does)
    _identifier = Tile();
    _order.clear();
    _recipe = SetRecipe{};
    _lowerscope = -FLT_MAX;
    _upperscope = FLT_MAX;
    _coverage = -FLT_MAX;
    // what Dataset::summary gives a set when no reference labels are in use
    bound_by_leaf(capture_set, captured, feature_set, leaf_loss, 0.0f, 0.0f, leaf_loss);
}

void Task::bound_by_leaf(const Bitmask& capture_set, unsigned int captured, const Bitmask& feature_set,
                         float max_loss, float min_loss, float guaranteed_min_loss, float potential) {
    _capture_set = capture_set;
    _feature_set = feature_set;
    _support = static_cast<float>(captured) / static_cast<float>(State::dataset.height());
    // A data set without binary features gives feature sets of no bits (and no storage): nothing to split on.
    const bool terminal = captured < 2 * Configuration::minimum_captured_points || _feature_set.size() == 0 ||
                          _feature_set.empty();

    const float regularization = Configuration::regularization;
    _base_objective = regularization + max_loss;
    _guaranteed_bound = std::min(regularization + regularization + guaranteed_min_loss, _base_objective);

    const bool no_level_left = Configuration::depth_budget != 0 && _capture_set.get_depth_budget() == 1;
    if (!terminal && regularization < potential && !no_level_left) {
        _lowerbound = std::min(regularization + regularization + min_loss, _base_objective);
        _upperbound = _base_objective;
    } else {
        _lowerbound = _base_objective;
        _upperbound = _base_objective;
        _feature_set.clear();
    }
    if (_lowerbound > _upperbound) {
        std::ostringstream reason;
        reason << "Invalid Lowerbound (" << _lowerbound << ") or Upperbound (" << _upperbound << ")." << std::endl;
        throw IntegrityViolation("Task::Task", reason.str());
    }
}

Task::Task(const Bitmask& capture_set, const Bitmask& feature_set, float base_objective, float optimum) : Task() {
    _capture_set = capture_set;
    _feature_set = feature_set;
    _support = static_cast<float>(_capture_set.count()) / static_cast<float>(State::dataset.height());
    _base_objective = base_objective;
    settle(optimum);
}

void Task::scope(float scope) {
    if (scope == 0.0f) {
        return;
    }
    scope = std::max(scope, 0.0f);
    _upperscope = _upperscope == FLT_MAX ? scope : std::max(scope, _upperscope);
    _lowerscope = _lowerscope == -FLT_MAX ? scope : std::min(scope, _lowerscope);
}

void Task::update(float lower, float upper) {
    _upperbound = std::min(upper, _upperbound);
    const float raised = std::max(lower, _lowerbound);
    const float bounded = std::min(raised, _upperbound);
    _lowerbound = _upperbound - bounded <= tolerance ? _upperbound : bounded;
}

float Task::uncertainty() const { return std::max(_upperbound - _lowerbound, 0.0f); }

double Task::guaranteed_lowerbound() const {
    return static_cast<double>(Configuration::reference_LB ? _guaranteed_bound : _lowerbound);
}

void Task::settle(float objective) {
    _lowerbound = objective;
    _upperbound = objective;
    _guaranteed_bound = objective;
}

void Task::settle(float base_objective, float objective) {
    _base_objective = base_objective;
    settle(objective);
}

void Task::prune_feature(unsigned int index) { _feature_set.set(index, false); }

void Task::split_bounds(const Task& negative, const Task& positive, float& lower, float& upper) {
    if (Configuration::rule_list) {
        lower = std::min(negative._base_objective + positive._lowerbound,
                         negative._lowerbound + positive._base_objective);
        upper = std::min(negative._base_objective + positive._upperbound,
                         negative._upperbound + positive._base_objective);
    } else {
        lower = negative._lowerbound + positive._lowerbound;
        upper = negative._upperbound + positive._upperbound;
    }
}

void Task::create_children(unsigned int worker) {
    const Solver sides = solver_of_sides(_capture_set);
    if (sides == Solver::bulk) {
        _lowerbound = _base_objective;
        _upperbound = _base_objective;
        LastThreeSplits::settle_children(*this, worker);
        return;
    }
    prepare_children(sides, worker);
    if (spares(sides)) {
        solve_promising_splits(sides, worker);
    }
}

void Task::prepare_children(Solver sides, unsigned int worker) {
    _lowerbound = _base_objective;
    _upperbound = _base_objective;
    if (sides == Solver::bulk) {
        throw IntegrityViolation("Task::prepare_children", "a root solved in bulk settles its children itself");
    }
    LocalState& local = State::locals[worker];
    Bitmask& buffer = local.sample_buffers[0];
    const unsigned int members = _capture_set.count();
    const unsigned int minimum = std::max(Configuration::minimum_captured_points, 1u);
    // True when the split on feature j leaves at least `minimum` members on each side, counted in `buffer`,
    // which it leaves holding the positive side, and `positives`. A side without members is always too small,
    // so no child can share its parent's set.
    unsigned int positives = 0;
    const auto splits_well = [&](unsigned int j) {
        buffer = _capture_set;
        State::dataset.subset(j, true, buffer);
        positives = buffer.count();
        return std::min(positives, members - positives) >= minimum;
    };
    const bool sparing = spares(sides);
    SideLosses side_losses(_capture_set, _feature_set);
    // children whose outcomes go to a table are written there as sides of this set
    const bool tabled = sides == Solver::last_split || sides == Solver::last_two_splits;
    const std::uint32_t kept = tabled ? keep_capture_set() : SetRecipe::unwritten;
    // Children one split above the leaves are looked up in a table of solved outcomes; once it is large,
    // each lookup waits on memory for a slot and for a key. All the children's slots are asked for first,
    // then all their keys, so that the loop below finds them loaded. The same children as below. (No
    // subproblem solved inside this one asks ahead: the hashes are this call's while it uses them.)
    if (sides == Solver::last_split && LastSplit::cache_is_large()) {
        thread_local std::vector<std::uint64_t> hashes;
        hashes.clear();
        for_each_feature(_feature_set, [&](unsigned int j) {
            if (splits_well(j)) {
                hashes.push_back(LastSplit::outcome_hash(buffer));
                buffer = _capture_set;
                State::dataset.subset(j, false, buffer);
                hashes.push_back(LastSplit::outcome_hash(buffer));
            }
        });
        for (const bool deep : {false, true}) {
            for (const std::uint64_t hash : hashes) {
                LastSplit::prefetch(hash, deep);
            }
        }
    }
    for_each_feature(_feature_set, [&](unsigned int j) {
        // a step over thousands of features can outlast a limit: it gives up once the search must end
        if (State::stopping.load(std::memory_order_relaxed)) {
            throw SearchStopped();
        }
        if (!splits_well(j)) {
            prune_feature(j);
            return;
        }
        for (const bool positive : {true, false}) {
            if (!positive) {
                buffer = _capture_set;
                State::dataset.subset(j, false, buffer);
            }
            Task& child = local.neighbourhood[side_slot(j, positive)];
            const auto from_summary = [&] { return Task(buffer, _feature_set, worker); };
            // the leaf loss the parent's pass found (the summary's, unless reference labels add their bound)
            const auto from_parent = [&](Task& task) {
                if (Configuration::reference_LB) {
                    task = from_summary();
                } else {
                    task.assign_leaf_loss(buffer, positive ? positives : members - positives, _feature_set,
                                          side_losses.loss(j, positive));
                }
            };
            switch (sides) {
                case Solver::last_two_splits:
                    // solved when a split needs it, so the child never becomes a vertex
                    LastSplit::prepare(State::graph.last_two_splits_outcomes, buffer, from_parent, child);
                    child._recipe = SetRecipe{kept, signed_feature(j, positive)};
                    break;
                case Solver::last_split:
                    // solved here, or when a split needs it, so the child never becomes a vertex
                    LastSplit::prepare(State::graph.last_split_outcomes, buffer, from_parent, child);
                    child._recipe = SetRecipe{kept, signed_feature(j, positive)};
                    if (!sparing) {
                        LastSplit::solve(child);
                    }
                    break;
                case Solver::leaf:
                case Solver::bulk:
                case Solver::vertex:
                    child = from_summary();
                    break;
            }
        }
    });
}

std::uint32_t Task::keep_capture_set() const {
    KeptSets& kept = State::graph.kept_sets;
    return _recipe.written() ? kept.keep(_recipe) : kept.keep(_capture_set);
}

bool Task::spares(Solver sides) {
    // Sides solved outright keep only their optimum: while an option needs every split's bounds
    // (needs_every_split_bound), each one a level above the leaves is solved at once, and one two levels
    // above them is a vertex (solver_of).
    return sides == Solver::last_two_splits || (sides == Solver::last_split && !needs_every_split_bound());
}

// The children are one or two splits above the leaves, prepared but not all solved. The splits are taken in the
// order of their upper bounds, so that good ones come first, and a split's sides are solved only while its
// lower bound is within the tolerance of the best objective found so far; the side likely dearer first.
//
// Why this task's bounds and trees are those of solving every child:
//  - A prepared side's lower bound is proven: its leaf's objective, or 2 * regularization for any split
//    (every leaf costs the regularization plus a loss that is a sum of squares times weights, never
//    negative, and rounded float sums are monotone in their terms), so a split's lower bound computed by
//    split_bounds never exceeds the float sum its solved sides would give.
//  - `best` is the minimum of the leaf and of solved splits' objectives, so it is at least this task's
//    final upper bound U. A split left unsolved has lower > best + tolerance >= U + tolerance.
//  - prune_features takes the minimum over the leaf and every split: solved splits give the same bounds as
//    before (lower equals upper), unsolved ones a lower bound above U. So lower = upper = U, unchanged.
//  - Extraction lists the splits whose upper bound is within tolerance of U: an unsolved split's stored
//    upper bound and its true objective both exceed U + tolerance, so neither list holds it.
//  - A side left unsolved is not cached; any other parent that needs it solves it then, and extraction
//    never needs it (see Optimizer::solved_models).
void Task::solve_promising_splits(Solver sides, unsigned int worker) {
    std::vector<Task>& neighbourhood = State::locals[worker].neighbourhood;
    // a side two splits above the leaves solves its own children inside this loop: the order is this call's
    std::vector<std::pair<float, unsigned int>> order;
    for_each_feature(_feature_set, [&](unsigned int j) {
        float lower = 0.0f;
        float upper = 0.0f;
        split_bounds(neighbourhood[side_slot(j, false)], neighbourhood[side_slot(j, true)], lower, upper);
        order.emplace_back(upper, j);
    });
    std::sort(order.begin(), order.end());
    float best = _base_objective;
    for (const std::pair<float, unsigned int>& entry : order) {
        Task& negative = neighbourhood[side_slot(entry.second, false)];
        Task& positive = neighbourhood[side_slot(entry.second, true)];
        const auto promising = [&] { return negative.lowerbound() + positive.lowerbound() <= best + tolerance; };
        // the side with the larger leaf objective likely costs more, and raises the split's bound the most
        const bool negative_first = negative.upperbound() >= positive.upperbound();
        Task& first = negative_first ? negative : positive;
        Task& second = negative_first ? positive : negative;
        if (!promising()) {
            continue;
        }
        // solving every split of thousands of features can outlast a limit (as in the loop that prepares them)
        if (State::stopping.load(std::memory_order_relaxed)) {
            throw SearchStopped();
        }
        solve_side(first, sides, worker);
        if (!promising()) {
            continue;
        }
        solve_side(second, sides, worker);
        best = std::min(best, negative.upperbound() + positive.upperbound());
    }
}

void Task::solve_side(Task& side, Solver sides, unsigned int worker) {
    if (sides == Solver::last_split) {
        LastSplit::solve(side);
    } else {
        LastTwoSplits::solve(side, worker);
    }
}

void Task::prune_features(unsigned int worker) {
    if (Configuration::continuous_feature_exchange) {
        continuous_feature_exchange(worker);
    }
    if (Configuration::feature_exchange) {
        feature_exchange(worker);
    }
    // Every split counts, whatever scopes were asked: a stored subproblem is shared by parents with
    // different scopes, and bounds that left out splits beyond one parent's scope would mislead another.
    _lowerbound = _base_objective;
    _upperbound = _base_objective;
    const std::vector<Task>& neighbourhood = State::locals[worker].neighbourhood;
    for_each_feature(_feature_set, [&](unsigned int j) {
        float lower = 0.0f;
        float upper = 0.0f;
        split_bounds(neighbourhood[side_slot(j, false)], neighbourhood[side_slot(j, true)], lower, upper);
        _lowerbound = std::min(_lowerbound, lower);
        _upperbound = std::min(_upperbound, upper);
    });
}

// True when the split on feature `by` costs at most as much as the split on `pruned`, whatever
// the children's optima turn out to be: its upper bound does not exceed the other's lower bound.
bool Task::dominated(const std::vector<Task>& neighbourhood, unsigned int pruned, unsigned int by) {
    float lower = 0.0f;
    float upper = 0.0f;
    float ignored = 0.0f;
    split_bounds(neighbourhood[side_slot(pruned, false)], neighbourhood[side_slot(pruned, true)], lower, ignored);
    split_bounds(neighbourhood[side_slot(by, false)], neighbourhood[side_slot(by, true)], ignored, upper);
    return upper <= lower;
}

// Thresholds i < j of one numeric column: the negative side of i lies inside that of j and the positive
// side of j inside that of i. Neighbouring usable thresholds are compared in each direction, and the one
// whose split the other's dominates is pruned. The loss of a subset can exceed that of the set holding it
// (the minimum leaf size, for one, may forbid the larger set's best tree), so dominance is read from the
// bounds of both splits rather than assumed from the nesting of one side.
void Task::continuous_feature_exchange(unsigned int worker) {
    const std::vector<Task>& neighbourhood = State::locals[worker].neighbourhood;
    // Compares each usable threshold with the next usable one along the walk; the earlier is pruned
    // when the later's split dominates it, and the later becomes the next one compared either way.
    const auto walk = [&](auto first, auto last) {
        bool started = false;
        unsigned int previous = 0;
        for (auto threshold = first; threshold != last; ++threshold) {
            if (!_feature_set.get(*threshold)) {
                continue;
            }
            if (started && dominated(neighbourhood, previous, *threshold)) {
                prune_feature(previous);
            }
            previous = *threshold;
            started = true;
        }
    };
    for (const std::vector<unsigned int>& thresholds : State::dataset.threshold_orders) {
        walk(thresholds.begin(), thresholds.end());
        walk(thresholds.rbegin(), thresholds.rend());
    }
}

// Features a and b where every captured sample with a = va also has b = vb: the side b != vb lies inside
// the side a != va. Feature b is pruned when a's split dominates b's (read from the bounds of both
// splits, since a subset of samples may cost more than the set that holds it).
void Task::feature_exchange(unsigned int worker) {
    LocalState& local = State::locals[worker];
    Bitmask& buffer = local.sample_buffers[0];
    const std::vector<Task>& neighbourhood = local.neighbourhood;
    for_each_feature(_feature_set, [&](unsigned int a) {
        for_each_feature(_feature_set, [&](unsigned int b) {
            if (a == b) {
                return;
            }
            for (unsigned int k = 0; k < 4; ++k) {
                const unsigned int va = k % 2;
                const unsigned int vb = k / 2;
                buffer = _capture_set;
                State::dataset.subset(a, va == 1, buffer);
                const unsigned int count = buffer.count();
                State::dataset.subset(b, vb == 1, buffer);
                if (buffer.count() == count && _feature_set.get(a) && dominated(neighbourhood, b, a)) {
                    prune_feature(b);
                    return;
                }
            }
        });
    });
}

std::string Task::inspect() const {
    std::ostringstream text;
    text << "Capture: " << _capture_set.to_string() << std::endl;
    text << "  Base: " << _base_objective << ", Bound: [" << _lowerbound << ", " << _upperbound << "]" << std::endl;
    text << "  Coverage: " << _coverage << ", Scope: [" << _lowerscope << ", " << _upperscope << "]" << std::endl;
    text << "  Feature: " << _feature_set.to_string() << std::endl;
    return text.str();
}
