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

// The leaf losses of both sides of every split of one sample set, one lane per feature and side, all
// lanes advanced together over the set's members in time order. The lanes are independent, so every
// step over all features vectorises instead of waiting on one long chain of multiplications.
//
// The closed form of Dataset::LeafLoss is regrouped by the leaf's event times e_0 < e_1 < ...: between
// two of them the curve S and the summed event weights E are constant, so
//   N * IBS(L) = sum over j of  (1 - S_j)^2 * (F(e_(j+1)) - F(e_j))  +  S_j^2 * E_j * (D(e_(j+1)) - D(e_j)),
// where D is the prefix sum of the grid widths, and F(t) = sum over members i of DW(min(t_i, t)) with DW
// the prefix sum of D_k * w_k: F(b) - F(a) is the sum over k from a to b - 1 of D_k w_k times the members
// alive after k. F(t) is the sum of DW(t_i) over the members before t plus DW(t) for each member at risk.
// So a member without an event only adds DW at its time to its side's sum, and the lanes do their real
// work only at the set's event times (a side without an event there sees its stretch cut in two with
// the same S and E on both pieces, which adds the same). Before the first event S = 1 and E = 0: nothing.
// The arrays of one side's lanes, and the positive side's passed members that both sides read.
struct Lanes {
    double* __restrict survival;
    double* __restrict event_weight;
    double* __restrict reach;
    double* __restrict total;
    const double* __restrict members;
    const double* __restrict passed;
    const double* __restrict passed_sum;
    const int* __restrict events_with;
    unsigned int count;
};

template <bool positive>
LANE_CLONES void charge_lanes(const Lanes lanes, const double set_passed, const double set_sum, const double events,
                              const double weighted_width, const double weight, const double width_since) {
    double* __restrict survival = lanes.survival;
    double* __restrict event_weight = lanes.event_weight;
    double* __restrict reach = lanes.reach;
    double* __restrict total = lanes.total;
    const double* __restrict members = lanes.members;
    const double* __restrict passed = lanes.passed;
    const double* __restrict passed_sum = lanes.passed_sum;
    const int* __restrict events_with = lanes.events_with;
    for (unsigned int j = 0; j < lanes.count; ++j) {
        const double side_passed = positive ? passed[j] : set_passed - passed[j];
        const double side_sum = positive ? passed_sum[j] : set_sum - passed_sum[j];
        const double at_risk = members[j] - side_passed;
        const double lane_events = positive ? events_with[j] : events - events_with[j];
        const double curve = survival[j];
        const double weights = event_weight[j];
        const double reached = side_sum + at_risk * weighted_width;
        const double miss = 1.0 - curve;
        total[j] += miss * miss * (reached - reach[j]) + curve * curve * weights * width_since;
        reach[j] = reached;
        // a lane without members at risk has no events: dividing by 1 instead keeps its factor 1
        // (written without a branch, so that the loop vectorises)
        survival[j] = curve * (1.0 - lane_events / (at_risk + static_cast<double>(at_risk < 1.0)));
        event_weight[j] = weights + lane_events * weight;
    }
}

// Adds one member's row of features (0 or 1 each) to the per-feature counts of its group.
LANE_CLONES void add_row(const unsigned char* __restrict row, int* __restrict counts, unsigned int lanes) {
    for (unsigned int j = 0; j < lanes; ++j) {
        counts[j] += row[j];
    }
}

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
                    close_group(group_time, group_size, group_events);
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
        close_group(group_time, group_size, group_events);
        const Dataset::GridSums& end = data->grid_sums[data->depth() - 1];
        finish<true>(in, end);
        finish<false>(out, end);
    }

    // The leaf loss, IBS, of the side with (positive) or without feature j.
    float loss(unsigned int j, bool positive) const {
        return static_cast<float>((positive ? in : out).total[j] / data->size());
    }

private:
    // Per lane of one side: its members, the curve, the summed event weights, F at the last event time
    // and the loss so far. The positive side also keeps the members passed and the sum of DW at their
    // times; the negative side's are the set's minus the positive side's.
    struct Side {
        std::vector<double> members;
        std::vector<double> survival;
        std::vector<double> event_weight;
        std::vector<double> reach;
        std::vector<double> total;
        std::vector<double> passed;
        std::vector<double> passed_sum;

        void reset(unsigned int lanes) {
            members.assign(lanes, 0.0);
            survival.assign(lanes, 1.0);
            event_weight.assign(lanes, 0.0);
            reach.assign(lanes, 0.0);
            total.assign(lanes, 0.0);
            passed.assign(lanes, 0.0);
            passed_sum.assign(lanes, 0.0);
        }
    };

    void reset(unsigned int members, const std::vector<unsigned int>& positives) {
        in.reset(width);
        out.reset(width);
        size_in.assign(width, 0);
        events_in.assign(width, 0);
        for (unsigned int j = 0; j < width; ++j) {
            in.members[j] = positives[j];
            out.members[j] = members - positives[j];
        }
        passed_all = 0.0;
        passed_sum_all = 0.0;
        last_event = -1;
    }

    // The members of the group at `time` leave the positive side's risk set.
    LANE_CLONES void pass_positive(double weighted_width) {
        double* __restrict passed = in.passed.data();
        double* __restrict passed_sum = in.passed_sum.data();
        const int* __restrict size_with = size_in.data();
        const unsigned int lanes = width;
        for (unsigned int j = 0; j < lanes; ++j) {
            passed[j] += size_with[j];
            passed_sum[j] += size_with[j] * weighted_width;
        }
    }

    // Every lane of one side at an event time of the set: the stretch since the last event time is
    // charged, then the side's events at `time` move its curve and its event weights.
    template <bool positive>
    void charge(Side& side, double events, const Dataset::GridSums& at, double width_since) {
        charge_lanes<positive>(Lanes{side.survival.data(), side.event_weight.data(), side.reach.data(),
                                     side.total.data(), side.members.data(), in.passed.data(),
                                     in.passed_sum.data(), events_in.data(), width},
                               passed_all, passed_sum_all, events, at.weighted_widths, at.weight, width_since);
    }

    // The last stretch, up to the last grid point, when every member has passed.
    template <bool positive>
    void finish(Side& side, const Dataset::GridSums& end) {
        const double width_since = last_event < 0 ? 0.0 : end.widths - data->grid_sums[last_event].widths;
        for (unsigned int j = 0; j < width; ++j) {
            const double side_sum = positive ? in.passed_sum[j] : passed_sum_all - in.passed_sum[j];
            const double miss = 1.0 - side.survival[j];
            side.total[j] += miss * miss * (side_sum - side.reach[j])
                             + side.survival[j] * side.survival[j] * side.event_weight[j] * width_since;
        }
    }

    void close_group(int time, unsigned int size, unsigned int events) {
        const Dataset::GridSums& at = data->grid_sums[time];
        if (events > 0) {
            const double width_since = last_event < 0 ? 0.0 : at.widths - data->grid_sums[last_event].widths;
            charge<true>(in, events, at, width_since);
            charge<false>(out, events, at, width_since);
            std::fill(events_in.begin(), events_in.end(), 0);
            last_event = time;
        }
        pass_positive(at.weighted_widths);
        passed_all += size;
        passed_sum_all += size * at.weighted_widths;
        std::fill(size_in.begin(), size_in.end(), 0);
    }

    const Dataset* data = nullptr;
    unsigned int width = 0;
    Side in;
    Side out;
    // Members of the current group, and events among them, with each feature.
    std::vector<int> size_in;
    std::vector<int> events_in;
    // Members of the set passed so far, the sum of DW at their times, and the last event time.
    double passed_all = 0.0;
    double passed_sum_all = 0.0;
    int last_event = -1;
};

// The number of samples in both sets (of equal length); the processor's own count instruction where it has one.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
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
    return State::graph.last_split_outcomes.find(capture, outcome);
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
    State::graph.last_split_outcomes.insert(capture, outcome);
}

float LastSplit::optimum(const Bitmask& capture, float base_objective) {
    Outcome outcome{};
    return find_outcome(capture, outcome) ? outcome.optimum : best_of(capture, base_objective);
}
