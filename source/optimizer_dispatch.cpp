// Handling one message. An exploration builds, stores and links a subproblem and
// sends explorations further down; an exploitation makes a stored parent re-read
// its changed children and tell its own parents. Storage helpers: optimizer_storage.cpp.
#include <string>

#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "optimizer.hpp"
#include "state.hpp"

bool Optimizer::dispatch(Message& message, unsigned int worker) {
    switch (message.code) {
        case Message::exploration_code:
            return dispatch_exploration(message, worker);
        case Message::exploitation_code:
            return dispatch_exploitation(message, worker);
        default:
            throw IntegrityViolation("Optimizer::dispatch",
                                     std::string("Unsupported Message Type: ") + static_cast<char>(message.code));
    }
}

bool Optimizer::dispatch_exploration(Message& message, unsigned int worker) {
    const unsigned int captured = message.capture_set.count();
    const unsigned int samples = message.capture_set.size();

    // resolved: another parent's exploration already settled this subproblem; link and tell, nothing to rebuild
    if (captured != samples && link_resolved(message, worker)) {
        return false;
    }

    Task task(message.capture_set, message.feature_set, worker);
    task.scope(message.scope);
    task.create_children(worker);
    task.prune_features(worker);
    State::dataset.tile(task.capture_set(), task.feature_set(), task.identifier(), task.order(), worker);

    vertex_accessor vertex;
    store_self(task.identifier(), task, vertex);
    Task& stored = vertex->second;
    store_children(stored, worker);

    bool changed = false;
    if (captured == samples) {
        // root: a configured upper bound caps it, and so does the tree known before the search, unless
        // several trees are asked for (a cap at the optimum could hide the ties). No other cap: with the
        // regularization the objective of every tree, the single leaf included, may exceed 1.
        if (Configuration::upperbound > 0.0f) {
            stored.update(stored.lowerbound(), Configuration::upperbound);
        }
        if (Configuration::model_limit <= 1) {
            stored.update(stored.lowerbound(), incumbent_objective);
        }
        changed = update_root(stored.lowerbound(), stored.upperbound());
    } else {
        edge_accessor edges;
        link_to_parent(message.sender, message.features, message.signs, message.scope, stored.identifier(),
                       stored.order(), edges);
        signal_exploiters(edges, stored, worker);
    }

    if (message.scope >= stored.upperscope()) {
        stored.send_explorers(message.scope, worker);
    }
    return changed;
}

bool Optimizer::dispatch_exploitation(Message& message, unsigned int worker) {
    vertex_accessor vertex;
    load_self(message.recipient, vertex);
    Task& stored = vertex->second;
    // resolved: nothing a child says can change this subproblem any more
    if (stored.uncertainty() == 0.0f) {
        return false;
    }
    // Read the children even when the lower bound already meets every scope asked of this subproblem:
    // a parent may ask for a wider scope later, and a child that has resolved never signals again.
    load_children(stored, message.features, worker);
    if (stored.capture_set().full()) {
        return update_root(stored.lowerbound(), stored.upperbound());
    }
    edge_accessor edges;
    load_parents(message.recipient, edges);
    signal_exploiters(edges, stored, worker);
    return false;
}
