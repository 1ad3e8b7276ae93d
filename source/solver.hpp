#ifndef TOVIK_SOLVER_HPP
#define TOVIK_SOLVER_HPP

#include "bitmask.hpp"

// Who solves a subproblem. Every sample set the search meets is solved in one of these ways, and solver_of is
// the one place that decides which: the search (Task::create_children and the sides it solves outright), the
// loss summary and the extraction of trees (optimizer_extraction.cpp) all ask it. A new solver is an
// enumerator here, a case in solver.cpp, and the cases of the switches on Solver that the compiler then
// names.
enum class Solver {
    // No level of splits left: the set's leaf is its only tree.
    leaf,
    // One level left: solved outright from its samples by its parent (LastSplit).
    last_split,
    // Two levels left, below a parent that is not the root: solved outright by its parent when one of the
    // parent's splits needs it (LastTwoSplits).
    last_two_splits,
    // A side of the root when the root is three or four levels above the leaves (depth budget 4 or 5) and its
    // table holds its features: settled together with every other side of the root (LastThreeSplits), and
    // solved again one at a time for extraction (LastTwoSplits::solve_in_place).
    bulk,
    // Stored in the graph and searched through messages: the root, every set with more levels left, every
    // set of a search without a depth budget, and the sets two levels above the leaves when an option
    // needs the search's own bounds of each split (see needs_every_split_bound).
    vertex,
};

// Who solves the subproblem over `capture`; its depth budget counts the levels left, its own included.
Solver solver_of(const Bitmask& capture);
// Who solves the sides of the splits of `capture`: they all have one level less and none is the root.
Solver solver_of_sides(const Bitmask& capture);

// True when an option reads the bounds of every split beyond the comparison with the best split: rule lists
// pair a side with the other's leaf, the exchange rules compare splits with each other, and a reference lower
// bound is no proven bound. Sets solved outright or in bulk keep only their optimum, so with any of these
// options a set two levels above the leaves is a vertex, and one a level above them is solved at once.
bool needs_every_split_bound();

#endif
