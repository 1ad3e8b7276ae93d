// Index: prefix sums over sample sets, run by run and chunk by chunk, the
// clamp of tiny totals, rendering and range checks.
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "index.hpp"

namespace {

// Builds a set of `length` samples with only the listed positions on. A repeated position just
// sets the same bit again, and an empty list leaves every bit off.
Bitmask with_bits(unsigned int length, const std::vector<unsigned int>& members) {
    Bitmask set(length);
    for (unsigned int k : members) set.set(k, true);
    return set;
}

// Three samples of two values each, so each expected sum can be checked by hand. For example,
// samples 0 and 2 give {1+5, 2+6} = {6, 8}.
const std::vector<std::vector<float>> three_rows = {{1, 2}, {3, 4}, {5, 6}};

struct SumCase {
    std::string name;
    std::vector<unsigned int> members;
    std::vector<float> expected;
};

class IndexSum : public testing::TestWithParam<SumCase> {};

TEST_P(IndexSum, AllFormsAddRowsOfMembers) {
    const SumCase& c = GetParam();
    const Index index(three_rows);
    Bitmask set = with_bits(3, c.members);

    // Every output starts at zero because all three forms add into what the buffer already holds.
    std::vector<float> summed(2, 0.0f), by_runs(2, 0.0f), by_blocks(2, 0.0f);
    index.sum(set, summed.data());
    index.bit_sequential_sum(set, by_runs.data());
    // The chunk form takes the set's raw words rather than the set itself, so it must still cover
    // the same three samples.
    index.block_sequential_sum(set.data(), by_blocks.data());
    EXPECT_EQ(summed, c.expected);
    EXPECT_EQ(by_runs, c.expected);
    EXPECT_EQ(by_blocks, c.expected);
}

// Each case's name becomes its test name, so names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sets, IndexSum,
                         testing::Values(SumCase{"first_and_last", {0, 2}, {6, 8}},
                                         SumCase{"single_run_of_all", {0, 1, 2}, {9, 12}},
                                         SumCase{"middle_only", {1}, {3, 4}},
                                         SumCase{"empty_set", {}, {0, 0}}),
                         [](const testing::TestParamInfo<SumCase>& info) { return info.param.name; });

TEST(Index, SumsAddToOutputWithoutClearingIt) {
    const Index index(three_rows);
    const Bitmask set = with_bits(3, {1});
    std::vector<float> out = {10, 20};
    index.bit_sequential_sum(set, out.data());
    // Row 1 is added on top of the starting values: {10+3, 20+4}.
    EXPECT_EQ(out, (std::vector<float>{13, 24}));
}

TEST(Index, SumZeroesNegativeAndTinyTotalsButRunSumKeepsThem) {
    const Index index({{-1.0f, 1e-8f, 0.5f}, {-2.0f, 0.0f, 0.0f}});
    const Bitmask set = with_bits(2, {0, 1});
    std::vector<float> clamped(3, 0.0f), raw(3, 0.0f);
    index.sum(set, clamped.data());
    index.bit_sequential_sum(set, raw.data());
    // Column totals are -3, 1e-8 and 0.5. The clamping form zeroes the first two, while the run
    // form keeps the raw -3 and the tiny positive value.
    EXPECT_EQ(clamped, (std::vector<float>{0.0f, 0.0f, 0.5f}));
    EXPECT_EQ(raw[0], -3.0f);
    EXPECT_GT(raw[1], 0.0f);
}

// Many samples and random sets: the chunk form, the run form and a plain
// per-sample sum agree, including runs that cross chunk and block borders.
TEST(Index, BlockAndRunFormsAgreeWithPlainSumOnRandomSets) {
    // A fixed seed makes any failing set reproducible.
    std::mt19937 random(3);
    std::uniform_int_distribution<int> value(-4, 4);
    // The lengths sit just below, at and above 16 and reach past 64, so sets straddle chunk
    // borders or leave a final chunk partly filled.
    for (unsigned int length : {1u, 15u, 16u, 17u, 64u, 100u, 200u}) {
        std::vector<std::vector<float>> rows(length, std::vector<float>(3));
        for (auto& row : rows) {
            for (float& element : row) element = static_cast<float>(value(random));
        }
        const Index index(rows);
        // The densities give sparse, half-full and dense sets, so runs range from lone bits to
        // long stretches.
        for (double density : {0.1, 0.5, 0.9}) {
            std::bernoulli_distribution member(density);
            Bitmask set(length);
            std::vector<float> plain(3, 0.0f);
            for (unsigned int k = 0; k < length; ++k) {
                if (!member(random)) continue;
                set.set(k, true);
                // The reference sum is built while the set is filled, from the same rows.
                for (int c = 0; c < 3; ++c) plain[c] += rows[k][c];
            }
            std::vector<float> by_runs(3, 0.0f), by_blocks(3, 0.0f);
            index.bit_sequential_sum(set, by_runs.data());
            index.block_sequential_sum(set.data(), by_blocks.data());
            // Small integers: every float sum is exact.
            EXPECT_EQ(by_runs, plain) << set.to_string();
            EXPECT_EQ(by_blocks, plain) << set.to_string();
        }
    }
}

TEST(Index, ChunkFormStartsAtBase) {
    std::vector<std::vector<float>> rows;
    // Row r holds 2^(r%20), a distinct power of two among any 20 consecutive rows. A wrong sample
    // in a sum therefore changes the total visibly, and these sums stay exact in float.
    for (int r = 0; r < 40; ++r) rows.push_back({static_cast<float>(1 << (r % 20))});
    const Index index(rows);
    float out = 0.0f;
    index.block_sequential_sum(static_cast<unsigned short>(0b0110), 16, &out);  // samples 17 and 18
    // The two samples contribute 2^17 + 2^18.
    EXPECT_EQ(out, static_cast<float>((1 << 17) + (1 << 18)));
    out = 0.0f;
    index.block_sequential_sum(static_cast<unsigned short>(0x00FF), 32, &out);  // samples 32 to 39
    float expected = 0.0f;
    // The reference adds 2^12 through 2^19 for rows 32 to 39.
    for (int r = 32; r < 40; ++r) expected += static_cast<float>(1 << (r % 20));
    EXPECT_EQ(out, expected);
    // A run of ones past the last sample has no prefix to read.
    EXPECT_THROW(index.block_sequential_sum(static_cast<unsigned short>(0xFFFF), 32, &out), std::out_of_range);
}

TEST(Index, RendersRowsOnePerLine) {
    // Each value is followed by a comma and rows are separated by a newline, all inside brackets.
    // An empty index renders as "[]".
    EXPECT_EQ(Index(three_rows).to_string(), "[1,2,\n3,4,\n5,6,]");
    EXPECT_EQ(Index().to_string(), "[]");
}

TEST(Index, RejectsSetsLongerThanRowsAndShortRows) {
    const Index index(three_rows);
    const Bitmask longer = with_bits(5, {4});
    float out[2] = {0, 0};
    // The set covers five samples but the index has only three rows.
    EXPECT_THROW(index.bit_sequential_sum(longer, out), std::out_of_range);
    // Rows of unequal width are rejected when the index is built.
    EXPECT_THROW(Index({{1, 2}, {3}}), std::out_of_range);
}

}  // namespace
