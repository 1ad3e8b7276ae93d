// Solving the subproblems one split above the leaves outright. Tasks (task.cpp) settle such children
// as they create them; extraction (optimizer_extraction.cpp) lists their optimal splits again.
#include "last_split.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "configuration.hpp"
#include "state.hpp"
#include "task.hpp"

// The lane loops are built twice on x86-64, for AVX2 and for the baseline instruction set, and the
// loader picks the one the processor can run: four lanes to a vector instead of two.
#if defined(__x86_64__) && defined(__GNUC__)
#define LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define LANE_CLONES
#endif

namespace {

// The leaf losses of both sides of every split of one sample set, accumulated side by side: one lane per
// feature and side, all lanes advanced together at each distinct time of the set. A lane whose side has
// no member at that time only sees its stretch of grid cut in two, with the same curve on both pieces,
// which adds the same as one stretch (see Dataset::LeafLoss). The lanes are independent, so each step
// over all features vectorises instead of waiting on one long chain of multiplications.
class SplitLanes {
public:
    // Scores every feature's split of `capture`; positives[j] is the number of members with feature j.
    void score(const Dataset& dataset, const Bitmask& capture, unsigned int members,
               const std::vector<unsigned int>& positives) {
        data = &dataset;
        width = dataset.width();
        reset(members, positives);
        int group_time = -1;
        unsigned int group_size = 0;
        unsigned int group_events = 0;
        const unsigned int lanes = width;
        for_each_member(capture, [&](unsigned int sample) {
            const int time = data->time_index[sample];
            if (time != group_time) {
                if (group_time >= 0) {
                    close_group(group_time, time, group_size, group_events);
                }
                group_time = time;
                group_size = 0;
                group_events = 0;
            }
            const unsigned char* __restrict row = &data->feature_rows[static_cast<std::size_t>(sample) * lanes];
            ++group_size;
            add_row(row, size_in.data(), lanes);
            if (data->event_flags[sample] != 0) {
                ++group_events;
                add_row(row, events_in.data(), lanes);
            }
        });
        close_group(group_time, static_cast<int>(data->depth()) - 1, group_size, group_events);
    }

    // The leaf loss, IBS, of the side with (positive) or without feature j.
    float loss(unsigned int j, bool positive) const {
        return static_cast<float>((positive ? in : out).total[j] / data->size());
    }

private:
    static void add_row(const unsigned char* __restrict row, int* __restrict counts, unsigned int lanes) {
        for (unsigned int j = 0; j < lanes; ++j) {
            counts[j] += row[j];
        }
    }

    // Per lane: members still at risk, the curve, the summed event weights and the loss so far.
    struct Side {
        std::vector<double> at_risk;
        std::vector<double> survival;
        std::vector<double> event_weight;
        std::vector<double> total;

        void reset(unsigned int lanes) {
            at_risk.assign(lanes, 0.0);
            survival.assign(lanes, 1.0);
            event_weight.assign(lanes, 0.0);
            total.assign(lanes, 0.0);
        }
    };

    void reset(unsigned int members, const std::vector<unsigned int>& positives) {
        in.reset(width);
        out.reset(width);
        size_in.assign(width, 0);
        events_in.assign(width, 0);
        for (unsigned int j = 0; j < width; ++j) {
            in.at_risk[j] = positives[j];
            out.at_risk[j] = members - positives[j];
        }
    }

    // Every lane of one side at the close of a group of the set (`size` members, `events` events, at grid
    // point `from`), then over the stretch up to `to`: the steps of Dataset::LeafLoss::close_group, with
    // the members and events of this side's group given per lane as `with` (positive side) or as what the
    // group has besides (negative side).
    template <bool positive, bool with_events>
    LANE_CLONES void advance(Side& side, double size, double events, const Dataset::GridSums& from,
                 const Dataset::GridSums& to) {
        double* __restrict at_risk = side.at_risk.data();
        double* __restrict survival = side.survival.data();
        double* __restrict event_weight = side.event_weight.data();
        double* __restrict total = side.total.data();
        const int* __restrict size_with = size_in.data();
        const int* __restrict events_with = events_in.data();
        const double weight = from.weight;
        const double weighted_width = to.weighted_widths - from.weighted_widths;
        const double plain_width = to.widths - from.widths;
        for (unsigned int j = 0; j < width; ++j) {
            const double lane_size = positive ? size_with[j] : size - size_with[j];
            double curve = survival[j];
            double weights = event_weight[j];
            const double risk = at_risk[j];
            if (with_events) {
                const double lane_events = positive ? events_with[j] : events - events_with[j];
                // a lane without members at risk has no events: dividing by 1 instead keeps its factor 1
                // (written without a branch, so that the loop vectorises)
                curve *= 1.0 - lane_events / (risk + static_cast<double>(risk < 1.0));
                weights += lane_events * weight;
                survival[j] = curve;
                event_weight[j] = weights;
            }
            const double remaining = risk - lane_size;
            const double miss = 1.0 - curve;
            total[j] += miss * miss * remaining * weighted_width + curve * curve * weights * plain_width;
            at_risk[j] = remaining;
        }
    }

    // A group without events leaves every curve and every event weight as it is.
    void close_group(int time, int next_time, unsigned int size, unsigned int events) {
        const Dataset::GridSums& from = data->grid_sums[time];
        const Dataset::GridSums& to = data->grid_sums[next_time];
        if (events > 0) {
            advance<true, true>(in, size, events, from, to);
            advance<false, true>(out, size, events, from, to);
            std::fill(events_in.begin(), events_in.end(), 0);
        } else {
            advance<true, false>(in, size, events, from, to);
            advance<false, false>(out, size, events, from, to);
        }
        std::fill(size_in.begin(), size_in.end(), 0);
    }

    const Dataset* data = nullptr;
    unsigned int width = 0;
    Side in;
    Side out;
    // Members of the current group, and events among them, with each feature.
    std::vector<int> size_in;
    std::vector<int> events_in;
};

// The number of samples in both sets (of equal length).
unsigned int common_members(const Bitmask& left, const Bitmask& right) {
    const unsigned int blocks = (left.size() + Bitmask::bits_per_block - 1) / Bitmask::bits_per_block;
    const bitblock* a = left.data();
    const bitblock* b = right.data();
    unsigned int count = 0;
    for (unsigned int block = 0; block < blocks; ++block) {
        count += static_cast<unsigned int>(__builtin_popcountll(a[block] & b[block]));
    }
    return count;
}

}  // namespace

bool LastSplit::applies(const Bitmask& capture) {
    return Configuration::depth_budget != 0 && capture.get_depth_budget() == 2;
}

void LastSplit::candidates(const Bitmask& capture, std::vector<Candidate>& into) {
    into.clear();
    const Dataset& data = State::dataset;
    const unsigned int members = capture.count();
    const unsigned int minimum = std::max(Configuration::minimum_captured_points, 1u);
    thread_local std::vector<unsigned int> positives;
    positives.assign(data.width(), 0);
    bool usable = false;
    for (unsigned int j = 0; j < data.width(); ++j) {
        positives[j] = common_members(capture, data.features[j]);
        // a side without samples is too small too, whatever minimum_captured_points says
        usable = usable || std::min(positives[j], members - positives[j]) >= minimum;
    }
    if (!usable) {
        return;
    }
    thread_local SplitLanes lanes;
    lanes.score(data, capture, members, positives);
    const float regularization = Configuration::regularization;
    for (unsigned int j = 0; j < data.width(); ++j) {
        if (std::min(positives[j], members - positives[j]) >= minimum) {
            // the same sum, in the same order, as the bounds of a split whose two children are leaves
            into.push_back(Candidate{j, (regularization + lanes.loss(j, false)) + (regularization + lanes.loss(j, true))});
        }
    }
}

namespace {

// The best of the leaf and every usable split.
float best_of(const Bitmask& capture, float base_objective) {
    thread_local std::vector<LastSplit::Candidate> splits;
    LastSplit::candidates(capture, splits);
    float best = base_objective;
    for (const LastSplit::Candidate& split : splits) {
        best = std::min(best, split.objective);
    }
    return best;
}

bool find_outcome(const Bitmask& capture, LastSplit::Outcome& outcome) {
    Graph::last_split_table::const_accessor entry;  // read lock on the cached outcome, released at block end
    if (!State::graph.last_split_outcomes.find(entry, capture)) {
        return false;
    }
    outcome = entry->second;
    return true;
}

}  // namespace

void LastSplit::settle(const Bitmask& capture, const Bitmask& features, unsigned int worker, Task& task) {
    Outcome outcome{};
    if (find_outcome(capture, outcome)) {
        task = Task(capture, features, outcome.base_objective, outcome.optimum);
        return;
    }
    task = Task(capture, features, worker);
    // a subproblem the task already settled as a leaf (too small, or no split can pay for its leaf) stays one
    outcome.base_objective = task.base_objective();
    outcome.optimum = task.uncertainty() > 0.0f ? best_of(capture, task.base_objective()) : task.upperbound();
    task.settle(outcome.optimum);
    State::graph.last_split_outcomes.insert(Graph::last_split_table::value_type(capture, outcome));
}

float LastSplit::optimum(const Bitmask& capture, float base_objective) {
    Outcome outcome{};
    return find_outcome(capture, outcome) ? outcome.optimum : best_of(capture, base_objective);
}
