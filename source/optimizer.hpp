#ifndef TOVIK_OPTIMIZER_HPP
#define TOVIK_OPTIMIZER_HPP

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph.hpp"
#include "message.hpp"
#include "model.hpp"
#include "partial_results.hpp"
#include "state.hpp"
#include "task.hpp"
#include "tile.hpp"

// One search over the process-wide solver state. Workers call iterate() until
// it returns false; worker 0 also decides when the search is over.
//
// optimizer.cpp            lifecycle, the worker step, root bounds, progress line and profile
// optimizer_dispatch.cpp   dispatch: handling one exploration or exploitation message
// optimizer_storage.cpp    storing subproblems and their splits, linking parents, signalling them
// optimizer_diagnosis.cpp  non-convergence diagnosis and the per-tick diagnostic tree files
// optimizer_extraction.cpp reading trees back out of the graph: the optimal ones once the search has stopped, and
//                          the best one it holds while it runs (the incumbent)
class Optimizer {
public:
    using vertex_accessor = Graph::vertex_table::accessor;
    using edge_accessor = Graph::adjacency_table::accessor;
    // A set of candidate trees, de-duplicated by the partition their leaves induce.
    using candidate_set = std::unordered_set<std::shared_ptr<Model>, ModelPointerHash, ModelPointerEqual>;

    Optimizer() = default;
    ~Optimizer();
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer&) = delete;

    // Loads the CSV text into the solver state, one local state per configured worker.
    void load(std::istream& data);
    void reset();
    // Writes the profile header and queues the root exploration. The search reads the fit's clock and memory
    // budget (Budget), started when the fit was called.
    void initialize();
    // One step of one worker; false once the search is over.
    bool iterate(unsigned int worker);
    // The objective of a tree known before the search (the greedy one): the root's upper bound starts there.
    void incumbent(float objective) { incumbent_objective = objective; }
    // Ends the search for every worker (used when a worker fails or the caller interrupts).
    void stop() {
        float never = -1.0f;
        stopped_at.compare_exchange_strong(never, elapsed());
        active = false;
        State::stopping = true;
    }
    // True once a time limit or the memory limit has been passed.
    bool limit_reached() { return timeout() || out_of_memory(); }
    // Ends the search once a limit has been passed, noting a time limit; false while none has.
    bool stop_at_limit();
    // True when the search was ended because the time limit had passed.
    bool timed_out() const { return out_of_time; }
    // True when the memory limit was found passed (read without measuring the memory again).
    bool memory_exhausted_seen() const { return memory_exhausted; }

    // Handles one message; true when it changed the root's bounds.
    bool dispatch(Message& message, unsigned int worker);
    bool update_root(float lower, float upper);
    void objective_boundary(float& lower, float& upper) const;
    float uncertainty() const;
    bool complete() const;
    float elapsed() const;
    bool timeout() const;
    // True once extraction of an unfinished search has taken longer than the larger of 0.2 s and 5 % of the
    // time the search ran: a search stopped by a limit or the caller is not kept waiting for a walk over its graph.
    bool extraction_overdue() const;
    // Reads the best tree and the lower bound that the stored subproblems prove now, without changing the graph
    // (see optimizer_extraction.cpp), and publishes them to PartialResults when they beat what it holds; true when
    // they did. Safe while the workers run. Past `deadline` (seconds into the fit) the walk sums no more splits
    // again and reads the stored bounds of the subproblems it has yet to reach, which stay valid. Worker 0 calls
    // it now and then while the search runs (see IncumbentWalks), so that the progress reports and a search
    // stopped later hear of trees that only the root's descendants know of yet.
    bool publish_incumbent(float deadline = FLT_MAX);
    // True once the process's resident memory has grown by memory_limit MiB since the fit began.
    bool out_of_memory();
    unsigned int size() const;
    void print() const;
    void profile();

    // Storage and linking (optimizer_storage.cpp).
    void store_self(const Tile& key, const Task& task, vertex_accessor& accessor);
    void load_self(const Tile& key, vertex_accessor& accessor);
    void load_parents(const Tile& key, edge_accessor& accessor);
    void store_children(Task& task, unsigned int worker);
    void load_children(Task& task, const Bitmask& features, unsigned int worker);
    void link_to_parent(const Tile& parent, const Bitmask& features, const Bitmask& signs, float scope,
                        const Tile& child, const std::vector<int>& order, edge_accessor& accessor);
    void signal_exploiters(edge_accessor& accessor, const Task& task, unsigned int worker);
    // Links the sender of an exploration to its stored subproblem when that is resolved; false otherwise.
    bool link_resolved(const Message& message, unsigned int worker);

    // Diagnosis (optimizer_diagnosis.cpp).
    bool diagnose_non_convergence();
    bool diagnose_non_convergence(const Tile& key);
    void diagnose_false_convergence();
    void diagnostic_tree(int tick);
    void diagnostic_tree(const Tile& key, nlohmann::json& document);

    // Extraction (optimizer_extraction.cpp).
    // Reads the bounds of every stored subproblem of a stopped search again from what its stored children now
    // prove (see optimizer_extraction.cpp), so that extraction finds the best tree the graph holds; returns the
    // root's lower bound.
    float refresh_bounds();
    void models(std::unordered_set<Model>& result);
    void models(const Tile& identifier, candidate_set& into);
    // The optimal trees of the side `samples` that `parent` (none: an empty key) reaches through the signed
    // `feature`, found as its solver (solver_of) left them.
    void side_models(const Tile& parent, int feature, const Bitmask& samples, candidate_set& into);
    // The same for a set that the search solves outright instead of storing it (its solver is not
    // Solver::vertex).
    static void solved_models(const Bitmask& samples, candidate_set& into);
    // The first of them in model order.
    static std::shared_ptr<Model> best_solved_model(const Bitmask& samples);

private:
    // What one walk over the stored subproblems reads of one of them (see optimizer_extraction.cpp).
    struct Refreshed {
        float lower;
        float upper;
        // The split whose tree reaches `upper`; none when the leaf does (or when the walk left the bounds as stored).
        std::optional<unsigned int> split;
    };
    using refreshed_bounds = std::unordered_map<Tile, Refreshed, ParentKeyHash>;
    // Whether a walk writes the bounds it finds back into the graph, which only a stopped search may do: a running
    // search decides by the stored bounds, and must decide as it would without the walk.
    enum class Refresh { read_only, write_back };
    // The refreshed bounds of the stored subproblem `identifier`, each subproblem refreshed once per walk.
    Refreshed refresh(const Tile& identifier, refreshed_bounds& refreshed, Refresh mode);
    // Sums the bounds of `split`, of the stored subproblem `identifier` over `capture`, again from its sides'
    // refreshed bounds (see refresh); false, leaving them, when its two sides are not both stored.
    bool sum_sides(const Tile& identifier, const Bitmask& capture, SplitBounds& split, refreshed_bounds& refreshed,
                   Refresh mode);
    // The tree whose objective a read-only walk found as the upper bound of the stored subproblem `identifier`.
    std::shared_ptr<const TreeShape> incumbent_shape(const Tile& identifier, refreshed_bounds& refreshed);
    // Worker 0's call of publish_incumbent once its time has come (see IncumbentWalks).
    bool publish_incumbent_when_due();
    bool dispatch_exploration(Message& message, unsigned int worker);
    bool dispatch_exploitation(Message& message, unsigned int worker);
    // True when no message is queued and no worker is handling one.
    bool exhausted() const;

    // Set once a search has started: only a search hands storage to the scalable allocator for the destructor
    // to return. A training that failed before it (bad data as the first call of a process) may never have
    // used that allocator, whose clean-up must not run uninitialised.
    bool searched = false;
    std::uint64_t ticks = 0;
    std::uint64_t tick_duration = 10000;
    std::atomic<bool> active{true};
    float incumbent_objective = 3.40282347e+38f;
    std::atomic<bool> memory_exhausted{false};
    std::atomic<bool> out_of_time{false};
    // Seconds into the fit when the search was first told to stop; negative until then.
    std::atomic<float> stopped_at{-1.0f};
    Tile root;
    // When worker 0 walks the graph for an incumbent. A walk may sum splits for 1 % of the time since the last one
    // ended, so the walks take about 1 % of one worker's time whatever the size of the graph. The next walk comes
    // at least 0.2 s later, 5 % of the time the fit has run, and a hundred times what this walk took; a walk that
    // its deadline cut short doubles the time to the next, whose deadline is then twice as far, until one ends.
    struct IncumbentWalks {
        // Seconds into the fit: the earliest time of the next walk, the end of the last one and the time past which
        // the running walk sums no more splits.
        float next = 0.0f;
        float last_end = 0.0f;
        float deadline = FLT_MAX;
        // Seconds from the end of the last walk to the next.
        float interval = 0.0f;
        // True when the running walk has left a subproblem unsummed at its deadline.
        bool cut_short = false;
    };
    IncumbentWalks incumbent_walks;
    std::atomic<float> global_boundary{3.40282347e+38f};
    std::atomic<float> global_upperbound{3.40282347e+38f};
    std::atomic<float> global_lowerbound{-3.40282347e+38f};
    std::atomic<unsigned int> explore{0};
    std::atomic<unsigned int> exploit{0};
};

#endif
