#ifndef TOVIK_LAST_TWO_SPLITS_HPP
#define TOVIK_LAST_TWO_SPLITS_HPP

#include "bitmask.hpp"
#include "kept_sets.hpp"

class Task;

// A subproblem with two levels of splits left (depth budget 3) is solved outright by its parent, as the
// search would explore it but at once and without graph vertices, messages or links: its children, one
// split above the leaves, are prepared and the promising ones solved (see Task::solve_promising_splits).
// Its parent can then take its own splits in order and leave out a side once the split cannot win, which
// a search that queues every side at once cannot. Only the outcome is cached, by sample set.
class LastTwoSplits {
public:
    // Settles a task left unsettled by LastSplit::prepare (with this kind's outcomes) at its best objective, and
    // caches the outcome (see LastSplit::solve); a settled task is left as it is.
    static void solve(Task& task, unsigned int worker);
    // Caches the outcome of `capture`, which `recipe` writes (or unwritten), unless one is cached already
    // (another worker's is kept).
    static void keep(const Bitmask& capture, SetRecipe recipe, float base_objective, float optimum);
    // Solves `task`, as constructed, outright, leaving its prospective children in the worker's
    // neighbourhood (for extraction to read its optimal splits); the caller has set a neighbourhood aside.
    static void solve_in_place(Task& task, unsigned int worker);
};

#endif
