// The search object's lifecycle and the worker step: queueing the root
// exploration, popping and dispatching messages (optimizer_dispatch.cpp), and
// worker 0's duties: completion, time limit, progress line, profile row and the
// walks for an incumbent (optimizer_extraction.cpp).
#include "optimizer.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "budget.hpp"
#include "configuration.hpp"
#include "partial_results.hpp"
#include "state.hpp"

namespace {

// The least time in seconds before worker 0's first walk for an incumbent and between two walks, and the share of
// the time between walks that a walk may take (see IncumbentWalks).
constexpr float least_between_incumbent_walks = 0.2f;
constexpr float walk_share = 0.01f;

}  // namespace

// The search's storage goes back to the system with the search, so that a process that trains now and
// then does not keep the largest graph it ever built; the queue, the slowest to free, is freed off the
// caller's path, and the data set and its tables stay for the next training on the same data (see State).
Optimizer::~Optimizer() { State::end_search(searched); }

void Optimizer::load(std::istream& data) { State::initialize(data, Configuration::worker_limit); }

void Optimizer::reset() { State::reset(); }

void Optimizer::initialize() {
    if (!Configuration::profile.empty()) {
        std::ofstream profile_file(Configuration::profile, std::ios::trunc);
        if (profile_file) {
            profile_file << "iterations,time,lowerbound,upperbound,graph_size,queue_size,explore,exploit" << std::endl;
        }
    }
    searched = true;
    stopped_at = -1.0f;
    // Until the root's first step ends: every tree has a leaf, which costs the regularization plus a loss that
    // is never negative. (A search stopped inside that step reports this, not an unbounded gap.)
    global_lowerbound = std::max(Configuration::regularization, 0.0f);
    PartialResults::reset(global_lowerbound, incumbent_objective);
    incumbent_walks = IncumbentWalks{elapsed() + least_between_incumbent_walks, elapsed(), FLT_MAX,
                                     least_between_incumbent_walks, false};
    memory_exhausted = false;

    const Bitmask features(State::dataset.width(), true);
    const Bitmask capture(State::dataset.height(), true, nullptr, Configuration::depth_budget);
    // The root's key is known before any worker runs, so worker 0's diagnostics can read it while
    // other workers handle the root's messages.
    root = Tile(capture, 0);
    Message& root_request = State::locals[0].outbound;
    root_request.exploration(Tile(), capture, features, 0, FLT_MAX, 0.0f, 0.0f, 0.0f);
    State::queue.push(root_request);
}

namespace {

// An idle worker first gives way to the busy ones, then sleeps, a little longer each time up to a millisecond:
// while another worker takes one long step (a root solved in bulk, a subproblem with thousands of features)
// it would otherwise hold a core for nothing. A millisecond is far below any time limit's resolution.
void wait_for_work(unsigned int& idle_polls) {
    constexpr unsigned int yields = 64;
    if (idle_polls < yields) {
        ++idle_polls;
        std::this_thread::yield();
        return;
    }
    const unsigned int doublings = std::min(idle_polls - yields, 5u);
    idle_polls = std::min(idle_polls + 1, yields + 5);
    std::this_thread::sleep_for(std::chrono::microseconds(32u << doublings));
}

}  // namespace

bool Optimizer::iterate(unsigned int worker) {
    bool changed = false;
    Message& inbound = State::locals[worker].inbound;
    // An empty queue is seen without taking the queue's lock; an idle worker then gives way to the busy ones.
    if (!State::queue.empty() && State::queue.pop(inbound)) {
        State::locals[worker].idle_polls = 0;
        changed = dispatch(inbound, worker);
        State::queue.done();
        if (inbound.code == Message::exploration_code) {
            ++explore;
        } else if (inbound.code == Message::exploitation_code) {
            ++exploit;
        }
    } else if (Configuration::worker_limit > 1) {
        wait_for_work(State::locals[worker].idle_polls);
    }

    if (worker != 0) {
        return active;
    }

    ++ticks;
    if (!complete() && elapsed() >= incumbent_walks.next) {
        changed = publish_incumbent_when_due() || changed;
    }
    if (!Configuration::tree.empty()) {
        diagnostic_tree(static_cast<int>(ticks));
    }
    // Between progress events only a changed root, completion or a passed time limit needs a decision.
    // The clock is read on every tick only when a limit is set, so a limit is kept to within one step.
    if (!changed && !complete() && ticks % tick_duration != 0 && !limit_reached()) {
        return active;
    }
    if (complete()) {
        stop();
    } else if (stop_at_limit()) {
        // a limit ended the search
    } else if (exhausted()) {
        // No message is queued and nobody is handling one, so none can appear again.
        stop();
    }
    print();
    profile();
    return active;
}

bool Optimizer::publish_incumbent_when_due() {
    IncumbentWalks& walks = incumbent_walks;
    const float start = elapsed();
    const bool improved = publish_incumbent(start + walk_share * (start - walks.last_end));
    const float end = elapsed();
    const float interval = std::max({least_between_incumbent_walks, 0.05f * end, 100.0f * (end - start)});
    walks.interval = walks.cut_short ? std::max(interval, 2.0f * walks.interval) : interval;
    walks.last_end = end;
    walks.next = end + walks.interval;
    return improved;
}

bool Optimizer::exhausted() const { return State::queue.idle(); }

bool Optimizer::update_root(float lower, float upper) {
    const bool changed = global_lowerbound != lower || global_upperbound != upper;
    const float bounded_lower = std::min(lower, upper);
    global_lowerbound = bounded_lower;
    global_upperbound = upper;
    global_boundary = upper - bounded_lower;
    return changed;
}

void Optimizer::objective_boundary(float& lower, float& upper) const {
    // what long steps proved before the root's bounds knew it (see PartialResults)
    upper = std::min(global_upperbound.load(), PartialResults::upper_bound());
    lower = std::min(std::max(global_lowerbound.load(), PartialResults::lower_bound()), upper);
}

float Optimizer::uncertainty() const {
    const float gap = global_upperbound - global_lowerbound;
    return gap < tolerance ? 0.0f : gap;
}

bool Optimizer::complete() const { return uncertainty() == 0.0f; }

float Optimizer::elapsed() const { return static_cast<float>(Budget::elapsed()); }

bool Optimizer::timeout() const { return Budget::out_of_time(); }

bool Optimizer::extraction_overdue() const {
    const float stop = stopped_at.load();
    return stop >= 0.0f && !complete() && elapsed() > stop + std::max(0.2f, 0.05f * stop);
}

bool Optimizer::stop_at_limit() {
    const bool out_of_clock = timeout();
    if (!out_of_clock && !out_of_memory()) {
        return false;
    }
    out_of_time = out_of_time || out_of_clock;
    stop();
    return true;
}

bool Optimizer::out_of_memory() {
    if (!memory_exhausted && Budget::out_of_memory()) {
        memory_exhausted = true;
    }
    return memory_exhausted;
}

unsigned int Optimizer::size() const { return static_cast<unsigned int>(State::graph.size()); }

void Optimizer::print() const {
    if (!Configuration::verbose) {
        return;
    }
    float lower = 0.0f;
    float upper = 0.0f;
    objective_boundary(lower, upper);
    std::cout << "Time: " << elapsed() << ", Objective: [" << lower << ", " << upper << "]"
              << ", Boundary: " << global_boundary.load() << ", Graph Size: " << size()
              << ", Queue Size: " << State::queue.size() << std::endl;
}

void Optimizer::profile() {
    if (Configuration::profile.empty()) {
        return;
    }
    std::ofstream profile_file(Configuration::profile, std::ios::app);
    if (profile_file) {
        float lower = 0.0f;
        float upper = 0.0f;
        objective_boundary(lower, upper);
        profile_file << ticks << "," << elapsed() << "," << lower << "," << upper << "," << size() << ","
                     << State::queue.size() << "," << explore.load() << "," << exploit.load() << std::endl;
    }
    explore = 0;
    exploit = 0;
}
