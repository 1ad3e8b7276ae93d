// Subproblems one split above the leaves, solved outright: every usable split is listed with the
// objective of its two leaves, as their losses' definition gives it, and the cached outcome is the best;
// a parent reads its sides' leaf losses as that definition gives them.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configuration.hpp"
#include "last_split.hpp"
#include "state.hpp"
#include "task.hpp"
#include "support/configuration_guard.hpp"
#include "support/data_builders.hpp"
#include "support/loss_oracle.hpp"

namespace {

struct Case {
    std::string name;
    std::string file;
    unsigned int minimum;
    float horizon = 0.0f;  // the loss's time horizon; 0 for the whole follow-up
    int time_step = 0;     // every time rounded up to a multiple of it, so that many members share one; 0: kept
};

// The case's data as CSV text, its times (the last column) rounded up to multiples of time_step.
std::string case_text(const Case& given) {
    const std::string text = tovik_test::read_test_file(given.file);
    if (given.time_step == 0 || text.empty()) {
        return text;
    }
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    std::string rounded = line + "\n";
    while (std::getline(lines, line)) {
        const std::size_t comma = line.rfind(',');
        const double time = std::stod(line.substr(comma + 1));
        const long step = given.time_step;
        const long multiple = (static_cast<long>(std::ceil(time)) + step - 1) / step * step;
        rounded += line.substr(0, comma + 1) + std::to_string(multiple) + "\n";
    }
    return rounded;
}

class LastSplitOnRealData : public testing::TestWithParam<Case> {
protected:
    void TearDown() override { State::reset(); }
    tovik_test::ConfigurationGuard configuration;
};

TEST_P(LastSplitOnRealData, EveryUsableSplitHasItsLeavesObjective) {
    const std::string text = case_text(GetParam());
    ASSERT_FALSE(text.empty()) << "missing test data " << GetParam().file;
    Configuration::minimum_captured_points = GetParam().minimum;
    Configuration::regularization = 0.01f;
    Configuration::time_horizon = GetParam().horizon;
    std::istringstream input(text);
    State::initialize(input, 1);
    const Dataset& data = State::dataset;
    const tovik_test::SurvivalRows rows = tovik_test::read_survival_rows(text);
    const unsigned int n = data.size();

    // Sample k is the k-th row by time, ties in row order.
    std::vector<std::size_t> sample_row(n);
    std::iota(sample_row.begin(), sample_row.end(), 0);
    std::stable_sort(sample_row.begin(), sample_row.end(),
                     [&](std::size_t a, std::size_t b) { return rows.time[a] < rows.time[b]; });
    const auto rows_of = [&](const Bitmask& set) {
        std::vector<std::size_t> members;
        for (unsigned int k = 0; k < n; ++k) {
            if (set.get(k)) { members.push_back(sample_row[k]); }
        }
        return members;
    };

    std::mt19937 random(7);
    std::vector<LastSplit::Candidate> splits;
    for (int trial = 0; trial < 12; ++trial) {
        const double keep = std::uniform_real_distribution<double>(0.1, 1.0)(random);
        Bitmask capture(n, false, nullptr, 2);
        for (unsigned int k = 0; k < n; ++k) { capture.set(k, std::bernoulli_distribution(keep)(random)); }
        LastSplit::candidates(capture, splits);
        Bitmask offered(data.width(), true);
        for (unsigned int j = trial % 3; j < data.width(); j += 3) { offered.set(j, false); }
        SideLosses sides(capture, offered);

        std::vector<unsigned int> listed;
        for (const LastSplit::Candidate& split : splits) { listed.push_back(split.feature); }
        std::vector<unsigned int> usable;
        float best = 0.01f + data.compute_ibs(capture);
        for (unsigned int j = 0; j < data.width(); ++j) {
            Bitmask positive(capture);
            Bitmask negative(capture);
            data.subset(j, true, positive);
            data.subset(j, false, negative);
            if (std::min(positive.count(), negative.count()) < std::max(GetParam().minimum, 1u)) { continue; }
            usable.push_back(j);
            const double negative_loss = tovik_test::oracle_ibs(rows, rows_of(negative), GetParam().horizon);
            const double positive_loss = tovik_test::oracle_ibs(rows, rows_of(positive), GetParam().horizon);
            const double expected = (0.01 + negative_loss) + (0.01 + positive_loss);
            // the sides' leaf losses as a parent reads them for its children, among only some features
            // (a leaf of one member loses nothing, which the lanes may leave as a rounding error's worth; the
            // grid is kept in single precision, so a leaf that loses little, over a stretch near the end of the
            // grid where a point is off by up to half an ulp of 1, is off by up to about 1e-9, as in the
            // dataset's oracle test)
            if (offered.get(j)) {
                EXPECT_NEAR(sides.loss(j, false), negative_loss, 1e-6 * negative_loss + 1e-9) << "feature " << j;
                EXPECT_NEAR(sides.loss(j, true), positive_loss, 1e-6 * positive_loss + 1e-9) << "feature " << j;
            }
            const auto split = std::find_if(splits.begin(), splits.end(),
                                            [&](const LastSplit::Candidate& c) { return c.feature == j; });
            ASSERT_NE(split, splits.end()) << "feature " << j;
            EXPECT_NEAR(split->objective, expected, 1e-6 * expected) << "trial " << trial << ", feature " << j;
            best = std::min(best, split->objective);
        }
        EXPECT_EQ(listed, usable) << "trial " << trial;
        EXPECT_EQ(LastSplit::optimum(capture, 0.01f + data.compute_ibs(capture)), best) << "trial " << trial;
    }
}

// One split's objective by the lanes' own arithmetic, one feature at a time and without vectors: the
// same operations in the same order, so that any rearrangement of the lanes (fewer of them, other
// vector widths, work shared between the sides) must give the very same bits.
// totals[0] and [1] get the unrounded N * IBS of the negative and the positive leaf.
float lane_by_lane(const Dataset& data, const Bitmask& capture, unsigned int j, float regularization,
                   double totals[2]) {
    struct Side {
        double members = 0.0;
        double survival = 1.0;
        double event_weight = 0.0;
        double reach = 0.0;
        double total = 0.0;
    };
    std::vector<unsigned int> samples;
    for (unsigned int k = 0; k < data.size(); ++k) {
        if (capture.get(k)) { samples.push_back(k); }
    }
    const unsigned int members = static_cast<unsigned int>(samples.size());
    unsigned int positives = 0;
    for (const unsigned int sample : samples) { positives += data.features[j].get(sample); }
    Side in;
    Side out;
    in.members = positives;
    out.members = members - positives;
    double passed = 0.0;
    double passed_sum = 0.0;
    double passed_all = 0.0;
    double passed_sum_all = 0.0;
    int last_event = -1;
    for (std::size_t first = 0; first < samples.size();) {
        const int time = data.time_index[samples[first]];
        std::size_t end = first;
        unsigned int size = 0;
        unsigned int events = 0;
        int size_with = 0;
        int events_with = 0;
        for (; end < samples.size() && data.time_index[samples[end]] == time; ++end) {
            const unsigned int sample = samples[end];
            const int has = data.features[j].get(sample) ? 1 : 0;
            ++size;
            size_with += has;
            if (data.event_flags[sample] != 0) {
                ++events;
                events_with += has;
            }
        }
        const Dataset::GridSums& at = data.grid_sums[time];
        if (events > 0) {
            const double width_since = last_event < 0 ? 0.0 : at.widths - data.grid_sums[last_event].widths;
            for (const bool positive : {true, false}) {
                Side& side = positive ? in : out;
                const double side_passed = positive ? passed : passed_all - passed;
                const double side_sum = positive ? passed_sum : passed_sum_all - passed_sum;
                const double at_risk = side.members - side_passed;
                const double lane_events = positive ? events_with : static_cast<double>(events) - events_with;
                const double curve = side.survival;
                const double weights = side.event_weight;
                const double reached = side_sum + at_risk * at.weighted_widths;
                const double miss = 1.0 - curve;
                side.total += miss * miss * (reached - side.reach) + curve * curve * weights * width_since;
                side.reach = reached;
                side.survival = curve * (1.0 - lane_events / (at_risk + static_cast<double>(at_risk < 1.0)));
                side.event_weight = weights + lane_events * at.weight;
            }
            last_event = time;
        }
        passed += size_with;
        passed_sum += size_with * at.weighted_widths;
        passed_all += size;
        passed_sum_all += size * at.weighted_widths;
        first = end;
    }
    const Dataset::GridSums& end = data.grid_sums[data.depth() - 1];
    const double width_since = last_event < 0 ? 0.0 : end.widths - data.grid_sums[last_event].widths;
    for (const bool positive : {true, false}) {
        Side& side = positive ? in : out;
        const double side_sum = positive ? passed_sum : passed_sum_all - passed_sum;
        const double miss = 1.0 - side.survival;
        side.total += miss * miss * (side_sum - side.reach)
                      + side.survival * side.survival * side.event_weight * width_since;
    }
    totals[0] = out.total;
    totals[1] = in.total;
    const float negative = static_cast<float>(out.total / data.size());
    const float positive = static_cast<float>(in.total / data.size());
    return (regularization + negative) + (regularization + positive);
}

TEST_P(LastSplitOnRealData, EverySplitHasTheBitsOfTheLaneByLaneArithmetic) {
    const std::string text = case_text(GetParam());
    ASSERT_FALSE(text.empty()) << "missing test data " << GetParam().file;
    Configuration::minimum_captured_points = GetParam().minimum;
    Configuration::regularization = 0.001f;
    std::istringstream input(text);
    State::initialize(input, 1);
    const Dataset& data = State::dataset;
    const unsigned int n = data.size();
    std::mt19937 random(11);
    std::vector<LastSplit::Candidate> splits;
    for (int trial = 0; trial < 40; ++trial) {
        // sets from a few members to all of them, some cut by features as the search cuts them
        const double keep = std::uniform_real_distribution<double>(0.02, 1.0)(random);
        Bitmask capture(n, false, nullptr, 2);
        for (unsigned int k = 0; k < n; ++k) { capture.set(k, std::bernoulli_distribution(keep)(random)); }
        if (trial % 2 == 1) {
            for (unsigned int j = 0; j < data.width(); ++j) { capture.set(j % n, true); }
            data.features[random() % data.width()].bit_and(capture, trial % 4 == 1);
        }
        LastSplit::candidates(capture, splits);
        std::vector<unsigned int> features;
        std::vector<double> negative;
        std::vector<double> positive;
        LastSplit::side_totals(capture, features, negative, positive);
        ASSERT_EQ(features.size(), splits.size()) << "trial " << trial;
        for (std::size_t k = 0; k < splits.size(); ++k) {
            const LastSplit::Candidate& split = splits[k];
            double totals[2] = {0.0, 0.0};
            const float expected = lane_by_lane(data, capture, split.feature, 0.001f, totals);
            // the objective is rounded to a float: the unrounded sums tell a change of the last bits apart
            EXPECT_EQ(split.objective, expected) << "trial " << trial << ", feature " << split.feature;
            ASSERT_EQ(features[k], split.feature) << "trial " << trial;
            EXPECT_EQ(negative[k], totals[0]) << "trial " << trial << ", feature " << split.feature;
            EXPECT_EQ(positive[k], totals[1]) << "trial " << trial << ", feature " << split.feature;
        }
    }
}

// A time shared by more members than a 16-bit counter holds is counted in runs: the lanes still have the
// bits of the lane-by-lane arithmetic.
TEST(LastSplitCounts, TimeSharedByMoreThanSixteenBitsOfMembers) {
    tovik_test::ConfigurationGuard configuration;
    std::mt19937 random(3);
    std::string text = "a,b,event,time\n";
    for (int row = 0; row < 70000; ++row) {
        const int time = row < 66000 ? 5 : 5 + static_cast<int>(random() % 4);
        text += std::to_string(random() % 2) + "," + std::to_string(row % 3 == 0 ? 1 : 0) + "," +
                std::to_string(random() % 3 == 0 ? 0 : 1) + "," + std::to_string(time) + "\n";
    }
    Configuration::minimum_captured_points = 1;
    std::istringstream input(text);
    State::initialize(input, 1);
    const Dataset& data = State::dataset;
    const Bitmask capture(data.size(), true);
    std::vector<unsigned int> features;
    std::vector<double> negative;
    std::vector<double> positive;
    LastSplit::side_totals(capture, features, negative, positive);
    ASSERT_EQ(features.size(), std::size_t(data.width()));
    for (std::size_t k = 0; k < features.size(); ++k) {
        double totals[2] = {0.0, 0.0};
        lane_by_lane(data, capture, features[k], 0.001f, totals);
        EXPECT_EQ(negative[k], totals[0]) << "feature " << features[k];
        EXPECT_EQ(positive[k], totals[1]) << "feature " << features[k];
    }
    State::reset();
}

// A caller's table of rows over a list of features (as the root's step in bulk builds it) gives every side
// of every split the very bits of the rows gathered for the set, for tails of the list starting anywhere,
// also past the first word of a row (more than 64 features), with times shared by many members, with the
// features listed in another order, and with the members per feature given instead of counted.
TEST(LastSplitCounts, RowsReadFromATableHaveTheBitsOfGatheredRows) {
    std::mt19937 random(13);
    std::string wide;
    for (int j = 0; j < 80; ++j) { wide += "f" + std::to_string(j) + ","; }
    wide += "event,time\n";
    for (int row = 0; row < 600; ++row) {
        for (int j = 0; j < 80; ++j) { wide += std::to_string(random() % 3 == 0 ? 1 : 0) + ","; }
        wide += std::to_string(random() % 4 == 0 ? 0 : 1) + "," + std::to_string(1 + random() % 150) + "\n";
    }
    const Case shared{"gbsg_coarse_times_shared_by_many", "gbsg_coarse.csv", 7, 0.0f, 250};
    const Case pbc{"pbc_coarse_leaves_of_one", "pbc_coarse.csv", 1};
    for (const std::string& text : {wide, case_text(shared), case_text(pbc)}) {
        ASSERT_FALSE(text.empty());
        tovik_test::ConfigurationGuard configuration;
        Configuration::minimum_captured_points = 1;
        std::istringstream input(text);
        State::initialize(input, 1);
        const Dataset& data = State::dataset;
        std::vector<unsigned int> listed;
        for (unsigned int j = 0; j < data.width(); j += 1 + j % 2) { listed.push_back(j); }
        const FeatureBits bits(listed);
        for (int trial = 0; trial < 12; ++trial) {
            const double keep = std::uniform_real_distribution<double>(0.05, 1.0)(random);
            Bitmask capture(data.size(), false, nullptr, 2);
            for (unsigned int k = 0; k < data.size(); ++k) { capture.set(k, std::bernoulli_distribution(keep)(random)); }
            const std::size_t from = random() % listed.size();
            const unsigned int* offered = bits.features().data() + from;
            LastSplit::SideScores read;
            LastSplit::SideScores gathered;
            LastSplit::score_sides(capture, offered, listed.size() - from, 1, LastSplit::SidesHolding::either, read,
                                   &bits);
            LastSplit::score_sides(capture, offered, listed.size() - from, 1, LastSplit::SidesHolding::either,
                                   gathered);
            EXPECT_EQ(read.positives, gathered.positives) << "trial " << trial;
            EXPECT_EQ(read.negative, gathered.negative) << "trial " << trial;
            EXPECT_EQ(read.positive, gathered.positive) << "trial " << trial;

            // The side of `capture` with a feature, its members per feature taken as the step in bulk takes
            // them: the parent's less those of the side without it.
            const unsigned int cut = static_cast<unsigned int>(random() % data.width());
            Bitmask with_cut(capture);
            Bitmask without_cut(capture);
            data.subset(cut, true, with_cut);
            data.subset(cut, false, without_cut);
            LastSplit::SideScores sibling;
            LastSplit::SideScores counted;
            LastSplit::SideScores subtracted;
            LastSplit::score_sides(without_cut, offered, listed.size() - from, 1, LastSplit::SidesHolding::either,
                                   sibling, &bits);
            LastSplit::score_sides(with_cut, offered, listed.size() - from, 1, LastSplit::SidesHolding::either,
                                   counted, &bits);
            std::vector<unsigned int> known;
            for (std::size_t lane = 0; lane < listed.size() - from; ++lane) {
                known.push_back(read.positives[lane] - sibling.positives[lane]);
            }
            LastSplit::score_sides(with_cut, offered, listed.size() - from, 1, LastSplit::SidesHolding::either,
                                   subtracted, &bits, known.data());
            EXPECT_EQ(subtracted.members, counted.members) << "trial " << trial;
            EXPECT_EQ(subtracted.positives, counted.positives) << "trial " << trial;
            EXPECT_EQ(subtracted.negative, counted.negative) << "trial " << trial;
            EXPECT_EQ(subtracted.positive, counted.positive) << "trial " << trial;

            // The features listed from a later one on, then from the first (as the step in bulk lists a late
            // half's): each side keeps the bits it has among ascending features, whether rows are read from
            // a table in that order or gathered in it.
            std::vector<unsigned int> turned(listed.begin() + static_cast<std::ptrdiff_t>(from), listed.end());
            turned.insert(turned.end(), listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(from));
            const FeatureBits turned_bits(turned);
            LastSplit::SideScores ascending;
            LastSplit::score_sides(capture, listed.data(), listed.size(), 1, LastSplit::SidesHolding::either,
                                   ascending);
            for (const FeatureBits* table : {&turned_bits, static_cast<const FeatureBits*>(nullptr)}) {
                LastSplit::SideScores scores;
                LastSplit::score_sides(capture, turned_bits.features().data(), turned.size(), 1,
                                       LastSplit::SidesHolding::either, scores, table);
                for (std::size_t lane = 0; lane < turned.size(); ++lane) {
                    const std::size_t place = (from + lane) % listed.size();
                    EXPECT_EQ(scores.positives[lane], ascending.positives[place]) << "feature " << turned[lane];
                    EXPECT_EQ(scores.negative[lane], ascending.negative[place]) << "feature " << turned[lane];
                    EXPECT_EQ(scores.positive[lane], ascending.positive[place]) << "feature " << turned[lane];
                }
            }
        }
        State::reset();
    }
}

// The best objective of a set one split above the leaves, every split scored.
float solved_optimum(const Bitmask& capture) {
    const Task leaf(capture, Bitmask(State::dataset.width(), true), 0);
    if (leaf.uncertainty() == 0.0f) {
        return leaf.upperbound();
    }
    std::vector<LastSplit::Candidate> splits;
    LastSplit::candidates(capture, splits);
    float best = leaf.base_objective();
    for (const LastSplit::Candidate& split : splits) { best = std::min(best, split.objective); }
    return best;
}

// A task two splits above the leaves solves only the children of splits that may beat its best one so
// far; its bounds are still the very bits of the best over all splits with every child solved, each
// child left unsolved is bracketed by its bounds, and a second parent of the same set has the same bounds.
TEST_P(LastSplitOnRealData, DepthThreeTaskHasTheBoundsOfEveryChildSolved) {
    const std::string text = case_text(GetParam());
    ASSERT_FALSE(text.empty()) << "missing test data " << GetParam().file;
    Configuration::minimum_captured_points = GetParam().minimum;
    Configuration::depth_budget = 3;
    std::istringstream input(text);
    State::initialize(input, 1);
    const Dataset& data = State::dataset;
    const unsigned int n = data.size();
    const unsigned int minimum = std::max(GetParam().minimum, 1u);
    std::mt19937 random(5);
    unsigned int unsolved = 0;
    for (int trial = 0; trial < 12; ++trial) {
        Configuration::regularization = trial % 2 == 0 ? 0.01f : 0.001f;
        State::graph.clear();  // a fresh cache: no child is settled by an earlier trial
        const double keep = std::uniform_real_distribution<double>(0.3, 1.0)(random);
        Bitmask capture(n, false, nullptr, 3);
        for (unsigned int k = 0; k < n; ++k) { capture.set(k, std::bernoulli_distribution(keep)(random)); }
        Task task(capture, Bitmask(data.width(), true), 0);
        if (task.uncertainty() == 0.0f) { continue; }
        task.create_children(0);
        task.prune_features(0);

        float expected = task.base_objective();
        const std::vector<Task>& neighbourhood = State::locals[0].neighbourhood;
        for (unsigned int j = 0; j < data.width(); ++j) {
            Bitmask negative(capture);
            Bitmask positive(capture);
            data.subset(j, false, negative);
            data.subset(j, true, positive);
            if (std::min(negative.count(), positive.count()) < minimum) { continue; }
            ASSERT_TRUE(task.feature_set().get(j)) << "trial " << trial << ", feature " << j;
            const float sides[2] = {solved_optimum(negative), solved_optimum(positive)};
            expected = std::min(expected, sides[0] + sides[1]);
            for (const bool side : {false, true}) {
                const Task& child = neighbourhood[side_slot(j, side)];
                EXPECT_LE(child.lowerbound(), sides[side]) << "trial " << trial << ", feature " << j;
                EXPECT_GE(child.upperbound(), sides[side]) << "trial " << trial << ", feature " << j;
                unsolved += child.uncertainty() > 0.0f ? 1 : 0;
            }
        }
        EXPECT_EQ(task.lowerbound(), expected) << "trial " << trial;
        EXPECT_EQ(task.upperbound(), expected) << "trial " << trial;

        // another parent of the same set reads the children solved for the first from the cache
        Task again(capture, Bitmask(data.width(), true), 0);
        again.create_children(0);
        again.prune_features(0);
        EXPECT_EQ(again.lowerbound(), expected) << "trial " << trial;
        EXPECT_EQ(again.upperbound(), expected) << "trial " << trial;
    }
    EXPECT_GT(unsolved, 0u) << "no child was left unsolved: the test shows nothing";
}

INSTANTIATE_TEST_SUITE_P(RealData, LastSplitOnRealData,
                         testing::Values(Case{"veteran_leaves_of_seven", "veteran.csv", 7},
                                         Case{"pbc_coarse_leaves_of_one", "pbc_coarse.csv", 1},
                                         Case{"gbsg_coarse_no_minimum", "gbsg_coarse.csv", 0},
                                         // horizons at an event time (shared with a censoring) and between two times
                                         Case{"veteran_horizon_at_an_event_time", "veteran.csv", 7, 100.0f},
                                         Case{"pbc_coarse_horizon_between_times", "pbc_coarse.csv", 1, 2613.5f},
                                         // about 60 members to a time: they are counted from their rows' bytes
                                         Case{"gbsg_coarse_times_shared_by_many", "gbsg_coarse.csv", 7, 0.0f, 250}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
