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
    // no regularization changes for the next training.
    static void end_search();
    // Empties everything, what is kept for the next training included.
    static void reset();
    // Bytes of the tables kept from earlier trainings on the data set (the data set itself not counted): a
    // training counts them against its memory limit as if it had built them itself.
    static std::size_t kept_bytes();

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
