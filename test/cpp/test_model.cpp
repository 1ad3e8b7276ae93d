// Tree models: leaf numbering and totals, identity by the partition of the
// samples, the deterministic order of result sets, the JSON text of a tree with
// and without the multiway summary; then, over small hand-built graphs, the
// extraction of optimal trees and the convergence diagnostics.
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "configuration.hpp"
#include "model.hpp"
#include "optimizer.hpp"
#include "state.hpp"
#include "support/data_builders.hpp"

namespace {

using tovik_test::sample_set;

// Four samples in time order with times 3, 3, 5, 8 and events 0, 1, 1, 1. The
// features x >= 3 (feature 1) and y == "b" (feature 3) both split them into
// {0, 1} and {2, 3}; x >= 4 (feature 2) into {0, 1, 2} and {3}.
const char* const survival_csv =
    "x,y,event,time\n"
    "1,a,0,3\n"
    "1,a,1,3\n"
    "3,b,1,5\n"
    "4,b,1,8\n";

// Binary features: colour == blue, green, red, white (0-3); age >= 50, 60, 70 (4-6);
// dose >= 1.500000, 2.000000 (7-8); smoker == 1 (9); code == 7, x, y (10-12).
const char* const columns_csv =
    "colour,age,dose,smoker,code,event,time\n"
    "blue,50,1.25,0,7,1,3\n"
    "green,60,1.75,1,x,0,5\n"
    "red,70,2.25,0,y,1,8\n"
    "white,50,1.25,1,7,1,9\n";

// Loads a data set into the solver state and restores every setting a test may change.
class LoadedData {
public:
    // The configuration guard member is built before this body runs, so it sees the settings
    // before depth_budget is zeroed. The CSV is read from a string stream rather than a file.
    explicit LoadedData(const std::string& csv) {
        Configuration::depth_budget = 0;
        std::istringstream input(csv);
        State::initialize(input, 1);
    }
    // The body resets the solver state first, and the guard member is destroyed after it. Copying
    // is deleted because every copy would reset the shared state again.
    ~LoadedData() { State::reset(); }
    LoadedData(const LoadedData&) = delete;
    LoadedData& operator=(const LoadedData&) = delete;

private:
    tovik_test::ConfigurationGuard configuration;
};

// Each call creates a new leaf model and so takes the next label. Sample sets span the four data
// rows, and their text puts sample 0 first, so {0, 1} prints as "1100".
std::shared_ptr<Model> leaf(std::initializer_list<unsigned int> members, unsigned char depth = 0) {
    auto samples = std::make_shared<Bitmask>(sample_set(4, members));
    samples->set_depth_budget(depth);
    return std::make_shared<Model>(samples);
}

// The first model is the negative side of `feature`, the second the positive side.
std::shared_ptr<Model> split(unsigned int feature, std::shared_ptr<Model> negative, std::shared_ptr<Model> positive) {
    return std::make_shared<Model>(feature, std::move(negative), std::move(positive));
}

// Returns the texts of the leaves' sample sets in the order partitions() reports them.
std::vector<std::string> leaf_sets(const Model& model) {
    std::vector<Bitmask*> sets;
    model.partitions(sets);
    std::vector<std::string> texts;
    for (const Bitmask* set : sets) texts.push_back(set->to_string());
    return texts;
}

}  // namespace

TEST(Model, LeavesTakeConsecutiveLabels) {
    LoadedData data(survival_csv);
    const auto first = leaf({0});
    const auto second = leaf({1});
    // leaf_num is the label the next leaf will take: after leaves n and n+1 it reads n+2.
    EXPECT_EQ(std::stoi(second->label), std::stoi(first->label) + 1);
    EXPECT_EQ(Model::leaf_num, std::stoi(second->label) + 1);
}

TEST(Model, SplitTotalsSumItsLeaves) {
    LoadedData data(survival_csv);
    const auto whole = leaf({0, 1, 2, 3});
    const auto tree = split(1, leaf({0, 1}), leaf({2, 3}));
    // Splitting lowers the loss from 0.22604167 for the whole set to 0.18333334. The negative half
    // {0, 1} gives 0.083333336, so the positive half {2, 3} supplies the remaining 0.1. Complexity
    // adds one regularization term per leaf.
    EXPECT_NEAR(whole->loss(), 0.22604167f, 1e-6);
    EXPECT_NEAR(tree->negative->loss(), 0.083333336f, 1e-6);
    EXPECT_NEAR(tree->loss(), 0.18333334f, 1e-6);
    EXPECT_EQ(tree->complexity(), Configuration::regularization + Configuration::regularization);
    EXPECT_EQ(whole->complexity(), Configuration::regularization);
}

TEST(Model, SamePartitionThroughDifferentFeaturesIsOneModel) {
    LoadedData data(survival_csv);
    const auto on_x = split(1, leaf({0, 1}), leaf({2, 3}));
    const auto on_y = split(3, leaf({0, 1}), leaf({2, 3}));
    // Features 1 and 3 cut the samples alike, so the two trees are equal and hash alike.
    EXPECT_TRUE(*on_x == *on_y);
    EXPECT_EQ(on_x->hash(), on_y->hash());

    // The set of models and the candidate set of shared pointers both keep one entry, so
    // candidate_set compares the models pointed to, not the pointers.
    std::unordered_set<Model> results{*on_x, *on_y};
    Optimizer::candidate_set candidates{on_x, on_y};
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(candidates.size(), 1u);
}

TEST(Model, OnePartitionInAnyLeafOrderAtAnyDepthIsOneModel) {
    LoadedData data(survival_csv);
    const auto tree = split(1, leaf({0}), split(2, leaf({1}), leaf({2, 3})));
    // Each tree has the leaves {0}, {1} and {2, 3}. Swapping sides, changing the leaves' depth
    // budgets or regrouping the splits changes nothing that equality, hash or ModelOrder look at.
    const std::vector<std::shared_ptr<Model>> alike{
        split(3, split(2, leaf({1}), leaf({2, 3})), leaf({0})),            // sides swapped
        split(1, leaf({0}, 1), split(2, leaf({1}, 2), leaf({2, 3}, 2))),  // other depth budgets
        split(2, split(0, leaf({1}), leaf({0})), leaf({2, 3})),            // grouped the other way
    };
    std::unordered_set<Model> results{*tree};
    Optimizer::candidate_set candidates{tree};
    for (const auto& other : alike) {
        EXPECT_TRUE(*tree == *other);
        EXPECT_EQ(tree->hash(), other->hash());
        // Neither model orders before the other, so ModelOrder treats them as one.
        EXPECT_FALSE(ModelOrder()(*tree, *other) || ModelOrder()(*other, *tree));
        results.insert(*other);
        candidates.insert(other);
    }
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(candidates.size(), 1u);
}

TEST(Model, DifferentPartitionsAreDistinct) {
    LoadedData data(survival_csv);
    const auto halves = split(1, leaf({0, 1}), leaf({2, 3}));
    const auto single = leaf({0, 1, 2, 3});
    const auto three = split(1, split(0, leaf({0}), leaf({1})), leaf({2, 3}));
    // Four partitions: the two halves, one leaf, three leaves, and a cut of three samples against
    // one.
    const auto uneven = split(2, leaf({0, 1, 2}), leaf({3}));

    EXPECT_FALSE(*halves == *single);
    EXPECT_FALSE(*halves == *three);
    EXPECT_FALSE(*halves == *uneven);
    std::unordered_set<Model> results{*halves, *single, *three, *uneven};
    // All four stay separate entries.
    EXPECT_EQ(results.size(), 4u);
}

TEST(Model, OrderedModelsIgnoresInsertionOrder) {
    LoadedData data(survival_csv);
    const std::vector<std::shared_ptr<Model>> trees{
        split(2, leaf({0, 1, 2}), leaf({3})), leaf({0, 1, 2, 3}), split(1, leaf({2, 3}), leaf({0, 1})),
        split(0, leaf({0}), split(1, leaf({1}), leaf({2, 3})))};

    std::unordered_set<Model> forward;
    // Starting with 64 buckets gives this set a different layout from `forward`, so any order
    // leaking from the hash table would make the two lists differ.
    std::unordered_set<Model> backward(64);
    for (const auto& tree : trees) forward.insert(*tree);
    for (auto tree = trees.rbegin(); tree != trees.rend(); ++tree) backward.insert(**tree);

    std::vector<std::vector<std::string>> first, second;
    // Each model becomes its list of leaf texts, so the two sequences compare directly.
    for (const Model* model : ordered_models(forward)) first.push_back(leaf_sets(*model));
    for (const Model* model : ordered_models(backward)) second.push_back(leaf_sets(*model));
    ASSERT_EQ(first.size(), trees.size());
    EXPECT_EQ(first, second);
    // The partitions' sets, each taken as a number whose highest bit is the last sample, decide in ascending
    // order: {0} (1), {1} (2), {2, 3} (12) come before {0, 1} (3), which comes before {0, 1, 2} (7) and {3} (8).
    EXPECT_EQ(first.front(), (std::vector<std::string>{"1000", "0100", "0011"}));
    EXPECT_EQ(first[1], (std::vector<std::string>{"0011", "1100"}));
    EXPECT_EQ(first.back(), (std::vector<std::string>{"1111"}));
}

TEST(Model, IntersectTreatsMissingEndsAsUnbounded) {
    LoadedData data(survival_csv);
    const auto model = leaf({0});
    // Bounds [30] has no upper entry and interval [null, 50] no lower one; a missing end counts as
    // unbounded. Their intersection [30, 50] is written into the interval, and bounds comes back
    // padded to [30, null].
    nlohmann::json bounds = {30};
    nlohmann::json interval = nlohmann::json::array({nullptr, 50});
    model->intersect(bounds, interval);
    EXPECT_EQ(interval, nlohmann::json::parse("[30, 50]"));
    EXPECT_EQ(bounds, nlohmann::json::parse("[30, null]"));

    nlohmann::json tighter = nlohmann::json::array({40, 45.5});
    // Against [30, 50], the interval [40, 45.5] keeps the larger lower end and the smaller upper
    // end, that is itself.
    model->intersect(interval, tighter);
    EXPECT_EQ(tighter, nlohmann::json::parse("[40, 45.5]"));
}

namespace {

// A tree over the columns data set; leaves A, B, C (built in that order) take the labels 7, 8, 9.
struct JsonCase {
    // build receives leaves A, B and C. binary is the expected text with non_binary off and
    // summary the text with it on; in both, @n stands for leaf n.
    std::string name;
    std::function<std::shared_ptr<Model>(std::shared_ptr<Model>, std::shared_ptr<Model>, std::shared_ptr<Model>)>
        build;
    std::string binary;
    std::string summary;
};

// Expands "@7" into the text of leaf 7 (single-sample leaves have loss 0).
std::string expand_leaves(const std::string& text) {
    // The complexity is the float 0.01 printed as a double, matching the regularization the test
    // sets, and the prediction repeats the leaf's label.
    static const std::regex placeholder("@([0-9]+)");
    return std::regex_replace(
        text, placeholder, R"({"complexity":0.009999999776482582,"loss":0.0,"name":"time","prediction":$1})");
}

class ModelJson : public ::testing::TestWithParam<JsonCase> {};

// non_binary is a global setting, so each render sets it before serializing. Indentation 0 gives
// compact text with no spaces.
std::string render(const Model& model, bool non_binary) {
    Configuration::non_binary = non_binary;
    std::string text;
    model.serialize(text, 0);
    return text;
}

}  // namespace

TEST_P(ModelJson, TextMatchesExpected) {
    LoadedData data(columns_csv);
    // This 0.01 matches the complexity written into each expanded leaf. Starting leaf_num at 7
    // gives A, B and C the labels 7, 8 and 9 only because they are built in that order.
    Configuration::regularization = 0.01f;
    Model::leaf_num = 7;
    auto a = leaf({0});
    auto b = leaf({1});
    auto c = leaf({2});
    const std::shared_ptr<Model> tree = GetParam().build(a, b, c);

    // Each tree is rendered twice, first in binary form and then as the multiway summary.
    EXPECT_EQ(render(*tree, false), expand_leaves(GetParam().binary));
    EXPECT_EQ(render(*tree, true), expand_leaves(GetParam().summary));
}

// split(f, negative, positive) puts the positive side under "true". In the output, "feature" is
// the column index, not the binary feature (age is 1, dose 2). The summary merges a chain of
// splits on one column into intervals or values, so age >= 60 over age >= 50 becomes [60, null],
// [50, 60] and [null, 50]. A split on another column stays a nested node, and a chain of equality
// tests may end in "default".
INSTANTIATE_TEST_SUITE_P(
    Examples, ModelJson,
    ::testing::Values(
        JsonCase{"leaf_only", [](auto a, auto, auto) { return a; }, "@7", "@7"},
        JsonCase{"age_threshold", [](auto a, auto b, auto) { return split(4, b, a); },
                 R"({"false":@8,"feature":1,"name":"age","reference":50,"relation":">=","true":@7,"type":"integral"})",
                 R"({"children":[{"in":[50,null],"then":@7},{"in":[null,50],"then":@8}],"feature":1,"name":"age",)"
                 R"("type":"integral"})"},
        JsonCase{"rational_one_and_a_half", [](auto a, auto b, auto) { return split(7, b, a); },
                 R"({"false":@8,"feature":2,"name":"dose","reference":1.5,"relation":">=","true":@7,)"
                 R"("type":"rational"})",
                 R"({"children":[{"in":[1.5,null],"then":@7},{"in":[null,1.5],"then":@8}],"feature":2,"name":"dose",)"
                 R"("type":"rational"})"},
        JsonCase{"rational_two", [](auto a, auto b, auto) { return split(8, b, a); },
                 R"({"false":@8,"feature":2,"name":"dose","reference":2.0,"relation":">=","true":@7,)"
                 R"("type":"rational"})",
                 R"({"children":[{"in":[2.0,null],"then":@7},{"in":[null,2.0],"then":@8}],"feature":2,"name":"dose",)"
                 R"("type":"rational"})"},
        JsonCase{"binary_zero_one", [](auto a, auto b, auto) { return split(9, b, a); },
                 R"({"false":@8,"feature":3,"name":"smoker","reference":1,"relation":"==","true":@7,)"
                 R"("type":"integral"})",
                 R"({"children":[{"in":[1,null],"then":@7},{"in":[null,1],"then":@8}],"feature":3,"name":"smoker",)"
                 R"("type":"integral"})"},
        JsonCase{"categorical_chain", [](auto a, auto b, auto c) { return split(0, split(1, c, b), a); },
                 R"({"false":{"false":@9,"feature":0,"name":"colour","reference":"green","relation":"==","true":@8,)"
                 R"("type":"categorical"},"feature":0,"name":"colour","reference":"blue","relation":"==","true":@7,)"
                 R"("type":"categorical"})",
                 R"({"children":[{"in":"blue","then":@7},{"in":"green","then":@8},{"in":"default","then":@9}],)"
                 R"("feature":0,"name":"colour","type":"categorical"})"},
        JsonCase{"threshold_chain_below", [](auto a, auto b, auto c) { return split(5, split(4, c, b), a); },
                 R"({"false":{"false":@9,"feature":1,"name":"age","reference":50,"relation":">=","true":@8,)"
                 R"("type":"integral"},"feature":1,"name":"age","reference":60,"relation":">=","true":@7,)"
                 R"("type":"integral"})",
                 R"({"children":[{"in":[60,null],"then":@7},{"in":[50,60],"then":@8},{"in":[null,50],"then":@9}],)"
                 R"("feature":1,"name":"age","type":"integral"})"},
        JsonCase{"threshold_chain_above", [](auto a, auto b, auto c) { return split(4, c, split(6, b, a)); },
                 R"({"false":@9,"feature":1,"name":"age","reference":50,"relation":">=","true":{"false":@8,)"
                 R"("feature":1,)"
                 R"("name":"age","reference":70,"relation":">=","true":@7,"type":"integral"},"type":"integral"})",
                 R"({"children":[{"in":[70,null],"then":@7},{"in":[50,70],"then":@8},{"in":[null,50],"then":@9}],)"
                 R"("feature":1,"name":"age","type":"integral"})"},
        JsonCase{"other_column_kept_whole", [](auto a, auto b, auto c) { return split(4, c, split(9, b, a)); },
                 R"({"false":@9,"feature":1,"name":"age","reference":50,"relation":">=","true":{"false":@8,)"
                 R"("feature":3,)"
                 R"("name":"smoker","reference":1,"relation":"==","true":@7,"type":"integral"},"type":"integral"})",
                 R"({"children":[{"in":[50,null],"then":{"children":[{"in":[1,null],"then":@7},{"in":[null,1],)"
                 R"("then":@8}],"feature":3,"name":"smoker","type":"integral"}},{"in":[null,50],"then":@9}],)"
                 R"("feature":1,"name":"age","type":"integral"})"},
        // A categorical column whose values partly read as numbers: each branch keeps its own kind of "in".
        JsonCase{"mixed_values_under_text", [](auto a, auto b, auto c) { return split(11, split(10, c, b), a); },
                 R"({"false":{"false":@9,"feature":4,"name":"code","reference":7,"relation":"==","true":@8,)"
                 R"("type":"integral"},"feature":4,"name":"code","reference":"x","relation":"==","true":@7,)"
                 R"("type":"categorical"})",
                 R"({"children":[{"in":"x","then":@7},{"in":[7,null],"then":@8},{"in":[null,7],"then":@9}],)"
                 R"("feature":4,"name":"code","type":"categorical"})"},
        JsonCase{"mixed_text_under_number", [](auto a, auto b, auto c) { return split(10, split(11, c, b), a); },
                 R"({"false":{"false":@9,"feature":4,"name":"code","reference":"x","relation":"==","true":@8,)"
                 R"("type":"categorical"},"feature":4,"name":"code","reference":7,"relation":"==","true":@7,)"
                 R"("type":"integral"})",
                 R"({"children":[{"in":[7,null],"then":@7},{"in":"x","then":@8},{"in":"default","then":@9}],)"
                 R"("feature":4,"name":"code","type":"integral"})"}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

// Indentation 2 yields pretty-printed text with the keys in alphabetical order. leaf_num 3 makes
// the leaf's label and prediction 3.
TEST(ModelJsonLayout, IndentedTextUsesTheGivenSpacing) {
    LoadedData data(columns_csv);
    Configuration::non_binary = false;
    Model::leaf_num = 3;
    const auto tree = leaf({0});
    std::string text;
    tree->serialize(text, 2);
    EXPECT_EQ(text,
              "{\n  \"complexity\": 0.009999999776482582,\n  \"loss\": 0.0,\n  \"name\": \"time\",\n"
              "  \"prediction\": 3\n}");
}

namespace {

// Stores a subproblem over `members` of the survival data with the given split
// triples, its bounds tightened to `upper` and, when given, raised to `lower`.
Tile store(std::initializer_list<unsigned int> members, float upper, const std::vector<SplitBounds>& splits,
           float lower = -FLT_MAX) {
    // The task covers every feature of the data set's width. The stored key is a Tile of the
    // capture set with 0, the same form Tile keys take throughout these tests.
    const Bitmask capture = sample_set(4, members);
    Task task(capture, Bitmask(State::dataset.width(), true), 0);
    task.update(lower, upper);
    const Tile key(capture, 0);
    {
        // The vertex accessor is scoped so that it is released before the bounds table is
        // accessed.
        Optimizer::vertex_accessor vertex;
        State::graph.vertices.insert(vertex, key);
        vertex->second = task;
    }
    Graph::bound_table::accessor bounds;
    State::graph.bounds.insert(bounds, key);
    // Each triple is feature, lower, upper. The diagnosis output bears this out, printing {1,
    // 0.02, whole} as feature 1 with bounds [0.02, 0.236042].
    for (const SplitBounds& triple : splits) bounds->second.push_back(triple);
    return key;
}

float leaf_objective(std::initializer_list<unsigned int> members) {
    // Gives the objective of keeping `members` as one leaf. For all four samples the diagnosis
    // test prints it as 0.236042, which is 0.01 above the whole-set loss checked earlier.
    Task task(sample_set(4, members), Bitmask(State::dataset.width()), 0);
    return task.base_objective();
}

std::vector<std::vector<std::string>> extract(Optimizer& optimizer, const Tile& key) {
    Optimizer::candidate_set candidates;
    optimizer.models(key, candidates);
    std::unordered_set<Model> models;
    // Candidates may repeat a partition. The set of models drops the duplicates and ordered_models
    // fixes the order, so the result does not depend on hash layout.
    for (const auto& candidate : candidates) models.insert(*candidate);
    std::vector<std::vector<std::string>> partitions;
    for (const Model* model : ordered_models(models)) partitions.push_back(leaf_sets(*model));
    return partitions;
}

using Partitions = std::vector<std::vector<std::string>>;

class Extraction : public ::testing::Test {
protected:
    // One captured point suffices, one model is extracted and rule lists are off unless a test
    // says otherwise. best_split is the objective of the halves {0, 1} and {2, 3} as leaves, the
    // cut that features 1 and 3 make.
    void SetUp() override {
        Configuration::minimum_captured_points = 1;
        Configuration::model_limit = 1;
        Configuration::rule_list = false;
        best_split = leaf_objective({0, 1}) + leaf_objective({2, 3});
    }

    // data is constructed before SetUp runs, so its guard restores the settings SetUp and the
    // tests change when it is destroyed.
    LoadedData data{survival_csv};
    Optimizer optimizer;
    float best_split = 0.0f;
};

}  // namespace

TEST_F(Extraction, UnstoredChildrenBecomeLeavesAndEqualPartitionsCountOnce) {
    // x >= 3 and y == b cut the samples alike; x >= 4 is no better than the whole set
    const Tile root = store({0, 1, 2, 3}, best_split,
                            {{1, best_split, best_split}, {2, 0.02f, 0.3f}, {3, best_split, best_split}});
    // Even with room for three models, one comes back. The unstored children of splits 1 and 3
    // become the same two leaves, and split 2's upper bound 0.3 exceeds the whole-set objective
    // 0.236042.
    Configuration::model_limit = 3;
    EXPECT_EQ(extract(optimizer, root), (Partitions{{"1100", "0011"}}));
}

TEST_F(Extraction, LeafComesFirstAndTheLimitCountsSplitsOnly) {
    const float leaf_only = leaf_objective({0, 1, 2, 3});
    // The root's bound equals the leaf objective, so the leaf and both splits tie as optimal. With
    // a limit of one, only the leaf is returned.
    const Tile root = store({0, 1, 2, 3}, leaf_only, {{1, leaf_only, leaf_only}, {2, leaf_only, leaf_only}});
    EXPECT_EQ(extract(optimizer, root), (Partitions{{"1111"}}));

    Configuration::model_limit = 2;
    // the leaf and the first optimal split fill the limit; the split on x >= 4 is not built
    EXPECT_EQ(extract(optimizer, root), (Partitions{{"1100", "0011"}, {"1111"}}));
}

TEST_F(Extraction, StoredChildWithoutOptimalTreeContributesNothing) {
    const Tile root = store({0, 1, 2, 3}, best_split, {{1, best_split, best_split}});
    // the positive child {2, 3} claims a bound below its own leaf and has no splits
    const Tile child = store({2, 3}, leaf_objective({2, 3}) - 0.01f, {});
    // The split on feature 1 finds its positive child under 2 and its negative child under -2, as
    // the diagnosis fixture stores them. This stored child has no tree within its bound, so the
    // split, and with it the root, yields nothing.
    State::graph.children.insert({Graph::child_key(root, 2), child});
    EXPECT_EQ(extract(optimizer, root), Partitions{});
}

TEST_F(Extraction, RuleListDropsCombinationsAboveTheBound) {
    Configuration::rule_list = true;
    const Tile exact = store({0, 1, 2, 3}, best_split, {{1, best_split, best_split}});
    EXPECT_EQ(extract(optimizer, exact), (Partitions{{"1100", "0011"}}));

    // The second root has the same capture set and therefore the same key. Clearing the graph
    // stops its split list from being appended to the first one's.
    State::graph.clear();
    // Claims a bound 0.001 below the true cost of the split.
    const float claimed = best_split - 0.001f;
    const Tile tight = store({0, 1, 2, 3}, claimed, {{1, claimed, claimed}});
    // With rule_list on, the combination above the bound is dropped; with it off, the same split
    // is still built.
    EXPECT_EQ(extract(optimizer, tight), Partitions{});
    Configuration::rule_list = false;
    EXPECT_EQ(extract(optimizer, tight), (Partitions{{"1100", "0011"}}));
}

TEST_F(Extraction, ZeroLimitLeavesTheResultUnchanged) {
    store({0, 1, 2, 3}, best_split, {{1, best_split, best_split}});
    // With a limit of zero, models() leaves the given set exactly as passed: one terminal leaf.
    Configuration::model_limit = 0;
    std::unordered_set<Model> models{*leaf({0, 1, 2, 3})};
    optimizer.models(models);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_TRUE(models.begin()->terminal);
}

namespace {

// Switches diagnostics on for each test and off again in TearDown.
class Diagnosis : public Extraction {
protected:
    void SetUp() override {
        Extraction::SetUp();
        Configuration::diagnostics = true;
    }
    void TearDown() override { Configuration::diagnostics = false; }

    // Runs the diagnosis of one key and returns what it printed.
    std::string diagnose(const Tile& key, bool& reported) {
        ::testing::internal::CaptureStdout();
        // The return value says whether anything was reported. Stdout is captured around the call
        // so the printed text can be compared.
        reported = optimizer.diagnose_non_convergence(key);
        return ::testing::internal::GetCapturedStdout();
    }

    // Looks the key up without checking the result, so it is only called for stored keys.
    static std::string inspect(const Tile& key) {
        Optimizer::vertex_accessor vertex;
        State::graph.vertices.find(vertex, key);
        return vertex->second.inspect();
    }

    // Both children of the split on x >= 3, stored as resolved leaves.
    void store_resolved_children(const Tile& parent) {
        // Lower and upper bounds both equal each half's leaf objective, so both children are
        // resolved. They are stored under -2 and 2, the two sides of feature 1.
        const Tile negative = store({0, 1}, leaf_objective({0, 1}), {}, leaf_objective({0, 1}));
        const Tile positive = store({2, 3}, leaf_objective({2, 3}), {}, leaf_objective({2, 3}));
        State::graph.children.insert({Graph::child_key(parent, -2), negative});
        State::graph.children.insert({Graph::child_key(parent, 2), positive});
    }
};

}  // namespace

TEST_F(Diagnosis, SettledOrSwitchedOffPrintsNothing) {
    const Tile open = store({0, 1, 2, 3}, leaf_objective({0, 1, 2, 3}), {{1, 0.02f, 0.3f}});
    const Tile resolved = store({0, 1}, leaf_objective({0, 1}), {}, leaf_objective({0, 1}));
    // reported starts true so the test can see the call clear it.
    bool reported = true;
    EXPECT_EQ(diagnose(resolved, reported), "");
    EXPECT_FALSE(reported);

    // With diagnostics off, even an open task prints nothing.
    Configuration::diagnostics = false;
    EXPECT_EQ(diagnose(open, reported), "");
    EXPECT_FALSE(reported);
}

TEST_F(Diagnosis, OpenSplitWithoutChildrenIsReported) {
    const float whole = leaf_objective({0, 1, 2, 3});
    // The split's bounds [0.02, whole] stay open and neither child is stored, so both children are
    // reported missing. The upper bound prints with six significant digits.
    const Tile root = store({0, 1, 2, 3}, whole, {{1, 0.02f, whole}});
    bool reported = false;
    const std::string text = diagnose(root, reported);
    EXPECT_TRUE(reported);
    EXPECT_EQ(text, "Non-Convergent Task\n" + root.to_string() + "\n" + inspect(root) +
                        "\nNon-Convergent Feature: 1, Bounds: [0.02, 0.236042]\n"
                        "Left Child Not Found.\nRight Child Not Found.\n");

    // A key that was never stored in the graph is reported as a missing downward call.
    const Tile absent(sample_set(4, {0, 2}), 0);
    EXPECT_EQ(diagnose(absent, reported), "Missing a downward call:\n" + absent.to_string() + "\n");
    EXPECT_TRUE(reported);
}

TEST_F(Diagnosis, StaleSplitIsRefreshedFromItsChildren) {
    const float whole = leaf_objective({0, 1, 2, 3});
    // The stored split claims bounds [0.05, whole] while its children are already resolved.
    const Tile root = store({0, 1, 2, 3}, whole, {{1, 0.05f, whole}});
    store_resolved_children(root);
    bool reported = false;
    const std::string text = diagnose(root, reported);
    EXPECT_TRUE(reported);
    // the refreshed split is resolved, so nothing keeps the root open any more
    EXPECT_EQ(text, "Non-Convergent Task\n" + root.to_string() + "\n" + inspect(root) +
                        "\nMissing Signal:\nMissing Signal From Feature: 1\nMissing an upward call:\n" +
                        inspect(root) + "\n");
    // The diagnosis has rewritten the split's bounds to the sum of its children, best_split, at
    // both ends.
    Graph::bound_table::accessor bounds;
    ASSERT_TRUE(State::graph.bounds.find(bounds, root));
    EXPECT_EQ(bounds->second[0].lower, best_split);
    EXPECT_EQ(bounds->second[0].upper, best_split);
}

TEST_F(Diagnosis, TreeFollowsTheBestSplit) {
    // Split 1 has the lower upper bound, best_split against 0.3, and is the split the tree
    // follows.
    const Tile root = store({0, 1, 2, 3}, best_split, {{1, 0.03f, best_split}, {2, 0.02f, 0.3f}});
    store_resolved_children(root);
    nlohmann::json document = {{"nodes", nlohmann::json::array()}};
    optimizer.diagnostic_tree(root, document);

    const nlohmann::json& nodes = document["nodes"];
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0]["id"], root.to_string());
    // Threshold and score keys are the split values as text (feature 1 is x >= 3, feature 2 is x
    // >= 4), and each score is that split's upper bound.
    EXPECT_EQ(nodes[0]["threshold"], "3");
    EXPECT_EQ(nodes[0]["scores"], (nlohmann::json{{"3", best_split}, {"4", 0.3f}}));
    EXPECT_EQ(nodes[0]["terminal"], false);
    // The children follow the root, negative side first.
    EXPECT_EQ(nodes[1]["capture"], "1100");
    EXPECT_EQ(nodes[2]["capture"], "0011");
    for (const auto& leaf_node : {nodes[1], nodes[2]}) {
        EXPECT_EQ(leaf_node["terminal"], true);
        EXPECT_FALSE(leaf_node.contains("scores"));
        EXPECT_FALSE(leaf_node.contains("threshold"));
    }
}

TEST_F(Diagnosis, TreeFileIsWrittenOnlyIntoAnExistingDirectory) {
    // The tree setting names an output directory, and diagnostic_tree(3) writes 3.gml there. The
    // second call aims at a directory that does not exist and must create nothing.
    const std::string directory = ::testing::TempDir();
    const std::string saved = Configuration::tree;
    Configuration::tree = directory;
    optimizer.diagnostic_tree(3);
    Configuration::tree = directory + "/missing";
    optimizer.diagnostic_tree(3);
    Configuration::tree = saved;

    std::ifstream file(directory + "/3.gml");
    std::stringstream text;
    text << file.rdbuf();
    // The expected text is an empty trace with no nodes and no links.
    EXPECT_EQ(text.str(),
              "{\n  \"directed\": true,\n  \"graph\": {\n    \"name\": \"Vendry Trace\"\n  },\n"
              "  \"links\": [],\n  \"multigraph\": false,\n  \"nodes\": []\n}");
    // Removes the written file so the shared temporary directory is left as it was.
    std::remove((directory + "/3.gml").c_str());
    EXPECT_FALSE(std::ifstream(directory + "/missing/3.gml").good());
}
