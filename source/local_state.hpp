#ifndef TOVIK_LOCAL_STATE_HPP
#define TOVIK_LOCAL_STATE_HPP

#include <vector>

#include "bitmask.hpp"
#include "message.hpp"
#include "task.hpp"

// One worker's private scratch area, sized once per training so that the
// search loop allocates nothing for it.
class LocalState {
public:
    // Sizes the messages, the neighbourhood and the scratch sets for the data set's dimensions.
    void initialize(unsigned int samples, unsigned int features);

    // Slot 2j holds the negative child of feature j, slot 2j+1 the positive child.
    std::vector<Task> neighbourhood;
    Message inbound;
    Message outbound;
    std::vector<Bitmask> sample_buffers;
    unsigned int samples = 0;
    unsigned int features = 0;
};

#endif
