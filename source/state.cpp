// The process-wide solver state: loaded at the start of a training, emptied at its end.
#include "state.hpp"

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
