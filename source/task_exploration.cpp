// The two task operations that reach into the shared search structures:
// choosing the splits worth exploring at a scope, and for each child either
// registering as a further parent or queueing an exploration request.
#include <algorithm>

#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "state.hpp"
#include "task.hpp"

void Task::send_explorers(float scope, unsigned int worker) {
    if (uncertainty() == 0.0f) {
        return;
    }
    this->scope(scope);
    // look-ahead: a split is worth exploring only below the largest scope asked of this task
    const float boundary = Configuration::look_ahead ? std::min(_upperscope, _upperbound) : _upperbound;
    const std::vector<Task>& neighbourhood = State::locals[worker].neighbourhood;
    for_each_member(_feature_set, [&](unsigned int feature) {
        const Task& negative = neighbourhood[side_slot(feature, false)];
        const Task& positive = neighbourhood[side_slot(feature, true)];
        float lower = 0.0f;
        float upper = 0.0f;
        split_bounds(negative, positive, lower, upper);
        // skip: the split cannot beat the boundary, or it was already explored at a covering scope
        if (lower > boundary || _coverage >= upper) {
            return;
        }
        if (Configuration::rule_list) {
            send_explorer(negative, boundary - positive.base_objective(), signed_feature(feature, false), worker);
            send_explorer(positive, boundary - negative.base_objective(), signed_feature(feature, true), worker);
        } else {
            const float negative_scope =
                static_cast<float>(static_cast<double>(boundary) - positive.guaranteed_lowerbound());
            const float positive_scope =
                static_cast<float>(static_cast<double>(boundary) - negative.guaranteed_lowerbound());
            send_explorer(negative, negative_scope, signed_feature(feature, false), worker);
            send_explorer(positive, positive_scope, signed_feature(feature, true), worker);
        }
    });
    _coverage = _upperscope;
}

void Task::send_explorer(const Task& child, float scope, int feature, unsigned int worker) {
    {
        Graph::child_table::const_accessor child_entry;
        if (State::graph.children.find(child_entry, std::make_pair(_identifier, feature))) {
            Graph::vertex_table::accessor vertex;
            if (!State::graph.vertices.find(vertex, child_entry->second)) {
                throw IntegrityViolation("Task::send_explorer", "A linked child has no stored vertex.");
            }
            if (vertex->second.upperscope() > scope) {
                // The child was explored at a wider scope: only register this task as a further parent.
                Graph::adjacency_table::accessor edges;
                if (!State::graph.edges.find(edges, child_entry->second)) {
                    throw IntegrityViolation("Task::send_explorer", "A stored child has no parent map.");
                }
                Graph::add_parent(edges->second, _identifier, feature_of(feature), scope,
                                  State::dataset.width());
                vertex->second.scope(scope);
                return;
            }
        }
    }
    Message& outbound = State::locals[worker].outbound;
    outbound.exploration(_identifier, child.capture_set(), _feature_set, feature, scope, _support - _lowerbound, 0.0f,
                         0.0f);
    State::queue.push(outbound);
}
