// Solving a root three or four splits above the leaves in bulk (see the class). Extraction finds its optimal
// trees through the children it settles, reading what the step settled below them (see settled_optimum).
#include "last_three_splits.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "configuration.hpp"
#include "last_split.hpp"
#include "partial_results.hpp"
#include "signed_feature.hpp"
#include "state.hpp"
#include "task.hpp"
#include "zeroed_array.hpp"

namespace {

// How large a root solved in bulk may be. Three levels of splits: the table of its triples of features takes
// 64 bytes per triple (about 43 MiB for 160 features), so a root of up to 160 features is solved in bulk, and
// a larger one while its table takes at most 128 MiB (232 features) and a quarter of the memory limit: each set
// cut by three features is then scored once, where searching the root's sides one at a time scores it three
// times (a 10,000-row table with 173 features: 17 s against 33 s), but a fit whose limit leaves less memory
// still searches them. Four levels: the table of their quadruples takes 64 bytes per quadruple (about 100 MiB
// for 80), which a training on the same data keeps with the triples.
constexpr std::size_t most_features = 160;
constexpr std::size_t most_table_bytes = std::size_t(128) << 20;
constexpr std::size_t most_features_four_levels = 80;

// One side of a split on a feature, as a feature index into the usable features and a sign (1: with it).
struct Cut {
    std::size_t feature;
    unsigned int sign;
};

// The sets cut by one, two and three usable features (indices a < b < c, each with or without), with their
// sizes and leaf losses.
class CutTable {
public:
    // With `quadruples`, also the leaf losses of the sets cut by four features.
    CutTable(std::size_t features, bool quadruples)
        : features(features),
          pair_sizes(4 * features * features),
          pair_losses(4 * features * features),
          triple_sizes(8 * triples(features)),
          triple_losses(8 * triples(features)),
          quadruple_losses(quadruples ? 16 * choose4(features) : 0) {
        std::fill(quadruple_losses.begin(), quadruple_losses.end(), std::numeric_limits<float>::infinity());
        for (std::size_t x = 0; x < features; ++x) {
            mirrored_choose2s.push_back(choose2(mirrored(x)));
            mirrored_choose3s.push_back(choose3(mirrored(x)));
            mirrored_choose4s.push_back(choose4(mirrored(x)));
        }
    }

    // The bytes of the values of the table of `features` features.
    static std::size_t value_bytes(std::size_t features, bool quadruples) {
        const std::size_t entry = sizeof(unsigned int) + sizeof(float);
        return 4 * features * features * entry + 8 * triples(features) * entry
               + (quadruples ? 16 * choose4(features) * sizeof(float) : 0);
    }
    // The bytes that the constructor maps for that table: its values' bytes, each array's rounded up to the
    // pages it is mapped in (see ZeroedArray).
    static std::size_t mapped_bytes(std::size_t features, bool quadruples) {
        const std::size_t pairs = 4 * features * features;
        return ZeroedArray<unsigned int>::mapped_bytes(pairs) + ZeroedArray<float>::mapped_bytes(pairs)
               + ZeroedArray<unsigned int>::mapped_bytes(8 * triples(features))
               + ZeroedArray<float>::mapped_bytes(8 * triples(features))
               + ZeroedArray<float>::mapped_bytes(quadruples ? 16 * choose4(features) : 0);
    }
    // What an instance maps.
    std::size_t mapped_bytes() const {
        return pair_sizes.bytes() + pair_losses.bytes() + triple_sizes.bytes() + triple_losses.bytes()
               + quadruple_losses.bytes();
    }

    std::size_t pair(Cut first, Cut second) const {
        if (first.feature > second.feature) {
            std::swap(first, second);
        }
        return ((first.feature * 2 + first.sign) * features + second.feature) * 2 + second.sign;
    }
    // The places of the sets cut by `first` and `second` (first.feature < second.feature) and by feature
    // `third` (neither of them), without it and with it: a triple's place is its rank (see triple_place),
    // times 8 for its signs, taken in the triple's sorted order (the least feature's sign the highest bit).
    std::pair<std::size_t, std::size_t> triple_sides(Cut first, Cut second, std::size_t third) const {
        std::size_t without;
        std::size_t sign_step;
        if (third < first.feature) {
            without = triple_place(third, first.feature, second.feature) + first.sign * 2 + second.sign;
            sign_step = 4;
        } else if (third < second.feature) {
            without = triple_place(first.feature, third, second.feature) + first.sign * 4 + second.sign;
            sign_step = 2;
        } else {
            without = triple_place(first.feature, second.feature, third) + first.sign * 4 + second.sign * 2;
            sign_step = 1;
        }
        return {without, without + sign_step};
    }
    // The place of the sets cut by features a < b < c, all without them. Triples are ranked by their least
    // feature first, so those of each least feature lie in one block, and within it by their middle and then
    // their greatest feature, each descending: the rank of {a, b, c} is the combinatorial number of the
    // mirrored features {n-1-c < n-1-b < n-1-a}. The bulk step writes a set's sides on consecutive
    // features to consecutive places, and the settlement reads a least feature's block in one pass.
    std::size_t triple_place(std::size_t a, std::size_t b, std::size_t c) const {
        return (mirrored_choose3s[a] + mirrored_choose2s[b] + mirrored(c)) * 8;
    }
    // Calls visit(b, c, place) for every triple of features a < b < c, place being triple_place(a, b, c), in
    // the order of their places.
    template <typename Visit>
    void for_each_triple_from(std::size_t a, const Visit& visit) const {
        if (a + 2 >= features) {
            return;
        }
        std::size_t place = triple_place(a, features - 2, features - 1);
        for (std::size_t b = features - 1; b-- > a + 1;) {
            for (std::size_t c = features; c-- > b + 1;) {
                visit(b, c, place);
                place += 8;
            }
        }
    }
    // Where the sets cut by features first < second < third and by a fourth feature (none of theirs) lie: the
    // place of the sorted four without their signs (ranked as the triples are, times 16), and the bit that
    // each one's sign adds (the least feature's the highest).
    struct QuadrupleLayout {
        std::size_t base;
        std::size_t bits[3];
        std::size_t fourth_bit;
    };
    QuadrupleLayout quadruple_layout(std::size_t first, std::size_t second, std::size_t third,
                                     std::size_t fourth) const {
        if (fourth > third) {
            return {quadruple_place(first, second, third, fourth), {8, 4, 2}, 1};
        }
        if (fourth > second) {
            return {quadruple_place(first, second, fourth, third), {8, 4, 1}, 2};
        }
        if (fourth > first) {
            return {quadruple_place(first, fourth, second, third), {8, 2, 1}, 4};
        }
        return {quadruple_place(fourth, first, second, third), {4, 2, 1}, 8};
    }
    // The place of the sets cut by features a < b < c < d, all without them (ranked as the triples are).
    std::size_t quadruple_place(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
        return (mirrored_choose4s[a] + mirrored_choose3s[b] + mirrored_choose2s[c] + mirrored(d)) * 16;
    }
    // Calls visit(b, c, d, place) for every quadruple of features a < b < c < d, place being
    // quadruple_place(a, b, c, d), in the order of their places.
    template <typename Visit>
    void for_each_quadruple_from(std::size_t a, const Visit& visit) const {
        if (a + 3 >= features) {
            return;
        }
        std::size_t place = quadruple_place(a, features - 3, features - 2, features - 1);
        for (std::size_t b = features - 2; b-- > a + 1;) {
            for (std::size_t c = features - 1; c-- > b + 1;) {
                for (std::size_t d = features; d-- > c + 1;) {
                    visit(b, c, d, place);
                    place += 16;
                }
            }
        }
    }

    const std::size_t features;
    ZeroedArray<unsigned int> pair_sizes;
    ZeroedArray<float> pair_losses;
    ZeroedArray<unsigned int> triple_sizes;
    ZeroedArray<float> triple_losses;
    // The leaf loss of each set cut by four features, or infinity when it holds too few samples to be a side
    // of any split (or was never scored, being within a set that small). Empty without four levels.
    ZeroedArray<float> quadruple_losses;

private:
    // (n-1-x) choose 2, 3 and 4 for every feature x: the terms of a rank (see triple_place).
    std::vector<std::size_t> mirrored_choose2s;
    std::vector<std::size_t> mirrored_choose3s;
    std::vector<std::size_t> mirrored_choose4s;

    std::size_t mirrored(std::size_t feature) const { return features - 1 - feature; }
    static std::size_t choose2(std::size_t n) { return n * (n - 1) / 2; }
    static std::size_t choose3(std::size_t n) { return n < 3 ? 0 : n * (n - 1) * (n - 2) / 6; }
    static std::size_t choose4(std::size_t n) { return n < 4 ? 0 : n * (n - 1) * (n - 2) * (n - 3) / 24; }
    static std::size_t triples(std::size_t n) { return choose3(n); }
};

void stop_if_asked() {
    if (State::stopping.load(std::memory_order_relaxed)) {
        throw SearchStopped();
    }
}

// Calls step(i) for every i below `count`, the i's taken in turn by up to as many threads as the search has
// workers (this one included), giving up at a stop; the first failure of any thread is rethrown here once
// all have ended. A thread the system refuses leaves its share to the others.
template <typename Step>
void in_parallel(std::size_t count, const Step& step) {
    const unsigned int cores = std::max(std::thread::hardware_concurrency(), 1u);
    const std::size_t threads = std::min<std::size_t>({Configuration::worker_limit, cores, count});
    std::atomic<std::size_t> next{0};
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto work = [&] {
        try {
            for (std::size_t i = next++; i < count; i = next++) {
                stop_if_asked();
                step(i);
            }
        } catch (...) {
            next = count;  // the others stop after their current step
            const std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure) {
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

}  // namespace

bool LastThreeSplits::holds(std::size_t features, int levels) {
    if (levels == 4) {
        return features <= most_features_four_levels;
    }
    if (features <= most_features) {
        return true;
    }
    const std::size_t bytes = CutTable::value_bytes(features, false);
    const std::size_t limit = static_cast<std::size_t>(Configuration::memory_limit) << 20;
    return bytes <= most_table_bytes && (limit == 0 || bytes <= limit / 4);
}

std::size_t LastThreeSplits::table_bytes(std::size_t features, int levels) {
    return CutTable::mapped_bytes(features, levels == 4);
}

namespace {

// The root's usable features and the sizes and leaf losses of the sets they cut, one, two and three (with
// `quadruples`, four) at a time: what the bulk step scores, which no regularization changes.
struct RootCuts {
    RootCuts(const Bitmask& offered, unsigned int least, std::size_t usable_count, bool quadruples)
        : offered(offered), least(least), quadruples(quadruples), table(usable_count, quadruples) {}

    // True when they are the cuts of a root with these features and this least number of samples in a leaf,
    // and hold the sets cut by four features when `four` asks for them.
    bool scored_for(const Bitmask& features, unsigned int least_members, bool four) const {
        return least == least_members && offered == features && (quadruples || !four);
    }

    std::size_t bytes() const {
        return sizeof(RootCuts) + usable.capacity() * sizeof(unsigned int) +
               single_losses.capacity() * sizeof(float) + single_sizes.capacity() * sizeof(unsigned int) +
               table.mapped_bytes();
    }

    // The root's features and the least number of samples in a leaf they were scored for.
    const Bitmask offered;
    const unsigned int least;
    // Whether the table holds the sets cut by four features.
    const bool quadruples;
    // The features whose split of the root leaves both sides at least minimum_captured_points samples.
    std::vector<unsigned int> usable;
    // The root's sides, at 2a without usable feature a and 2a + 1 with it.
    std::vector<float> single_losses;
    std::vector<unsigned int> single_sizes;
    CutTable table;
};

// The cuts of the last root solved in bulk, kept for the next training on the same data (see State); only
// the worker that takes the root's step reads or replaces them.
std::shared_ptr<const RootCuts> kept_cuts;

// What the last step in bulk settled, for extraction to read (see LastThreeSplits::settled_optimum): the best
// objective of each set cut by two of the root's usable features, and by three with four levels, at the
// regularization of that training. Dropped once extraction is done, by the next step, and with the cuts.
struct SettledOptima {
    std::shared_ptr<const RootCuts> cuts;
    float regularization;
    std::vector<float> pair_optima;
    std::vector<float> triple_optima;
};
std::unique_ptr<const SettledOptima> settled_optima;

// Told of each usable feature a, in order and one call at a time, once every set cut by usable features of
// which the least is at most a is scored (a call may tell of several features at once: those up to a).
using Reached = std::function<void(const RootCuts&, std::size_t)>;

// Tells `reached` of the features whose sets are scored, as the passes that score them end, the passes
// numbered in the order they are taken. The thread that ends a pass tells what that completes; one that
// finds another thread telling leaves it to that one, which looks again once it is done, or to the call of
// tell_ended after every pass.
class PassOrder {
public:
    // Feature a is told of once the first needed[a] passes of the order have ended (needed ascends in a).
    PassOrder(const RootCuts& cuts, const Reached& reached, std::vector<std::size_t> needed)
        : cuts(cuts), reached(reached), needed(std::move(needed)), ended(this->needed.size()) {
        for (std::atomic<bool>& flag : ended) {
            flag = false;
        }
    }

    void end(std::size_t pass) {
        ended[pass] = true;
        tell_ended();
    }

    void tell_ended() {
        do {
            const std::unique_lock<std::mutex> lock(telling, std::try_to_lock);
            if (!lock.owns_lock()) {
                return;
            }
            std::size_t through = ended_through;
            while (through < ended.size() && ended[through]) {
                ++through;
            }
            ended_through = through;
            std::size_t told = next;
            while (told < needed.size() && needed[told] <= through) {
                ++told;
            }
            if (told > next) {
                reached(cuts, told - 1);
                next = told;
            }
        } while (ended_through < ended.size() && ended[ended_through]);
    }

private:
    const RootCuts& cuts;
    const Reached& reached;
    const std::vector<std::size_t> needed;
    std::vector<std::atomic<bool>> ended;
    std::mutex telling;
    // The passes of the order ended without a gap, and the first feature not yet told of.
    std::atomic<std::size_t> ended_through{0};
    std::atomic<std::size_t> next{0};
};

// The sides of a set's splits on the features after `after`, as one pass over the set scored them: the lane of
// feature x is x - after - 1. Two equal sets have the very same sides, lane by lane: a lane's arithmetic reads
// its own bits and the set's members only, whatever the other lanes of the pass.
struct ScoredSides {
    const LastSplit::SideScores* scores;
    std::size_t after;

    unsigned int with(std::size_t x) const { return scores->positives[x - after - 1]; }
    float negative(std::size_t x) const { return scores->negative[x - after - 1]; }
    float positive(std::size_t x) const { return scores->positive[x - after - 1]; }
};

// Scores the sets that the root's usable features cut, one, two and three (with `quadruples`, four) at a time,
// telling `reached` of the features as their sets are scored.
std::unique_ptr<const RootCuts> score_cuts(const Task& task, bool quadruples, const Reached& reached) {
    const Dataset& data = State::dataset;
    const unsigned int least = std::max(Configuration::minimum_captured_points, 1u);
    const Bitmask& root = task.capture_set();

    // the usable features: each side of the root's split holds at least `least` samples
    std::vector<unsigned int> offered;
    for_each_member(task.feature_set(), [&](unsigned int j) { offered.push_back(j); });
    LastSplit::SideScores scores;
    LastSplit::score_sides(root, offered.data(), offered.size(), least, LastSplit::SidesHolding::both, scores);
    std::vector<unsigned int> usable_features;
    std::vector<float> single_losses;
    std::vector<unsigned int> single_sizes;
    for (std::size_t index = 0; index < offered.size(); ++index) {
        const unsigned int with = scores.positives[index];
        if (std::min(with, scores.members - with) < least) {
            continue;
        }
        usable_features.push_back(offered[index]);
        single_losses.insert(single_losses.end(), {scores.negative[index], scores.positive[index]});
        single_sizes.insert(single_sizes.end(), {scores.members - with, with});
    }
    const std::size_t count = usable_features.size();
    auto cuts = std::make_unique<RootCuts>(task.feature_set(), least, count, quadruples);
    cuts->usable = std::move(usable_features);
    cuts->single_losses = std::move(single_losses);
    cuts->single_sizes = std::move(single_sizes);
    const std::vector<unsigned int>& usable = cuts->usable;
    CutTable& table = cuts->table;

    // Which sets are walked, and for which features. Every set cut by k + 1 features (three at depth budget 4,
    // four at 5) is scored once, as a side of a split of a set cut by k of them. A walk costs about as much to
    // plan (list the set's times, count its members per feature) as a few of its lanes, and lanes come in
    // fours, so fewer walks with more lanes each cost less. The features fall in two halves, the early
    // [0, split) and the late [split, count); a walk scores the features after its set's last feature in the
    // row order of its half: early, the later early features then the late ones (`bits`); late, the later
    // late features then the early ones (`late_bits`).
    // - Depth budget 4: a set cut by two features of one half is walked, of two early or two late ones; any
    //   three features hold two of one half, so with halves of equal size half as many sets are walked, with
    //   twice the lanes each.
    // - Depth budget 5: a set cut by three features a < b < c is walked when a and b share a half (not when a
    //   is early and b late): four features a < b < c < d with a early and b, c, d late are scored from the
    //   late b, c, d, and the others from their three least (a and b early, or all late), as before. About
    //   three walks in eight are saved. Its sets cut by two features are all walked, on the features after
    //   them.
    // An early feature's sets are all scored only once every late pass has ended (see `passes` below), so a
    // search stopped in the step settles nothing before. The late half is made the last third of the features
    // at depth budget 4 (44 % of the walks saved instead of 50 %; the late passes about a quarter of the lanes
    // instead of a half) and the last half at 5 (the late passes about 31 % of the lanes).
    const std::size_t split = count - (quadruples ? count / 2 : count / 3);
    std::vector<unsigned int> late_first(usable.begin() + static_cast<std::ptrdiff_t>(split), usable.end());
    late_first.insert(late_first.end(), usable.begin(), usable.begin() + static_cast<std::ptrdiff_t>(split));
    const FeatureBits bits(usable);
    const FeatureBits late_bits(std::move(late_first));
    // The features after usable feature x in the row order of the early or the late half: lanes[0, count) of
    // rows->features() from `first`. Its first `ascending` lanes are the usable features x + 1, x + 2, ...;
    // the others (in a late tail after a late feature) the early features 0, 1, ...
    struct Tail {
        const FeatureBits* rows;
        std::size_t first;
        std::size_t count;
        std::size_t ascending;
        const unsigned int* features() const { return rows->features().data() + first; }
    };
    const auto tail_after = [&](std::size_t x, bool late) {
        if (!late) {
            return Tail{&bits, x + 1, count - x - 1, count - x - 1};
        }
        const std::size_t first = x < split ? count - split + x + 1 : x - split + 1;
        return Tail{&late_bits, first, count - first, std::min(count - first, count - x - 1)};
    };
    const auto walk = [&](const Bitmask& set, const Tail& tail, LastSplit::SideScores& into,
                          const unsigned int* known = nullptr) {
        LastSplit::score_sides(set, tail.features(), tail.count, least, LastSplit::SidesHolding::either, into,
                               tail.rows, known);
    };
    // The members with each feature of an early tail of a set whose sibling (the other side of its last cut)
    // was scored on that tail into `sibling`: its parent's, which `parent` scored on a tail holding it, less
    // the sibling's, instead of a pass over the set's words, or its members' rows, for each feature.
    const auto known_by_subtraction = [](const Tail& tail, const ScoredSides& parent,
                                         const LastSplit::SideScores& sibling, std::vector<unsigned int>& known) {
        known.resize(tail.count);
        for (std::size_t lane = 0; lane < tail.count; ++lane) {
            known[lane] = parent.with(tail.first + lane) - sibling.positives[lane];
        }
        return known.data();
    };

    // Each set cut by three features a < b < c (within `pair`, cut by the first two) with a and b in one half
    // scores its sides on the features after c in that half's order, into the leaf losses of the sets cut by
    // four. A set smaller than `least` is no side of any usable split, nor is any set within it: its
    // quadruples stay infinite. An early set as large as `pair` is `pair` itself, whose sides on the features
    // after c its own pass scored already.
    const auto score_quadruples = [&](Cut first, Cut second, const Bitmask& pair, const ScoredSides& pair_sides,
                                      Bitmask& triple, LastSplit::SideScores& triples,
                                      std::vector<unsigned int>& known) {
        const bool late = first.feature >= split;
        if (!late && second.feature >= split) {
            return;
        }
        for (std::size_t c = second.feature + 1; c < count; ++c) {
            const Tail tail = tail_after(c, late);
            if (tail.count == 0) {
                continue;
            }
            const auto places = table.triple_sides(first, second, c);
            // whether `triples` holds the early side without c, walked on this tail
            bool sibling_walked = false;
            for (const unsigned int sign_c : {0u, 1u}) {
                const unsigned int size = table.triple_sizes[sign_c == 1 ? places.second : places.first];
                if (size < least) {
                    continue;
                }
                // the lane of each feature after c, and the pass that scored it
                ScoredSides sides{&triples, tail.first - 1};
                if (!late && size == pair_sides.scores->members) {
                    sides = pair_sides;
                } else {
                    triple = pair;
                    data.subset(usable[c], sign_c == 1, triple);
                    walk(triple, tail, triples,
                         sibling_walked ? known_by_subtraction(tail, pair_sides, triples, known) : nullptr);
                    sibling_walked = !late;
                }
                // the leaf losses of the sides of a lane's split on d, without d at `place` and with it at
                // `place + bit`, where the side is large enough to be a side of a usable split
                const auto record = [&](std::size_t lane, std::size_t place, std::size_t bit) {
                    const unsigned int with = sides.with(tail.first + lane);
                    if (sides.scores->members - with >= least) {
                        table.quadruple_losses[place] = sides.negative(tail.first + lane);
                    }
                    if (with >= least) {
                        table.quadruple_losses[place + bit] = sides.positive(tail.first + lane);
                    }
                };
                const std::size_t a = first.feature;
                const std::size_t b = second.feature;
                const std::size_t later_signs = first.sign * 8 + second.sign * 4 + sign_c * 2;
                for (std::size_t lane = 0; lane < tail.ascending; ++lane) {
                    record(lane, table.quadruple_place(a, b, c, c + 1 + lane) + later_signs, 1);
                }
                const std::size_t earlier_signs = first.sign * 4 + second.sign * 2 + sign_c;
                for (std::size_t lane = tail.ascending; lane < tail.count; ++lane) {
                    record(lane, table.quadruple_place(lane - tail.ascending, a, b, c) + earlier_signs, 8);
                }
            }
        }
    };

    // The sets cut by feature a, then by two features a < b (at depth budget 4, of a's half), each scoring its
    // sides on the features after it. Each a writes only the entries of its own sets (each set is scored from
    // one set only), so the a's are shared out among as many threads as the search has workers (the others
    // have nothing to do while the root takes its step).
    const auto score_from = [&](std::size_t a) {
        Bitmask single(root);
        Bitmask pair(root);
        Bitmask triple(root);
        LastSplit::SideScores singles;
        LastSplit::SideScores pairs;
        LastSplit::SideScores triples;
        std::vector<unsigned int> known;
        // at depth budget 4 the sets cut by two features are walked in their half's order
        const bool late = !quadruples && a >= split;
        for (const unsigned int sign_a : {0u, 1u}) {
            single = root;
            data.subset(usable[a], sign_a == 1, single);
            // a set cut by two or three features is a side of some usable split as soon as it holds `least`
            // members, whatever the size of its sibling here
            walk(single, tail_after(a, false), singles);
            for (std::size_t b = a + 1; b < count; ++b) {
                const unsigned int with = singles.positives[b - a - 1];
                for (const unsigned int sign_b : {0u, 1u}) {
                    const std::size_t key = table.pair({a, sign_a}, {b, sign_b});
                    table.pair_sizes[key] = sign_b == 1 ? with : singles.members - with;
                    table.pair_losses[key] = sign_b == 1 ? singles.positive[b - a - 1] : singles.negative[b - a - 1];
                }
            }
            for (std::size_t b = a + 1; b < count && (quadruples || late || b < split); ++b) {
                const Tail tail = tail_after(b, late);
                if (tail.count == 0) {
                    continue;
                }
                // whether `pairs` holds the early side without b, walked on this tail
                bool sibling_walked = false;
                for (const unsigned int sign_b : {0u, 1u}) {
                    // a set smaller than `least` is no side of any usable split, nor is any set within it
                    const unsigned int pair_size = table.pair_sizes[table.pair({a, sign_a}, {b, sign_b})];
                    if (pair_size < least) {
                        continue;
                    }
                    pair = single;
                    data.subset(usable[b], sign_b == 1, pair);
                    // an early set as large as `single` is `single` itself (it lies within this side of b),
                    // whose pass scored its sides on every feature after a, so on those after b
                    ScoredSides sides{&pairs, tail.first - 1};
                    if (!late && pair_size == singles.members) {
                        sides = ScoredSides{&singles, a};
                    } else {
                        walk(pair, tail, pairs,
                             sibling_walked ? known_by_subtraction(tail, ScoredSides{&singles, a}, pairs, known)
                                            : nullptr);
                        sibling_walked = !late;
                    }
                    // the sides of a lane's split on c, without c at `place` and with it at `place + bit`
                    const auto record = [&](std::size_t lane, std::size_t place, std::size_t bit) {
                        const unsigned int with = sides.with(tail.first + lane);
                        table.triple_sizes[place] = sides.scores->members - with;
                        table.triple_losses[place] = sides.negative(tail.first + lane);
                        table.triple_sizes[place + bit] = with;
                        table.triple_losses[place + bit] = sides.positive(tail.first + lane);
                    };
                    for (std::size_t lane = 0; lane < tail.ascending; ++lane) {
                        record(lane, table.triple_place(a, b, b + 1 + lane) + sign_a * 4 + sign_b * 2, 1);
                    }
                    for (std::size_t lane = tail.ascending; lane < tail.count; ++lane) {
                        record(lane, table.triple_place(lane - tail.ascending, a, b) + sign_a * 2 + sign_b, 4);
                    }
                    if (quadruples) {
                        score_quadruples({a, sign_a}, {b, sign_b}, pair, sides, triple, triples, known);
                    }
                }
            }
        }
    };
    // The late passes first: a set cut by an early feature and two (with four levels, three) late ones is
    // scored by a late pass, so an early feature's sets are all scored once every late pass and the early
    // ones up to it have ended, and a late feature's once every pass has.
    std::vector<std::size_t> passes;
    std::vector<std::size_t> needed;
    for (std::size_t a = split; a < count; ++a) {
        passes.push_back(a);
    }
    for (std::size_t a = 0; a < split; ++a) {
        passes.push_back(a);
        needed.push_back(count - split + a + 1);
    }
    needed.resize(count, count);
    PassOrder order(*cuts, reached, std::move(needed));
    in_parallel(count, [&](std::size_t pass) {
        score_from(passes[pass]);
        order.end(pass);
    });
    order.tell_ended();
    return cuts;
}

// The best objectives of the sets the root's cuts make, at this training's regularization, read from the table a
// least feature at a time (settle): with four levels, of each set cut by three features, then of each set cut by
// two, then of each side of the root. Each feature settled makes the root's split on it exact, and its outcome is
// published (PartialResults): the best tree found, and a lower bound on the optimum.
class Settlement {
public:
    Settlement(const RootCuts& cuts, float root_leaf)
        : cuts(cuts),
          table(cuts.table),
          count(cuts.usable.size()),
          least(cuts.least),
          regularization(Configuration::regularization),
          root_leaf(root_leaf),
          triple_optima(cuts.quadruples ? table.triple_sizes.size() : 0, std::numeric_limits<float>::infinity()),
          pair_optima(table.pair_losses.size(), std::numeric_limits<float>::infinity()),
          side_optima(2 * count, 0.0f),
          reachable(2 * count, 0.0f),
          unsettled_bounds(count + 1, std::numeric_limits<float>::infinity()) {
        // Proof that the root's split on an unsettled feature a costs at least unsettled_bounds[a]'s term: a side
        // of the root costs its leaf, or a split into two sets each of which costs at least the regularization
        // (its leaf's loss, a sum of weighted squares, is never negative, and so is every deeper leaf's), and
        // rounded float sums are monotone in their terms: the side costs at least min(its leaf, 2 * regularization),
        // and the split the rounded sum of its two sides' bounds.
        for (std::size_t side = 0; side < 2 * count; ++side) {
            reachable[side] = leaf(cuts.single_losses[side]);
        }
        for (std::size_t a = count; a-- > 0;) {
            const float bound = std::min(leaf(cuts.single_losses[2 * a]), 2 * regularization) +
                                std::min(leaf(cuts.single_losses[2 * a + 1]), 2 * regularization);
            unsettled_bounds[a] = std::min(unsettled_bounds[a + 1], bound);
        }
    }

    // Settles the sets whose least usable feature is `a` and both sides of the root's split on `a`, then
    // publishes. Needs every set cut by a feature up to `a` scored, and every feature before `a` settled.
    // A set's best split is the least over its features of the sums of their sides' objectives; each set of
    // sides is read once, when its least feature settles, and offers its sums to all the sets it splits (a
    // least over the same sums, whatever their order), so a set's best split is complete once every set
    // within it whose least feature comes first has been read, which is by the time its own least settles.
    void settle(std::size_t a) {
        if (cuts.quadruples) {
            offer_quadruples(a);
            settle_triples(a);
        }
        offer_triples(a);
        settle_pairs(a);
        for (const unsigned int sign : {0u, 1u}) {
            side_optima[2 * a + sign] = side_optimum(a, sign);
        }
        publish(a);
    }

    // The best objective of the side of the root without (sign 0) or with usable feature a, once a is settled.
    float side(std::size_t a, unsigned int sign) const { return side_optima[2 * a + sign]; }

    // The best objectives of the sets cut by two and three features, once every feature is settled, for
    // extraction; the settlement is spent.
    void hand_over(std::vector<float>& pairs, std::vector<float>& triples) {
        pairs = std::move(pair_optima);
        triples = std::move(triple_optima);
    }

private:
    float leaf(float loss) const { return regularization + loss; }
    // Whether the search would split a set at all: not one too small to split, nor one whose leaf loss the
    // regularization already matches (as a task decides when it is created).
    bool splits(unsigned int size, float loss) const { return size >= 2 * least && regularization < loss; }

    // Of the sets cut by some features, numbered by their signs (the least feature's the highest bit), the one
    // numbered `signs` among those cut by all but the feature whose sign is `bit`, without that feature.
    static constexpr unsigned int without(unsigned int signs, unsigned int bit) {
        return ((signs & ~(bit - 1)) << 1) | (signs & (bit - 1));
    }

    // The sets cut by features a < b < c < d, read in one pass over the quadruples whose least feature is
    // `a`, offer their sums as the splits of the sets cut by three of those features on the fourth, into
    // triple_optima, infinite until then (an infinite side is too small, so the split is not usable: the sum
    // stays infinite and never wins).
    void offer_quadruples(std::size_t a) {
        stop_if_asked();
        const ZeroedArray<float>& losses = table.quadruple_losses;
        table.for_each_quadruple_from(a, [&](std::size_t b, std::size_t c, std::size_t d, std::size_t place) {
            float objectives[16];
            for (std::size_t entry = 0; entry < 16; ++entry) {
                objectives[entry] = leaf(losses[place + entry]);
            }
            offer_to_triple<1>(objectives, table.triple_place(a, b, c));
            offer_to_triple<2>(objectives, table.triple_place(a, b, d));
            offer_to_triple<4>(objectives, table.triple_place(a, c, d));
            offer_to_triple<8>(objectives, table.triple_place(b, c, d));
        });
    }
    // Offers the splits on the feature whose sign is `bit` of the sets of a quadruple, to the eight sets cut by
    // its other three features at `place`.
    template <unsigned int bit>
    void offer_to_triple(const float (&objectives)[16], std::size_t place) {
        for (unsigned int signs = 0; signs < 8; ++signs) {
            const float split = objectives[without(signs, bit)] + objectives[without(signs, bit) + bit];
            triple_optima[place + signs] = std::min(triple_optima[place + signs], split);
        }
    }

    // The best objective of each set cut by features a < b < c: its leaf, or its best split.
    void settle_triples(std::size_t a) {
        table.for_each_triple_from(a, [&](std::size_t, std::size_t, std::size_t place) {
            for (std::size_t key = place; key < place + 8; ++key) {
                const float loss = table.triple_losses[key];
                triple_optima[key] =
                    splits(table.triple_sizes[key], loss) ? std::min(leaf(loss), triple_optima[key]) : leaf(loss);
            }
        });
    }

    // The place of the set cut by features a < b < c with `signs` (a's the highest bit).
    std::size_t triple_place(std::size_t a, std::size_t b, std::size_t c, unsigned int signs) const {
        return table.triple_place(a, b, c) + signs;
    }

    // The best objective of a set cut by three features, as a side of a split of a set cut by two.
    float triple_objective(std::size_t place) const {
        return cuts.quadruples ? triple_optima[place] : leaf(table.triple_losses[place]);
    }

    // The sets cut by features a < b < c, read in one pass over the triples whose least feature is `a`, offer
    // their sums as the splits of the sets cut by two of those features on the third, into pair_optima,
    // infinite until then. A split with a side smaller than `least` is not usable: such a side is offered as
    // infinite, so that the sum is infinite and never wins.
    void offer_triples(std::size_t a) {
        table.for_each_triple_from(a, [&](std::size_t b, std::size_t c, std::size_t place) {
            float objectives[8];
            for (std::size_t entry = 0; entry < 8; ++entry) {
                objectives[entry] = table.triple_sizes[place + entry] >= least
                                        ? triple_objective(place + entry)
                                        : std::numeric_limits<float>::infinity();
            }
            offer_to_pair<1>(objectives, a, b);
            offer_to_pair<2>(objectives, a, c);
            offer_to_pair<4>(objectives, b, c);
        });
    }
    // Offers the splits on the feature whose sign is `bit` of the sets of a triple, to the four sets cut by its
    // other two features x < y.
    template <unsigned int bit>
    void offer_to_pair(const float (&objectives)[8], std::size_t x, std::size_t y) {
        for (unsigned int signs = 0; signs < 4; ++signs) {
            const float split = objectives[without(signs, bit)] + objectives[without(signs, bit) + bit];
            float& best = pair_optima[table.pair({x, signs >> 1}, {y, signs & 1u})];
            best = std::min(best, split);
        }
    }

    // The best objective of each set cut by features a < b: its leaf, or its best split.
    void settle_pairs(std::size_t a) {
        for (std::size_t b = a + 1; b < count; ++b) {
            for (const unsigned int sign_a : {0u, 1u}) {
                for (const unsigned int sign_b : {0u, 1u}) {
                    const std::size_t key = table.pair({a, sign_a}, {b, sign_b});
                    const float loss = table.pair_losses[key];
                    pair_optima[key] = splits(table.pair_sizes[key], loss) ? std::min(leaf(loss), pair_optima[key])
                                                                           : leaf(loss);
                }
            }
        }
    }

    // A side of the root: its leaf, or a split whose two sides take their best objectives.
    float side_optimum(std::size_t a, unsigned int sign) const {
        const float loss = cuts.single_losses[2 * a + sign];
        float best = leaf(loss);
        if (!splits(cuts.single_sizes[2 * a + sign], loss)) {
            return best;
        }
        for (std::size_t b = 0; b < count; ++b) {
            if (b == a) {
                continue;
            }
            const std::size_t without = table.pair({a, sign}, {b, 0});
            const std::size_t with = table.pair({a, sign}, {b, 1});
            if (std::min(table.pair_sizes[without], table.pair_sizes[with]) < least) {
                continue;
            }
            best = std::min(best, pair_optima[without] + pair_optima[with]);
        }
        return best;
    }

    // The root's split on `a` is now exact, summed as the root's bounds will sum it (its negative side first).
    // The root costs at least the least of its leaf, its exact splits and the bounds of the others (see
    // unsettled_bounds); the search later takes the least of its leaf and all its exact splits, so this bound
    // never passes the optimum it reports.
    // The trees published are the best of those whose every set is scored: the root's split on a settled
    // feature, or on an unsettled one x whose sides split on settled features only (each such split's two
    // sides, cut by x and a settled feature, are settled), kept side by side in `reachable`.
    void publish(std::size_t a) {
        const float split = side_optima[2 * a] + side_optima[2 * a + 1];
        settled_least = std::min(settled_least, split);
        PartialResults::raise_lower_bound(std::min({root_leaf, settled_least, unsettled_bounds[a + 1]}));
        reachable[2 * a] = side_optima[2 * a];
        reachable[2 * a + 1] = side_optima[2 * a + 1];
        std::size_t best_root = a;
        float best = split;
        for (std::size_t x = a + 1; x < count; ++x) {
            for (const unsigned int sign : {0u, 1u}) {
                reachable[2 * x + sign] = std::min(reachable[2 * x + sign], split_of_side(x, sign, a));
            }
            const float reached = reachable[2 * x] + reachable[2 * x + 1];
            if (reached < best) {
                best = reached;
                best_root = x;
            }
        }
        if (best < PartialResults::upper_bound()) {
            const std::size_t settled = a + 1;
            PartialResults::offer(best, std::make_shared<TreeShape>(cuts.usable[best_root],
                                                                     side_shape(best_root, 0, settled),
                                                                     side_shape(best_root, 1, settled)));
        }
    }

    // The split on settled feature b of the side of the root without (sign 0) or with usable feature x, or
    // infinity where the search would not take it (as side_optimum).
    float split_of_side(std::size_t x, unsigned int sign, std::size_t b) const {
        const std::size_t without = table.pair({x, sign}, {b, 0});
        const std::size_t with = table.pair({x, sign}, {b, 1});
        if (!splits(cuts.single_sizes[2 * x + sign], cuts.single_losses[2 * x + sign]) ||
            std::min(table.pair_sizes[without], table.pair_sizes[with]) < least) {
            return std::numeric_limits<float>::infinity();
        }
        return pair_optima[without] + pair_optima[with];
    }

    // The trees behind the objectives published, found again by the same sums: the side of the root on x takes
    // its leaf, or the split whose sum is `reachable`'s, among the features b with min(x, b) below `settled`.
    std::shared_ptr<const TreeShape> side_shape(std::size_t x, unsigned int sign, std::size_t settled) const {
        const float best = reachable[2 * x + sign];
        if (best == leaf(cuts.single_losses[2 * x + sign])) {
            return std::make_shared<TreeShape>();
        }
        for (std::size_t b = 0; b < count; ++b) {
            if (b != x && std::min(x, b) < settled && split_of_side(x, sign, b) == best) {
                return std::make_shared<TreeShape>(cuts.usable[b], pair_shape({x, sign}, {b, 0}),
                                                   pair_shape({x, sign}, {b, 1}));
            }
        }
        return std::make_shared<TreeShape>();
    }

    std::shared_ptr<const TreeShape> pair_shape(Cut first, Cut second) const {
        if (first.feature > second.feature) {
            std::swap(first, second);
        }
        const std::size_t key = table.pair(first, second);
        const float best = pair_optima[key];
        if (best == leaf(table.pair_losses[key])) {
            return std::make_shared<TreeShape>();
        }
        for (std::size_t c = 0; c < count; ++c) {
            if (c == first.feature || c == second.feature) {
                continue;
            }
            const auto places = table.triple_sides(first, second, c);
            if (std::min(table.triple_sizes[places.first], table.triple_sizes[places.second]) >= least &&
                triple_objective(places.first) + triple_objective(places.second) == best) {
                return std::make_shared<TreeShape>(cuts.usable[c], triple_shape(first, second, {c, 0}),
                                                   triple_shape(first, second, {c, 1}));
            }
        }
        return std::make_shared<TreeShape>();
    }

    static std::size_t quadruple_entry(const CutTable::QuadrupleLayout& layout, std::size_t signs) {
        return layout.base + (signs >> 2) * layout.bits[0] + ((signs >> 1) & 1u) * layout.bits[1] +
               (signs & 1u) * layout.bits[2];
    }
    std::shared_ptr<const TreeShape> triple_shape(Cut first, Cut second, Cut third) const {
        Cut sorted[3] = {first, second, third};
        std::sort(std::begin(sorted), std::end(sorted), [](Cut x, Cut y) { return x.feature < y.feature; });
        const unsigned int signs = sorted[0].sign * 4 + sorted[1].sign * 2 + sorted[2].sign;
        const std::size_t key = triple_place(sorted[0].feature, sorted[1].feature, sorted[2].feature, signs);
        if (!cuts.quadruples || triple_optima[key] == leaf(table.triple_losses[key])) {
            return std::make_shared<TreeShape>();
        }
        const ZeroedArray<float>& losses = table.quadruple_losses;
        for (std::size_t d = 0; d < count; ++d) {
            if (d == sorted[0].feature || d == sorted[1].feature || d == sorted[2].feature) {
                continue;
            }
            const auto layout = table.quadruple_layout(sorted[0].feature, sorted[1].feature, sorted[2].feature, d);
            const std::size_t without = quadruple_entry(layout, signs);
            if (leaf(losses[without]) + leaf(losses[without + layout.fourth_bit]) == triple_optima[key]) {
                return std::make_shared<TreeShape>(cuts.usable[d], std::make_shared<TreeShape>(),
                                                   std::make_shared<TreeShape>());
            }
        }
        return std::make_shared<TreeShape>();
    }

    const RootCuts& cuts;
    const CutTable& table;
    const std::size_t count;
    const unsigned int least;
    const float regularization;
    const float root_leaf;
    std::vector<float> triple_optima;
    std::vector<float> pair_optima;
    std::vector<float> side_optima;
    // Of each side of the root: the best objective of its trees whose every set is settled (see publish).
    std::vector<float> reachable;
    // At a: a lower bound on the root's splits on the usable features from a on, read from their sides' leaves.
    std::vector<float> unsettled_bounds;
    // The least objective of the root's splits on the features settled so far.
    float settled_least = std::numeric_limits<float>::infinity();
};

}  // namespace

std::size_t LastThreeSplits::kept_bytes() { return kept_cuts ? kept_cuts->bytes() : 0; }

void LastThreeSplits::forget() {
    settled_optima.reset();
    kept_cuts.reset();
}

// Why a settled optimum is, to the bit, what solving its set alone gives (LastSplit::solve one split above the
// leaves, LastTwoSplits::solve two above): both take the least of the set's leaf and of its usable splits, a
// split's objective the rounded sum of its sides' objectives, negative side first (LastSplit's lanes, and
// Task::split_bounds over sides solved at their optima); a least is exact whatever the order. Both split the same
// sets (at least twice `least` samples, a leaf loss above the regularization) on the same features (those whose
// sides hold `least` samples each, which the root's usable features include), and the leaf losses are the same
// bits (each lane's arithmetic is that of the set's own walk). LastTwoSplits leaves out the splits whose lower
// bound passes the best one found, but such a split's objective is above that, so its least is the same.
std::optional<float> LastThreeSplits::settled_optimum(const std::vector<int>& cuts) {
    const SettledOptima* settled = settled_optima.get();
    const std::size_t levels = settled == nullptr || !settled->triple_optima.empty() ? 3 : 2;
    if (settled == nullptr || cuts.size() < 2 || cuts.size() > levels ||
        settled->regularization != Configuration::regularization) {
        return std::nullopt;
    }
    const std::vector<unsigned int>& usable = settled->cuts->usable;
    Cut sorted[3];
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        const unsigned int feature = feature_of(cuts[k]);
        const auto found = std::lower_bound(usable.begin(), usable.end(), feature);
        if (found == usable.end() || *found != feature) {
            return std::nullopt;
        }
        sorted[k] = Cut{static_cast<std::size_t>(found - usable.begin()), cuts[k] > 0 ? 1u : 0u};
    }
    std::sort(sorted, sorted + cuts.size(), [](Cut x, Cut y) { return x.feature < y.feature; });
    for (std::size_t k = 1; k < cuts.size(); ++k) {
        if (sorted[k - 1].feature == sorted[k].feature) {
            return std::nullopt;
        }
    }
    const CutTable& table = settled->cuts->table;
    if (cuts.size() == 2) {
        return settled->pair_optima[table.pair(sorted[0], sorted[1])];
    }
    const unsigned int signs = sorted[0].sign * 4 + sorted[1].sign * 2 + sorted[2].sign;
    return settled->triple_optima[table.triple_place(sorted[0].feature, sorted[1].feature, sorted[2].feature) +
                                  signs];
}

void LastThreeSplits::forget_settled() { settled_optima.reset(); }

void LastThreeSplits::settle_children(Task& task, unsigned int worker) {
    const Dataset& data = State::dataset;
    const Bitmask& root = task.capture_set();

    // A regularization that leaves the root a leaf leaves it no features: nothing to settle, and the kept
    // cuts stay for the next training.
    if (task.feature_set().empty()) {
        return;
    }
    // four levels of splits below the root: its children have three left
    const bool quadruples = root.get_depth_budget() == 5;
    settled_optima.reset();
    // The features are settled as the passes that score their sets end, so that a search stopped inside this
    // step has the best tree and bound found so far; cuts kept from an earlier training are settled at once.
    std::unique_ptr<Settlement> settlement;
    std::size_t settled = 0;
    const Reached settle_through = [&](const RootCuts& cuts, std::size_t a) {
        if (!settlement) {
            settlement = std::make_unique<Settlement>(cuts, task.base_objective());
        }
        for (; settled <= a; ++settled) {
            settlement->settle(settled);
        }
    };
    // scored once per data set (State forgets them with it; a root with other features, or four levels where
    // the kept cuts go three deep, is scored anew)
    const unsigned int least = std::max(Configuration::minimum_captured_points, 1u);
    if (!kept_cuts || !kept_cuts->scored_for(task.feature_set(), least, quadruples)) {
        kept_cuts.reset();
        kept_cuts = score_cuts(task, quadruples, settle_through);
    }
    const RootCuts& cuts = *kept_cuts;
    const std::vector<unsigned int>& usable = cuts.usable;
    const std::size_t count = usable.size();
    if (count > 0) {
        settle_through(cuts, count - 1);
        auto settled = std::make_unique<SettledOptima>();
        settled->cuts = kept_cuts;
        settled->regularization = Configuration::regularization;
        settlement->hand_over(settled->pair_optima, settled->triple_optima);
        settled_optima = std::move(settled);
    }
    std::size_t next_usable = 0;
    for_each_member(cuts.offered, [&](unsigned int j) {
        if (next_usable < count && usable[next_usable] == j) {
            ++next_usable;
        } else {
            task.prune_feature(j);
        }
    });

    // Each child of the root: its leaf, or a split whose two sides take their best objectives.
    std::vector<Task>& neighbourhood = State::locals[worker].neighbourhood;
    for (std::size_t a = 0; a < count; ++a) {
        stop_if_asked();
        for (const unsigned int sign_a : {0u, 1u}) {
            const float leaf = Configuration::regularization + cuts.single_losses[2 * a + sign_a];
            const float best = settlement->side(a, sign_a);
            Bitmask side(root);
            data.subset(usable[a], sign_a == 1, side);
            neighbourhood[side_slot(usable[a], sign_a == 1)] = Task(side, task.feature_set(), leaf, best);
            State::graph.bulk_outcomes.insert(side, LastSplit::Outcome{leaf, best});
        }
    }
}
