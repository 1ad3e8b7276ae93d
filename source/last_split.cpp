// Solving the subproblems one split above the leaves outright. Tasks (task.cpp) settle such children
// as they create them; extraction (optimizer_extraction.cpp) lists their optimal splits again.
#include "last_split.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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
// The steps done at every member are built into the walk over the members (SplitLanes::walk), itself
// built for AVX2 and for the baseline, so that a member costs no call.
#define LANE_INLINE inline __attribute__((always_inline))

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
// The arrays of one side's lanes, and what both sides read: the positive side's members at risk and the
// sum of DW at the times of its members passed (the negative side's are the set's minus these), and the
// events of the time at hand with each feature. Members at risk are whole numbers, exact in a double,
// so they are kept as such instead of as members less members passed: the same values.
struct Lanes {
    double* __restrict survival;
    double* __restrict event_weight;
    double* __restrict reach;
    double* __restrict total;
    const double* __restrict at_risk;
    const double* __restrict passed_sum;
    const double* __restrict events_with;
    unsigned int count;
};

template <bool positive>
LANE_CLONES void charge_lanes(const Lanes lanes, const double set_at_risk, const double set_sum, const double events,
                              const double weighted_width, const double weight, const double width_since) {
    double* __restrict survival = lanes.survival;
    double* __restrict event_weight = lanes.event_weight;
    double* __restrict reach = lanes.reach;
    double* __restrict total = lanes.total;
    const double* __restrict at_risk_in = lanes.at_risk;
    const double* __restrict passed_sum = lanes.passed_sum;
    const double* __restrict events_with = lanes.events_with;
    for (unsigned int j = 0; j < lanes.count; ++j) {
        const double side_sum = positive ? passed_sum[j] : set_sum - passed_sum[j];
        const double at_risk = positive ? at_risk_in[j] : set_at_risk - at_risk_in[j];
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

// A time with one member, an event, whose row of lanes is `row` (0 or 1 each): both sides of every lane
// are charged as charge_lanes charges them for one event, then the member leaves the positive side's
// risk set as pass_group passes it, operation for operation. `with` and `without` are 0 and 1 in some
// order, so each product of them below is exactly a value or 0. The side without the event would divide
// 0 by its members at risk, which leaves its factor exactly 1 and its curve as it was: one division, on
// the side with the event, serves both sides. That side holds the member, so it has at least one member
// at risk and charge_lanes' guard against 0 adds 0 there.
LANE_INLINE void charge_event(const Lanes in, const Lanes out, double* __restrict at_risk_in,
                              double* __restrict passed_sum, const double* __restrict row, const double set_at_risk,
                              const double set_sum, const double weighted_width, const double weight,
                              const double width_since) {
    double* __restrict survival_in = in.survival;
    double* __restrict event_weight_in = in.event_weight;
    double* __restrict reach_in = in.reach;
    double* __restrict total_in = in.total;
    double* __restrict survival_out = out.survival;
    double* __restrict event_weight_out = out.event_weight;
    double* __restrict reach_out = out.reach;
    double* __restrict total_out = out.total;
    // the lanes come in fours: saying so spares the vectorised loop its remainder
    const unsigned int count = in.count & ~3u;
    for (unsigned int j = 0; j < count; ++j) {
        const double with = row[j];
        const double without = 1.0 - with;
        const double risk_in = at_risk_in[j];
        const double risk_out = set_at_risk - risk_in;
        const double sum_in = passed_sum[j];

        const double curve_in = survival_in[j];
        const double weights_in = event_weight_in[j];
        const double reached_in = sum_in + risk_in * weighted_width;
        const double miss_in = 1.0 - curve_in;
        total_in[j] += miss_in * miss_in * (reached_in - reach_in[j]) + curve_in * curve_in * weights_in * width_since;
        reach_in[j] = reached_in;

        const double curve_out = survival_out[j];
        const double weights_out = event_weight_out[j];
        const double reached_out = (set_sum - sum_in) + risk_out * weighted_width;
        const double miss_out = 1.0 - curve_out;
        total_out[j] += miss_out * miss_out * (reached_out - reach_out[j])
                        + curve_out * curve_out * weights_out * width_since;
        reach_out[j] = reached_out;

        const double share = 1.0 / (with * risk_in + without * risk_out);
        survival_in[j] = curve_in * (1.0 - with * share);
        survival_out[j] = curve_out * (1.0 - without * share);
        event_weight_in[j] = weights_in + with * weight;
        event_weight_out[j] = weights_out + without * weight;

        at_risk_in[j] = risk_in - with;
        passed_sum[j] = sum_in + with * weighted_width;
    }
}

// The members of a time leave the positive side's risk set: `with` holds their number per lane (for a
// time with one member, its row of lanes: adding 0 and 0 * weighted_width leaves a sum as it was).
LANE_INLINE void pass_group(double* __restrict at_risk_in, double* __restrict passed_sum,
                            const double* __restrict with, const double weighted_width, unsigned int lanes) {
    const unsigned int count = lanes & ~3u;  // the lanes come in fours
    for (unsigned int j = 0; j < count; ++j) {
        at_risk_in[j] -= with[j];
        passed_sum[j] += with[j] * weighted_width;
    }
}

// Adds one member's row of lanes to the per-lane counts of its time.
LANE_CLONES void add_row(const double* __restrict row, double* __restrict counts, unsigned int lanes) {
    for (unsigned int j = 0; j < lanes; ++j) {
        counts[j] += row[j];
    }
}

// Lanes are counted in fours; the spare ones of the last four have no members and rows of 0.
unsigned int padded(unsigned int count) { return (count + 3) / 4 * 4; }

// Copies the bytes of the usable features out of a member's row of all features, as doubles, one lane
// per usable feature, and 0 for the spare lanes.
class RowGather {
public:
    void prepare(const std::vector<unsigned int>& usable, unsigned int stride) {
        lanes = static_cast<unsigned int>(usable.size());
        features = usable.data();
#if defined(__x86_64__) && defined(__GNUC__)
        shuffles = use_shuffles();
        if (shuffles) {
            // for each block of 16 features holding usable ones: where its usable bytes go, and a control
            // that moves them, in order, to the front of the block (0x80 makes a byte 0)
            chunks.clear();
            unsigned int lane = 0;
            for (unsigned int start = 0; start < stride; start += 16) {
                Chunk chunk{start, lane, {}};
                std::fill(chunk.control, chunk.control + 16, static_cast<unsigned char>(0x80));
                unsigned int taken = 0;
                while (lane < lanes && usable[lane] < start + 16) {
                    chunk.control[taken++] = static_cast<unsigned char>(usable[lane] - start);
                    ++lane;
                }
                if (taken > 0) {
                    chunks.push_back(chunk);
                }
            }
        }
#else
        (void)stride;
#endif
    }

    // True when gather_shuffled serves (the processor has AVX2).
    bool shuffled() const {
#if defined(__x86_64__) && defined(__GNUC__)
        return shuffles;
#else
        return false;
#endif
    }

    // Fills target[0, padded(lanes)), and may write up to 16 doubles past the last lane.
    void gather(const unsigned char* __restrict source, double* __restrict target) const {
#if defined(__x86_64__) && defined(__GNUC__)
        if (shuffles) {
            gather_shuffled(source, target);
            return;
        }
#endif
        gather_plain(source, target);
    }

    // The same a byte at a time, on any processor.
    void gather_plain(const unsigned char* __restrict source, double* __restrict target) const {
        unsigned int lane = 0;
        for (; lane < lanes; ++lane) {
            target[lane] = source[features[lane]];
        }
        for (; lane < padded(lanes); ++lane) {
            target[lane] = 0.0;
        }
    }

#if defined(__x86_64__) && defined(__GNUC__)
    // Each block's usable bytes, moved to its front, are widened to doubles and stored at their lanes;
    // the rest of the block's 16 stores falls on the next block's lanes, which that block writes after,
    // or past the last lane. (Not forced inline: it is built into the AVX2 walk, the one caller of its kind.)
    __attribute__((target("avx2"))) inline void gather_shuffled(const unsigned char* __restrict source,
                                                               double* __restrict target) const {
        for (const Chunk& chunk : chunks) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + chunk.start));
            const __m128i control = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk.control));
            const __m128i bytes = _mm_shuffle_epi8(block, control);
            const __m256i low = _mm256_cvtepu8_epi32(bytes);
            const __m256i high = _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(bytes, bytes));
            double* lanes_of_block = target + chunk.lane;
            _mm256_storeu_pd(lanes_of_block, _mm256_cvtepi32_pd(_mm256_castsi256_si128(low)));
            _mm256_storeu_pd(lanes_of_block + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(low, 1)));
            _mm256_storeu_pd(lanes_of_block + 8, _mm256_cvtepi32_pd(_mm256_castsi256_si128(high)));
            _mm256_storeu_pd(lanes_of_block + 12, _mm256_cvtepi32_pd(_mm256_extracti128_si256(high, 1)));
        }
        // the spare lanes of the last four
        _mm256_storeu_pd(target + lanes, _mm256_setzero_pd());
    }
#endif

private:
#if defined(__x86_64__) && defined(__GNUC__)
    struct Chunk {
        unsigned int start;
        unsigned int lane;
        unsigned char control[16];
    };

    static bool use_shuffles() {
        static const bool supported = __builtin_cpu_supports("avx2");
        return supported;
    }

    bool shuffles = false;
    std::vector<Chunk> chunks;
#endif
    unsigned int lanes = 0;
    const unsigned int* features = nullptr;
};

// 16 feature bytes of a row, and 16 counters, as vectors of the processor at hand.
typedef unsigned char RowBlock __attribute__((vector_size(16)));
typedef std::uint16_t CounterBlock __attribute__((vector_size(32)));

// Adds the feature bytes first_byte to end_byte of the rows of the members `samples[0, count)` to `partial`,
// one counter per byte of a row (a row is a whole number of blocks of 16 bytes; so are both ends).
LANE_CLONES void add_rows(const unsigned char* __restrict table, std::size_t stride,
                          const unsigned int* __restrict samples, std::size_t count,
                          std::uint16_t* __restrict partial, std::size_t first_byte, std::size_t end_byte) {
    for (std::size_t member = 0; member < count; ++member) {
        const unsigned char* row = table + samples[member] * stride;
        for (std::size_t block = first_byte; block < end_byte; block += 16) {
            RowBlock bytes;
            CounterBlock counters;
            std::memcpy(&bytes, row + block, sizeof bytes);
            std::memcpy(&counters, partial + block, sizeof counters);
            counters += __builtin_convertvector(bytes, CounterBlock);
            std::memcpy(partial + block, &counters, sizeof counters);
        }
    }
}

// positives[j] = the number of samples in both `set` and feature j's set (`blocks` words each), for every
// feature j of which[0, count): the processor's own count instruction where it has one.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
void count_common(const bitblock* __restrict set, const std::vector<Bitmask>& features, std::size_t blocks,
                  const unsigned int* which, std::size_t count, unsigned int* __restrict positives) {
    for (std::size_t index = 0; index < count; ++index) {
        const unsigned int j = which[index];
        const bitblock* feature = features[j].data();
        unsigned int common = 0;
        for (std::size_t block = 0; block < blocks; ++block) {
            common += static_cast<unsigned int>(__builtin_popcountll(set[block] & feature[block]));
        }
        positives[j] = common;
    }
}

// A set's members in time order, the number of them with each feature, and its usable features: those whose
// split leaves at least minimum_captured_points members, and at least one, on each side, in ascending order.
struct SetFeatures {
    std::vector<unsigned int> samples;
    std::vector<unsigned int> positives;
    std::vector<unsigned int> usable;

    // Reads `capture`; false when no feature is usable.
    bool read(const Dataset& data, const Bitmask& capture) {
        const unsigned int width = data.width();
        if (every_feature.size() != width) {
            every_feature.resize(width);
            for (unsigned int j = 0; j < width; ++j) {
                every_feature[j] = j;
            }
        }
        read_members(data, capture, every_feature.data(), width);
        const unsigned int members = static_cast<unsigned int>(samples.size());
        const unsigned int minimum = std::max(Configuration::minimum_captured_points, 1u);
        usable.clear();
        for (unsigned int j = 0; j < width; ++j) {
            if (std::min(positives[j], members - positives[j]) >= minimum) {
                usable.push_back(j);
            }
        }
        return !usable.empty();
    }

    // Reads the members of `capture` and their numbers with each feature of which[0, count) (at least;
    // those of other features may be left 0), leaving `usable` as it was.
    void read_members(const Dataset& data, const Bitmask& capture, const unsigned int* which, std::size_t count) {
        samples.clear();
        for_each_member(capture, [&](unsigned int sample) { samples.push_back(sample); });
        count_positives(data, capture, which, count);
    }

private:
    // Whichever of two ways costs less: a pass over the set's words for each feature (which costs the same
    // for any set of the data), or the members' rows summed byte by byte, a few vector additions per member
    // (cheaper for a set of few members in data of many samples). The 16-bit counters are emptied into
    // `positives` before they can overflow.
    void count_positives(const Dataset& data, const Bitmask& capture, const unsigned int* which,
                         std::size_t count) {
        constexpr std::size_t run = 65535;
        const std::size_t stride = data.feature_stride;
        const unsigned int width = data.width();
        positives.assign(width, 0);
        const std::size_t blocks = (capture.size() + Bitmask::bits_per_block - 1) / Bitmask::bits_per_block;
        // about 2 steps per feature and word, about 6 per member and block of 16 features (measured by
        // instruction counts on pbc)
        if (2 * count * blocks <= 6 * samples.size() * (stride / 16)) {
            count_common(capture.data(), data.features, blocks, which, count, positives.data());
            return;
        }
        for (std::size_t first = 0; first < samples.size(); first += run) {
            partial.assign(stride, 0);
            add_rows(data.feature_rows.data(), stride, samples.data() + first, std::min(run, samples.size() - first),
                     partial.data(), 0, stride);
            for (unsigned int j = 0; j < width; ++j) {
                positives[j] += partial[j];
            }
        }
    }

    std::vector<std::uint16_t> partial;
    std::vector<unsigned int> every_feature;
};

// One lane per usable feature, and per side of its split.
class SplitLanes {
public:
    // Scores the split of a set on each of its usable features (see SetFeatures).
    void score(const Dataset& dataset, const SetFeatures& set) {
        data = &dataset;
        sample_count = dataset.size();
        samples = &set.samples;
        lane_features = &set.usable;
        width = padded(static_cast<unsigned int>(set.usable.size()));
        reset(static_cast<unsigned int>(set.samples.size()), set.positives, set.usable);
        gather.prepare(set.usable, dataset.feature_stride);
#if defined(__x86_64__) && defined(__GNUC__)
        if (gather.shuffled()) {
            walk_shuffled();
        } else {
            walk_plain();
        }
#else
        walk_plain();
#endif
        const Dataset::GridSums& last = data->grid_sums[data->depth() - 1];
        finish<true>(in, last);
        finish<false>(out, last);
    }

    // The leaf loss, IBS, of the side with (positive) or without the feature of lane j.
    float loss(unsigned int j, bool positive) const { return static_cast<float>(total(j, positive) / sample_count); }
    // The same times N.
    double total(unsigned int j, bool positive) const { return (positive ? in : out).total[j]; }
    // The objective of each lane's split into two leaves, (regularization + loss of the negative leaf) +
    // (regularization + loss of the positive leaf), into objectives[0, lanes): the same sum, in the same
    // order, as the bounds of a split whose two children are leaves, for all lanes in one vector loop.
    void split_objectives(float regularization, std::vector<float>& objectives) const {
        objectives.resize(width);
        const double* negative = out.total.data();
        const double* positive = in.total.data();
        float* objective = objectives.data();
        for (unsigned int j = 0; j < width; ++j) {
            objective[j] = (regularization + static_cast<float>(negative[j] / sample_count))
                           + (regularization + static_cast<float>(positive[j] / sample_count));
        }
    }

private:
    // The members in time order: a time with one member is stepped here, one with several in close_group.
    template <typename Gather>
    LANE_INLINE void walk(const Gather& gather_row) {
        const std::vector<int>& time_index = data->time_index;
        const std::vector<unsigned char>& event_flags = data->event_flags;
        const unsigned char* table = data->feature_rows.data();
        const std::size_t stride = data->feature_stride;
        const std::vector<unsigned int>& samples = *this->samples;
        const std::size_t count = samples.size();
        double* row = this->row.data();
        for (std::size_t first = 0; first < count;) {
            const int time = time_index[samples[first]];
            std::size_t end = first + 1;
            while (end < count && time_index[samples[end]] == time) {
                ++end;
            }
            const Dataset::GridSums& at = data->grid_sums[time];
            if (end == first + 1) {
                const unsigned int sample = samples[first];
                gather_row(table + sample * stride, row);
                if (event_flags[sample] != 0) {
                    charge_event(side_lanes(in), side_lanes(out), at_risk_in.data(), passed_sum.data(), row,
                                 set_at_risk, passed_sum_all, at.weighted_widths, at.weight, width_since(at));
                    last_event = time;
                } else {
                    pass_group(at_risk_in.data(), passed_sum.data(), row, at.weighted_widths, width);
                }
            } else {
                close_group(first, end, time, at);
            }
            const unsigned int size = static_cast<unsigned int>(end - first);
            set_at_risk -= size;
            passed_sum_all += size * at.weighted_widths;
            first = end;
        }
    }

#if defined(__x86_64__) && defined(__GNUC__)
    struct Shuffled {
        const RowGather& gather;
        __attribute__((target("avx2"))) void operator()(const unsigned char* source, double* target) const {
            gather.gather_shuffled(source, target);
        }
    };
    __attribute__((target("avx2"))) void walk_shuffled() { walk(Shuffled{gather}); }
#endif
    struct Plain {
        const RowGather& gather;
        void operator()(const unsigned char* source, double* target) const { gather.gather_plain(source, target); }
    };
    void walk_plain() { walk(Plain{gather}); }

    // Per lane of one side: the curve, the summed event weights, F at the last event time and the loss so far.
    struct Side {
        std::vector<double> survival;
        std::vector<double> event_weight;
        std::vector<double> reach;
        std::vector<double> total;

        void reset(unsigned int lanes) {
            survival.assign(lanes, 1.0);
            event_weight.assign(lanes, 0.0);
            reach.assign(lanes, 0.0);
            total.assign(lanes, 0.0);
        }
    };

    void reset(unsigned int members, const std::vector<unsigned int>& positives,
               const std::vector<unsigned int>& usable) {
        in.reset(width);
        out.reset(width);
        at_risk_in.assign(width, 0.0);
        passed_sum.assign(width, 0.0);
        size_in.assign(width, 0.0);
        events_in.assign(width, 0.0);
        row.assign(width + 16, 0.0);
        for (unsigned int j = 0; j < usable.size(); ++j) {
            at_risk_in[j] = positives[usable[j]];
        }
        set_at_risk = members;
        passed_sum_all = 0.0;
        last_event = -1;
    }

    Lanes side_lanes(Side& side) {
        return Lanes{side.survival.data(), side.event_weight.data(), side.reach.data(), side.total.data(),
                     at_risk_in.data(), passed_sum.data(), events_in.data(), width};
    }

    double width_since(const Dataset::GridSums& at) const {
        return last_event < 0 ? 0.0 : at.widths - data->grid_sums[last_event].widths;
    }

    // A time with several members (first to end in the member order): their counts per lane, then every
    // lane of both sides charged if any of them had an event, then they leave the positive side's risk set.
    void close_group(std::size_t first, std::size_t end, int time, const Dataset::GridSums& at) {
        const unsigned char* table = data->feature_rows.data();
        const std::size_t stride = data->feature_stride;
        const std::vector<unsigned int>& samples = *this->samples;
        unsigned int events = 0;
        if ((end - first) * width >= counted_lane_steps) {
            events = count_group(first, end);
        } else {
            for (std::size_t member = first; member < end; ++member) {
                const unsigned int sample = samples[member];
                gather.gather(table + sample * stride, row.data());
                add_row(row.data(), size_in.data(), width);
                if (data->event_flags[sample] != 0) {
                    ++events;
                    add_row(row.data(), events_in.data(), width);
                }
            }
        }
        if (events > 0) {
            const double since = width_since(at);
            charge_lanes<true>(side_lanes(in), set_at_risk, passed_sum_all, events, at.weighted_widths, at.weight,
                               since);
            charge_lanes<false>(side_lanes(out), set_at_risk, passed_sum_all, events, at.weighted_widths, at.weight,
                                since);
            std::fill(events_in.begin(), events_in.end(), 0.0);
            last_event = time;
        }
        pass_group(at_risk_in.data(), passed_sum.data(), size_in.data(), at.weighted_widths, width);
        std::fill(size_in.begin(), size_in.end(), 0.0);
    }

    // A time shared by members enough for this many lane steps (members times lanes) is counted from the
    // bytes of their rows, a few vector additions per member for the lanes' blocks of 16 features, and then
    // a few steps per lane, instead of gathering each member's row of lanes and adding it, a few steps per
    // lane and member: 8 members or more with 16 lanes, 2 or more with 64.
    static constexpr std::size_t counted_lane_steps = 128;

    // The members first to end, all of one time, counted per lane into size_in and events_in from the
    // bytes of their rows; returns the number of events among them. The counts are whole numbers, exact in
    // a double, so the lanes read the very values that adding their rows of lanes gives. The 16-bit
    // counters are emptied into the lanes before they can overflow.
    unsigned int count_group(std::size_t first, std::size_t end) {
        constexpr std::size_t run = 65535;
        const std::vector<unsigned int>& samples = *this->samples;
        const std::size_t stride = data->feature_stride;
        const unsigned char* table = data->feature_rows.data();
        // the blocks of 16 features that hold the lanes' features (ascending)
        const std::size_t first_byte = lane_features->front() / 16 * 16;
        const std::size_t end_byte = (lane_features->back() / 16 + 1) * 16;
        counts.resize(stride);
        group_events.clear();
        for (std::size_t member = first; member < end; ++member) {
            if (data->event_flags[samples[member]] != 0) {
                group_events.push_back(samples[member]);
            }
        }
        const auto count_into = [&](const unsigned int* members, std::size_t count, double* lanes) {
            for (std::size_t from = 0; from < count; from += run) {
                std::fill(counts.begin() + first_byte, counts.begin() + end_byte, 0);
                add_rows(table, stride, members + from, std::min(run, count - from), counts.data(), first_byte,
                         end_byte);
                for (std::size_t lane = 0; lane < lane_features->size(); ++lane) {
                    lanes[lane] += counts[(*lane_features)[lane]];
                }
            }
        };
        count_into(samples.data() + first, end - first, size_in.data());
        count_into(group_events.data(), group_events.size(), events_in.data());
        return static_cast<unsigned int>(group_events.size());
    }

    // The last stretch, up to the last grid point, when every member has passed.
    template <bool positive>
    void finish(Side& side, const Dataset::GridSums& end) {
        const double since = width_since(end);
        for (unsigned int j = 0; j < width; ++j) {
            const double side_sum = positive ? passed_sum[j] : passed_sum_all - passed_sum[j];
            const double miss = 1.0 - side.survival[j];
            side.total[j] += miss * miss * (side_sum - side.reach[j])
                             + side.survival[j] * side.survival[j] * side.event_weight[j] * since;
        }
    }

    const Dataset* data = nullptr;
    double sample_count = 0.0;
    // The lanes: the usable features, counted up to a multiple of four.
    unsigned int width = 0;
    Side in;
    Side out;
    // The positive side's members at risk and sum of DW at its passed members' times, per lane.
    std::vector<double> at_risk_in;
    std::vector<double> passed_sum;
    RowGather gather;
    // The members in order, and the row of lanes of the one at hand.
    const std::vector<unsigned int>* samples = nullptr;
    std::vector<double> row;
    // Members of the current time, and events among them, per lane.
    std::vector<double> size_in;
    std::vector<double> events_in;
    // The feature of each lane before the spare ones (the set's usable features).
    const std::vector<unsigned int>* lane_features = nullptr;
    // Members, or events, of a time per feature, counted from their bytes; the events' samples.
    std::vector<std::uint16_t> counts;
    std::vector<unsigned int> group_events;
    // Members of the set at risk, the sum of DW at the times of those passed, and the last event time.
    double set_at_risk = 0.0;
    double passed_sum_all = 0.0;
    int last_event = -1;
};

}  // namespace

float SideLosses::loss(unsigned int feature, bool positive_side) {
    if (!scored) {
        score();
        scored = true;
    }
    return (positive_side ? positive : negative)[feature];
}

void SideLosses::score() {
    const Dataset& data = State::dataset;
    std::vector<unsigned int> offered;
    for_each_member(features, [&](unsigned int j) { offered.push_back(j); });
    thread_local LastSplit::SideScores scores;
    LastSplit::score_sides(capture, offered.data(), offered.size(),
                           std::max(Configuration::minimum_captured_points, 1u), LastSplit::SidesHolding::both, scores);
    negative.assign(data.width(), 0.0f);
    positive.assign(data.width(), 0.0f);
    for (std::size_t index = 0; index < offered.size(); ++index) {
        negative[offered[index]] = scores.negative[index];
        positive[offered[index]] = scores.positive[index];
    }
}

void LastSplit::score_sides(const Bitmask& capture, const unsigned int* offered, std::size_t count, unsigned int least,
                            SidesHolding rule, SideScores& into) {
    const Dataset& data = State::dataset;
    thread_local SetFeatures set;
    set.read_members(data, capture, offered, count);
    const unsigned int members = static_cast<unsigned int>(set.samples.size());
    into.members = members;
    into.positives.resize(count);
    into.negative.assign(count, 0.0f);
    into.positive.assign(count, 0.0f);
    thread_local std::vector<std::size_t> scored;
    scored.clear();
    set.usable.clear();
    for (std::size_t index = 0; index < count; ++index) {
        const unsigned int with = set.positives[offered[index]];
        into.positives[index] = with;
        const unsigned int holding = rule == SidesHolding::both ? std::min(with, members - with)
                                                                : std::max(with, members - with);
        if (holding >= least) {
            set.usable.push_back(offered[index]);
            scored.push_back(index);
        }
    }
    if (set.usable.empty()) {
        return;
    }
    thread_local SplitLanes lanes;
    lanes.score(data, set);
    for (std::size_t lane = 0; lane < scored.size(); ++lane) {
        into.negative[scored[lane]] = lanes.loss(static_cast<unsigned int>(lane), false);
        into.positive[scored[lane]] = lanes.loss(static_cast<unsigned int>(lane), true);
    }
}

namespace {

// Scores every usable split of `capture`: its usable features, or null when there is none, with the
// objective of each split in objectives[lane].
const SetFeatures* score_splits(const Bitmask& capture, std::vector<float>& objectives) {
    const Dataset& data = State::dataset;
    thread_local SetFeatures set;
    if (!set.read(data, capture)) {
        return nullptr;
    }
    // the lanes are independent of each other: scoring only the usable features changes no lane's bits
    thread_local SplitLanes lanes;
    lanes.score(data, set);
    lanes.split_objectives(Configuration::regularization, objectives);
    return &set;
}

}  // namespace

void LastSplit::candidates(const Bitmask& capture, std::vector<Candidate>& into) {
    into.clear();
    thread_local std::vector<float> objectives;
    const SetFeatures* set = score_splits(capture, objectives);
    if (set == nullptr) {
        return;
    }
    for (unsigned int lane = 0; lane < set->usable.size(); ++lane) {
        into.push_back(Candidate{set->usable[lane], objectives[lane]});
    }
}

void LastSplit::side_totals(const Bitmask& capture, std::vector<unsigned int>& features,
                            std::vector<double>& negative, std::vector<double>& positive) {
    const Dataset& data = State::dataset;
    SetFeatures set;
    negative.clear();
    positive.clear();
    features.clear();
    if (!set.read(data, capture)) {
        return;
    }
    features = set.usable;
    SplitLanes lanes;
    lanes.score(data, set);
    for (unsigned int lane = 0; lane < features.size(); ++lane) {
        negative.push_back(lanes.total(lane, false));
        positive.push_back(lanes.total(lane, true));
    }
}

namespace {

// The best of the leaf and every usable split.
float best_of(const Bitmask& capture, float base_objective) {
    thread_local std::vector<float> objectives;
    const SetFeatures* set = score_splits(capture, objectives);
    float best = base_objective;
    const std::size_t lanes = set == nullptr ? 0 : set->usable.size();
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        best = std::min(best, objectives[lane]);
    }
    return best;
}

bool find_outcome(const Bitmask& capture, LastSplit::Outcome& outcome) {
    return State::graph.last_split_outcomes.find(capture, outcome);
}

}  // namespace

bool LastSplit::cache_is_large() {
    // past a few MiB the table no longer fits the caches a core has to itself (measured: below about
    // 3 MiB, on lung and gbsg at depth budget 5, asking ahead costs more than it saves)
    return State::graph.last_split_outcomes.footprint() > (std::size_t(4) << 20);
}

std::uint64_t LastSplit::outcome_hash(const Bitmask& capture) { return Graph::last_split_table::hash_of(capture); }

void LastSplit::prefetch(std::uint64_t hash, bool deep) {
    State::graph.last_split_outcomes.prefetch(hash, deep);
}

void LastSplit::solve(Task& task) {
    if (task.uncertainty() == 0.0f) {
        return;
    }
    const Bitmask& capture = task.capture_set();
    Outcome outcome{};
    if (!find_outcome(capture, outcome)) {
        outcome = Outcome{task.base_objective(), best_of(capture, task.base_objective())};
        State::graph.last_split_outcomes.insert(capture, task.recipe(), outcome);
    }
    task.settle(outcome.optimum);
}

float LastSplit::optimum(const Bitmask& capture, float base_objective) {
    Outcome outcome{};
    return find_outcome(capture, outcome) ? outcome.optimum : best_of(capture, base_objective);
}
