// Solving the subproblems one split above the leaves outright. Tasks (task.cpp) settle such children
// as they create them; extraction (optimizer_extraction.cpp) lists their optimal splits again.
#include "last_split.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "configuration.hpp"
#include "state.hpp"
#include "task.hpp"

// The hottest loops are built twice on x86-64, for an extension (the lanes for AVX2: four lanes to a vector
// instead of two) and for the baseline instruction set, and the loader picks the one the processor can run.
// Not under ThreadSanitizer, whose runtime is not yet set up when the loader runs the clones' resolver.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define CLONED_FOR(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define CLONED_FOR(...)
#endif
#define LANE_CLONES CLONED_FOR("avx2", "default")
// The steps done at every time are built into the walk over the times (walk_lanes), itself built for
// AVX2 and for the baseline, so that a time costs no call.
#define LANE_INLINE inline __attribute__((always_inline))

namespace {

// The leaf losses of both sides of every split of one sample set, one lane per feature and side.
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
//
// The set's times are listed once per set (TimeStep); then the lanes are taken up to sixteen at a time, in
// fours, and each group walks all the set's times with its state (the curve, the summed event weights, F at
// the last event time and the loss so far, of both sides; the positive side's members at risk and sum of DW
// at its passed members' times) in registers, as far as the processor has them, instead of in arrays that
// every member's step loads and stores. A member's row of bits is read once for the group, each four taking
// its four bits. Members at risk are whole numbers, exact in a double, so they are kept as such instead of as
// members less members passed. Both sides are closed at every event time of the set, though only the side
// with the event needs it: choosing each lane's side and writing its state back costs as many vector
// operations as the closing it would save.

// What all lanes read at one time of the set: the set's members at risk and sum of DW at the times of the
// members passed (both before the time's members pass), DW at the time, the weight of an event there, and
// D since the set's last event time before it.
struct SetState {
    double at_risk;
    double sum;
    double weighted_width;
    double weight;
    double width_since;
};

// One time of a set's members, as every lane reads it (64 bytes).
struct TimeStep {
    // the members at the time: positions first to end in the set's time order, and the set's events there
    std::uint32_t first;
    std::uint32_t end;
    std::uint32_t events;
    // where the first member's row starts in the rows of bits
    std::size_t row;
    SetState set;
};

// A time shared by this many members or more is counted from the bytes of their rows, a few vector additions
// per member for the lanes' blocks of 16 features, and then read by each four lanes as two vectors, instead of
// each four lanes adding each member's four bits; its counts take 8 bytes per lane, at most one byte per lane
// and member.
constexpr std::size_t counted_members = 8;

// Everything the lanes read, worked out once per set, and where they leave their sides' losses (N * IBS).
struct LanePlan {
    const TimeStep* steps;
    std::size_t step_count;
    // the rows of bits, row_bytes apart, and each member's row among them, in time order: bit first_bit + j of
    // a row is 1 when the member has the feature of lane j (each row is followed by at least 8 readable bytes)
    const unsigned char* bits;
    std::size_t row_bytes;
    const unsigned int* rows_of_members;
    unsigned int first_bit;
    // the data's event flags by sample, and the set's samples in time order
    const unsigned char* event_flags;
    const unsigned int* samples;
    // per time of counted_members members or more, in order: its members with each lane's feature, then its
    // events with it (`width` each)
    const std::int32_t* counted;
    // the positive side's members, per lane
    const double* positives;
    unsigned int width;
    // the set's sum of DW once every member has passed, and D from its last event time to the grid's end
    SetState end;
    double* total_in;
    double* total_out;
};

// Four lanes in one vector of the processor at hand (two vectors on the baseline), and a time's four
// counts for them. The functions that take or return them are built into the walk's clones (LANE_INLINE),
// so no call passes one, and the note that passing them by value depends on AVX is moot.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double Quad __attribute__((vector_size(32)));
typedef std::int32_t QuadCounts __attribute__((vector_size(16)));

// A member's four lanes are four bits of its row, 1 when the member has the lane's feature; the lanes'
// 0 and 1 for each value of the four bits, read with one load.
struct NibbleLanes {
    alignas(32) double lanes[16][4];
    NibbleLanes() {
        for (unsigned int nibble = 0; nibble < 16; ++nibble) {
            for (unsigned int lane = 0; lane < 4; ++lane) {
                lanes[nibble][lane] = static_cast<double>((nibble >> lane) & 1u);
            }
        }
    }
};
const NibbleLanes nibble_lanes;

// The bits of a row from `bit` on, the row starting at `row`: at least the 16 of four fours of lanes, since
// bit % 8 + 16 <= 64.
LANE_INLINE std::uint64_t bits_from(const unsigned char* row, const unsigned int bit) {
    std::uint64_t word;
    std::memcpy(&word, row + bit / 8, sizeof word);
    return word >> (bit % 8);
}

// The lanes of the q-th four bits of `bits`.
LANE_INLINE Quad quad_of_bits(const std::uint64_t bits, const unsigned int q) {
    Quad quad;
    std::memcpy(&quad, nibble_lanes.lanes[(bits >> (4 * q)) & 0xfu], sizeof quad);
    return quad;
}

LANE_INLINE Quad quad_of_counts(const std::int32_t* counts) {
    QuadCounts quad;
    std::memcpy(&quad, counts, sizeof quad);
    return __builtin_convertvector(quad, Quad);
}

// One side of four lanes: the curve, the summed event weights, F at the last event time and the loss so far.
struct QuadSide {
    Quad survival;
    Quad event_weight;
    Quad reach;
    Quad total;

    // The stretch since the set's last event time closes at this one, where `events` of the side's
    // `at_risk` members have theirs. A lane without members at risk has no events: dividing by 1 instead
    // keeps its factor 1 (members at risk are whole numbers, so that is 0 + 1 and any other count is itself).
    LANE_INLINE void charge(const Quad side_sum, const Quad at_risk, const Quad events, const SetState& set) {
        const Quad curve = survival;
        const Quad weights = event_weight;
        const Quad reached = side_sum + at_risk * set.weighted_width;
        const Quad miss = 1.0 - curve;
        total += miss * miss * (reached - reach) + curve * curve * weights * set.width_since;
        reach = reached;
        const Quad divisor = at_risk < 1.0 ? Quad{} + 1.0 : at_risk;
        survival = curve * (1.0 - events / divisor);
        event_weight = weights + events * set.weight;
    }

    // The last stretch, up to the last grid point, when every member has passed.
    LANE_INLINE void finish(const Quad side_sum, const double width_since) {
        const Quad miss = 1.0 - survival;
        total += miss * miss * (side_sum - reach) + survival * survival * event_weight * width_since;
    }
};

// Four lanes of both sides: the positive side's members at risk and sum of DW at its passed members' times.
struct QuadLanes {
    QuadSide in;
    QuadSide out;
    Quad at_risk_in;
    Quad passed_sum;

    LANE_INLINE void start(const double* positives) {
        in = QuadSide{Quad{} + 1.0, Quad{}, Quad{}, Quad{}};
        out = in;
        std::memcpy(&at_risk_in, positives, sizeof at_risk_in);
        passed_sum = Quad{};
    }

    // A time with one event, whose lanes `with` are 0 or 1 each (the event's member has the lane's feature):
    // both sides are charged as QuadSide::charge charges them for one event. The side without it divides 0
    // by its members at risk, which leaves its factor exactly 1, its curve as it was and its weights plus 0,
    // the same: the side with the event (which holds the member, so has a member at risk and divides by
    // their number) is the one updated, for all lanes at once. The time's members pass after.
    LANE_INLINE void charge_event(const Quad with, const SetState& set) {
        const auto has = with != 0.0;
        const Quad risk_out = set.at_risk - at_risk_in;

        const Quad curve_in = in.survival;
        const Quad weights_in = in.event_weight;
        const Quad reached_in = passed_sum + at_risk_in * set.weighted_width;
        const Quad miss_in = 1.0 - curve_in;
        in.total += miss_in * miss_in * (reached_in - in.reach) + curve_in * curve_in * weights_in * set.width_since;
        in.reach = reached_in;

        const Quad curve_out = out.survival;
        const Quad weights_out = out.event_weight;
        const Quad reached_out = (set.sum - passed_sum) + risk_out * set.weighted_width;
        const Quad miss_out = 1.0 - curve_out;
        out.total += miss_out * miss_out * (reached_out - out.reach)
                     + curve_out * curve_out * weights_out * set.width_since;
        out.reach = reached_out;

        const Quad factor = 1.0 - 1.0 / (has ? at_risk_in : risk_out);
        const Quad curve = (has ? curve_in : curve_out) * factor;
        const Quad weights = (has ? weights_in : weights_out) + set.weight;
        in.survival = has ? curve : curve_in;
        out.survival = has ? curve_out : curve;
        in.event_weight = has ? weights : weights_in;
        out.event_weight = has ? weights_out : weights;
    }

    // A time with several members, `members` and `events` of them per lane, `set_events` in all: every lane
    // of both sides charged if any of them had an event (with one event, as charge_event charges them: the
    // same bits with one division), then they pass.
    LANE_INLINE void charge_time(const Quad members, const Quad events, const unsigned int set_events,
                                 const SetState& set) {
        if (set_events == 1) {
            charge_event(events, set);
        } else if (set_events != 0) {
            in.charge(passed_sum, at_risk_in, events, set);
            out.charge(set.sum - passed_sum, set.at_risk - at_risk_in, static_cast<double>(set_events) - events,
                       set);
        }
        pass(members, set.weighted_width);
    }

    // Members leave the positive side's risk set, `with` of them per lane (0 adds 0 to a sum).
    LANE_INLINE void pass(const Quad with, const double weighted_width) {
        at_risk_in = at_risk_in - with;
        passed_sum = passed_sum + with * weighted_width;
    }

    LANE_INLINE void finish(const LanePlan& plan, const unsigned int lane, const SetState& end) {
        in.finish(passed_sum, end.width_since);
        out.finish(end.sum - passed_sum, end.width_since);
        std::memcpy(plan.total_in + lane, &in.total, sizeof in.total);
        std::memcpy(plan.total_out + lane, &out.total, sizeof out.total);
    }
};

// Walks `Quads` fours of lanes, from `lane` on, over every time of the set. The operations on each lane are
// those of one lane alone, in the same order, so the grouping of the lanes changes no bit of a total.
template <unsigned int Quads>
LANE_INLINE void walk_quads(const LanePlan& plan, const unsigned int lane) {
    const std::size_t width = plan.width;
    QuadLanes lanes[Quads];
    for (unsigned int q = 0; q < Quads; ++q) {
        lanes[q].start(plan.positives + lane + 4 * q);
    }
    const unsigned int bit = plan.first_bit + lane;
    const std::int32_t* counted = plan.counted;
    for (std::size_t index = 0; index < plan.step_count; ++index) {
        const TimeStep& step = plan.steps[index];
        const SetState& set = step.set;
        const unsigned int size = step.end - step.first;
        if (size == 1) {
            const std::uint64_t bits = bits_from(plan.bits + step.row, bit);
            if (step.events != 0) {
                for (unsigned int q = 0; q < Quads; ++q) {
                    const Quad with = quad_of_bits(bits, q);
                    lanes[q].charge_event(with, set);
                    lanes[q].pass(with, set.weighted_width);
                }
            } else {
                for (unsigned int q = 0; q < Quads; ++q) {
                    lanes[q].pass(quad_of_bits(bits, q), set.weighted_width);
                }
            }
            continue;
        }
        // the time's members and events per lane
        Quad members[Quads];
        Quad events[Quads];
        if (size >= counted_members) {
            for (unsigned int q = 0; q < Quads; ++q) {
                members[q] = quad_of_counts(counted + lane + 4 * q);
                events[q] = quad_of_counts(counted + width + lane + 4 * q);
            }
            counted += 2 * width;
        } else {
            // each member's bits of all the lanes in one read, its event as 0 or 1
            for (unsigned int q = 0; q < Quads; ++q) {
                members[q] = Quad{};
                events[q] = Quad{};
            }
            for (std::size_t member = step.first; member < step.end; ++member) {
                const std::uint64_t bits =
                    bits_from(plan.bits + plan.rows_of_members[member] * plan.row_bytes, bit);
                const double event = plan.event_flags[plan.samples[member]];
                for (unsigned int q = 0; q < Quads; ++q) {
                    const Quad with = quad_of_bits(bits, q);
                    members[q] += with;
                    events[q] += with * event;
                }
            }
        }
        for (unsigned int q = 0; q < Quads; ++q) {
            lanes[q].charge_time(members[q], events[q], step.events, set);
        }
    }
    for (unsigned int q = 0; q < Quads; ++q) {
        lanes[q].finish(plan, lane + 4 * q, plan.end);
    }
}

// Every sixteen lanes in turn, then the last four, eight or twelve.
LANE_CLONES void walk_lanes(const LanePlan& plan) {
    unsigned int lane = 0;
    for (; lane + 16 <= plan.width; lane += 16) {
        walk_quads<4>(plan, lane);
    }
    switch ((plan.width - lane) / 4) {
    case 3:
        walk_quads<3>(plan, lane);
        break;
    case 2:
        walk_quads<2>(plan, lane);
        break;
    case 1:
        walk_quads<1>(plan, lane);
        break;
    default:
        break;
    }
}

// Lanes are counted in fours; the spare ones of the last four have no members and rows of 0.
unsigned int padded(unsigned int count) { return (count + 3) / 4 * 4; }

// Copies the bytes of the usable features out of a member's row of all features into its compact row,
// one bit per lane, 0 for the spare lanes.
class RowGather {
public:
    void prepare(const std::vector<unsigned int>& usable, unsigned int stride) {
        lanes = static_cast<unsigned int>(usable.size());
        features = usable.data();
#if defined(__x86_64__) && defined(__GNUC__)
        // the blocks are taken in order, so the usable features must ascend (they do unless a caller lists
        // them in another order, see LastSplit::score_sides)
        shuffles = use_shuffles() && std::is_sorted(usable.begin(), usable.end());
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

    // The compact rows of the members samples[0, count) of `table` (rows of `stride` bytes): `words` words
    // per member, bit j of a member's row 1 when it has the feature of lane j (see LanePlan).
    void gather(const unsigned char* table, std::size_t stride, const unsigned int* samples, std::size_t count,
                std::size_t words, std::uint64_t* target) const {
#if defined(__x86_64__) && defined(__GNUC__)
        if (shuffles) {
            gather_shuffled(table, stride, samples, count, words, target);
            return;
        }
#endif
        for (std::size_t member = 0; member < count; ++member) {
            const unsigned char* source = table + samples[member] * stride;
            std::uint64_t* row = target + member * words;
            std::fill(row, row + words, 0);
            for (unsigned int lane = 0; lane < lanes; ++lane) {
                row[lane / 64] |= static_cast<std::uint64_t>(source[features[lane]]) << (lane % 64);
            }
        }
    }

private:
#if defined(__x86_64__) && defined(__GNUC__)
    // Each block's usable bytes, moved to its front, give their bits in order, which go to their lanes.
    __attribute__((target("avx2"))) void gather_shuffled(const unsigned char* table, std::size_t stride,
                                                         const unsigned int* samples, std::size_t count,
                                                         std::size_t words, std::uint64_t* target) const {
        if (words == 1) {
            // the usual case: the bits of a row in one register
            for (std::size_t member = 0; member < count; ++member) {
                const unsigned char* source = table + samples[member] * stride;
                std::uint64_t row = 0;
                for (const Chunk& chunk : chunks) {
                    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + chunk.start));
                    const __m128i control = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk.control));
                    const __m128i moved = _mm_slli_epi16(_mm_shuffle_epi8(block, control), 7);
                    row |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(moved)))
                           << chunk.lane;
                }
                target[member] = row;
            }
            return;
        }
        for (std::size_t member = 0; member < count; ++member) {
            const unsigned char* source = table + samples[member] * stride;
            std::uint64_t* row = target + member * words;
            std::fill(row, row + words, 0);
            for (const Chunk& chunk : chunks) {
                const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + chunk.start));
                const __m128i control = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk.control));
                const __m128i moved = _mm_slli_epi16(_mm_shuffle_epi8(block, control), 7);
                const auto bits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(moved)));
                const unsigned int word = chunk.lane / 64;
                const unsigned int shift = chunk.lane % 64;
                row[word] |= bits << shift;
                if (shift > 48 && word + 1 < words) {
                    row[word + 1] |= bits >> (64 - shift);
                }
            }
        }
    }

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
CLONED_FOR("popcnt", "default")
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
    // those of other features may be left 0), leaving `usable` as it was. With `known`, known[i] is the number
    // with feature which[i], and nothing is counted.
    void read_members(const Dataset& data, const Bitmask& capture, const unsigned int* which, std::size_t count,
                      const unsigned int* known = nullptr) {
        samples.resize(capture.count());
        unsigned int* member = samples.data();
        for_each_member(capture, [&](unsigned int sample) { *member++ = sample; });
        if (known == nullptr) {
            count_positives(data, capture, which, count);
            return;
        }
        positives.assign(data.width(), 0);
        for (std::size_t index = 0; index < count; ++index) {
            positives[which[index]] = known[index];
        }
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
    // Scores the split of a set on each of its usable features (see SetFeatures). With `bits`, whose features
    // from the one at `first_bit` on are the set's usable features, the lanes read the members' rows there;
    // otherwise the rows are gathered for the set.
    void score(const Dataset& dataset, const SetFeatures& set, const FeatureBits* bits = nullptr,
               unsigned int first_bit = 0) {
        data = &dataset;
        sample_count = dataset.size();
        samples = &set.samples;
        lane_features = &set.usable;
        width = padded(static_cast<unsigned int>(set.usable.size()));
        // the members' rows: their samples' rows in `bits`, or their own places in the rows gathered here
        const unsigned char* rows_of = nullptr;
        std::size_t row_bytes = 0;
        const unsigned int* rows_of_members = nullptr;
        if (bits != nullptr) {
            rows_of = bits->rows();
            row_bytes = bits->row_bytes();
            rows_of_members = samples->data();
        } else {
            gather_rows(set.usable);
            rows_of = reinterpret_cast<const unsigned char*>(rows.data());
            row_bytes = words() * sizeof(std::uint64_t);
            for (unsigned int place = static_cast<unsigned int>(places.size()); place < samples->size(); ++place) {
                places.push_back(place);
            }
            rows_of_members = places.data();
        }
        const SetState end = plan_steps(rows_of_members, row_bytes);
        positives.assign(width, 0.0);
        for (unsigned int lane = 0; lane < set.usable.size(); ++lane) {
            positives[lane] = set.positives[set.usable[lane]];
        }
        total_in.assign(width, 0.0);
        total_out.assign(width, 0.0);
        const LanePlan plan{steps.data(), step_count, rows_of, row_bytes, rows_of_members, first_bit,
                            data->event_flags.data(), samples->data(), counted.data(), positives.data(), width, end,
                            total_in.data(), total_out.data()};
        walk_lanes(plan);
    }

    // The leaf loss, IBS, of the side with (positive) or without the feature of lane j.
    float loss(unsigned int j, bool positive) const { return static_cast<float>(total(j, positive) / sample_count); }
    // The same times N.
    double total(unsigned int j, bool positive) const { return (positive ? total_in : total_out)[j]; }
    // The objective of each lane's split into two leaves, (regularization + loss of the negative leaf) +
    // (regularization + loss of the positive leaf), into objectives[0, lanes): the same sum, in the same
    // order, as the bounds of a split whose two children are leaves, for all lanes in one vector loop.
    void split_objectives(float regularization, std::vector<float>& objectives) const {
        objectives.resize(width);
        const double* negative = total_out.data();
        const double* positive = total_in.data();
        float* objective = objectives.data();
        for (unsigned int j = 0; j < width; ++j) {
            objective[j] = (regularization + static_cast<float>(negative[j] / sample_count))
                           + (regularization + static_cast<float>(positive[j] / sample_count));
        }
    }

private:
    // The set's times in order, as the lanes read them (see TimeStep), with the members of each time
    // counted per lane from their rows' bytes when there are enough of them (see count_time); the set's state
    // once every member has passed. The set's sums are kept as each lane's own were (the same values).
    SetState plan_steps(const unsigned int* rows_of_members, const std::size_t row_bytes) {
        const Dataset::GridSums* __restrict grid_sums = data->grid_sums.data();
        const std::size_t count = this->samples->size();
        counted.clear();
        // they only grow, so that they are not filled anew for every set
        if (steps.size() < count) {
            steps.resize(count);
            crowded.resize(count);
        }
        if (bounds.size() < count + 1) {
            bounds.resize(count + 1);
        }
        const std::size_t times = find_times(count);
        const TimeBound* __restrict bound = bounds.data();
        TimeStep* __restrict step = steps.data();
        double at_risk = static_cast<double>(count);
        double sum = 0.0;
        // the grid point of the set's last event time so far, none (-1) before its first: D since then is
        // D at the time less D there, and 0 before the first (D less itself, chosen without a branch)
        int last_event = -1;
        // the times of counted_members members or more, listed as the rest are (see find_times)
        std::uint32_t* __restrict crowd = crowded.data();
        std::size_t crowded_count = 0;
        for (std::size_t index = 0; index < times; ++index, ++step) {
            const std::uint32_t first = bound[index].first;
            const std::uint32_t end = bound[index + 1].first;
            const std::uint32_t time_events = bound[index + 1].events_before - bound[index].events_before;
            crowd[crowded_count] = static_cast<std::uint32_t>(index);
            crowded_count += static_cast<std::size_t>(end - first >= counted_members);
            const int time = bound[index].time;
            const Dataset::GridSums& at = grid_sums[time];
            const int since = last_event < 0 ? time : last_event;
            *step = TimeStep{first,
                             end,
                             time_events,
                             rows_of_members[first] * row_bytes,
                             {at_risk, sum, at.weighted_widths, at.weight, at.widths - grid_sums[since].widths}};
            last_event = time_events != 0 ? time : last_event;
            const unsigned int size = end - first;
            at_risk -= size;
            sum += size * at.weighted_widths;
        }
        step_count = times;
        // the times shared by many members are counted after, so that the loop above keeps its state in registers
        if (crowded_count != 0) {
            // the blocks of 16 features that hold the lanes' features
            const auto lanes = std::minmax_element(lane_features->begin(), lane_features->end());
            const std::size_t first_byte = *lanes.first / 16 * 16;
            const std::size_t end_byte = (*lanes.second / 16 + 1) * 16;
            bytes.resize(data->feature_stride);
            for (std::size_t index = 0; index < crowded_count; ++index) {
                const TimeStep& crowd_step = steps[crowded[index]];
                count_time(crowd_step.first, crowd_step.end, first_byte, end_byte);
            }
        }
        const double widths_end = grid_sums[data->depth() - 1].widths;
        return SetState{at_risk, sum, 0.0, 0.0, last_event < 0 ? 0.0 : widths_end - grid_sums[last_event].widths};
    }

    // Where each of the set's times begins among its members (in time order), its grid point and the set's
    // events before it, into bounds[0, times], bounds[times] closing the last (its `first` the number of
    // members, its `events_before` all the set's events); returns the number of times. Each member writes its
    // bound at the slot of the next time whether or not it begins one, and the slot advances only when it
    // does, so that the loop takes no branch on the data (most of a set's times hold one member, the others a
    // few, in no pattern that a branch on it could follow).
    std::size_t find_times(const std::size_t count) {
        const int* __restrict time_index = data->time_index.data();
        const unsigned char* __restrict event_flags = data->event_flags.data();
        const unsigned int* __restrict samples = this->samples->data();
        TimeBound* __restrict bound = bounds.data();
        std::size_t times = 0;
        std::uint32_t events = 0;
        // the grid points are at least 0, so the first member begins a time
        int previous = -1;
        for (std::size_t member = 0; member < count; ++member) {
            const unsigned int sample = samples[member];
            const int time = time_index[sample];
            bound[times] = TimeBound{static_cast<std::uint32_t>(member), events, time};
            times += static_cast<std::size_t>(time != previous);
            previous = time;
            events += event_flags[sample];
        }
        bound[times] = TimeBound{static_cast<std::uint32_t>(count), events, previous};
        return times;
    }

    // The compact rows of the set's members, one bit per lane (see LanePlan), and a word more for the
    // lanes' reads of 8 bytes.
    void gather_rows(const std::vector<unsigned int>& usable) {
        gather.prepare(usable, data->feature_stride);
        if (rows.size() < samples->size() * words() + 1) {
            rows.resize(samples->size() * words() + 1);
        }
        gather.gather(data->feature_rows.data(), data->feature_stride, samples->data(), samples->size(), words(),
                      rows.data());
    }

    // The words of a member's compact row.
    std::size_t words() const { return (width + 63) / 64; }

    // The members first to end, all of one time, counted per lane from the bytes of their rows onto the end
    // of `counted`: their numbers with each lane's feature, then their events' (the spare lanes 0), adding
    // only the bytes first_byte to end_byte of their rows (the blocks that hold the lanes' features). The
    // 16-bit counters are emptied into the counts before they can overflow.
    void count_time(std::size_t first, std::size_t end, std::size_t first_byte, std::size_t end_byte) {
        constexpr std::size_t run = 65535;
        const std::vector<unsigned int>& samples = *this->samples;
        const std::size_t stride = data->feature_stride;
        const unsigned char* table = data->feature_rows.data();
        time_events.clear();
        for (std::size_t member = first; member < end; ++member) {
            if (data->event_flags[samples[member]] != 0) {
                time_events.push_back(samples[member]);
            }
        }
        const auto count_into = [&](const unsigned int* members, std::size_t count) {
            const std::size_t at = counted.size();
            counted.resize(at + width, 0);
            for (std::size_t from = 0; from < count; from += run) {
                std::fill(bytes.begin() + first_byte, bytes.begin() + end_byte, 0);
                add_rows(table, stride, members + from, std::min(run, count - from), bytes.data(), first_byte,
                         end_byte);
                for (std::size_t lane = 0; lane < lane_features->size(); ++lane) {
                    counted[at + lane] += bytes[(*lane_features)[lane]];
                }
            }
        };
        count_into(samples.data() + first, end - first);
        count_into(time_events.data(), time_events.size());
    }

    const Dataset* data = nullptr;
    double sample_count = 0.0;
    // The lanes: the usable features, counted up to a multiple of four.
    unsigned int width = 0;
    // The members in time order, and the feature of each lane before the spare ones (the set's usable features).
    const std::vector<unsigned int>* samples = nullptr;
    const std::vector<unsigned int>* lane_features = nullptr;
    // What the lanes read (see LanePlan), and the sides' totals they leave. The steps and rows only grow:
    // the first step_count steps, and the rows of the set's members, are the set's. places[k] = k.
    std::vector<TimeStep> steps;
    std::size_t step_count = 0;
    // A time's first member, the set's events before it and its grid point (see find_times).
    struct TimeBound {
        std::uint32_t first;
        std::uint32_t events_before;
        int time;
    };
    std::vector<TimeBound> bounds;
    std::vector<std::uint32_t> crowded;
    std::vector<std::uint64_t> rows;
    std::vector<unsigned int> places;
    std::vector<std::int32_t> counted;
    std::vector<double> positives;
    std::vector<double> total_in;
    std::vector<double> total_out;
    RowGather gather;
    // Members, or events, of a time per feature, counted from their bytes; the events' samples.
    std::vector<std::uint16_t> bytes;
    std::vector<unsigned int> time_events;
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

FeatureBits::FeatureBits(std::vector<unsigned int> features)
    : listed(std::move(features)), row_words(listed.size() / 64 + 1) {
    const Dataset& data = State::dataset;
    const std::size_t samples = data.size();
    // a word more than the rows need, so that 8 bytes can be read from any byte of a row
    words.assign(samples * row_words + 1, 0);
    for (std::size_t sample = 0; sample < samples; ++sample) {
        const unsigned char* source = data.feature_rows.data() + sample * data.feature_stride;
        std::uint64_t* row = words.data() + sample * row_words;
        for (std::size_t k = 0; k < listed.size(); ++k) {
            row[k / 64] |= static_cast<std::uint64_t>(source[listed[k]]) << (k % 64);
        }
    }
}

void LastSplit::score_sides(const Bitmask& capture, const unsigned int* offered, std::size_t count, unsigned int least,
                            SidesHolding rule, SideScores& into, const FeatureBits* bits, const unsigned int* known) {
    const Dataset& data = State::dataset;
    thread_local SetFeatures set;
    set.read_members(data, capture, offered, count, known);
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
    if (bits != nullptr && scored.size() == count) {
        lanes.score(data, set, bits, static_cast<unsigned int>(offered - bits->features().data()));
    } else {
        lanes.score(data, set);
    }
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
    const Outcome outcome{task.base_objective(), best_of(capture, task.base_objective())};
    State::graph.last_split_outcomes.insert(capture, task.recipe(), outcome);
    task.settle(outcome.optimum);
}

float LastSplit::optimum(const Bitmask& capture, float base_objective) {
    Outcome outcome{};
    return find_outcome(capture, outcome) ? outcome.optimum : best_of(capture, base_objective);
}
