// The process-wide solver state: loaded at the start of a training, emptied at its end.
#include "state.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "memory.hpp"

Dataset State::dataset;
Graph State::graph;
Queue State::queue;
std::vector<LocalState> State::locals;
std::atomic<bool> State::stopping{false};

void State::initialize(std::istream& data, unsigned int workers) {
    stopping = false;
    dataset.load(data);
    graph.clear();
    queue = Queue();
    locals.clear();
    locals.resize(workers);
    for (LocalState& local : locals) {
        local.initialize(dataset.height(), dataset.width());
    }
}

void State::reset() {
    graph.clear();
    queue = Queue();
    locals.clear();
    dataset.clear();
}

namespace {

// The threads freeing what searches left; joined before the next training and at exit.
struct Reclaiming {
    std::vector<std::thread> threads;
    ~Reclaiming() { State::settle(); }
};

Reclaiming reclaiming;

}  // namespace

void State::free_in_background(Leftovers leftovers, bool release_cache) {
    auto owned = std::make_unique<Leftovers>(std::move(leftovers));
    try {
        reclaiming.threads.emplace_back(
            [](std::unique_ptr<Leftovers> freed, bool release) {
                freed.reset();
                if (release) {
                    release_cached_memory();
                }
            },
            std::move(owned), release_cache);
    } catch (const std::system_error&) {
        // no thread: what was handed over was freed on this thread, with the thread that did not start
        if (release_cache) {
            release_cached_memory();
        }
    }
}

void State::reset_in_background(bool release_cache) {
    Leftovers leftovers{std::move(queue), std::move(dataset.features), std::move(dataset.feature_rows)};
    queue = Queue();
    graph.clear();
    locals.clear();
    dataset.clear();
    free_in_background(std::move(leftovers), release_cache);
}

void State::settle() {
    for (std::thread& thread : reclaiming.threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    reclaiming.threads.clear();
}
