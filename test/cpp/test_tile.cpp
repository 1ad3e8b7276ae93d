// Tile: identity (equality with width and depth budget), hashing, printing,
// assignment rules and use as a key of unordered maps.
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>
#include <oneapi/tbb/concurrent_unordered_map.h>

#include "tile.hpp"

namespace {

// Builds a Bitmask with one bit for each character, set for '1' and clear for anything else, at
// the given depth budget. Character k is bit k, and to_string prints the bits in the same order.
Bitmask from_bits(const std::string& bits, unsigned char depth = 0) {
    Bitmask set(static_cast<unsigned int>(bits.size()), false, nullptr, depth);
    for (unsigned int k = 0; k < bits.size(); ++k) set.set(k, bits[k] == '1');
    return set;
}

// An empty content prints "Empty" whatever the width, here 7. Otherwise the tile prints as "width
// : bits".
TEST(Tile, PrintsWidthAndSamplesOrEmpty) {
    EXPECT_EQ(Tile().to_string(), "Empty");
    EXPECT_EQ(Tile(Bitmask(0), 7).to_string(), "Empty");
    EXPECT_EQ(Tile(from_bits("10010"), 0).to_string(), "0 : 10010");
    EXPECT_EQ(Tile(from_bits("01"), 12).to_string(), "12 : 01");
}

// Equal keys need equal hashes, but unequal keys may share one, so leaving the depth budget out of
// the hash is allowed.
TEST(Tile, DepthBudgetSeparatesKeysButNotHashes) {
    const Tile shallower(from_bits("1101", 1), 0);
    const Tile deeper(from_bits("1101", 2), 0);
    EXPECT_FALSE(shallower == deeper);
    EXPECT_TRUE(shallower != deeper);
    EXPECT_EQ(shallower.hash(), deeper.hash());
}

TEST(Tile, WidthSeparatesKeys) {
    const Tile narrow(from_bits("1101"), 0);
    const Tile wide(from_bits("1101"), 1);
    EXPECT_FALSE(narrow == wide);
    EXPECT_TRUE(narrow == Tile(from_bits("1101"), 0));
}

// Width 0 gives 0 ^ (0 + 0 + 0x9e3779b9 + h), which is 0x9e3779b9 + h. Width 5 gives 5 ^ (320 + 1
// + 0x9e3779b9 + h).
TEST(Tile, HashCombinesContentHashIntoWidth) {
    const Bitmask content = from_bits("01100110");
    const size_t content_hash = content.hash();
    EXPECT_EQ(Tile(content, 0).hash(), size_t{0x9e3779b9} + content_hash);
    const size_t width = 5;
    EXPECT_EQ(Tile(content, 5).hash(), width ^ (width * 64 + width / 4 + 0x9e3779b9 + content_hash));
    EXPECT_EQ(std::hash<Tile>()(Tile(content, 5)), Tile(content, 5).hash());
    EXPECT_EQ(Tile().hash(), size_t{0x9e3779b9});
}

// Assigning a tile with empty content keeps the target's bits "0110" and depth budget 3, and takes
// only the width 9.
TEST(Tile, AssigningEmptyContentKeepsSamplesAndTakesWidth) {
    Tile target(from_bits("0110", 3), 0);
    target = Tile(Bitmask(0), 9);
    EXPECT_EQ(target.content().to_string(), "0110");
    EXPECT_EQ(target.content().get_depth_budget(), 3);
    EXPECT_EQ(target.width(), 9u);
}

// Both the copy constructor and the content setter leave the new tile with its own storage, so
// changing one tile's bits leaves the other's unchanged.
TEST(Tile, CopiesOwnTheirContent) {
    const Tile original(from_bits("0110"), 0);
    Tile copy(original);
    copy.content().set(0, true);
    EXPECT_EQ(original.content().to_string(), "0110");
    EXPECT_EQ(copy.content().to_string(), "1110");

    Tile assigned;
    assigned.content(original.content());
    assigned.width(4);
    EXPECT_EQ(assigned.to_string(), "4 : 0110");
    EXPECT_NE(assigned.content().data(), original.content().data());
}

// Resizing an all-set content of 100 bits to 10 leaves 10 bits, all of them set.
TEST(Tile, SizeAndResizeFollowContent) {
    Tile key(Bitmask(100, true), 0);
    EXPECT_EQ(key.size(), 100u);
    key.resize(10);
    EXPECT_EQ(key.size(), 10u);
    EXPECT_EQ(key.content().count(), 10u);
}

// The four keys differ by depth budget alone, by width alone and by bits alone. Each map must hold
// all four apart and find each one through a copy of it.
TEST(Tile, KeysUnorderedMapsByIdentity) {
    std::unordered_map<Tile, int> standard;
    tbb::concurrent_unordered_map<Tile, int> concurrent;
    const Tile keys[] = {Tile(from_bits("1100", 0), 0), Tile(from_bits("1100", 1), 0), Tile(from_bits("1100", 0), 1),
                         Tile(from_bits("0011", 0), 0)};
    for (int k = 0; k < 4; ++k) {
        standard[keys[k]] = k;
        concurrent.emplace(keys[k], k);
    }
    EXPECT_EQ(standard.size(), 4u);
    EXPECT_EQ(concurrent.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        const Tile probe(keys[k]);
        EXPECT_EQ(standard.at(probe), k);
        EXPECT_EQ(concurrent.find(probe)->second, k);
    }
}

}  // namespace
