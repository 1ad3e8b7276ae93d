#ifndef TOVIK_GRAPH_HPP
#define TOVIK_GRAPH_HPP

#include <cstddef>
#include <utility>
#include <vector>

#include <oneapi/tbb/concurrent_hash_map.h>
#include <oneapi/tbb/concurrent_unordered_map.h>
#include <oneapi/tbb/concurrent_vector.h>

#include "bitmask.hpp"
#include "hash_spread.hpp"
#include "kept_sets.hpp"
#include "last_split.hpp"
#include "memory.hpp"
#include "sample_set_table.hpp"
#include "signed_feature.hpp"
#include "task.hpp"
#include "tile.hpp"

// Hashing and equality of subproblem keys.
struct GraphVertexHashComparator {
    static std::size_t hash(const Tile& key) { return spread_hash(key.hash()); }
    static bool equal(const Tile& left, const Tile& right) { return left == right; }
};

// Hashing and equality of (parent key, signed feature) pairs.
struct GraphChildHashComparator {
    static std::size_t hash(const std::pair<Tile, int>& key);
    static bool equal(const std::pair<Tile, int>& left, const std::pair<Tile, int>& right) {
        return left.second == right.second && left.first == right.first;
    }
};

// Hashing and equality of sample sets for the loss caches: the depth budget is ignored.
struct IBSHashComparator {
    static std::size_t hash(const Bitmask& key) { return spread_hash(key.hash()); }
    static bool equal(const Bitmask& left, const Bitmask& right) { return left.equals_without_depth(right); }
};

// Hashing of parents' keys in a subproblem's parent map.
struct ParentKeyHash {
    std::size_t operator()(const Tile& key) const { return spread_hash(key.hash()); }
};

// One split of a subproblem: its binary feature and the bounds of the best tree that splits on it.
struct SplitBounds {
    unsigned int feature;
    float lower;
    float upper;
};

// The shared store of the search: one concurrent map per kind of fact, whose
// per-entry locks are the only synchronisation of graph facts. Lock order: a
// subproblem's own entries before its children's, never an ancestor's entry
// while a descendant's is held.
class Graph {
public:
    // The tables of outcomes write their keys as sides of the binary features `columns` (see KeptSets).
    explicit Graph(const std::vector<Bitmask>& columns)
        : kept_sets(columns),
          last_split_outcomes(kept_sets),
          last_two_splits_outcomes(kept_sets),
          bulk_outcomes(kept_sets) {}

    template <typename Key, typename Value>
    using allocator = search_allocator<std::pair<const Key, Value>>;

    using child_key = std::pair<Tile, int>;
    using translation_type = std::vector<int>;
    // A parent's entry in a child's parent map: the features through which it reaches the child and its smallest scope.
    using parent_link = std::pair<Bitmask, float>;
    using parent_map = tbb::concurrent_unordered_map<Tile, parent_link, ParentKeyHash, std::equal_to<Tile>,
                                                     allocator<Tile, parent_link>>;
    using bound_list = tbb::concurrent_vector<SplitBounds, search_allocator<SplitBounds>>;

    using translation_table = tbb::concurrent_hash_map<child_key, translation_type, GraphChildHashComparator,
                                                       allocator<child_key, translation_type>>;
    using child_table = tbb::concurrent_hash_map<child_key, Tile, GraphChildHashComparator, allocator<child_key, Tile>>;
    using vertex_table = tbb::concurrent_hash_map<Tile, Task, GraphVertexHashComparator, allocator<Tile, Task>>;
    using adjacency_table = tbb::concurrent_hash_map<Tile, parent_map, GraphVertexHashComparator,
                                                     allocator<Tile, parent_map>>;
    using bound_table = tbb::concurrent_hash_map<Tile, bound_list, GraphVertexHashComparator,
                                                 allocator<Tile, bound_list>>;
    using ibs_cache = tbb::concurrent_hash_map<Bitmask, float, IBSHashComparator, allocator<Bitmask, float>>;
    using last_split_table = LastSplit::OutcomeTable;

    translation_table translations;
    child_table children;
    vertex_table vertices;
    adjacency_table edges;
    bound_table bounds;
    ibs_cache loss_cache;
    ibs_cache reference_cache;
    // The sets over which the tables of outcomes below write their keys.
    KeptSets kept_sets;
    // The outcome of every subproblem with one level of splits left, solved outright (see LastSplit).
    last_split_table last_split_outcomes;
    // The same with two levels of splits left (see LastTwoSplits).
    last_split_table last_two_splits_outcomes;
    // The same for the children of a root solved in bulk, two or three levels of splits above the leaves (see
    // LastThreeSplits).
    last_split_table bulk_outcomes;

    // Records that `parent` reaches a child through `feature` with `scope`: finds or adds the parent's entry
    // (an empty feature set of `width` bits) in the child's parent map, sets the feature's bit and keeps the
    // smaller scope. The caller holds the child's `edges` entry.
    static void add_parent(parent_map& parents, const Tile& parent, unsigned int feature, float scope,
                           unsigned int width);

    // The key of the child that `parent` reaches through `signed_feature`; false when it never linked one.
    bool find_child(const Tile& parent, int signed_feature, Tile& child) const;

    // Number of explored subproblems.
    std::size_t size() const { return vertices.size(); }
    // Empties every map.
    void clear();
};

#endif
