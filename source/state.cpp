// The process-wide solver state: prepared at the start of a training, emptied at its end but for the data
// set and its tables, which the next training on the same data reuses.
#include "state.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "budget.hpp"
#include "configuration.hpp"
#include "csv_table.hpp"
#include "last_three_splits.hpp"
#include "memory.hpp"

Dataset State::dataset;
Graph State::graph(State::dataset.features);
Queue State::queue;
std::vector<LocalState> State::locals;
std::atomic<bool> State::stopping{false};
std::string State::kept_text;
std::string State::kept_settings;

namespace {

// A data set whose bit sets take more than this is not kept after its training: holding gigabytes between
// trainings costs the caller more than loading them again.
constexpr std::size_t largest_kept_data_bytes = std::size_t{256} << 20;

}  // namespace

void State::initialize(std::istream& data, unsigned int workers) {
    stopping = false;
    end_search(false);
    std::string text = read_text(data);
    std::string settings = Configuration::data_settings();
    // Reference labels are read from a file at every configure, which may have changed: never reused.
    const bool same =
        !kept_text.empty() && text == kept_text && settings == kept_settings && !Configuration::reference_LB;
    if (same) {
        // what earlier trainings kept for this one counts against its memory limit as if it had built it
        Budget::charge(static_cast<double>(kept_bytes()));
    } else {
        forget_data();
        dataset.load(text);
        // A data set whose binarization the time limit cut short serves this training only.
        if (!Budget::out_of_time()) {
            kept_text = std::move(text);
            kept_settings = std::move(settings);
        }
    }
    locals.resize(workers);
    for (LocalState& local : locals) {
        local.initialize(dataset.height(), dataset.width());
    }
}

void State::end_search(bool release_cache) {
    Leftovers leftovers{std::move(queue), {}, {}};
    queue = Queue();
    graph.clear();
    locals.clear();
    const std::size_t data_bytes =
        dataset.feature_rows.size() + dataset.features.size() * ((std::size_t{dataset.height()} + 7) / 8);
    if (data_bytes > largest_kept_data_bytes) {
        kept_text.clear();
        kept_settings.clear();
        LastThreeSplits::forget();
        leftovers.features = std::move(dataset.features);
        leftovers.feature_rows = std::move(dataset.feature_rows);
        dataset.clear();
    }
    free_in_background(std::move(leftovers), release_cache);
}

void State::reset() {
    graph.clear();
    queue = Queue();
    locals.clear();
    forget_data();
}

std::size_t State::kept_bytes() { return LastThreeSplits::kept_bytes(); }

void State::forget_data() {
    kept_text.clear();
    kept_settings.clear();
    LastThreeSplits::forget();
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

void State::settle() {
    for (std::thread& thread : reclaiming.threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    reclaiming.threads.clear();
}
