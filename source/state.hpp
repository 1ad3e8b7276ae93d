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
    // Empties everything after a search, handing the queue to a thread of its own to free, then the scalable
    // allocator's cached memory when `release_cache`: a queue of a million messages takes a second to free,
    // which the caller of fit would wait for after the search ended. Frees it all here if no thread starts.
    static void reset_in_background(bool release_cache);
    // Waits until what reset_in_background handed over is freed. A training calls it before it starts, so that
    // its memory budget starts from a settled process, and so does the module's exit handler.
    static void settle();

    static Dataset dataset;
    static Graph graph;
    static Queue queue;
    static std::vector<LocalState> locals;
    // Set when the search must end (a limit, an interruption, its end); long steps give up when they see it.
    static std::atomic<bool> stopping;
};

#endif
