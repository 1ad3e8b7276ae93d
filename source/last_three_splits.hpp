#ifndef TOVIK_LAST_THREE_SPLITS_HPP
#define TOVIK_LAST_THREE_SPLITS_HPP

#include "bitmask.hpp"

class Task;

// A root with three levels of splits left (depth budget 4) has every set of its samples cut by up to three of
// its features below it, and a search explores nearly all of them. Solved in bulk instead, each such set is
// scored once: the sets cut by two features a < b are walked with lanes only for the features c > b, and
// the leaf losses of the sets cut by three features are kept in a table, from which the best tree of every
// set cut by two features, then by one, is read. (Solved one subproblem at a time, as below the root, each
// set cut by three features is scored once for each of its three features.)
// A root with four levels left (depth budget 5) goes one level further: each set cut by three features a < b < c
// is walked with lanes only for the features d > c, the leaf objectives of the sets cut by four go to a table,
// and the best tree of every set cut by three, two, then one feature is read from it. Each set cut by four
// features is then scored once, where one subproblem at a time scores it once for each of its four features.
class LastThreeSplits {
public:
    // True when `task` is the root with three or four levels of splits left, no option needs the search's own
    // bounds of each split, and its features are few enough for the table of their triples (or quadruples).
    static bool applies(const Task& task);
    // True when `capture` is a child, three splits above the leaves, of a root solved in bulk.
    static bool solved(const Bitmask& capture);
    // Settles both children of every usable split of `task` in the worker's neighbourhood at their optima,
    // and prunes the features whose split leaves a side too small.
    static void settle_children(Task& task, unsigned int worker);
};

#endif
