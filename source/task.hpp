#ifndef TOVIK_TASK_HPP
#define TOVIK_TASK_HPP

#include <string>
#include <vector>

#include "bitmask.hpp"
#include "kept_sets.hpp"
#include "solver.hpp"
#include "tile.hpp"

// The one tolerance of the search (2^-23): bounds closer than this are equal, a gap below it is
// closed, a lower bound within it of a scope has reached it, and a tree within it of the best is optimal.
inline constexpr float tolerance = 1.1920929e-7f;

// One subproblem of the search: the samples that reach a node of a prospective
// tree, the features that may still split it, the objective of ending there
// with a leaf, bounds on the best objective below it and the scopes asked of it.
// task.cpp holds construction, bounds and pruning; task_exploration.cpp holds
// the two operations that send explorations to the children.
class Task {
public:
    Task();
    Task(const Bitmask& capture_set, const Bitmask& feature_set, unsigned int worker);
    // Makes this task, in place, the subproblem of `captured` samples whose leaf's loss is already known when no
    // reference labels are in use: the same task as a fresh one, but the sets are copied into the storage this one
    // already holds.
    void assign_leaf_loss(const Bitmask& capture_set, unsigned int captured, const Bitmask& feature_set,
                          float leaf_loss);
    // A subproblem whose best objective is already known: both bounds are fixed at `optimum`.
    Task(const Bitmask& capture_set, const Bitmask& feature_set, float base_objective, float optimum);

    float support() const { return _support; }
    float base_objective() const { return _base_objective; }
    float lowerbound() const { return _lowerbound; }
    float upperbound() const { return _upperbound; }
    float lowerscope() const { return _lowerscope; }
    float upperscope() const { return _upperscope; }
    float coverage() const { return _coverage; }
    const Bitmask& capture_set() const { return _capture_set; }
    const Bitmask& feature_set() const { return _feature_set; }
    Tile& identifier() { return _identifier; }
    const Tile& identifier() const { return _identifier; }
    std::vector<int>& order() { return _order; }
    // How the tables of outcomes write the capture set: a side of the parent that prepared this task, or
    // unwritten (see KeptSets).
    SetRecipe recipe() const { return _recipe; }

    // Records a scope requested by a parent; the scope range only widens.
    void scope(float scope);
    // Tightens the bounds; bounds within the tolerance are made equal.
    void update(float lower, float upper);
    // Upper bound minus lower bound, never negative.
    float uncertainty() const;
    // The lower bound that does not rely on reference labels.
    double guaranteed_lowerbound() const;

    // Fixes both bounds at the subproblem's best objective, known without searching below it.
    void settle(float objective);
    // The same with the objective of its leaf, both as a table of outcomes kept them.
    void settle(float base_objective, float objective);

    void prune_feature(unsigned int index);
    // Builds the prospective children into the worker's neighbourhood, and solves those solved outright as far
    // as the splits need them (see solve_promising_splits).
    void create_children(unsigned int worker);
    // The same for a set not solved in bulk, whose children `sides` (solver_of_sides) solves, without solving
    // those that are spared (see spares): each is left between its proven lower bound and its leaf's objective.
    void prepare_children(Solver sides, unsigned int worker);
    // True when the children, solved by `sides`, are solved only when a split needs them.
    static bool spares(Solver sides);
    // Settles one prepared child that `sides` solves outright.
    static void solve_side(Task& side, Solver sides, unsigned int worker);
    // Applies the exchange rules and computes the bounds over all splits.
    void prune_features(unsigned int worker);
    void continuous_feature_exchange(unsigned int worker);
    void feature_exchange(unsigned int worker);

    // Sends explorations for the splits worth exploring at this scope.
    void send_explorers(float scope, unsigned int worker);
    // Links to, or requests the exploration of, one child.
    void send_explorer(const Task& child, float scope, int feature, unsigned int worker);

    std::string inspect() const;

    // Bounds of the split whose children are the two given tasks.
    static void split_bounds(const Task& negative, const Task& positive, float& lower, float& upper);
    // True when the split on feature `by` can cost no more than the split on `pruned`.
    static bool dominated(const std::vector<Task>& neighbourhood, unsigned int pruned, unsigned int by);

private:
    // Sets the sets and the bounds that follow from the leaf's loss and its lower bounds.
    // `captured` is the capture set's count.
    void bound_by_leaf(const Bitmask& capture_set, unsigned int captured, const Bitmask& feature_set, float max_loss,
                       float min_loss, float guaranteed_min_loss, float potential);
    // Solves the prepared children, solved by `sides`, of the splits that may still beat the best one (see
    // task.cpp).
    void solve_promising_splits(Solver sides, unsigned int worker);

    // Keeps the capture set among the sets the tables of outcomes write their keys over (as its recipe when
    // it has one); returns its number there.
    std::uint32_t keep_capture_set() const;

    Tile _identifier;
    Bitmask _capture_set;
    Bitmask _feature_set;
    std::vector<int> _order;
    SetRecipe _recipe;
    float _support;
    float _base_objective;
    float _lowerbound;
    float _upperbound;
    float _guaranteed_bound;
    float _lowerscope;
    float _upperscope;
    float _coverage;
};

#endif
