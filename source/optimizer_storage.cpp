// Moving facts between a worker's tasks and the shared graph: storing a subproblem
// and the bounds of its splits, re-reading changed children, linking a child to
// its parents and telling parents when a child's bounds have become useful to them.
#include <algorithm>

#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "optimizer.hpp"
#include "state.hpp"

namespace {
// Copies the stored task of a child key into a neighbourhood slot; false when it is not stored.
bool copy_stored(const Tile& key, Task& slot) {
    Graph::vertex_table::const_accessor child;
    if (!State::graph.vertices.find(child, key)) {
        return false;
    }
    slot = child->second;
    return true;
}

// Copies the stored child of (parent, signed feature) into a slot; false when either entry is missing.
bool copy_linked_child(const Tile& parent, int feature, Task& slot) {
    Graph::child_table::const_accessor link;
    if (!State::graph.children.find(link, std::make_pair(parent, feature))) {
        return false;
    }
    return copy_stored(link->second, slot);
}
}  // namespace

void Optimizer::store_self(const Tile& key, const Task& task, vertex_accessor& accessor) {
    accessor.release();
    State::graph.vertices.insert(accessor, std::make_pair(key, task));
}

void Optimizer::load_self(const Tile& key, vertex_accessor& accessor) {
    accessor.release();
    if (!State::graph.vertices.find(accessor, key)) {
        throw IntegrityViolation("Optimizer::load_self", "An exploitation names a subproblem that is not stored.");
    }
}

void Optimizer::load_parents(const Tile& key, edge_accessor& accessor) {
    accessor.release();
    if (!State::graph.edges.find(accessor, key)) {
        throw IntegrityViolation("Optimizer::load_parents", "A stored subproblem has no parent map.");
    }
}

void Optimizer::store_children(Task& task, unsigned int worker) {
    Graph::bound_table::accessor bounds;
    if (!State::graph.bounds.insert(bounds, task.identifier())) {
        return;  // the splits of a vertex are recorded once, by its first exploration
    }
    std::vector<Task>& neighbourhood = State::locals[worker].neighbourhood;
    float lower = task.base_objective();
    float upper = task.base_objective();
    for_each_member(task.feature_set(), [&](unsigned int j) {
        Task& negative = neighbourhood[side_slot(j, false)];
        Task& positive = neighbourhood[side_slot(j, true)];
        if (!Configuration::feature_transform) {
            copy_stored(Tile(negative.capture_set(), 0), negative);
            copy_stored(Tile(positive.capture_set(), 0), positive);
        }
        float split_lower = 0.0f;
        float split_upper = 0.0f;
        Task::split_bounds(negative, positive, split_lower, split_upper);
        bounds->second.push_back(SplitBounds{j, split_lower, split_upper});
        // every split counts, whatever scopes were asked (see Task::prune_features)
        lower = std::min(lower, split_lower);
        upper = std::min(upper, split_upper);
    });
    task.update(lower, upper);
}

void Optimizer::load_children(Task& task, const Bitmask& features, unsigned int worker) {
    std::vector<Task>& neighbourhood = State::locals[worker].neighbourhood;
    float lower = task.base_objective();
    float upper = task.base_objective();
    Graph::bound_table::accessor bounds;
    if (!State::graph.bounds.find(bounds, task.identifier())) {
        throw IntegrityViolation("Optimizer::load_children", "A stored subproblem has no split bounds.");
    }
    Graph::bound_list& splits = bounds->second;
    const std::size_t count = splits.size();
    for (std::size_t i = 0; i < count; ++i) {
        SplitBounds& split = splits[i];
        if (features.get(split.feature)) {
            Task& positive = neighbourhood[side_slot(split.feature, true)];
            Task& negative = neighbourhood[side_slot(split.feature, false)];
            if (copy_linked_child(task.identifier(), signed_feature(split.feature, true), positive) &&
                copy_linked_child(task.identifier(), signed_feature(split.feature, false), negative)) {
                Task::split_bounds(negative, positive, split.lower, split.upper);
            }
        }
        if (Configuration::similar_support) {
            // neighbouring splits differ by at most the distance between their supports
            if (i > 0) {
                const SplitBounds& previous = splits[i - 1];
                const float distance = State::dataset.distance(task.capture_set(), split.feature, previous.feature, worker);
                split.lower = std::max(split.lower, previous.lower - distance);
                split.upper = std::min(split.upper, previous.upper + distance);
            }
            if (i + 1 < count) {
                const SplitBounds& next = splits[i + 1];
                const float distance = State::dataset.distance(task.capture_set(), split.feature, next.feature, worker);
                split.lower = std::max(split.lower, next.lower - distance);
                split.upper = std::min(split.upper, next.upper + distance);
            }
        }
        lower = std::min(lower, split.lower);
        upper = std::min(upper, split.upper);
    }
    task.update(lower, upper);
}

void Optimizer::link_to_parent(const Tile& parent, const Bitmask& features, const Bitmask& signs, float scope,
                               const Tile& child, const std::vector<int>& order, edge_accessor& accessor) {
    for_each_member(features, [&](unsigned int j) {
        const Graph::child_key key(parent, signed_feature(j, signs.get(j)));
        State::graph.translations.insert(std::make_pair(key, order));
        State::graph.children.insert(std::make_pair(key, child));
        accessor.release();
        State::graph.edges.insert(accessor, child);
        Graph::add_parent(accessor->second, parent, j, scope, State::dataset.width());
    });
}

bool Optimizer::link_resolved(const Message& message, unsigned int worker) {
    const Tile key(message.capture_set, 0);
    vertex_accessor vertex;  // the subproblem's own entry, held while its parent links are added
    if (!State::graph.vertices.find(vertex, key) || vertex->second.uncertainty() != 0.0f) {
        return false;
    }
    Task& stored = vertex->second;
    edge_accessor edges;
    link_to_parent(message.sender, message.features, message.signs, message.scope, stored.identifier(), stored.order(),
                   edges);
    signal_exploiters(edges, stored, worker);
    return true;
}

void Optimizer::signal_exploiters(edge_accessor& accessor, const Task& task, unsigned int worker) {
    const bool resolved = task.uncertainty() == 0.0f;
    // no parent has asked for a scope that the lower bound has reached
    if (!resolved && task.lowerbound() < task.lowerscope() - tolerance) {
        return;
    }
    Message& outbound = State::locals[worker].outbound;
    for (const auto& entry : accessor->second) {
        const Bitmask& features = entry.second.first;
        const float scope = entry.second.second;
        if (features.empty()) {
            continue;
        }
        if (scope - tolerance > task.lowerbound() && !resolved) {
            continue;
        }
        outbound.exploitation(task.identifier(), entry.first, features, task.support() - task.lowerbound(), 0.0f,
                              0.0f);
        State::queue.push(outbound);
    }
}
