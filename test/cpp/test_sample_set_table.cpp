// The table of outcomes by sample set: every key inserted is found with its first value after the slots have
// grown and the records have filled many pages, a set one sample away from a key is not, and workers that
// insert at once lose nothing.
#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitmask.hpp"
#include "sample_set_table.hpp"

namespace {

struct Pair {
    float first;
    float second;
};

// `count` distinct random sets of `length` samples, each holding about half of them.
std::vector<Bitmask> distinct_sets(unsigned int length, std::size_t count, unsigned int seed) {
    std::mt19937 random(seed);
    std::bernoulli_distribution member(0.5);
    std::set<std::string> seen;
    std::vector<Bitmask> sets;
    while (sets.size() < count) {
        Bitmask set(length);
        for (unsigned int k = 0; k < length; ++k) set.set(k, member(random));
        if (seen.insert(set.to_string()).second) sets.push_back(set);
    }
    return sets;
}

Pair value_of(std::size_t index) { return Pair{static_cast<float>(index), -static_cast<float>(index) - 0.5f}; }

class SampleSetTableByLength : public ::testing::TestWithParam<unsigned int> {};

// Lengths within one word, at a word's end, over several words and with a partial last word.
INSTANTIATE_TEST_SUITE_P(Lengths, SampleSetTableByLength, ::testing::Values(20u, 64u, 130u, 418u));

TEST_P(SampleSetTableByLength, FindsEveryKeyWithItsFirstValueAndNoOther) {
    const unsigned int length = GetParam();
    // more keys than one page per shard holds, so every shard starts pages and grows its slots several times
    const std::vector<Bitmask> keys = distinct_sets(length, 40000, length);
    SampleSetTable<Pair> table;
    for (std::size_t i = 0; i < keys.size(); ++i) table.insert(keys[i], value_of(i));
    // a second insertion of a key keeps the value the first one stored
    for (std::size_t i = 0; i < keys.size(); i += 7) table.insert(keys[i], Pair{1e9f, 1e9f});
    EXPECT_EQ(table.size(), keys.size());
    std::set<std::string> stored;
    for (const Bitmask& key : keys) stored.insert(key.to_string());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Pair found{0.0f, 0.0f};
        ASSERT_TRUE(table.find(keys[i], found)) << i;
        EXPECT_EQ(found.first, value_of(i).first);
        EXPECT_EQ(found.second, value_of(i).second);
        Bitmask near = keys[i];
        const unsigned int flipped = static_cast<unsigned int>(i % length);
        near.set(flipped, !near.get(flipped));
        if (stored.count(near.to_string()) == 0) {
            EXPECT_FALSE(table.find(near, found)) << i;
        }
    }
    table.clear();
    Pair found{0.0f, 0.0f};
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.find(keys.front(), found));
}

TEST(SampleSetTable, WorkersInsertingAtOnceLoseNothing) {
    const std::vector<Bitmask> keys = distinct_sets(200, 20000, 7);
    SampleSetTable<Pair> table;
    // each key is inserted by two workers, which store the same value for it
    const auto insert_from = [&](std::size_t start) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::size_t i = (start + k) % keys.size();
            table.insert(keys[i], value_of(i));
        }
    };
    std::thread other(insert_from, keys.size() / 2);
    insert_from(0);
    other.join();
    EXPECT_EQ(table.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Pair found{0.0f, 0.0f};
        ASSERT_TRUE(table.find(keys[i], found)) << i;
        EXPECT_EQ(found.first, value_of(i).first);
    }
}

}  // namespace
