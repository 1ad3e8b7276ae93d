// Dataset tests: time ordering, grid, buckets and censoring weights of a load,
// the leaf loss on a worked example and against an independent double-precision
// oracle on real data, the loss summary with its caches, and rejected inputs.

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_builders.hpp"
#include "support/loss_oracle.hpp"
#include "tile.hpp"

using tovik_test::load_text;
using tovik_test::sample_set;
using tovik_test::SettingsGuard;

namespace {

// Rows with times 5, 3, 3, 8 and events 1, 0, 1, 1: sorted, the censored sample at time 3 comes first.
// The one binary feature (x == "b") holds samples 2 and 3.
const char* const worked_text = "x,event,time\nb,1,5\na,0,3\na,1,3\nb,1,8\n";

// Checks the invariants that every load must leave: sorted times on a strictly increasing grid.
void expect_consistent_grid(const Dataset& dataset) {
    // time_index maps each sorted sample to its grid point. It starts at 0 and rises by 0 or 1
    // from one sample to the next, so no grid point is skipped. Each sample's time must equal its
    // point's value exactly, and the grid must rise strictly.
    ASSERT_EQ(dataset.time_index.size(), dataset.times.size());
    EXPECT_EQ(dataset.time_index.front(), 0);
    for (std::size_t k = 0; k < dataset.times.size(); ++k) {
        EXPECT_EQ(dataset.times[k], dataset.time_grid[dataset.time_index[k]]) << "sample " << k;
        if (k > 0) {
            const int step = dataset.time_index[k] - dataset.time_index[k - 1];
            EXPECT_TRUE(step == 0 || step == 1) << "sample " << k;
        }
    }
    for (std::size_t g = 1; g < dataset.time_grid.size(); ++g) { EXPECT_LT(dataset.time_grid[g - 1], dataset.time_grid[g]); }
    EXPECT_EQ(dataset.depth(), dataset.time_grid.size());
}

std::vector<float> raw_times(const Dataset& dataset) {
    std::vector<float> times;
    // Times are stored divided by loss_normalizer, and multiplying gives them back in data units.
    // For example, the worked data's stored 0.6 times 5 is 3.
    for (float time : dataset.times) { times.push_back(time * dataset.loss_normalizer); }
    return times;
}

class WorkedDataset : public testing::Test {
protected:
    void SetUp() override { load_text(dataset, worked_text); }
    SettingsGuard guard;
    Dataset dataset;
};

// The normalizer 5 is the span of the times, 8 - 3. The grid 3, 5, 8 is stored as 0.6, 1.0, 1.6.
// Events "0111" put the censored row first, and x == "b" (rows 0 and 3) lands on samples 2 and 3.
// Every weight equals 4/3 in single precision.
TEST_F(WorkedDataset, SortsSamplesAndBuildsGrid) {
    EXPECT_EQ(dataset.size(), 4u);
    EXPECT_EQ(dataset.height(), 4u);
    EXPECT_EQ(dataset.width(), 1u);
    EXPECT_EQ(dataset.depth(), 3u);
    EXPECT_EQ(dataset.loss_normalizer, 5.0f);
    EXPECT_EQ(raw_times(dataset), (std::vector<float>{3, 3, 5, 8}));
    EXPECT_EQ(dataset.time_index, (std::vector<int>{0, 0, 1, 2}));
    EXPECT_FLOAT_EQ(dataset.time_grid[0], 0.6f);
    EXPECT_FLOAT_EQ(dataset.time_grid[1], 1.0f);
    EXPECT_FLOAT_EQ(dataset.time_grid[2], 1.6f);
    EXPECT_EQ(dataset.events.to_string(), "0111");
    EXPECT_EQ(dataset.features[0].to_string(), "0011");
    for (float weight : dataset.ipcw) { EXPECT_FLOAT_EQ(weight, 1.3333334f); }
    expect_consistent_grid(dataset);
}

struct LossCase {
    std::string name;
    std::vector<unsigned int> members;
    float loss;
};

class WorkedLoss : public testing::TestWithParam<LossCase> {};

// Members are sample positions after sorting by time, not row numbers.
TEST_P(WorkedLoss, MatchesHandComputedScore) {
    SettingsGuard guard;
    Dataset dataset;
    load_text(dataset, worked_text);
    Bitmask leaf(4);
    for (unsigned int member : GetParam().members) { leaf.set(member, true); }
    EXPECT_FLOAT_EQ(dataset.compute_ibs(leaf), GetParam().loss);
}

// Single members and the empty leaf score 0. The four-member leaf scores the most of these cases.
INSTANTIATE_TEST_SUITE_P(Leaves, WorkedLoss,
                         testing::Values(LossCase{"whole_set", {0, 1, 2, 3}, 0.22604167f},
                                         LossCase{"late_pair", {2, 3}, 0.1f},
                                         LossCase{"early_pair", {0, 1}, 0.083333336f},
                                         LossCase{"first_event_alone", {1}, 0.0f},
                                         LossCase{"censored_alone", {0}, 0.0f}, LossCase{"empty", {}, 0.0f}),
                         [](const testing::TestParamInfo<LossCase>& info) { return info.param.name; });

TEST_F(WorkedDataset, SplittingLowersTheLoss) {
    // 0.083333336 + 0.1 = 0.18333334, which is below the whole set's 0.22604167, so splitting on x
    // lowers the total.
    const float split = dataset.compute_ibs(sample_set(4, {0, 1})) + dataset.compute_ibs(sample_set(4, {2, 3}));
    EXPECT_FLOAT_EQ(split, 0.18333334f);
    EXPECT_LT(split, dataset.compute_ibs(sample_set(4, {0, 1, 2, 3})));
}

TEST_F(WorkedDataset, SummaryWithoutReferenceHasZeroLowerBounds) {
    // The -1 and 9 sentinels show that summary writes every output, including the target.
    float info = -1, potential = -1, min_loss = -1, guaranteed = -1, max_loss = -1;
    unsigned int target = 9;
    // Without a reference lower bound, min_loss and guaranteed are 0, so potential equals
    // max_loss, and info and target come back 0.
    dataset.summary(sample_set(4, {0, 1, 2, 3}), info, potential, min_loss, guaranteed, max_loss, target, 0);
    EXPECT_FLOAT_EQ(max_loss, 0.22604167f);
    EXPECT_EQ(min_loss, 0.0f);
    EXPECT_EQ(guaranteed, 0.0f);
    EXPECT_EQ(potential, max_loss);
    EXPECT_EQ(info, 0.0f);
    EXPECT_EQ(target, 0u);
}

TEST_F(WorkedDataset, SummaryIsServedFromCacheWhateverTheDepthBudget) {
    float info, potential, min_loss, guaranteed, first, second;
    unsigned int target;
    Bitmask leaf = sample_set(4, {2, 3});
    leaf.set_depth_budget(3);
    // The first call, at depth budget 3, computes the loss once. The last argument is the worker
    // index, as in the concurrent test below.
    dataset.summary(leaf, info, potential, min_loss, guaranteed, first, target, 0);
    EXPECT_EQ(dataset.summary_calls, 1u);
    EXPECT_EQ(dataset.ibs_calls, 1u);
    leaf.set_depth_budget(4);  // sets one split above the leaves (budget 2) are solved outright, not cached
    dataset.summary(leaf, info, potential, min_loss, guaranteed, second, target, 1);
    EXPECT_EQ(dataset.summary_calls, 2u);
    EXPECT_EQ(dataset.ibs_calls, 1u);
    EXPECT_EQ(first, second);
    EXPECT_FLOAT_EQ(second, 0.1f);
    // clear() also resets both call counters to 0.
    dataset.clear();
    EXPECT_EQ(dataset.summary_calls, 0u);
    EXPECT_EQ(dataset.ibs_calls, 0u);
}

TEST_F(WorkedDataset, SummaryWithReferenceSumsLabelsInSampleOrder) {
    Configuration::reference_LB = true;
    // Labels are taken at load, so the data is loaded again after they are set. Samples 0 and 2
    // are rows 1 and 0, hence 0.02 + 0.01.
    Reference::labels = {0.01f, 0.02f, 0.04f, 0.08f};  // row order; sample order is rows 1, 2, 0, 3
    load_text(dataset, worked_text);
    float info, potential, min_loss, guaranteed, max_loss;
    unsigned int target;
    for (int round = 0; round < 2; ++round) {  // the second round is served from both caches
        dataset.summary(sample_set(4, {0, 2}), info, potential, min_loss, guaranteed, max_loss, target, 0);
        EXPECT_FLOAT_EQ(min_loss, 0.02f + 0.01f);
        EXPECT_EQ(guaranteed, 0.0f);
        EXPECT_FLOAT_EQ(potential, max_loss - min_loss);
    }
    // Two rounds of summary for the same leaf, but only one loss computation.
    EXPECT_EQ(dataset.ibs_calls, 1u);
}

TEST_F(WorkedDataset, SubsetSplitsIntoDisjointHalvesAndSpendsDepth) {
    Configuration::depth_budget = 4;
    Bitmask negative = sample_set(4, {0, 1, 2, 3});
    negative.set_depth_budget(4);
    Bitmask positive = negative;
    // Feature 0 sends samples without x == "b" (0 and 1) to the false side and samples 2 and 3 to
    // the true side. Each side spends one level, so 4 becomes 3.
    dataset.subset(0, false, negative);
    dataset.subset(0, true, positive);
    EXPECT_EQ(negative.to_string(), "1100");
    EXPECT_EQ(positive.to_string(), "0011");
    EXPECT_EQ(negative.get_depth_budget(), 3);
    EXPECT_EQ(positive.get_depth_budget(), 3);

    // With a configured depth budget of 0, subset leaves the mask's budget unchanged at 3.
    Configuration::depth_budget = 0;
    dataset.subset(0, true, positive);
    EXPECT_EQ(positive.get_depth_budget(), 3);
}

TEST_F(WorkedDataset, TileIsTheCaptureWithWidthZero) {
    Tile key;
    std::vector<int> order;
    const Bitmask capture = sample_set(4, {1, 3});
    // Capture and work set are the same mask here, and the key comes back as that mask with width
    // 0.
    dataset.tile(capture, capture, key, order, 0);
    EXPECT_EQ(key.content(), capture);
    EXPECT_EQ(key.width(), 0u);
}

// No finite distance between neighbouring splits is known for this loss, so the similar-support step
// must leave every bound as it is.
TEST_F(WorkedDataset, DistanceBetweenSplitsIsUnbounded) {
    EXPECT_TRUE(std::isinf(dataset.distance(sample_set(4, {1, 3}), 0, 1, 0)));
}

TEST_F(WorkedDataset, ReloadAfterClearTakesLargerData) {
    // clear() comes first, so this reload must resize the events and every feature bitmask to 150
    // samples.
    dataset.clear();
    std::string text = "x,event,time\n";
    for (int row = 0; row < 150; ++row) {
        // x takes 7 values (row % 7), every third row is censored, and the times 0 to 149 are all
        // distinct.
        text += std::to_string(row % 7) + "," + std::to_string(row % 3 == 0 ? 0 : 1) + "," + std::to_string(row) + "\n";
    }
    load_text(dataset, text);
    EXPECT_EQ(dataset.size(), 150u);
    EXPECT_EQ(dataset.events.size(), 150u);
    for (const Bitmask& feature : dataset.features) { EXPECT_EQ(feature.size(), 150u); }
    // Bitmask(150, true) is the leaf holding every sample.
    EXPECT_GT(dataset.compute_ibs(Bitmask(150, true)), 0.0f);
    expect_consistent_grid(dataset);
}

TEST(Dataset, ConcurrentSummariesAgreeWithDirectLoss) {
    SettingsGuard guard;
    Dataset dataset;
    load_text(dataset, tovik_test::read_test_file("veteran.csv"));
    std::mt19937 random(5);
    std::vector<Bitmask> leaves;
    // 64 random leaves, each sample joining with probability about 1/3.
    for (int leaf = 0; leaf < 64; ++leaf) {
        Bitmask set(dataset.size());
        for (unsigned int k = 0; k < dataset.size(); ++k) {
            if (random() % 3 == 0) { set.set(k, true); }
        }
        leaves.push_back(set);
    }
    std::vector<std::vector<float>> losses(2, std::vector<float>(leaves.size()));
    std::vector<std::thread> workers;
    for (unsigned int worker = 0; worker < 2; ++worker) {
        // worker is captured by value because the loop variable changes while the threads run.
        // Everything else, including dataset, is shared by reference.
        workers.emplace_back([&, worker] {
            float info, potential, min_loss, guaranteed;
            unsigned int target;
            for (int round = 0; round < 3; ++round) {
                for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
                    // Each worker writes its own row of losses, so the two threads never write the
                    // same float.
                    dataset.summary(leaves[leaf], info, potential, min_loss, guaranteed, losses[worker][leaf], target,
                                    worker);
                }
            }
        });
    }
    for (std::thread& worker : workers) { worker.join(); }
    for (std::size_t leaf = 0; leaf < leaves.size(); ++leaf) {
        // Values from summary must equal a direct compute_ibs exactly, not only within a
        // tolerance.
        EXPECT_EQ(losses[0][leaf], dataset.compute_ibs(leaves[leaf]));
        EXPECT_EQ(losses[1][leaf], losses[0][leaf]);
    }
    // 2 workers × 3 rounds × 64 leaves = 384 summary calls. Losses are computed at least once per
    // leaf and at most once per leaf and worker, depending on how the two threads meet in the
    // cache.
    EXPECT_EQ(dataset.summary_calls, 2u * 3u * leaves.size());
    EXPECT_GE(dataset.ibs_calls, leaves.size());
    EXPECT_LE(dataset.ibs_calls, 2u * leaves.size());
}

TEST(Dataset, EventIsTheLaterTextInByteOrder) {
    SettingsGuard guard;
    Dataset dataset;
    // "dead" sorts after "alive" in byte order, so dead is the event. Times 1, 2, 3 keep row
    // order, which gives "101".
    load_text(dataset, "x,status,time\n1,dead,1\n2,alive,2\n3,dead,3\n");
    EXPECT_EQ(dataset.events.to_string(), "101");
}

struct BucketCase {
    std::string name;
    unsigned int buckets;
    std::vector<int> times;
    std::vector<float> bucketed;
};

class DatasetBuckets : public testing::TestWithParam<BucketCase> {};

TEST_P(DatasetBuckets, MovesTimesOntoBucketPoints) {
    SettingsGuard guard;
    Configuration::bucketize = true;
    Configuration::number_of_buckets = GetParam().buckets;
    std::string text = "x,event,time\n";
    for (std::size_t row = 0; row < GetParam().times.size(); ++row) {
        // x alternates 0 and 1, rows with row % 3 == 0 are censored, and the time is taken from
        // the case.
        text += std::to_string(row % 2) + (row % 3 == 0 ? ",0," : ",1,") + std::to_string(GetParam().times[row]) + "\n";
    }
    Dataset dataset;
    load_text(dataset, text);
    EXPECT_EQ(raw_times(dataset), GetParam().bucketed);
    expect_consistent_grid(dataset);
}

std::vector<int> count_up(int n) {
    // Returns 0, 1, …, n - 1.
    std::vector<int> values(n);
    std::iota(values.begin(), values.end(), 0);
    return values;
}

// Expands (value, count) runs. For example, {{0, 8}, {8, 8}} gives eight 0s followed by eight 8s.
std::vector<float> repeat(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> values;
    // insert with a count appends run.second copies of run.first.
    for (const auto& run : runs) { values.insert(values.end(), run.second, run.first); }
    return values;
}

// Three buckets over times 0 to 30 give points 0, 10, 20, 30. In the first case the expected
// values put 25 on 10 and 26 on 20: each later time lands one point past the one before it, not on
// the point nearest its value.
INSTANTIATE_TEST_SUITE_P(
    Cases, DatasetBuckets,
    testing::Values(
        BucketCase{"one_step_per_sample", 3, {0, 25, 26, 30}, {0, 10, 20, 30}},
        // 25 samples and no count configured: round(2.5) = 3 buckets, points 0, 8, 16, 24.
        BucketCase{"count_from_sample_size", 0, count_up(25), repeat({{0, 8}, {8, 8}, {16, 8}, {24, 1}})},
        // Three samples round to 0 buckets; one bucket is used instead.
        BucketCase{"at_least_one_bucket", 0, {1, 2, 9}, {1, 1, 9}},
        // Points no sample reaches are left off the grid.
        BucketCase{"unreached_points", 3, {0, 0, 0, 30}, {0, 0, 0, 10}}),
    [](const testing::TestParamInfo<BucketCase>& info) { return info.param.name; });

TEST(Dataset, GridFollowsSampleTimesWhenTextsDiffer) {
    SettingsGuard guard;
    Configuration::precision_limit = 1;  // would round the time texts 12 and 14 to 10
    Dataset dataset;
    // "2" and "2.0" differ as texts but are one time, so the grid is 2, 12, 14 (depth 3). The
    // times keep 12 and 14, not the rounded texts.
    load_text(dataset, "x,event,time\n1,1,2\n2,0,2.0\n3,1,12\n4,1,14\n");
    EXPECT_EQ(dataset.depth(), 3u);
    EXPECT_EQ(raw_times(dataset), (std::vector<float>{2, 2, 12, 14}));
    expect_consistent_grid(dataset);
}

TEST(Dataset, VerboseLoadPrintsNormalizerAndDimensions) {
    SettingsGuard guard;
    Configuration::verbose = true;
    Dataset dataset;
    testing::internal::CaptureStdout();
    load_text(dataset, worked_text);
    const std::string out = testing::internal::GetCapturedStdout();
    // The last line is height × width × depth, matching the 4, 1 and 3 asserted for the worked
    // data.
    EXPECT_NE(out.find("Binary Dataset Dimension: 4 x 5\nloss_normalizer: 5\nDataset Dimensions: 4 x 1 x 3\n"),
              std::string::npos)
        << out;
}

struct BadDataCase {
    std::string name;
    std::string text;
    std::string message;  // a part of the message
};

class DatasetRejects : public testing::TestWithParam<BadDataCase> {};

TEST_P(DatasetRejects, BadSurvivalColumns) {
    SettingsGuard guard;
    Dataset dataset;
    // The worked data is loaded first so that, after the bad load throws, the test can check that
    // the earlier data set and its loss are unchanged.
    load_text(dataset, worked_text);
    try {
        load_text(dataset, GetParam().text);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message), std::string::npos) << error.what();
    }
    EXPECT_EQ(dataset.size(), 4u);  // the previous data set is left as it was
    EXPECT_FLOAT_EQ(dataset.compute_ibs(sample_set(4, {0, 1, 2, 3})), 0.22604167f);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DatasetRejects,
    testing::Values(
        BadDataCase{"one_column", "time\n1\n2\n", "needs an event column and a time column"},
        BadDataCase{"event_three_values", "x,event,time\n1,0,1\n2,1,2\n3,2,3\n",
                    "event column \"event\" must hold exactly two distinct values; found 3: \"0\", \"1\", \"2\""},
        BadDataCase{"event_one_value", "x,event,time\n1,1,1\n2,1,2\n", "found 1: \"1\""},
        BadDataCase{"event_missing", "x,event,time\n1,0,1\n2,NA,2\n3,1,3\n",
                    "event column \"event\" has a missing value on line 3"},
        BadDataCase{"time_missing", "x,event,time\n1,0,1\n2,1,\n", "is missing on line 3"},
        BadDataCase{"time_not_number", "x,event,time\n1,0,1\n2,1,soon\n", "must be a number; line 3 has \"soon\""},
        BadDataCase{"time_trailing_text", "x,event,time\n1,0,1\n2,1,4d\n", "must be a number; line 3 has \"4d\""},
        BadDataCase{"time_hexadecimal", "x,event,time\n1,0,1\n2,1,0x10\n", "must be a number; line 3 has \"0x10\""},
        BadDataCase{"time_leading_blank", "x,event,time\n1,0,1\n2,1, 4\n", "must be a number; line 3 has \" 4\""},
        BadDataCase{"time_negative", "x,event,time\n1,0,1\n2,1,-4\n",
                    "survival time (column \"time\") must not be negative; line 3 has \"-4\""},
        BadDataCase{"time_with_comma", "x,event,time\n1,0,1\n2,1,1,5\n", "line 3 has 4 field(s), more than the 3"},
        BadDataCase{"time_nan_missing", "x,event,time\n1,0,1\n2,1,NaN\n", "is missing on line 3"},
        BadDataCase{"time_nan", "x,event,time\n1,0,1\n2,1,nan\n", "must be finite; line 3 has \"nan\""},
        BadDataCase{"time_infinite", "x,event,time\n1,0,inf\n2,1,2\n", "must be finite; line 2 has \"inf\""},
        BadDataCase{"time_overflows_float", "x,event,time\n1,0,1e39\n2,1,2\n", "must be finite; line 2"},
        BadDataCase{"times_equal", "x,event,time\n1,0,7\n2,1,7\n", "must span a positive, finite interval"},
        BadDataCase{"short_row", "x,event,time\n1,0,1\n2,1\n", "line 3 has 2 field(s)"},
        BadDataCase{"no_rows", "x,event,time\n", "no data rows"}),
    [](const testing::TestParamInfo<BadDataCase>& info) { return info.param.name; });

TEST(Dataset, RejectsEventValuesRewrittenByPrecisionLimit) {
    SettingsGuard guard;
    Configuration::precision_limit = 2;
    Dataset dataset;
    // The load must throw invalid_argument on these event texts when precision_limit is 2.
    EXPECT_THROW(load_text(dataset, "x,event,time\n1,0.0,1\n2,1.0,2\n"), std::invalid_argument);
}

class DatasetLabelCount : public testing::TestWithParam<std::vector<float>> {};

TEST_P(DatasetLabelCount, RejectsReferenceLabelsThatAreNotOnePerSample) {
    SettingsGuard guard;
    Dataset dataset;
    // The first load is made without labels, so reference_labels starts empty.
    load_text(dataset, worked_text);
    Configuration::reference_LB = true;
    Reference::labels = GetParam();
    try {
        load_text(dataset, worked_text);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        // The message must match whole, with the label count in it and 4 samples.
        EXPECT_EQ(std::string(error.what()), "the reference label file has " + std::to_string(GetParam().size())
                                                 + " rows but the training data has 4 samples; it needs one label "
                                                   "per sample, in the order of the data rows");
    }
    EXPECT_TRUE(dataset.reference_labels.empty());  // the previous load, made without labels, stands
    // Once the labels are one per sample, the same load succeeds and keeps all four.
    Reference::labels = {0.0f, 0.0f, 0.0f, 0.0f};
    load_text(dataset, worked_text);
    EXPECT_EQ(dataset.reference_labels.size(), 4u);
}

// One label fewer and one more than the four samples.
INSTANTIATE_TEST_SUITE_P(Counts, DatasetLabelCount,
                         testing::Values(std::vector<float>{0.1f, 0.2f, 0.3f},
                                         std::vector<float>{0.1f, 0.2f, 0.3f, 0.0f, 0.0f}));

// ---- Independent check of the leaf loss -------------------------------------------------------------------

class LossOracle : public testing::TestWithParam<std::string> {};

TEST_P(LossOracle, RandomLeavesMatchDirectDefinition) {
    SettingsGuard guard;
    const std::string text = tovik_test::read_test_file(GetParam());
    ASSERT_FALSE(text.empty()) << "missing test data " << GetParam();
    const tovik_test::SurvivalRows rows = tovik_test::read_survival_rows(text);
    Dataset dataset;
    load_text(dataset, text);
    const std::size_t n = rows.time.size();
    ASSERT_EQ(dataset.size(), n);

    // Sample k is the k-th row by time, ties in row order.
    std::vector<std::size_t> sample_row(n);
    std::iota(sample_row.begin(), sample_row.end(), 0);
    std::stable_sort(sample_row.begin(), sample_row.end(),
                     [&](std::size_t a, std::size_t b) { return rows.time[a] < rows.time[b]; });

    // A fixed seed makes the 40 random leaves the same on every run.
    std::mt19937 random(20240611);
    for (int trial = 0; trial < 40; ++trial) {
        // A keep probability from 0.05 to 1 makes leaves range from a few samples to nearly all of
        // them.
        const double keep = std::uniform_real_distribution<double>(0.05, 1.0)(random);
        Bitmask leaf(static_cast<unsigned int>(n));
        std::vector<std::size_t> leaf_rows;
        for (std::size_t k = 0; k < n; ++k) {
            if (std::bernoulli_distribution(keep)(random)) {
                leaf.set(static_cast<unsigned int>(k), true);
                leaf_rows.push_back(sample_row[k]);
            }
        }
        // The loss is evaluated in double precision and rounded once, to single precision.
        const double expected = tovik_test::oracle_ibs(rows, leaf_rows);
        // The tolerance is relative (1e-6) plus a tiny absolute term, so a leaf whose loss is 0 is
        // not held to an exact 0.
        EXPECT_NEAR(dataset.compute_ibs(leaf), expected, 1e-6 * expected + 1e-9)
            << "trial " << trial << " with " << leaf_rows.size() << " members";
    }
}

INSTANTIATE_TEST_SUITE_P(RealData, LossOracle, testing::Values("veteran.csv", "gbsg.csv"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // The test name is the file name up to its dot: veteran or gbsg.
                             return info.param.substr(0, info.param.find('.'));
                         });

// ---- The loss up to a time horizon ------------------------------------------------------------------------

// Sample k of the worked data is row worked_rows[k] (times 5, 3, 3, 8 sorted, ties in row order).
const std::vector<std::size_t> worked_rows = {1, 2, 0, 3};

struct HorizonCase {
    std::string name;
    float horizon;
    // Each index entry is the grid point of a sample, in sorted order.
    std::vector<float> grid;  // in the data's own time units
    std::vector<int> index;
};

class WorkedHorizon : public testing::TestWithParam<HorizonCase> {};

TEST_P(WorkedHorizon, GridEndsThereAndEveryLeafMatchesTheOracle) {
    SettingsGuard guard;
    Dataset whole;
    load_text(whole, worked_text);
    // whole is loaded before the horizon is set, as the reference with no horizon. The horizon is
    // taken at load, so a second data set is loaded after it.
    Configuration::time_horizon = GetParam().horizon;
    Dataset dataset;
    load_text(dataset, worked_text);
    const std::vector<float>& grid = GetParam().grid;
    ASSERT_EQ(dataset.depth(), grid.size());
    // The normalizer is the span of the cut grid. For example, a horizon of 6 gives the grid 3, 5,
    // 6 and a normalizer of 3.
    EXPECT_EQ(dataset.loss_normalizer, grid.back() - grid.front());
    for (std::size_t k = 0; k < grid.size(); ++k) {
        EXPECT_FLOAT_EQ(dataset.time_grid[k] * dataset.loss_normalizer, grid[k]) << "point " << k;
    }
    EXPECT_EQ(dataset.time_index, GetParam().index);
    // the weights of the points an interval starts at are the whole data's
    for (std::size_t k = 0; k + 1 < grid.size(); ++k) { EXPECT_EQ(dataset.ipcw[k], whole.ipcw[k]) << "point " << k; }

    const tovik_test::SurvivalRows rows = tovik_test::read_survival_rows(worked_text);
    // members runs over 1 to 15, every non-empty subset of the 4 samples, with bit k meaning
    // sample k. For example, 5 is samples 0 and 2, which are rows 1 and 0.
    for (unsigned int members = 1; members < 16; ++members) {
        Bitmask leaf(4);
        std::vector<std::size_t> leaf_rows;
        for (unsigned int k = 0; k < 4; ++k) {
            if (members >> k & 1u) {
                leaf.set(k, true);
                leaf_rows.push_back(worked_rows[k]);
            }
        }
        const double expected = tovik_test::oracle_ibs(rows, leaf_rows, GetParam().horizon);
        EXPECT_NEAR(dataset.compute_ibs(leaf), expected, 1e-6 * expected + 1e-9) << "members " << members;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Horizons, WorkedHorizon,
    testing::Values(HorizonCase{"between_two_times", 6.0f, {3, 5, 6}, {0, 0, 1, 2}},
                    HorizonCase{"at_an_event_time", 5.0f, {3, 5}, {0, 0, 1, 1}},
                    HorizonCase{"inside_the_first_interval", 3.5f, {3, 3.5f}, {0, 0, 1, 1}},
                    HorizonCase{"at_the_last_time", 8.0f, {3, 5, 8}, {0, 0, 1, 2}},
                    HorizonCase{"past_the_last_time", 100.0f, {3, 5, 8}, {0, 0, 1, 2}}),
    [](const testing::TestParamInfo<HorizonCase>& info) { return info.param.name; });

class HorizonOracle : public testing::TestWithParam<std::string> {};

// On real data, with horizons at an event time and between two times: random leaves match the oracle, and a
// horizon at or past the last time gives the very same bits as none.
TEST_P(HorizonOracle, RandomLeavesMatchDirectDefinition) {
    SettingsGuard guard;
    const std::string text = tovik_test::read_test_file(GetParam());
    ASSERT_FALSE(text.empty()) << "missing test data " << GetParam();
    const tovik_test::SurvivalRows rows = tovik_test::read_survival_rows(text);
    const std::size_t n = rows.time.size();
    std::vector<std::size_t> sample_row(n);
    std::iota(sample_row.begin(), sample_row.end(), 0);
    std::stable_sort(sample_row.begin(), sample_row.end(),
                     [&](std::size_t a, std::size_t b) { return rows.time[a] < rows.time[b]; });
    std::set<double> event_times;
    for (std::size_t row = 0; row < n; ++row) {
        if (rows.event[row]) { event_times.insert(rows.time[row]); }
    }
    const std::vector<double> events(event_times.begin(), event_times.end());
    // The middle event time is itself a sample time. between adds 0.5 to the time at 80% of the
    // samples; since the times are whole numbers, it falls strictly between two sample times.
    const double at_event = events[events.size() / 2];
    const double between = rows.time[sample_row[n * 4 / 5]] + 0.5;  // the times are whole numbers
    const double last = rows.time[sample_row[n - 1]];

    Dataset whole;
    load_text(whole, text);
    std::mt19937 random(20240612);
    // A fresh Dataset is loaded for each horizon. The last two horizons must give bit-for-bit the
    // same loss as whole.
    for (const double horizon : {at_event, between, last, 2.0 * last}) {
        Configuration::time_horizon = static_cast<float>(horizon);
        Dataset dataset;
        load_text(dataset, text);
        for (int trial = 0; trial < 20; ++trial) {
            const double keep = std::uniform_real_distribution<double>(0.05, 1.0)(random);
            Bitmask leaf(static_cast<unsigned int>(n));
            std::vector<std::size_t> leaf_rows;
            for (std::size_t k = 0; k < n; ++k) {
                if (std::bernoulli_distribution(keep)(random)) {
                    leaf.set(static_cast<unsigned int>(k), true);
                    leaf_rows.push_back(sample_row[k]);
                }
            }
            const double expected = tovik_test::oracle_ibs(rows, leaf_rows, horizon);
            EXPECT_NEAR(dataset.compute_ibs(leaf), expected, 1e-6 * expected + 1e-9)
                << "horizon " << horizon << ", trial " << trial;
            if (horizon >= last) { EXPECT_EQ(dataset.compute_ibs(leaf), whole.compute_ibs(leaf)); }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RealData, HorizonOracle, testing::Values("veteran.csv", "gbsg.csv"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param.substr(0, info.param.find('.'));
                         });

TEST(Dataset, RejectsHorizonAtOrBeforeTheFirstTimeAndKeepsTheData) {
    SettingsGuard guard;
    Dataset dataset;
    load_text(dataset, worked_text);
    // 3 equals the first time of the new text, and 2.5 lies before it. Both must be refused.
    for (const float horizon : {3.0f, 2.5f}) {
        Configuration::time_horizon = horizon;
        try {
            load_text(dataset, "x,event,time\n1,1,3\n2,0,7\n");
            FAIL() << "no exception for horizon " << horizon;
        } catch (const std::invalid_argument& error) {
            // The horizon is printed as "3" and "2.5", without trailing zeros.
            const std::string expected = "time_horizon " + std::string(horizon == 3.0f ? "3" : "2.5")
                                         + " lies at or before the first survival time (column \"time\"), 3";
            EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
        }
        // After each refusal, the worked data from before, four samples at times 3, 3, 5, 8, is
        // still loaded.
        EXPECT_EQ(dataset.size(), 4u);
        EXPECT_EQ(raw_times(dataset), (std::vector<float>{3, 3, 5, 8}));
    }
}

}  // namespace

// Binarization writes each test's outcome twice, into a column per feature and a byte row per sample, in words
// and 64 x 64 squares. Every (sample, feature) of both layouts is checked against the test applied to the
// sample's own field, on sizes on both sides of the word and square boundaries, with thresholds kept whole
// (ascending decimal runs, integral runs in byte order) and by quantile, and missing values on either side.
struct LayoutCase {
    std::string name;
    unsigned int rows;
    // 0 in every case but quantile_thresholds, which sets 40.
    unsigned int max_thresholds;
};

class DatasetLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(DatasetLayouts, EveryTestOfEverySampleInColumnsAndByteRows) {
    SettingsGuard guard;
    const LayoutCase& layout = GetParam();
    Configuration::max_thresholds = layout.max_thresholds;
    Configuration::choose_missing_side = true;
    // The row count is the seed, so each size builds its own data and repeats it on every run.
    std::mt19937 generator(layout.rows);
    std::uniform_int_distribution<int> integer(-40, 40);
    std::uniform_real_distribution<double> decimal(0.0, 10.0);
    std::vector<std::vector<std::string>> fields;
    std::vector<float> times;
    std::ostringstream text;
    text << "whole,fraction,word,event,time\n";
    for (unsigned int row = 0; row < layout.rows; ++row) {
        // Rows 3, 10, 17 and so on leave the integer empty, and rows with row % 11 == 5 write NA
        // for the decimal. The word column cycles through five letters, so all three columns have
        // missing values or repeats.
        const bool gap = row % 7 == 3;
        std::vector<std::string> line = {gap ? "" : std::to_string(integer(generator)),
                                         row % 11 == 5 ? "NA" : std::to_string(decimal(generator)),
                                         std::string(1, static_cast<char>('a' + row % 5))};
        // Times 1 to 13 repeat, so many samples tie. The stable sort below maps sample k to its
        // row the way the load orders them.
        times.push_back(static_cast<float>(row % 13 + 1));
        text << line[0] << ',' << line[1] << ',' << line[2] << ',' << row % 2 << ',' << times.back() << '\n';
        fields.push_back(std::move(line));
    }
    Dataset dataset;
    load_text(dataset, text.str());
    std::vector<unsigned int> order(layout.rows);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](unsigned int a, unsigned int b) { return times[a] < times[b]; });

    const unsigned int m = dataset.width();
    // At least one feature must fall past the first 64, so that both column words and squares are
    // crossed.
    ASSERT_GT(m, 64u) << "the table must cross a word";
    ASSERT_EQ(dataset.feature_stride % 16, 0u);
    // One byte per (sample, feature), with each byte row padded to feature_stride, a multiple of
    // 16.
    ASSERT_EQ(dataset.feature_rows.size(), std::size_t{layout.rows} * dataset.feature_stride);
    for (unsigned int j = 0; j < m; ++j) {
        unsigned int column = 0;
        std::string type, relation, reference;
        // decode gives the source column of feature j, and encoding gives its type, relation and
        // reference text. The expected bit is worked out from these and the raw field.
        dataset.encoder.decode(j, &column);
        dataset.encoder.encoding(j, type, relation, reference);
        for (unsigned int k = 0; k < layout.rows; ++k) {
            const std::string& field = fields[order[k]][column];
            bool passes = false;
            // A missing field takes the side the encoder chose for feature j, since
            // choose_missing_side is on.
            if (Encoder::missing(field)) {
                passes = dataset.encoder.missing_passes(j);
            } else if (relation == "==") {
                passes = field == reference;
            } else if (type == "Integral") {
                passes = std::stoll(field) >= std::stoll(reference);
            } else {
                passes = std::strtod(field.c_str(), nullptr) >= std::strtod(reference.c_str(), nullptr);
            }
            // Checks the same outcome in both layouts: bit k of feature j's column, and byte j of
            // sample k's row.
            ASSERT_EQ(dataset.features[j].get(k), passes ? 1u : 0u) << "column of feature " << j << ", sample " << k;
            ASSERT_EQ(dataset.feature_rows[std::size_t{k} * dataset.feature_stride + j], passes ? 1 : 0)
                << "byte row of sample " << k << ", feature " << j;
        }
    }
    for (unsigned int k = 0; k < layout.rows; ++k) {
        // Bytes from m up to the stride are padding and must stay 0.
        for (unsigned int j = m; j < dataset.feature_stride; ++j) {
            ASSERT_EQ(dataset.feature_rows[std::size_t{k} * dataset.feature_stride + j], 0) << "padding";
        }
    }
}

// 63, 64 and 65 rows straddle one word and one 64 × 64 square, and 200 rows span several squares.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DatasetLayouts,
    testing::Values(LayoutCase{"a_square_less_one", 63, 0}, LayoutCase{"one_square", 64, 0},
                    LayoutCase{"a_square_and_one", 65, 0}, LayoutCase{"several_squares", 200, 0},
                    LayoutCase{"quantile_thresholds", 200, 40}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });
