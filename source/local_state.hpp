#ifndef TOVIK_LOCAL_STATE_HPP
#define TOVIK_LOCAL_STATE_HPP

#include <vector>

#include "bitmask.hpp"
#include "message.hpp"
#include "task.hpp"

// The slot in a neighbourhood of the child on one side of feature j: 2j without it, 2j + 1 with it.
inline std::size_t side_slot(unsigned int feature, bool positive) {
    return 2 * static_cast<std::size_t>(feature) + (positive ? 1 : 0);
}

// One worker's private scratch area, sized once per training so that the
// search loop allocates nothing for it.
class LocalState {
public:
    // Sizes the messages, the neighbourhood and the scratch sets for the data set's dimensions.
    void initialize(unsigned int samples, unsigned int features);

    // The prospective children of the subproblem at hand, by side_slot.
    std::vector<Task> neighbourhood;
    // Those of the parent while a child of its is solved outright (see LastTwoSplits).
    std::vector<Task> set_aside;

    // Sets the neighbourhood aside for the scope of one subproblem solved inside another's, and restores it.
    class NeighbourhoodSwap {
    public:
        explicit NeighbourhoodSwap(LocalState& local) : local(local) { local.neighbourhood.swap(local.set_aside); }
        ~NeighbourhoodSwap() { local.neighbourhood.swap(local.set_aside); }
        NeighbourhoodSwap(const NeighbourhoodSwap&) = delete;
        NeighbourhoodSwap& operator=(const NeighbourhoodSwap&) = delete;

    private:
        LocalState& local;
    };
    Message inbound;
    Message outbound;
    std::vector<Bitmask> sample_buffers;
    // Polls of an empty queue since this worker last found a message (see Optimizer::iterate).
    unsigned int idle_polls = 0;
    unsigned int samples = 0;
    unsigned int features = 0;
};

#endif
