#ifndef TOVIK_LAST_THREE_SPLITS_HPP
#define TOVIK_LAST_THREE_SPLITS_HPP

#include <cstddef>
#include <optional>
#include <vector>

#include "bitmask.hpp"

class Task;

// A root with three levels of splits left (depth budget 4) has every set of its samples cut by up to three of
// its features below it, and a search explores nearly all of them. Solved in bulk instead, each such set is
// scored once, as a lane of the walk over a set cut by two of its features (which ones: see score_cuts), and
// the leaf losses of the sets cut by three features are kept in a table, from which the best tree of every
// set cut by two features, then by one, is read. (Solved one subproblem at a time, as below the root, each
// set cut by three features is scored once for each of its three features.)
// A root with four levels left (depth budget 5) goes one level further: each set cut by four features is scored
// once, as a lane of the walk over a set cut by three of them, the leaf losses of the sets cut by four go to a
// table, and the best tree of every set cut by three, two, then one feature is read from it (one subproblem at a
// time scores such a set once for each of its four features).
class LastThreeSplits {
public:
    // True when the table of a root with `levels` levels of splits left (three: its triples, four: its
    // quadruples) holds one with this many features. (Which roots are solved in bulk is decided with the
    // other solvers, by solver_of_sides.)
    static bool holds(std::size_t features, int levels);
    // The bytes of that table for a root with `features` usable features (at most), which the fit counts
    // against its memory limit before the search starts: the pages its arrays are mapped in, each array's
    // values rounded up to small or huge pages (see ZeroedArray). (Whether a root is solved in bulk is
    // decided on the values' bytes.)
    static std::size_t table_bytes(std::size_t features, int levels);
    // Settles both children of every usable split of `task`, the root, in the worker's neighbourhood at their
    // optima, records their outcomes, and prunes the features whose split leaves a side too small.
    static void settle_children(Task& task, unsigned int worker);

    // The best objective that this training's step in bulk settled for the set that the root's splits on the
    // signed features `cuts` leave (two of them, or three with four levels), as a subproblem of its own: what
    // solving that set alone gives, to the bit (its leaf, or the least rounded sum of its sides' objectives).
    // None when no step settled it (a stopped step, another root, features the root could not use).
    static std::optional<float> settled_optimum(const std::vector<int>& cuts);
    // Drops those objectives once extraction has read them.
    static void forget_settled();

    // The cuts of the root (up to four at a time with four levels) are kept for the next training on the same
    // data, which differs from this one in its regularization only (see State): their bytes, and forgetting
    // them when the data changes.
    static std::size_t kept_bytes();
    static void forget();
};

#endif
