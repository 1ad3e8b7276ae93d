#ifndef TOVIK_LAST_SPLIT_HPP
#define TOVIK_LAST_SPLIT_HPP

#include <vector>

#include "bitmask.hpp"

// A subproblem with one level of splits left (depth budget 2) has as its best tree either its own leaf
// or one split into two leaves. It is solved outright from its samples, without graph vertices,
// messages or cached losses for its sides: every usable split is scored in one pass over the set's
// words, each side's loss accumulated member by member. Only the optimum is cached, by sample set.
class LastSplit {
public:
    // One usable split and the objective of its two leaves.
    struct Candidate {
        unsigned int feature;
        float objective;
    };

    // True when `capture` has exactly one level of splits left.
    static bool applies(const Bitmask& capture);
    // Every split of `capture` whose sides both hold at least minimum_captured_points samples, in ascending
    // feature order, with its objective (regularization + loss) of the negative leaf plus that of the positive.
    static void candidates(const Bitmask& capture, std::vector<Candidate>& into);
    // The best objective of `capture`: its leaf's, `base_objective`, or that of its best split.
    static float optimum(const Bitmask& capture, float base_objective);
};

#endif
