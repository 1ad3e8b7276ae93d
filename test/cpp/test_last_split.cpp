// Subproblems one split above the leaves, solved outright: every usable split is listed with the
// objective of its two leaves, as their losses' definition gives it, and the cached outcome is the best.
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
#include "support/configuration_guard.hpp"
#include "support/data_builders.hpp"
#include "support/loss_oracle.hpp"

namespace {

struct Case {
    std::string name;
    std::string file;
    unsigned int minimum;
};

class LastSplitOnRealData : public testing::TestWithParam<Case> {
protected:
    void TearDown() override { State::reset(); }
    tovik_test::ConfigurationGuard configuration;
};

TEST_P(LastSplitOnRealData, EveryUsableSplitHasItsLeavesObjective) {
    const std::string text = tovik_test::read_test_file(GetParam().file);
    ASSERT_FALSE(text.empty()) << "missing test data " << GetParam().file;
    Configuration::minimum_captured_points = GetParam().minimum;
    Configuration::regularization = 0.01f;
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
            const double expected = (0.01 + tovik_test::oracle_ibs(rows, rows_of(negative)))
                                    + (0.01 + tovik_test::oracle_ibs(rows, rows_of(positive)));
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

INSTANTIATE_TEST_SUITE_P(RealData, LastSplitOnRealData,
                         testing::Values(Case{"veteran_leaves_of_seven", "veteran.csv", 7},
                                         Case{"pbc_coarse_leaves_of_one", "pbc_coarse.csv", 1},
                                         Case{"gbsg_coarse_no_minimum", "gbsg_coarse.csv", 0}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
