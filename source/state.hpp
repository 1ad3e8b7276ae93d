#ifndef TOVIK_STATE_HPP
#define TOVIK_STATE_HPP

#include <atomic>
#include <exception>
#include <istream>
#include <vector>

#include "dataset.hpp"
#include "graph.hpp"
#include "local_state.hpp"
#include "queue.hpp"

// Thrown inside a long step of a worker once the search must end; the worker then ends as at a limit.
class SearchStopped : public std::exception {
public:
    const char* what() const noexcept override { return "the search was stopped"; }
};

// Everything a search shares between its workers, as process-wide statics:
// the data set, the dependency graph, the message queue and one local state per worker.
class State {
public:
    // Loads the data set from CSV text and prepares an empty graph, queue and `workers` local states.
    static void initialize(std::istream& data, unsigned int workers);
    // Empties everything after a search.
    static void reset();
    // What is slowest to free after a search: a queue of a million messages, or gigabytes of binary features,
    // take seconds that the caller of fit would wait for after the search ended.
    struct Leftovers {
        Queue queue;
        std::vector<Bitmask> features;
        std::vector<unsigned char> feature_rows;
    };
    // Frees `leftovers` on a thread of its own, then the scalable allocator's cached memory when
    // `release_cache`; frees them here if no thread starts.
    static void free_in_background(Leftovers leftovers, bool release_cache);
    // Empties everything after a search, the queue and the binary features freed in the background.
    static void reset_in_background(bool release_cache);
    // Waits until everything handed to free_in_background is freed. A training calls it before it starts, so
    // that its memory budget starts from a settled process, and so does the module's exit handler.
    static void settle();

    static Dataset dataset;
    static Graph graph;
    static Queue queue;
    static std::vector<LocalState> locals;
    // Set when the search must end (a limit, an interruption, its end); long steps give up when they see it.
    static std::atomic<bool> stopping;
};

#endif
