#ifndef TOVIK_LAST_THREE_SPLITS_HPP
#define TOVIK_LAST_THREE_SPLITS_HPP

#include <cstddef>

class Task;

// A root with three levels of splits left (depth budget 4) has every set of its samples cut by up to three of
// its features below it, and a search explores nearly all of them. Solved in bulk instead, each such set is
// scored once: the sets cut by two features a < b are walked with lanes only for the features c > b, and
// the leaf losses of the sets cut by three features are kept in a table, from which the best tree of every
// set cut by two features, then by one, is read. (Solved one subproblem at a time, as below the root, each
// set cut by three features is scored once for each of its three features.)
class LastThreeSplits {
public:
    // True when the table of triples holds a root with this many features. (Which roots are solved in bulk
    // is decided with the other solvers, by solver_of_sides.)
    static bool holds(std::size_t features);
    // Settles both children of every usable split of `task`, the root, in the worker's neighbourhood at their
    // optima, and prunes the features whose split leaves a side too small.
    static void settle_children(Task& task, unsigned int worker);

    // The cuts of the root are kept for the next training on the same data, which differs from this one in
    // its regularization only (see State): their bytes, and forgetting them when the data changes.
    static std::size_t kept_bytes();
    static void forget();
};

#endif
