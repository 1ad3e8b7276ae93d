// The dependency graph's key hashing and reset. The maps themselves are used
// directly by the storage, exploration and extraction operations of the optimizer.
#include "graph.hpp"

#include <cstdint>

std::size_t GraphChildHashComparator::hash(const std::pair<Tile, int>& key) {
    const std::uint64_t seed = static_cast<std::uint64_t>(static_cast<std::int64_t>(key.second));
    const std::uint64_t value = key.first.hash();
    return spread_hash(seed ^ (seed * 64 + (seed >> 2) + 0x9e3779b9ULL + value));
}

void Graph::add_parent(parent_map& parents, const Tile& parent, unsigned int feature, float scope,
                       unsigned int width) {
    auto link = parents.find(parent);
    if (link == parents.end()) {
        link = parents.insert({parent, parent_link(Bitmask(width), scope)}).first;
    }
    link->second.first.set(feature, true);
    link->second.second = std::min(link->second.second, scope);
}

bool Graph::find_child(const Tile& parent, int signed_feature, Tile& child) const {
    child_table::const_accessor link;  // read lock on the link, released on return
    if (!children.find(link, child_key(parent, signed_feature))) {
        return false;
    }
    child = link->second;
    return true;
}

void Graph::clear() {
    translations.clear();
    children.clear();
    vertices.clear();
    edges.clear();
    bounds.clear();
    loss_cache.clear();
    reference_cache.clear();
    last_split_outcomes.clear();
    last_two_splits_outcomes.clear();
    bulk_outcomes.clear();
    kept_sets.clear();
}
