#ifndef TOVIK_STATE_HPP
#define TOVIK_STATE_HPP

#include <istream>
#include <vector>

#include "dataset.hpp"
#include "graph.hpp"
#include "local_state.hpp"
#include "queue.hpp"

// Everything a search shares between its workers, as process-wide statics:
// the data set, the dependency graph, the message queue and one local state per worker.
class State {
public:
    // Loads the data set from CSV text and prepares an empty graph, queue and `workers` local states.
    static void initialize(std::istream& data, unsigned int workers);
    // Empties everything after a search.
    static void reset();

    static Dataset dataset;
    static Graph graph;
    static Queue queue;
    static std::vector<LocalState> locals;
};

#endif
