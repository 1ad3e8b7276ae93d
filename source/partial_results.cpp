// The best tree and lower bound a search has proven so far (see PartialResults).
#include "partial_results.hpp"

#include <atomic>
#include <cfloat>
#include <mutex>

#include "optimizer.hpp"
#include "state.hpp"

namespace {

// Guards best_tree and keeps it paired with best_objective: both change together under this lock,
// while reads of the bounds alone skip it.
std::mutex tree_lock;
std::shared_ptr<const TreeShape> best_tree;
// Starts at the largest float, so any offered objective beats it until reset installs the greedy
// tree's objective.
std::atomic<float> best_objective{FLT_MAX};
std::atomic<float> proven_lower{-FLT_MAX};

}  // namespace

std::shared_ptr<Model> TreeShape::model(const Bitmask& samples) const {
    switch (kind) {
        case Kind::leaf:
            return std::make_shared<Model>(std::make_shared<Bitmask>(samples));
        case Kind::solved:
            return Optimizer::best_solved_model(samples);
        case Kind::split:
            break;
    }
    // Each side starts as a copy of the root's samples and State::dataset.subset narrows it by the
    // feature's value.
    Bitmask sides[2] = {samples, samples};
    State::dataset.subset(feature, false, sides[0]);
    State::dataset.subset(feature, true, sides[1]);
    return std::make_shared<Model>(feature, negative->model(sides[0]), positive->model(sides[1]));
}

void PartialResults::reset(float lower, float greedy_objective) {
    const std::lock_guard<std::mutex> lock(tree_lock);
    best_tree.reset();
    best_objective = greedy_objective;
    proven_lower = lower;
}

void PartialResults::offer(float objective, std::shared_ptr<const TreeShape> tree) {
    const std::lock_guard<std::mutex> lock(tree_lock);
    // Checked under the lock, so of two concurrent offers only a better objective replaces the
    // tree.
    if (objective < best_objective.load()) {
        best_objective = objective;
        best_tree = std::move(tree);
    }
}

void PartialResults::raise_lower_bound(float bound) {
    float current = proven_lower.load();
    // On failure, compare_exchange_weak reloads current. For example, with 0.3 stored and 0.5
    // offered, a racing 0.6 ends the loop instead of being overwritten.
    while (bound > current && !proven_lower.compare_exchange_weak(current, bound)) {
    }
}

float PartialResults::lower_bound() { return proven_lower.load(); }

float PartialResults::upper_bound() { return best_objective.load(); }

std::shared_ptr<const TreeShape> PartialResults::tree() {
    const std::lock_guard<std::mutex> lock(tree_lock);
    return best_tree;
}
