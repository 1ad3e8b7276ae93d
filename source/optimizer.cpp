// The search object's lifecycle and the worker step: queueing the root
// exploration, popping and dispatching messages (optimizer_dispatch.cpp), and
// worker 0's duties: completion, time limit, progress line and profile row.
#include "optimizer.hpp"

#include <cfloat>
#include <fstream>
#include <iostream>
#include <thread>

#include "configuration.hpp"
#include "state.hpp"

Optimizer::~Optimizer() { State::reset(); }

void Optimizer::load(std::istream& data) { State::initialize(data, Configuration::worker_limit); }

void Optimizer::reset() { State::reset(); }

void Optimizer::initialize() {
    if (!Configuration::profile.empty()) {
        std::ofstream profile_file(Configuration::profile, std::ios::trunc);
        if (profile_file) {
            profile_file << "iterations,time,lowerbound,upperbound,graph_size,queue_size,explore,exploit" << std::endl;
        }
    }
    start_time = std::chrono::steady_clock::now();

    const Bitmask features(State::dataset.width(), true);
    const Bitmask capture(State::dataset.height(), true, nullptr, Configuration::depth_budget);
    // The root's key is known before any worker runs, so worker 0's diagnostics can read it while
    // other workers handle the root's messages.
    root = Tile(capture, 0);
    Message& root_request = State::locals[0].outbound;
    root_request.exploration(Tile(), capture, features, 0, FLT_MAX, 0.0f, 0.0f, 0.0f);
    State::queue.push(root_request);
}

bool Optimizer::iterate(unsigned int worker) {
    bool changed = false;
    Message& inbound = State::locals[worker].inbound;
    // An empty queue is seen without taking the queue's lock; an idle worker then gives way to the busy ones.
    if (!State::queue.empty() && State::queue.pop(inbound)) {
        changed = dispatch(inbound, worker);
        State::queue.done();
        if (inbound.code == 0) {
            ++explore;
        } else if (inbound.code == 1) {
            ++exploit;
        }
    } else if (Configuration::worker_limit > 1) {
        std::this_thread::yield();
    }

    if (worker != 0) {
        return active;
    }

    ++ticks;
    if (!Configuration::tree.empty()) {
        diagnostic_tree(static_cast<int>(ticks));
    }
    // Between progress events only a changed root, completion or a passed time limit needs a decision.
    // The clock is read on every tick only when a limit is set, so a limit is kept to within one step.
    if (!changed && !complete() && ticks % tick_duration != 0 && !timeout()) {
        return active;
    }
    if (complete()) {
        active = false;
    } else if (timeout()) {
        out_of_time = true;
        active = false;
    } else if (exhausted()) {
        // No message is queued and nobody is handling one, so none can appear again.
        active = false;
    }
    print();
    profile();
    return active;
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
    lower = global_lowerbound;
    upper = global_upperbound;
}

float Optimizer::uncertainty() const {
    const float gap = global_upperbound - global_lowerbound;
    return gap < tolerance ? 0.0f : gap;
}

bool Optimizer::complete() const { return uncertainty() == 0.0f; }

float Optimizer::elapsed() const {
    const auto now = std::chrono::steady_clock::now();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_time).count();
    return static_cast<float>(static_cast<double>(nanoseconds) / 1e9);
}

bool Optimizer::timeout() const {
    return Configuration::time_limit != 0 && elapsed() > static_cast<float>(Configuration::time_limit);
}

unsigned int Optimizer::size() const { return static_cast<unsigned int>(State::graph.size()); }

void Optimizer::print() const {
    if (!Configuration::verbose) {
        return;
    }
    std::cout << "Time: " << elapsed() << ", Objective: [" << global_lowerbound.load() << ", "
              << global_upperbound.load() << "]"
              << ", Boundary: " << global_boundary.load() << ", Graph Size: " << size()
              << ", Queue Size: " << State::queue.size() << std::endl;
}

void Optimizer::profile() {
    if (Configuration::profile.empty()) {
        return;
    }
    std::ofstream profile_file(Configuration::profile, std::ios::app);
    if (profile_file) {
        profile_file << ticks << "," << elapsed() << "," << global_lowerbound.load() << ","
                     << global_upperbound.load() << "," << size() << "," << State::queue.size() << ","
                     << explore.load() << "," << exploit.load() << std::endl;
    }
    explore = 0;
    exploit = 0;
}
