// Solving the subproblems one split above the leaves outright. Tasks (task.cpp) settle such children
// as they create them; extraction (optimizer_extraction.cpp) lists their optimal splits again.
#include "last_split.hpp"

#include <algorithm>

#include "configuration.hpp"
#include "state.hpp"

bool LastSplit::applies(const Bitmask& capture) {
    return Configuration::depth_budget != 0 && capture.get_depth_budget() == 2;
}

void LastSplit::candidates(const Bitmask& capture, std::vector<Candidate>& into) {
    into.clear();
    const Dataset& data = State::dataset;
    const unsigned int members = capture.count();
    const unsigned int blocks = (capture.size() + Bitmask::bits_per_block - 1) / Bitmask::bits_per_block;
    const float regularization = Configuration::regularization;
    const bitblock* set = capture.data();
    for (unsigned int j = 0; j < data.width(); ++j) {
        const bitblock* feature = data.features[j].data();
        unsigned int positives = 0;
        for (unsigned int block = 0; block < blocks; ++block) {
            positives += static_cast<unsigned int>(__builtin_popcountl(set[block] & feature[block]));
        }
        const unsigned int smaller = std::min(positives, members - positives);
        // a side without samples is too small too, whatever minimum_captured_points says
        if (smaller == 0 || smaller < Configuration::minimum_captured_points) {
            continue;
        }
        Dataset::LeafLoss positive(data, positives);
        Dataset::LeafLoss negative(data, members - positives);
        for (unsigned int block = 0; block < blocks; ++block) {
            const unsigned int base = block * Bitmask::bits_per_block;
            for (bitblock word = set[block] & feature[block]; word != 0; word &= word - 1) {
                positive.add(base + static_cast<unsigned int>(__builtin_ctzl(word)));
            }
            for (bitblock word = set[block] & ~feature[block]; word != 0; word &= word - 1) {
                negative.add(base + static_cast<unsigned int>(__builtin_ctzl(word)));
            }
        }
        // the same sum, in the same order, as the bounds of a split whose two children are leaves
        into.push_back(Candidate{j, (regularization + negative.finish()) + (regularization + positive.finish())});
    }
}

float LastSplit::optimum(const Bitmask& capture, float base_objective) {
    {
        Graph::ibs_cache::const_accessor entry;  // read lock on the cached optimum, released at block end
        if (State::graph.last_split_optima.find(entry, capture)) {
            return entry->second;
        }
    }
    thread_local std::vector<Candidate> splits;
    candidates(capture, splits);
    float best = base_objective;
    for (const Candidate& split : splits) {
        best = std::min(best, split.objective);
    }
    State::graph.last_split_optima.insert(Graph::ibs_cache::value_type(capture, best));
    return best;
}
