// Aids for finding out why a search did not converge: the non-convergence
// diagnosis that the driver (vendry.cpp) runs after an unfinished search, and
// the per-tick diagnostic tree files that worker 0 writes from optimizer.cpp.
// Both read the graph that dispatch and storage build, with the same accessors.
#include <algorithm>
#include <cfloat>
#include <fstream>
#include <iostream>
#include <string>

#include "configuration.hpp"
#include "optimizer.hpp"
#include "state.hpp"

namespace {

// Sums the stored bounds of both children of one split; false when either child is missing.
bool children_bounds(const Tile& key, unsigned int feature, float& lower, float& upper) {
    // The sums start at zero and take the negative side, then the positive one; an early false
    // leaves partial sums behind, which the caller never reads because its && stops at the false.
    lower = 0.0f;
    upper = 0.0f;
    for (const bool positive : {false, true}) {
        Tile child;
        if (!State::graph.find_child(key, signed_feature(feature, positive), child)) return false;
        Graph::vertex_table::const_accessor vertex;
        // The child's accessor ends with each pass of the loop, so at most one child entry is held
        // at a time.
        if (!State::graph.vertices.find(vertex, child)) return false;
        lower += vertex->second.lowerbound();
        upper += vertex->second.upperbound();
    }
    return true;
}

// Only the reference part of the feature's encoding is kept; diagnostic_tree uses it as a key in a
// node's scores, so two features sharing a reference share one key and the later split's value is
// kept.
std::string reference_of(unsigned int feature) {
    std::string type, relation, reference;
    State::dataset.encoder.encoding(feature, type, relation, reference);
    return reference;
}

}  // namespace

bool Optimizer::diagnose_non_convergence() { return diagnose_non_convergence(root); }

// The search descends recursively along open splits; true means a diagnosis was printed here or
// below, which lets a parent stop at its first child that explains the stall.
bool Optimizer::diagnose_non_convergence(const Tile& key) {
    if (!Configuration::diagnostics) return false;

    vertex_accessor vertex;
    // A key reached as a child but absent from the vertices means an exploration for it never
    // arrived.
    if (!State::graph.vertices.find(vertex, key)) {
        std::cout << "Missing a downward call:" << std::endl;
        std::cout << key.to_string() << std::endl;
        return true;
    }
    const Task& task = vertex->second;
    // settled: resolved, or its lower bound already meets every scope asked of it
    if (task.uncertainty() == 0 || task.lowerbound() >= task.upperscope()) return false;

    std::cout << "Non-Convergent Task" << std::endl;
    std::cout << key.to_string() << std::endl;
    std::cout << task.inspect() << std::endl;

    unsigned int count = 0;
    Graph::bound_table::accessor bounds;
    // A writable accessor is taken because a split whose children prove tighter bounds is
    // rewritten in place below.
    if (State::graph.bounds.find(bounds, key)) {
        for (SplitBounds& split : bounds->second) {
            // a signal that never arrived: the children's bounds would tighten this task
            float lower, upper;
            // For example, a split stored as [0.3, 0.5] whose children now sum to [0.35, 0.5],
            // under a task with lower bound 0.3, is reported and updated, since 0.35 > 0.3.
            if (children_bounds(key, split.feature, lower, upper) && (lower != split.lower || upper != split.upper) &&
                (lower > task.lowerbound() || upper < task.upperbound())) {
                split.lower = lower;
                split.upper = upper;
                std::cout << "Missing Signal:" << std::endl;
                std::cout << "Missing Signal From Feature: " << split.feature << std::endl;
            }

            // only splits that hold one of the task's bounds keep it open
            const float ceiling = std::min(task.upperscope(), task.upperbound());
            // For example, with task bounds [0.2, 0.4] and upper scope 0.3 the ceiling is 0.3; a
            // split at [0.2, 0.35] holds the task's lower bound and 0.2 + tolerance stays below
            // 0.3, so it counts as open.
            const bool open = split.lower + tolerance <= ceiling && split.lower != split.upper &&
                              (split.lower == task.lowerbound() || split.upper == task.upperbound());
            if (!open) continue;
            ++count;
            std::cout << "Non-Convergent Feature: " << split.feature << ", Bounds: [" << split.lower << ", "
                      << split.upper << "]" << std::endl;

            bool explained = false;
            for (const bool positive : {false, true}) {
                const char* side = positive ? "Right" : "Left";
                Tile child;
                float uncertainty = 0.0f;
                {
                    vertex_accessor child_vertex;
                    if (!State::graph.find_child(key, signed_feature(split.feature, positive), child) ||
                        !State::graph.vertices.find(child_vertex, child)) {
                        std::cout << side << " Child Not Found." << std::endl;
                        continue;
                    }
                    const Task& child_task = child_vertex->second;
                    std::cout << side << " Bounds: [" << child_task.lowerbound() << ", " << child_task.upperbound()
                              << "], " << side << " Scope: [" << child_task.lowerscope() << ", "
                              << child_task.upperscope() << "]" << std::endl;
                    uncertainty = child_task.uncertainty();
                }
                if (uncertainty > 0 && diagnose_non_convergence(child)) {
                    explained = true;
                    break;
                }
            }
            // Once one child explains the stall, the remaining splits are skipped, so only one
            // path is printed per task.
            if (explained) break;
        }
    }

    // The task is unsettled, yet no split holds either of its bounds: its own bounds were never
    // refreshed from its splits.
    if (count == 0) {
        std::cout << "Missing an upward call:" << std::endl;
        std::cout << task.inspect() << std::endl;
    }
    return true;
}

void Optimizer::diagnose_false_convergence() {}

// The document is written as indented JSON under the configured tree directory, one file per tick,
// replacing any earlier file of that tick; if the file cannot be opened, nothing is written.
void Optimizer::diagnostic_tree(int tick) {
    nlohmann::json document = nlohmann::json::object();
    document["directed"] = true;
    document["multigraph"] = false;
    document["graph"] = nlohmann::json::object({{"name", "Vendry Trace"}});
    document["links"] = nlohmann::json::array();
    document["nodes"] = nlohmann::json::array();
    diagnostic_tree(root, document);

    std::ofstream file(Configuration::tree + "/" + std::to_string(tick) + ".gml", std::ios::trunc);
    if (!file) return;
    file << document.dump(2);
}

// Nodes are appended in preorder, a parent before its children.
void Optimizer::diagnostic_tree(const Tile& key, nlohmann::json& document) {
    nlohmann::json node = nlohmann::json::object();
    unsigned int best_feature = 0;
    float best = FLT_MAX;
    {
        vertex_accessor vertex;
        if (!State::graph.vertices.find(vertex, key)) return;
        const Task& task = vertex->second;
        node["id"] = key.to_string();
        node["capture"] = task.capture_set().to_string();
        node["support"] = task.support();
        // A node is terminal when its bounds have met; a node whose lower bound equals its leaf
        // objective gets neither a threshold nor scores.
        node["terminal"] = task.lowerbound() == task.upperbound();
        // the best this subproblem can do is a leaf: nothing below it to show
        if (task.lowerbound() == task.base_objective()) {
            document["nodes"].push_back(node);
            return;
        }

        nlohmann::json scores = nlohmann::json::object();
        Graph::bound_table::accessor bounds;
        if (State::graph.bounds.find(bounds, key)) {
            for (const SplitBounds& split : bounds->second) {
                scores[reference_of(split.feature)] = split.upper;
                // The split with the least upper bound wins, and a tie keeps the one stored first.
                if (split.upper < best) {
                    best = split.upper;
                    best_feature = split.feature;
                }
            }
        }
        node["threshold"] = reference_of(best_feature);
        node["scores"] = scores;
        document["nodes"].push_back(node);
    }

    // follow the split the search currently believes best
    if (best == FLT_MAX) return;
    for (const bool positive : {false, true}) {
        Tile child;
        if (State::graph.find_child(key, signed_feature(best_feature, positive), child)) diagnostic_tree(child, document);
    }
}
