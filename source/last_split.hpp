#ifndef TOVIK_LAST_SPLIT_HPP
#define TOVIK_LAST_SPLIT_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bitmask.hpp"
#include "sample_set_table.hpp"
#include "task.hpp"

// Every sample's row of bits over a list of features, bit k of a row 1 when the sample has the k-th feature
// of the list. A caller that scores many sets on slices of one list builds it once, and the lanes read
// the members' rows from it instead of gathering them for each set (see LastSplit::score_sides).
class FeatureBits {
public:
    explicit FeatureBits(std::vector<unsigned int> features);
    const std::vector<unsigned int>& features() const { return listed; }
    // The rows, row_bytes() apart, sample by sample; any byte of a row is followed by at least 8 more.
    const unsigned char* rows() const { return reinterpret_cast<const unsigned char*>(words.data()); }
    std::size_t row_bytes() const { return row_words * sizeof(std::uint64_t); }

private:
    std::vector<unsigned int> listed;
    std::size_t row_words;
    std::vector<std::uint64_t> words;
};

// The leaf losses of both sides of every split of one set, scored together in one pass over its members
// (as LastSplit scores a set's splits) when first asked for. A set whose children are one split above the
// leaves reads its children's leaf losses here instead of walking each child's members.
class SideLosses {
public:
    SideLosses(const Bitmask& capture, const Bitmask& features) : capture(capture), features(features) {}
    // The leaf loss, IBS, of the side of the set with (positive) or without `feature`, a feature of the
    // set's whose sides both hold at least minimum_captured_points samples, and at least one.
    float loss(unsigned int feature, bool positive);

private:
    void score();

    const Bitmask& capture;
    const Bitmask& features;
    bool scored = false;
    std::vector<float> negative;
    std::vector<float> positive;
};

// A subproblem with one level of splits left (depth budget 2) has as its best tree either its own leaf
// or one split into two leaves. It is solved outright from its samples, without graph vertices,
// messages or cached losses for its sides: every usable split is scored in one pass over the set's
// words, the losses of all sides accumulated together. Only the outcome is cached, by sample set.
class LastSplit {
public:
    // One usable split and the objective of its two leaves.
    struct Candidate {
        unsigned int feature;
        float objective;
    };

    // Every split of `capture` whose sides both hold at least minimum_captured_points samples, in ascending
    // feature order, with its objective (regularization + loss) of the negative leaf plus that of the positive.
    static void candidates(const Bitmask& capture, std::vector<Candidate>& into);
    // The same splits' unrounded sums N * IBS of the negative and the positive leaf, as the lanes leave
    // them, so that tests can hold any rearrangement of the lanes to the very same bits.
    static void side_totals(const Bitmask& capture, std::vector<unsigned int>& features,
                            std::vector<double>& negative, std::vector<double>& positive);
    // The sides of a set's splits on some features: for each feature offered, the number of the set's members
    // with it and the leaf losses of the side without it and the side with it (0 for a split left unscored).
    struct SideScores {
        unsigned int members = 0;
        std::vector<unsigned int> positives;
        std::vector<float> negative;
        std::vector<float> positive;
    };
    // Which splits score_sides scores: those with both sides, or at least one side, of `least` members.
    enum class SidesHolding { both, either };
    // Scores the sides of the split of `capture` on each feature of offered[0, count) (in any order; rows are
    // gathered faster for ascending ones) whose sides hold `least` members as `rule` asks, in one pass over its
    // members. With `bits`, `offered` lies within bits->features(), whose rows the pass reads when every
    // feature offered is scored. With `known`, known[i] is the number of the set's members with offered[i]
    // (a caller that scored the set's parent and its sibling on those features has it by subtraction), and
    // the members are not counted again.
    static void score_sides(const Bitmask& capture, const unsigned int* offered, std::size_t count, unsigned int least,
                            SidesHolding rule, SideScores& into, const FeatureBits* bits = nullptr,
                            const unsigned int* known = nullptr);

    // What is kept of a solved subproblem: the objective of its leaf and its best objective.
    struct Outcome {
        float base_objective;
        float optimum;
    };
    // The outcomes of the subproblems of one kind (one or two levels of splits left), by sample set.
    using OutcomeTable = SampleSetTable<Outcome>;

    // Makes `task` the subproblem `capture`, of the kind whose outcomes `outcomes` keeps: `build` writes it into
    // `task` from its leaf's loss; it is settled as a leaf when it can only be one (too small, or no split can
    // pay for its leaf), else at its cached outcome, else left between its proven lower bound and its leaf's
    // objective. A set that can only be a leaf is never cached (its solve returns at once, see solve), so it
    // is not looked up: its parent's pass over its members gives its leaf's loss again, and such sets were half
    // of what a search at depth budget 6 kept (on pbc, 1.4 of 2.7 million).
    template <typename Build>
    static void prepare(const OutcomeTable& outcomes, const Bitmask& capture, Build build, Task& task) {
        build(task);
        if (task.uncertainty() == 0.0f) {
            task.settle(task.upperbound());
            return;
        }
        Outcome outcome{};
        if (outcomes.find(capture, outcome)) {
            task.settle(outcome.base_objective, outcome.optimum);
        }
    }

    // True once the cache of outcomes has outgrown the processor's nearer caches, so that looking an
    // outcome up waits on memory.
    static bool cache_is_large();
    // The hash by which the cache of outcomes places `capture`.
    static std::uint64_t outcome_hash(const Bitmask& capture);
    // Starts to load the cached outcome of the set with that hash (see SampleSetTable::prefetch); changes nothing.
    static void prefetch(std::uint64_t hash, bool deep);
    // Settles a task left unsettled by `prepare` at its best objective, and caches the outcome; a settled task
    // is left as it is. The task was not cached when prepared: it is solved without a second lookup, and should
    // another worker have cached it since, the table keeps that outcome.
    static void solve(Task& task);
    // The best objective of `capture`: its leaf's, `base_objective`, or that of its best split.
    static float optimum(const Bitmask& capture, float base_objective);
};

#endif
