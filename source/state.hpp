#ifndef TOVIK_STATE_HPP
#define TOVIK_STATE_HPP

#include <atomic>
#include <cstddef>
#include <exception>
#include <istream>
#include <string>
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
//
// A training keeps its data set, and the tables of leaf losses that no regularization changes (see
// LastThreeSplits), for the next one: trainings on the same CSV text with the same data settings (every
// setting but the regularization and the search-only ones, see Configuration::data_settings) differ only
// in the regularization, as the trainings of a regularization path do, and the next one loads nothing and
// scores those losses again only where the regularization matters. Other data or settings free what was
// kept before they are loaded.
class State {
public:
    // Prepares an empty graph, queue and `workers` local states, and the data set from the CSV text: the one
    // kept from the previous training when the text and the data settings are the same, else loaded anew.
    static void initialize(std::istream& data, unsigned int workers);
    // Empties the graph, queue and local states after a search, keeping the data set and the tables that
    // no regularization changes for the next training unless the data set is large; the queue (and a data
    // set not kept) is freed in the background, then the allocator's cache when `release_cache`.
    static void end_search(bool release_cache);
    // Empties everything, what is kept for the next training included.
    static void reset();
    // Bytes of the tables kept from earlier trainings on the data set (the data set itself not counted): a
    // training counts them against its memory limit as if it had built them itself.
    static std::size_t kept_bytes();
    // What is slowest to free after a search: a queue of a million messages, or gigabytes of binary features,
    // take seconds that the caller of fit would wait for after the search ended.
    struct Leftovers {
        Queue queue;
        std::vector<Bitmask> features;
        ByteTable feature_rows;
    };
    // Frees `leftovers` on a thread of its own, then the scalable allocator's cached memory when
    // `release_cache`; frees them here if no thread starts.
    static void free_in_background(Leftovers leftovers, bool release_cache);
    // Waits until everything handed to free_in_background is freed. A training calls it before it starts, so
    // that its memory budget starts from a settled process, and so does the module's exit handler.
    static void settle();

    static Dataset dataset;
    static Graph graph;
    static Queue queue;
    static std::vector<LocalState> locals;
    // Set when the search must end (a limit, an interruption, its end); long steps give up when they see it.
    static std::atomic<bool> stopping;

private:
    // Forgets the data set and every table kept for it.
    static void forget_data();

    // The CSV text and data settings the data set was loaded from; empty when nothing is kept.
    static std::string kept_text;
    static std::string kept_settings;
};

#endif
