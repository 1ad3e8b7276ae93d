// Per-worker scratch storage: the messages being handled and composed, the
// prospective children of the subproblem at hand and a few scratch sets.
#include "local_state.hpp"

void LocalState::initialize(unsigned int samples, unsigned int features) {
    this->samples = samples;
    this->features = features;
    inbound.initialize(samples, features);
    outbound.initialize(samples, features);
    neighbourhood.resize(2 * static_cast<std::size_t>(features));
    set_aside.resize(2 * static_cast<std::size_t>(features));
    for (int i = 0; i < 4; ++i) {
        sample_buffers.emplace_back(samples);
    }
}
