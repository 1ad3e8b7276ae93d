// Benchmark of the data set's hot operations on a synthetic survival data set
// (20,000 samples, about 1,500 time points): the leaf loss, the loss summary
// served from a warm cache, and splitting a sample set on a feature.
// Prints nanoseconds per call and per member sample, for later comparison.

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bitmask.hpp"
#include "dataset.hpp"
#include "state.hpp"

namespace {

// A time point is drawn from 1 to `time_span` for each row, so the data set has at most 1,500
// distinct time points.
constexpr unsigned int sample_total = 20000;
constexpr unsigned int time_span = 1500;
constexpr unsigned int feature_columns = 10;

// A header row names the columns f0..f9, then event and time. Each row gives every feature a level
// from 0 to 7, an event flag that is 1 with probability 0.6, and a time from 1 to `time_span`.
std::string synthetic_text(std::mt19937& random) {
    std::uniform_int_distribution<int> level(0, 7);
    std::uniform_int_distribution<int> time(1, time_span);
    std::bernoulli_distribution event(0.6);
    std::ostringstream text;
    for (unsigned int column = 0; column < feature_columns; ++column) { text << "f" << column << ","; }
    text << "event,time\n";
    for (unsigned int row = 0; row < sample_total; ++row) {
        for (unsigned int column = 0; column < feature_columns; ++column) { text << level(random) << ","; }
        text << (event(random) ? 1 : 0) << "," << time(random) << "\n";
    }
    return text.str();
}

// Each set covers all `sample_total` samples, and each sample is a member with probability
// `density`. The draws share the generator used for the text, so for seed 7 the sets are the same
// on every run.
std::vector<Bitmask> random_sets(std::mt19937& random, double density, unsigned int count) {
    std::bernoulli_distribution member(density);
    std::vector<Bitmask> sets;
    for (unsigned int s = 0; s < count; ++s) {
        Bitmask set(sample_total);
        for (unsigned int k = 0; k < sample_total; ++k) {
            if (member(random)) { set.set(k, true); }
        }
        sets.push_back(set);
    }
    return sets;
}

// The mean member count, which `report` uses to turn time per call into time per member. `main`
// always passes 64 sets, so the divisor is never zero.
double average_members(const std::vector<Bitmask>& sets) {
    double members = 0;
    for (const Bitmask& set : sets) { members += set.count(); }
    return members / static_cast<double>(sets.size());
}

// Runs `call` on every set `rounds` times and returns nanoseconds per call.
template <typename Call>
double time_per_call(const std::vector<Bitmask>& sets, unsigned int rounds, Call call) {
    // One clock reading covers all rounds, so the cost of reading the clock does not enter each
    // call's time.
    const auto start = std::chrono::steady_clock::now();
    for (unsigned int round = 0; round < rounds; ++round) {
        for (const Bitmask& set : sets) { call(set); }
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    // Divides by the number of calls. For example, 20 rounds over 64 sets are 1,280 calls.
    return elapsed.count() / (static_cast<double>(rounds) * static_cast<double>(sets.size()));
}

// The last column is time per member sample. It shows 0 when the average set is empty, so it never
// divides by zero.
void report(const char* operation, double density, double members, double nanoseconds) {
    std::printf("%-22s %8.3f %10.0f %14.1f %18.3f\n", operation, density, members, nanoseconds,
                members > 0 ? nanoseconds / members : 0.0);
}

}  // namespace

int main() {
    std::mt19937 random(7);
    std::istringstream input(synthetic_text(random));
    // The search's shared data set. It is loaded from the text as though the text were a CSV
    // input.
    Dataset& dataset = State::dataset;
    dataset.load(input);
    std::printf("data set: %u samples, %u binary features, %u time points\n", dataset.size(), dataset.width(),
                dataset.depth());
    std::printf("%-22s %8s %10s %14s %18s\n", "operation", "density", "members", "ns per call", "ns per member");

    // Each timed call adds its result to this volatile float, so the compiler cannot remove the
    // call.
    volatile float sink = 0.0f;
    for (double density : {0.5, 0.1, 0.01}) {
        const std::vector<Bitmask> sets = random_sets(random, density, 64);
        const double members = average_members(sets);

        report("compute_ibs", density, members,
               time_per_call(sets, 20, [&](const Bitmask& set) { sink = sink + dataset.compute_ibs(set); }));

        float info, potential, min_loss, guaranteed, max_loss;
        unsigned int target;
        const auto summary = [&](const Bitmask& set) {
            dataset.summary(set, info, potential, min_loss, guaranteed, max_loss, target, 0);
            sink = sink + max_loss;
        };
        // This untimed pass makes `summary` run over each of the 64 sets once, so the timed pass
        // below reads the same sets a second time.
        time_per_call(sets, 1, summary);  // fills the cache
        report("summary (warm cache)", density, members, time_per_call(sets, 200, summary));

        // The sample set is copied into this scratch set before each `subset` call, because
        // `subset` takes a set it can modify. It has the same length as every sample set, so copy
        // assignment fills the storage it already holds and never resizes.
        Bitmask scratch(sample_total);
        unsigned int feature = 0;
        report("subset", density, members, time_per_call(sets, 200, [&](const Bitmask& set) {
                   scratch = set;
                   // Cycles through every feature in turn. The boolean argument alternates with
                   // the feature index's parity: false for even features, true for odd ones.
                   dataset.subset(feature, (feature & 1) != 0, scratch);
                   feature = (feature + 1) % dataset.width();
               }));
    }
    // Empties the shared graph before the process exits.
    State::graph.clear();
    return 0;
}
