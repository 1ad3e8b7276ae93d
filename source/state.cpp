// The process-wide solver state: prepared at the start of a training, emptied at its end but for the data
// set and its tables, which the next training on the same data reuses.
#include "state.hpp"

#include <iterator>
#include <sstream>

#include "configuration.hpp"
#include "last_three_splits.hpp"

Dataset State::dataset;
Graph State::graph;
Queue State::queue;
std::vector<LocalState> State::locals;
std::atomic<bool> State::stopping{false};
std::string State::kept_text;
std::string State::kept_settings;

void State::initialize(std::istream& data, unsigned int workers) {
    stopping = false;
    end_search();
    std::string text{std::istreambuf_iterator<char>(data), std::istreambuf_iterator<char>()};
    std::string settings = Configuration::data_settings();
    // Reference labels are read from a file at every configure, which may have changed: never reused.
    const bool same =
        !kept_text.empty() && text == kept_text && settings == kept_settings && !Configuration::reference_LB;
    if (!same) {
        forget_data();
        std::istringstream input(text);
        dataset.load(input);
        kept_text = std::move(text);
        kept_settings = std::move(settings);
    }
    locals.resize(workers);
    for (LocalState& local : locals) {
        local.initialize(dataset.height(), dataset.width());
    }
}

void State::end_search() {
    graph.clear();
    queue = Queue();
    locals.clear();
}

void State::reset() {
    end_search();
    forget_data();
}

std::size_t State::kept_bytes() { return LastThreeSplits::kept_bytes(); }

void State::forget_data() {
    kept_text.clear();
    kept_settings.clear();
    LastThreeSplits::forget();
    dataset.clear();
}
