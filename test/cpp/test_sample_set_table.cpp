// The table of outcomes by sample set, and the kept sets it writes its keys over: a recipe writes the very
// set its chain of sides cuts; every key inserted, as its words or as a recipe, is found with its first
// value after the slots have grown and the records have filled many pages, a set one sample away from a
// key is not, and workers that insert at once lose nothing.
#include <cstddef>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitmask.hpp"
#include "kept_sets.hpp"
#include "sample_set_table.hpp"
#include "signed_feature.hpp"

namespace {

struct Pair {
    float first;
    float second;
};

Bitmask random_set(unsigned int length, std::mt19937& random) {
    std::bernoulli_distribution member(0.5);
    Bitmask set(length);
    for (unsigned int k = 0; k < length; ++k) set.set(k, member(random));
    return set;
}

std::vector<Bitmask> random_columns(unsigned int length, std::size_t count, std::mt19937& random) {
    std::vector<Bitmask> columns;
    for (std::size_t j = 0; j < count; ++j) columns.push_back(random_set(length, random));
    return columns;
}

// The set that `set` cut by the side `side` (a signed feature) of `columns` holds, sample by sample.
Bitmask cut(const Bitmask& set, const std::vector<Bitmask>& columns, int side) {
    Bitmask result = set;
    const Bitmask& column = columns[feature_of(side)];
    for (unsigned int k = 0; k < set.size(); ++k) {
        result.set(k, set.get(k) == 1 && (column.get(k) == 1) == (side > 0));
    }
    return result;
}

bool writes(const KeptSets& sets, SetRecipe recipe, const Bitmask& set) {
    return sets.writes(recipe, set.data(), (set.size() + Bitmask::bits_per_block - 1) / Bitmask::bits_per_block);
}

Pair value_of(std::size_t index) { return Pair{static_cast<float>(index), -static_cast<float>(index) - 0.5f}; }

// Lengths within one word, at a word's end, over several words and with a partial last word.
class ByLength : public ::testing::TestWithParam<unsigned int> {};
INSTANTIATE_TEST_SUITE_P(Lengths, ByLength, ::testing::Values(20u, 64u, 130u, 418u));

TEST_P(ByLength, RecipesWriteTheSetsTheirSidesCut) {
    const unsigned int length = GetParam();
    std::mt19937 random(length);
    const std::vector<Bitmask> columns = random_columns(length, 6, random);
    KeptSets sets(columns);
    for (int trial = 0; trial < 20; ++trial) {
        // a chain of sides, each kept over the last, longer than the longest chain kept as recipes
        Bitmask expected = random_set(length, random);
        std::uint32_t base = sets.keep(expected);
        for (std::size_t step = 0; step <= KeptSets::most_cuts + 2; ++step) {
            const int side = signed_feature(static_cast<unsigned int>((trial + step) % 6), (trial + step) % 3 == 0);
            // the base itself, then its side
            for (const SetRecipe recipe : {SetRecipe{base, 0}, SetRecipe{base, side}}) {
                if (recipe.side != 0) expected = cut(expected, columns, side);
                Bitmask written(length);
                sets.write(recipe, written.data());
                EXPECT_EQ(written.to_string(), expected.to_string()) << trial << " " << step;
                EXPECT_TRUE(writes(sets, recipe, expected));
                for (unsigned int k = 0; k < length; k += 7) {
                    Bitmask near = expected;
                    near.set(k, !near.get(k));
                    EXPECT_FALSE(writes(sets, recipe, near)) << trial << " " << step << " " << k;
                }
            }
            base = sets.keep(SetRecipe{base, side});
        }
    }
}

TEST_P(ByLength, FindsEveryKeyWithItsFirstValueAndNoOther) {
    const unsigned int length = GetParam();
    std::mt19937 random(length + 1);
    const std::vector<Bitmask> columns = random_columns(length, 8, random);
    KeptSets sets(columns);
    SampleSetTable<Pair> table(sets);
    // more keys than one page per shard holds, so every shard starts pages and grows its slots several times;
    // every other key is a side of a kept set, written as a recipe, and the others keep their words
    std::vector<Bitmask> keys;
    std::set<std::string> stored;
    for (std::size_t i = 0; keys.size() < 40000 && i < 400000; ++i) {
        const Bitmask parent = random_set(length, random);
        const int side = signed_feature(static_cast<unsigned int>(i % 8), i % 3 == 0);
        const Bitmask key = i % 2 == 0 ? cut(parent, columns, side) : parent;
        if (!stored.insert(key.to_string()).second) continue;
        const SetRecipe recipe = i % 2 == 0 ? SetRecipe{sets.keep(parent), side} : SetRecipe{};
        table.insert(key, recipe, value_of(keys.size()));
        keys.push_back(key);
    }
    ASSERT_EQ(keys.size(), 40000u);
    // a second insertion of a key keeps the value the first one stored
    for (std::size_t i = 0; i < keys.size(); i += 7) table.insert(keys[i], Pair{1e9f, 1e9f});
    EXPECT_EQ(table.size(), keys.size());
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
    std::mt19937 random(7);
    const std::vector<Bitmask> columns = random_columns(200, 4, random);
    std::vector<Bitmask> parents;
    std::vector<Bitmask> keys;
    std::set<std::string> seen;
    while (keys.size() < 20000) {
        const Bitmask parent = random_set(200, random);
        const Bitmask key = cut(parent, columns, signed_feature(0, true));
        if (seen.insert(key.to_string()).second) {
            parents.push_back(parent);
            keys.push_back(key);
        }
    }
    KeptSets sets(columns);
    SampleSetTable<Pair> table(sets);
    // each key is inserted by two workers, which store the same value for it, each with a recipe over a
    // parent it keeps itself
    const auto insert_from = [&](std::size_t start) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            const std::size_t i = (start + k) % keys.size();
            table.insert(keys[i], SetRecipe{sets.keep(parents[i]), signed_feature(0, true)}, value_of(i));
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
