#ifndef TOVIK_GREEDY_HPP
#define TOVIK_GREEDY_HPP

#include <memory>
#include <vector>

#include "bitmask.hpp"
#include "model.hpp"

// A tree built top-down before the search, under the same objective, depth budget and leaf-size rules,
// so that the search starts with an upper bound and a tree to return whatever stops it. Each node takes
// the split whose two leaves cost least, a node one split above the leaves takes its best split outright,
// and a subtree that costs more than the leaf it replaces is cut back to that leaf.
//
// The fit's clock is watched inside a node too: its splits are scored a few hundredths of a second at a time,
// a few thresholds spread over each numeric column first, and once the time limit passes the node takes the
// best split scored so far and every node not yet split stays a leaf. Whatever tree that leaves is returned.
class Greedy {
public:
    // The greedy tree of the whole data set in the solver state, and its objective (loss + complexity).
    static std::shared_ptr<Model> tree(float& objective);

private:
    static std::shared_ptr<Model> grow(const Bitmask& capture, const std::vector<unsigned int>& order,
                                       float& objective);
};

#endif
