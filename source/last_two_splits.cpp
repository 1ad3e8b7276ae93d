// Solving the subproblems two splits above the leaves outright. Tasks (task.cpp) settle such children
// as they need them; extraction (optimizer_extraction.cpp) solves them again to list their optimal trees.
#include "last_two_splits.hpp"

#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "last_split.hpp"
#include "state.hpp"
#include "task.hpp"

void LastTwoSplits::solve(Task& task, unsigned int worker) {
    if (task.uncertainty() == 0.0f) {
        return;
    }
    Task subproblem = task;
    {
        // the children's own children take the worker's other neighbourhood, and give it back
        LocalState::NeighbourhoodSwap inner(State::locals[worker]);
        solve_in_place(subproblem, worker);
    }
    keep(task.capture_set(), task.recipe(), task.base_objective(), subproblem.upperbound());
    task.settle(subproblem.upperbound());
}

void LastTwoSplits::keep(const Bitmask& capture, SetRecipe recipe, float base_objective, float optimum) {
    State::graph.last_two_splits_outcomes.insert(capture, recipe, LastSplit::Outcome{base_objective, optimum});
}

void LastTwoSplits::solve_in_place(Task& task, unsigned int worker) {
    if (task.uncertainty() == 0.0f) {
        return;
    }
    task.create_children(worker);
    task.prune_features(worker);
    // Every child is settled, or left with a lower bound that keeps its split above the best one (see
    // Task::solve_promising_splits): the bounds over all splits meet.
    if (task.uncertainty() != 0.0f) {
        throw IntegrityViolation("LastTwoSplits::solve_in_place", "the bounds of a subproblem solved outright differ");
    }
}
