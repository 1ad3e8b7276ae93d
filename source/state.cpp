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

// The thread freeing the last search's queue, if any; joined before the next training and at exit.
struct Reclaiming {
    std::thread thread;
    ~Reclaiming() {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

Reclaiming reclaiming;

}  // namespace

void State::reset_in_background(bool release_cache) {
    settle();
    graph.clear();
    locals.clear();
    dataset.clear();
    try {
        reclaiming.thread = std::thread(
            [](std::unique_ptr<Queue> leftover, bool release) {
                leftover.reset();
                if (release) {
                    release_cached_memory();
                }
            },
            std::make_unique<Queue>(std::move(queue)), release_cache);
    } catch (const std::system_error&) {
        // no thread: the queue handed over was freed on this thread, with the thread that did not start
        if (release_cache) {
            release_cached_memory();
        }
    }
}

void State::settle() {
    if (reclaiming.thread.joinable()) {
        reclaiming.thread.join();
    }
}
