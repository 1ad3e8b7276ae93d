// Bitmask: layout, scans, run finding, hashes, equality and ordering, copies,
// resizing, logic operations, integrity checks and the run-length code table.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmask.hpp"
#include "integrity_violation.hpp"

namespace {

// Builds a set whose bit k is character k of `bits` ("0"/"1").
Bitmask from_bits(const std::string& bits, unsigned char depth = 0) {
    // No borrowed buffer (nullptr) and fill false, then character k sets bit k; to_string renders
    // bit 0 first, so the text comes back unchanged.
    Bitmask set(static_cast<unsigned int>(bits.size()), false, nullptr, depth);
    for (unsigned int k = 0; k < bits.size(); ++k) set.set(k, bits[k] == '1');
    return set;
}

Bitmask with_bits(unsigned int length, const std::vector<unsigned int>& members) {
    Bitmask set(length);
    for (unsigned int k : members) set.set(k, true);
    return set;
}

// The Mersenne Twister is seeded, so a seed always gives the same string and a failure can be
// reproduced. Density 0.0 yields all '0' and 1.0 yields all '1'.
std::string pattern(unsigned int length, unsigned int seed, double density) {
    std::mt19937 random(seed);
    std::bernoulli_distribution bit(density);
    std::string bits(length, '0');
    for (char& c : bits) c = bit(random) ? '1' : '0';
    return bits;
}

// Runs `action` and checks that it raises the violation with this context and reason.
void expect_violation(const std::function<void()>& action, const std::string& context,
                      const std::string& reason) {
    // An exception of any other type escapes and fails the test. An action that returns normally
    // is reported as a failure instead.
    try {
        action();
        ADD_FAILURE() << "no IntegrityViolation raised";
    } catch (const IntegrityViolation& violation) {
        // what() carries the context alone; the reason is checked through its own field.
        EXPECT_EQ(violation.what(), context);
        EXPECT_EQ(violation.error_context, context);
        EXPECT_EQ(violation.reason, reason);
    }
}

// ---------------------------------------------------------------- layout

struct LayoutCase {
    std::string name;
    unsigned int length;
    unsigned int blocks;
    unsigned int offset;
};

class BitmaskLayout : public testing::TestWithParam<LayoutCase> {};

// Per the cases, blocks is the length rounded up to 64-bit blocks with a minimum of one, and
// offset is length % 64. For example, 65 gives 2 blocks and offset 1, and 0 still gets one block.
// A full set's count equals its length, so no bit beyond the length is set in the last block.
TEST_P(BitmaskLayout, AllocatesBlocksByLayoutRule) {
    const LayoutCase& c = GetParam();
    // The offset starts at 99, so a call that leaves it unwritten fails the check.
    unsigned int blocks = 0, offset = 99;
    Bitmask::block_layout(c.length, &blocks, &offset);
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(offset, c.offset);
    const Bitmask set(c.length, true);
    EXPECT_EQ(set.size(), c.length);
    EXPECT_EQ(set.capacity(), c.blocks * 64);
    EXPECT_EQ(set.count(), c.length);
}

INSTANTIATE_TEST_SUITE_P(Lengths, BitmaskLayout,
                         testing::Values(LayoutCase{"empty", 0, 1, 0}, LayoutCase{"one_bit", 1, 1, 1},
                                         LayoutCase{"one_full_block", 64, 1, 0},
                                         LayoutCase{"one_past_a_block", 65, 2, 1},
                                         LayoutCase{"two_full_blocks", 128, 2, 0}),
                         [](const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- worked examples

TEST(Bitmask, WorkedSetOfEightBitsScansRunsAndHashes) {
    // Bits 1, 2, 5 and 6 are set. scan_range reports half-open runs: [1,3), then [5,7). When no
    // run is left, it sets begin to the length (8) and returns false. Each call resumes from the
    // previous end.
    const Bitmask set = from_bits("01100110");
    int begin = 0, end = 0;
    ASSERT_TRUE(set.scan_range(true, begin, end));
    EXPECT_EQ(begin, 1);
    EXPECT_EQ(end, 3);
    begin = end;
    ASSERT_TRUE(set.scan_range(true, begin, end));
    EXPECT_EQ(begin, 5);
    EXPECT_EQ(end, 7);
    begin = end;
    EXPECT_FALSE(set.scan_range(true, begin, end));
    EXPECT_EQ(begin, 8);

    // words counts runs of ones (2). rscan includes its start position and returns -1 when nothing
    // lies at or below it.
    EXPECT_EQ(set.words(), 2u);
    EXPECT_EQ(set.scan(0, false), 0);
    EXPECT_EQ(set.rscan(7, true), 6);
    EXPECT_EQ(set.rscan(0, true), -1);
    // The hash values are pinned, so any change to the hashing shows up here.
    EXPECT_EQ(set.hash(), 2654436393u);
    EXPECT_EQ(set.to_string(), "01100110");
}

TEST(Bitmask, FullSetOfThreeHasKnownWordAndRunLengthHashes) {
    Bitmask set(3, true);
    EXPECT_EQ(set.hash(), 2654435971u);
    EXPECT_EQ(Bitmask::hash(set.data(), 3), 2654435837u);
}

TEST(Bitmask, RunLengthHashFoldsEveryRunFromBitZero) {
    // Read from bit 0, the runs are one zero, two ones and one zero. The fold starts at 0, so
    // after the first run expected is 1 + 0x9e3779b9.
    Bitmask set = from_bits("0110");  // runs 1, 2, 1 starting with 0
    size_t expected = 0;
    for (size_t run : {1, 2, 1}) expected ^= (run + 0x9e3779b9) + (expected << 6) + (expected >> 2);
    EXPECT_EQ(Bitmask::hash(set.data(), 4), expected);
}

// ---------------------------------------------------------------- scans

struct ScanCase {
    std::string name;
    std::string bits;
    bool reverse;
    int start;
    bool value;
    int expected;
};

class BitmaskScan : public testing::TestWithParam<ScanCase> {};

// Each case runs the member scan and the static array scan. The array form reads a copy's blocks,
// because array forms may clear tail bits in the array they are given.
TEST_P(BitmaskScan, FindsBitOrReturnsSentinel) {
    const ScanCase& c = GetParam();
    const Bitmask set = from_bits(c.bits);
    const int found = c.reverse ? set.rscan(c.start, c.value) : set.scan(c.start, c.value);
    EXPECT_EQ(found, c.expected);
    Bitmask copy(set);
    const unsigned int length = copy.size();
    const int array_found = c.reverse ? Bitmask::rscan(copy.data(), length, c.start, c.value)
                                      : Bitmask::scan(copy.data(), length, c.start, c.value);
    EXPECT_EQ(array_found, c.expected);
}

// These strings put set bits or runs at or across the 64-bit block boundaries: only150 has a
// single bit in the third block, run60to69 spans blocks 0 and 1, only63 is the top bit of block 0,
// and all_but3 has one zero in 128 bits.
const std::string full70(70, '1');
const std::string full64(64, '1');
const std::string only150 = std::string(150, '0') + "1" + std::string(49, '0');
const std::string run60to69 = std::string(60, '0') + std::string(10, '1') + std::string(60, '0');
const std::string only63 = std::string(63, '0') + "1" + std::string(64, '0');
const std::string all_but3 = std::string(3, '1') + "0" + std::string(124, '1');

// Forward scans return the length when nothing is found, and also for a start at or past the
// length or below zero. "negative_start" gives 8 even though bit 1 is set. Reverse scans return -1
// when nothing is found and for a negative start.
INSTANTIATE_TEST_SUITE_P(
    Cases, BitmaskScan,
    testing::Values(ScanCase{"start_at_length", "01000000", false, 8, true, 8},
                    ScanCase{"start_past_length", "01000000", false, 20, false, 8},
                    ScanCase{"negative_start", "01000000", false, -1, true, 8},
                    ScanCase{"no_matching_bit", std::string(70, '0'), false, 0, true, 70},
                    ScanCase{"zero_in_full_set", full70, false, 0, false, 70},
                    ScanCase{"zero_in_full_block", full64, false, 0, false, 64},
                    ScanCase{"one_in_later_block", only150, false, 3, true, 150},
                    ScanCase{"start_inside_run", "0011100000", false, 3, true, 3},
                    ScanCase{"zero_after_run_crossing_block", run60to69, false, 60, false, 70},
                    ScanCase{"one_skips_bits_below_start", "1100000001", false, 2, true, 9},
                    ScanCase{"reverse_one_in_earlier_block", only150, true, 199, true, 150},
                    ScanCase{"reverse_from_top_bit_of_block", only63, true, 63, true, 63},
                    ScanCase{"reverse_ignores_bits_above_start", only63, true, 62, true, -1},
                    ScanCase{"reverse_zero_across_blocks", all_but3, true, 127, false, 3},
                    ScanCase{"reverse_negative_start", "1111", true, -1, true, -1},
                    ScanCase{"reverse_no_matching_bit", std::string(128, '0'), true, 127, true, -1}),
    [](const testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

// Every query of a set agrees with a plain vector of bools, for lengths around
// block boundaries and densities from sparse to full.
TEST(Bitmask, RandomSetsAgreeWithPlainReference) {
    // The seed grows with every case, so each length and density pair gets its own pattern. The
    // lengths straddle 64 and 128.
    unsigned int seed = 1;
    for (unsigned int length : {1u, 2u, 63u, 64u, 65u, 127u, 128u, 129u, 200u}) {
        for (double density : {0.0, 0.1, 0.5, 0.9, 1.0}) {
            const std::string bits = pattern(length, seed++, density);
            const Bitmask set = from_bits(bits);
            SCOPED_TRACE(bits);

            // A run of ones is counted where a '1' has no '1' just before it, which words() must
            // match.
            unsigned int ones = 0, runs = 0;
            for (unsigned int k = 0; k < length; ++k) {
                ones += bits[k] == '1';
                runs += bits[k] == '1' && (k == 0 || bits[k - 1] == '0');
                ASSERT_EQ(set.get(k), bits[k] == '1' ? 1u : 0u);
            }
            EXPECT_EQ(set.count(), ones);
            EXPECT_EQ(set.words(), runs);
            EXPECT_EQ(set.empty(), ones == 0);
            EXPECT_EQ(set.full(), ones == length);
            EXPECT_EQ(set.to_string(), bits);

            for (bool value : {false, true}) {
                const char wanted = value ? '1' : '0';
                for (int start = 0; start < static_cast<int>(length); ++start) {
                    // std::string::find gives the forward reference, with npos mapped to the
                    // length sentinel. rfind includes its start position, as rscan does, with npos
                    // mapped to -1.
                    const size_t next = bits.find(wanted, start);
                    const int forward = next == std::string::npos ? static_cast<int>(length) : static_cast<int>(next);
                    ASSERT_EQ(set.scan(start, value), forward) << "start " << start;
                    const size_t previous = bits.rfind(wanted, start);
                    const int backward = previous == std::string::npos ? -1 : static_cast<int>(previous);
                    ASSERT_EQ(set.rscan(start, value), backward) << "start " << start;
                }
            }

            std::string rebuilt(length, '0');
            int begin = 0, end = 0;
            // Painting every half-open range and resuming from its end must rebuild the exact bit
            // string.
            while (set.scan_range(true, begin, end)) {
                for (int k = begin; k < end; ++k) rebuilt[k] = '1';
                begin = end;
            }
            EXPECT_EQ(rebuilt, bits);

            std::string reversed(length, '0');
            begin = static_cast<int>(length) - 1;
            // Each call leaves begin at a run's highest index and end just below its lowest, so
            // the run is (end, begin]. For "0110" from begin 3, the run is begin 2, end 0, which
            // paints bits 1 and 2. The next call, from 0, finds nothing.
            while (set.rscan_range(true, begin, end)) {
                for (int k = end + 1; k <= begin; ++k) reversed[k] = '1';
                begin = end;
            }
            EXPECT_EQ(reversed, bits);

            // The array forms of words and count run on a copy, since they may clear tail bits in
            // place.
            Bitmask copy(set);
            EXPECT_EQ(Bitmask::words(copy.data(), length), runs);
            EXPECT_EQ(Bitmask::count(copy.data(), length), ones);
        }
    }
}

// ---------------------------------------------------------------- length zero

TEST(Bitmask, LengthZeroHasNoWordsNoHashAndRaisesInArrayForms) {
    // At length zero, every scan returns 0, which is the length. The array forms raise because
    // they read index 0 of a set whose valid range is [0, length - 1], and length - 1 wraps around
    // in unsigned arithmetic.
    Bitmask set(0);
    EXPECT_EQ(set.words(), 0u);
    EXPECT_EQ(set.hash(), 0u);
    EXPECT_EQ(set.to_string(), "");
    EXPECT_EQ(set.scan(0, true), 0);
    EXPECT_EQ(set.scan(0, false), 0);
    EXPECT_EQ(Bitmask().hash(), 0u);
    EXPECT_EQ(Bitmask().to_string(), "");
    const std::string reason = "Index 0 is outside the valid range [0,4294967295].";
    expect_violation([&] { Bitmask::words(set.data(), 0); }, "Bitmask::get", reason);
    expect_violation([&] { Bitmask::hash(set.data(), 0); }, "Bitmask::get", reason);
}

TEST(Bitmask, SetsOfLengthZeroAreEqualWhateverStorageAndDepth) {
    // A default set has no storage, yet it equals a stored length-zero set even though their
    // depths differ. At non-zero lengths, depth does count.
    const Bitmask without_storage;
    const Bitmask with_storage(0, false, nullptr, 7);
    EXPECT_TRUE(without_storage == with_storage);
    EXPECT_FALSE(without_storage != with_storage);
    EXPECT_TRUE(with_storage.equals_without_depth(without_storage));
}

// ---------------------------------------------------------------- equality and order

TEST(Bitmask, DepthBudgetTakesPartInEqualityAndOrderButNotHash) {
    // Depth budget enters == and ordering, with the shallower set first, but not the hash. Sets
    // that differ only in depth therefore collide in hash and are told apart by ==.
    const Bitmask shallower = from_bits("1011", 1);
    const Bitmask deeper = from_bits("1011", 2);
    EXPECT_FALSE(shallower == deeper);
    EXPECT_TRUE(shallower != deeper);
    EXPECT_TRUE(shallower.equals_without_depth(deeper));
    EXPECT_TRUE(shallower < deeper);
    EXPECT_FALSE(deeper < shallower);
    EXPECT_TRUE(deeper > shallower);
    EXPECT_TRUE(shallower <= deeper);
    EXPECT_EQ(shallower.hash(), deeper.hash());
    EXPECT_EQ(deeper.get_depth_budget(), 2);
}

TEST(Bitmask, DifferentLengthsOrBitsAreUnequal) {
    EXPECT_FALSE(from_bits("1011") == from_bits("10110"));
    EXPECT_FALSE(from_bits("1011").equals_without_depth(from_bits("10110")));
    // These have equal lengths of 101; they differ only at bit 100, in the second block.
    EXPECT_FALSE(from_bits(std::string(100, '0') + "1") == from_bits(std::string(101, '0')));
    EXPECT_TRUE(from_bits(std::string(100, '0') + "1") == from_bits(std::string(100, '0') + "1"));
}

TEST(Bitmask, HighestIndexIsMostSignificantInOrdering) {
    // Only bit 64 is set in high, while low holds bits 0 to 63. high is still the greater, so
    // comparison weighs the highest index most, as in an integer. compare returns 1, -1 or 0.
    const Bitmask high = with_bits(65, {64});
    Bitmask low(65);
    for (unsigned int k = 0; k < 64; ++k) low.set(k, true);
    EXPECT_TRUE(high > low);
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(high >= low);
    EXPECT_FALSE(high <= low);
    EXPECT_FALSE(high < low);
    EXPECT_TRUE(low <= low);
    EXPECT_TRUE(low >= low);
    EXPECT_EQ(Bitmask::compare(high.data(), low.data(), 65), 1);
    EXPECT_EQ(Bitmask::compare(low.data(), high.data(), 65), -1);
    EXPECT_EQ(Bitmask::compare(low.data(), low.data(), 65), 0);
    EXPECT_TRUE(Bitmask::greater_than(high.data(), low.data(), 65));
    EXPECT_TRUE(Bitmask::less_than(low.data(), high.data(), 65));
}

TEST(Bitmask, ArrayEqualityIgnoresBitsBeyondLength) {
    const Bitmask set = from_bits("101");
    // Only the three bits within the length are read. The low bits 101 match "101" (bit 0 '1', bit
    // 1 '0', bit 2 '1'), while 0b001 clears bit 2.
    bitblock same_with_junk_tail[1] = {0b11111101};
    bitblock different[1] = {0b001};
    EXPECT_TRUE(set == same_with_junk_tail);
    EXPECT_FALSE(set == different);
}

// ---------------------------------------------------------------- word-array functions

TEST(Bitmask, WordArrayFunctionsClearTailBeforeReading) {
    // Array forms clear the bits past the length in the caller's block before reading: 0xFF with
    // length 3 becomes 0b111.
    bitblock blocks[1] = {0xFF};
    EXPECT_EQ(Bitmask::count(blocks, 3), 3u);
    EXPECT_EQ(blocks[0], 0b111u);

    // With 66 bits, left's all-ones second block is cut to its two valid bits (0x3) and then
    // matches right.
    bitblock left[2] = {5, ~bitblock(0)};
    bitblock right[2] = {5, 0x3};
    EXPECT_TRUE(Bitmask::equals(left, right, 66));
    EXPECT_EQ(left[1], 0x3u);

    // Only 5 bits are copied, so destination gets 0x1F.
    bitblock source[1] = {~bitblock(0)};
    bitblock destination[1] = {0};
    Bitmask::copy(source, destination, 5);
    EXPECT_EQ(destination[0], 0x1Fu);
}

TEST(Bitmask, ComplementedEqualsComparesWithinLengthAndRestoresLeft) {
    // With the complement flag, the complement of left within 4 bits (1010) is compared against
    // right. Left is put back after the comparison, whether it matches or not.
    bitblock left[1] = {0b0101};
    bitblock right[1] = {0b1010};
    EXPECT_TRUE(Bitmask::equals(left, right, 4, true));
    EXPECT_EQ(left[0], 0b0101u);
    bitblock other[1] = {0b1011};
    EXPECT_FALSE(Bitmask::equals(left, other, 4, true));
    EXPECT_EQ(left[0], 0b0101u);
}

TEST(Bitmask, WordArraySetGetAndRenderBothDirections) {
    bitblock blocks[2] = {0, 0};
    // 70 bits leave 6 bits in the second block, hence 0x3F.
    Bitmask::ones(blocks, 70);
    EXPECT_EQ(blocks[1], 0x3Fu);
    Bitmask::zeros(blocks, 70);
    Bitmask::set(blocks, 70, 69, true);
    Bitmask::set(blocks, 70, 0, true);
    Bitmask::set(blocks, 70, 0, false);
    Bitmask::set(blocks, 70, 1, true);
    EXPECT_EQ(Bitmask::get(blocks, 70, 69), 1u);
    EXPECT_EQ(Bitmask::get(blocks, 70, 0), 0u);
    // By default bit 0 is rendered first ("11000"); the true flag renders the highest bit first
    // ("00011").
    bitblock small[1] = {0b0011};
    EXPECT_EQ(Bitmask::to_string(small, 5), "11000");
    EXPECT_EQ(Bitmask::to_string(small, 5, true), "00011");
}

// ---------------------------------------------------------------- construction and copies

TEST(Bitmask, CopiesAreDeepAndKeepDepthBudget) {
    Bitmask original = from_bits("1100101", 3);
    Bitmask copy(original);
    copy.set(0, false);
    EXPECT_EQ(original.to_string(), "1100101");
    EXPECT_EQ(copy.to_string(), "0100101");
    EXPECT_EQ(copy.get_depth_budget(), 3);
    EXPECT_NE(copy.data(), original.data());
}

TEST(Bitmask, CopyOfLengthZeroHasNoStorage) {
    // Unlike a copy with storage, a copy of a length-zero set carries no depth budget and gets no
    // storage.
    const Bitmask empty(0, false, nullptr, 4);
    const Bitmask copy(empty);
    EXPECT_FALSE(copy.valid());
    EXPECT_EQ(copy.size(), 0u);
    EXPECT_EQ(copy.get_depth_budget(), 0);
}

TEST(Bitmask, BorrowedBufferHoldsTheBits) {
    // Both buffers start all ones. Constructing with fill false zeroes the borrowed buffer, and
    // bit 65 lands at bit 1 of block 1. After the scope, neither buffer is freed or cleared.
    bitblock buffer[2] = {~bitblock(0), ~bitblock(0)};
    bitblock copy_buffer[2] = {0, 0};
    {
        Bitmask set(70, false, buffer, 2);
        EXPECT_EQ(set.data(), buffer);
        set.set(65, true);
        const Bitmask copy(set, copy_buffer);
        EXPECT_EQ(copy.data(), copy_buffer);
        EXPECT_EQ(copy.get_depth_budget(), 2);
    }
    // The sets are gone; the caller's buffers keep the bits they were given.
    EXPECT_EQ(buffer[0], 0u);
    EXPECT_EQ(buffer[1], bitblock(1) << 1);
    EXPECT_EQ(copy_buffer[1], bitblock(1) << 1);
}

TEST(Bitmask, ConstructionFromBlocksClearsTail) {
    // The source is all ones, but only 70 bits are kept: block 1 ends as 0x3F.
    bitblock source[2] = {~bitblock(0), ~bitblock(0)};
    const Bitmask set(source, 70, nullptr, 5);
    EXPECT_EQ(set.count(), 70u);
    EXPECT_EQ(set.data()[1], 0x3Fu);
    EXPECT_EQ(set.get_depth_budget(), 5);
}

TEST(Bitmask, MoveLeavesSourceWithoutStorage) {
    Bitmask source = from_bits("1010", 1);
    const bitblock* blocks = source.data();
    Bitmask moved(std::move(source));
    EXPECT_FALSE(source.valid());
    EXPECT_EQ(moved.data(), blocks);
    EXPECT_EQ(moved.to_string(), "1010");

    // A target without storage takes the moved blocks pointer and depth as they are.
    Bitmask target;
    target = std::move(moved);
    EXPECT_EQ(target.data(), blocks);
    EXPECT_EQ(target.get_depth_budget(), 1);
}

TEST(Bitmask, MoveIntoSetWithStorageCopiesIntoIt) {
    // A target that already has storage keeps its blocks and 128-bit capacity and receives the 4
    // bits by copy.
    Bitmask target(100);
    const bitblock* blocks = target.data();
    target = from_bits("1010", 1);
    EXPECT_EQ(target.data(), blocks);
    EXPECT_EQ(target.to_string(), "1010");
    EXPECT_EQ(target.capacity(), 128u);
}

TEST(Bitmask, AssigningEmptySetLeavesTargetUnchanged) {
    // Assigning a length-zero set, by move or by copy, leaves the target's bits and depth as they
    // were.
    Bitmask target = from_bits("0110", 6);
    target = Bitmask(0, false, nullptr, 1);
    const Bitmask empty;
    target = empty;
    EXPECT_EQ(target.to_string(), "0110");
    EXPECT_EQ(target.get_depth_budget(), 6);
}

TEST(Bitmask, AssignmentResizesWithinCapacityAndCopiesDepth) {
    // A 100-bit target shrinks to the 10-bit source within its existing 128-bit capacity. A target
    // without storage gets blocks of its own.
    Bitmask target(100, true, nullptr, 1);
    const Bitmask source = from_bits("0000000011", 5);
    target = source;
    EXPECT_TRUE(target == source);
    EXPECT_EQ(target.capacity(), 128u);

    Bitmask fresh;
    fresh = source;
    EXPECT_TRUE(fresh == source);
    EXPECT_NE(fresh.data(), source.data());
}

TEST(Bitmask, ShrinkClearsNewTailAndGrowBeyondCapacityRaises) {
    // Shrinking from 100 set bits to 10 clears bits 10 to 63 (block 0 becomes 0x3FF) and keeps the
    // capacity at 128. Growing back up to the capacity is allowed, but 129 raises.
    Bitmask set(100, true);
    set.resize(10);
    EXPECT_EQ(set.data()[0], 0x3FFu);
    EXPECT_EQ(set.size(), 10u);
    EXPECT_EQ(set.capacity(), 128u);
    set.resize(128);
    EXPECT_EQ(set.size(), 128u);

    testing::internal::CaptureStdout();
    expect_violation([&] { set.resize(129); }, "Bitmask::resize", "Attempt to resize beyond allocated capacity");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the exception alone reports the failure";
}

TEST(Bitmask, ResizeGivesStorageToSetWithout) {
    // Resizing a set without storage allocates by the layout rule: 70 bits take 2 blocks, a
    // capacity of 128.
    Bitmask set;
    set.resize(70);
    EXPECT_TRUE(set.valid());
    EXPECT_EQ(set.size(), 70u);
    EXPECT_EQ(set.capacity(), 128u);
}

TEST(Bitmask, FillAndClearRespectLength) {
    Bitmask set(70);
    set.fill();
    EXPECT_EQ(set.count(), 70u);
    EXPECT_TRUE(set.full());
    EXPECT_EQ(set.words(), 1u);
    set.clear();
    EXPECT_TRUE(set.empty());
}

TEST(Bitmask, CopyToAndFromRoundTrip) {
    // 100 bits fill two blocks, which copy_to writes and copy_from reads back. == against a raw
    // block array compares within the length.
    const Bitmask set = from_bits(pattern(100, 9, 0.5));
    bitblock blocks[2] = {0, 0};
    set.copy_to(blocks);
    Bitmask other(100);
    other.copy_from(blocks);
    EXPECT_TRUE(other == set);
    EXPECT_TRUE(set == blocks);
}

// ---------------------------------------------------------------- logic

enum class Logic { And, Or, Xor };

struct LogicCase {
    std::string name;
    Logic logic;
    bool complement;
    bool (*rule)(bool destination, bool source);
};

// The receiver's bits are the operand and the argument is overwritten. The complement flag negates
// the receiver's bits, as the rules show: d && !s for "and_not". expected applies the rule at each
// index to the destination and source characters.
class BitmaskLogic : public testing::TestWithParam<LogicCase> {
protected:
    static void apply(const LogicCase& c, const Bitmask& source, Bitmask& destination) {
        switch (c.logic) {
            case Logic::And: source.bit_and(destination, c.complement); break;
            case Logic::Or: source.bit_or(destination, c.complement); break;
            case Logic::Xor: source.bit_xor(destination, c.complement); break;
        }
    }
    static void apply(const LogicCase& c, const Bitmask& source, bitblock* destination) {
        switch (c.logic) {
            case Logic::And: source.bit_and(destination, c.complement); break;
            case Logic::Or: source.bit_or(destination, c.complement); break;
            case Logic::Xor: source.bit_xor(destination, c.complement); break;
        }
    }
    static std::string expected(const LogicCase& c, const std::string& source, const std::string& destination) {
        std::string result(destination.size(), '0');
        for (size_t k = 0; k < result.size(); ++k) {
            if (c.rule(destination[k] == '1', source[k] == '1')) result[k] = '1';
        }
        return result;
    }
};

TEST_P(BitmaskLogic, WritesOtherAndLeavesReceiver) {
    const LogicCase& c = GetParam();
    const std::string source_bits = pattern(70, 11, 0.5);
    const std::string destination_bits = pattern(70, 12, 0.5);
    const Bitmask source = from_bits(source_bits);
    Bitmask destination = from_bits(destination_bits);
    apply(c, source, destination);
    EXPECT_EQ(source.to_string(), source_bits);
    EXPECT_EQ(destination.to_string(), expected(c, source_bits, destination_bits));
    EXPECT_EQ(destination, from_bits(expected(c, source_bits, destination_bits)));  // tail stays clear

    // The pointer overload writes into raw blocks, and only the 70 valid bits are checked.
    Bitmask blocks = from_bits(destination_bits);
    apply(c, source, blocks.data());
    EXPECT_EQ(Bitmask::to_string(blocks.data(), 70), expected(c, source_bits, destination_bits));

    // Each static form takes source blocks, destination blocks and an explicit length.
    Bitmask array_source = from_bits(source_bits);
    Bitmask array_destination = from_bits(destination_bits);
    switch (c.logic) {
        case Logic::And: Bitmask::bit_and(array_source.data(), array_destination.data(), 70, c.complement); break;
        case Logic::Or: Bitmask::bit_or(array_source.data(), array_destination.data(), 70, c.complement); break;
        case Logic::Xor: Bitmask::bit_xor(array_source.data(), array_destination.data(), 70, c.complement); break;
    }
    EXPECT_EQ(Bitmask::to_string(array_destination.data(), 70), expected(c, source_bits, destination_bits));
}

// Each rule combines a destination bit d with a source bit s. For example, xnor keeps d only where
// it equals s.
INSTANTIATE_TEST_SUITE_P(
    Operations, BitmaskLogic,
    testing::Values(LogicCase{"and", Logic::And, false, [](bool d, bool s) { return d && s; }},
                    LogicCase{"and_not", Logic::And, true, [](bool d, bool s) { return d && !s; }},
                    LogicCase{"or", Logic::Or, false, [](bool d, bool s) { return d || s; }},
                    LogicCase{"or_not", Logic::Or, true, [](bool d, bool s) { return d || !s; }},
                    LogicCase{"xor", Logic::Xor, false, [](bool d, bool s) { return d != s; }},
                    LogicCase{"xnor", Logic::Xor, true, [](bool d, bool s) { return d == s; }}),
    [](const testing::TestParamInfo<LogicCase>& info) { return info.param.name; });

// Two sets without storage pass through and/or without raising, whereas pairing a set without
// storage with a stored one raises.
TEST(Bitmask, TwoSetLogicOnEmptySetsDoesNothing) {
    const Bitmask source;
    Bitmask destination;
    source.bit_and(destination);
    source.bit_or(destination);
    EXPECT_FALSE(destination.valid());
}

// ---------------------------------------------------------------- integrity checks

struct ViolationCase {
    std::string name;
    std::function<void()> action;
    std::string context;
    std::string reason;
};

class BitmaskIntegrity : public testing::TestWithParam<ViolationCase> {};

TEST_P(BitmaskIntegrity, RaisesWithOperationContext) {
    const ViolationCase& c = GetParam();
    expect_violation(c.action, c.context, c.reason);
}

const char* const accessing = "Accessing invalid data";
const char* const operating = "Operating with invalid data";
// This shared two-block buffer is what the array-form cases read and write.
bitblock spare[2] = {0, 0};

// != and equals_without_depth report the operator== context, since they go through the same check.
// A set without storage is reported as a null destination by copy_from. An array index past the
// length reports the range [0, length - 1].
INSTANTIATE_TEST_SUITE_P(
    Checks, BitmaskIntegrity,
    testing::Values(
        ViolationCase{"data", [] { Bitmask().data(); }, "Bitmask::data", accessing},
        ViolationCase{"get", [] { Bitmask().get(0); }, "Bitmask::get", accessing},
        ViolationCase{"subscript", [] { Bitmask()[0]; }, "Bitmask::operator[]", accessing},
        ViolationCase{"set", [] { Bitmask().set(0, true); }, "Bitmask::set", accessing},
        ViolationCase{"count", [] { Bitmask().count(); }, "Bitmask::count", accessing},
        ViolationCase{"empty", [] { Bitmask().empty(); }, "Bitmask::empty", accessing},
        ViolationCase{"full", [] { Bitmask().full(); }, "Bitmask::full", accessing},
        ViolationCase{"words", [] { Bitmask().words(); }, "Bitmask::words", accessing},
        ViolationCase{"and_null_blocks", [] { Bitmask(5).bit_and(nullptr); }, "Bitmask::bit_and", operating},
        ViolationCase{"or_null_blocks", [] { Bitmask(5).bit_or(nullptr); }, "Bitmask::bit_or", operating},
        ViolationCase{"xor_without_storage", [] { Bitmask().bit_xor(spare); }, "Bitmask::bit_xor", operating},
        ViolationCase{"and_other_without_storage",
                      [] {
                          Bitmask other;
                          Bitmask(5).bit_and(other);
                      },
                      "Bitmask::bit_and", operating},
        ViolationCase{"or_receiver_without_storage",
                      [] {
                          Bitmask other(5);
                          Bitmask().bit_or(other);
                      },
                      "Bitmask::bit_or", operating},
        ViolationCase{"equality_null_blocks", [] { (void)(Bitmask(5) == static_cast<const bitblock*>(nullptr)); },
                      "Bitmask::operator==", operating},
        ViolationCase{"equality_without_storage", [] { (void)(Bitmask(5) == Bitmask()); }, "Bitmask::operator==",
                      operating},
        ViolationCase{"inequality_without_storage", [] { (void)(Bitmask() != Bitmask(5)); },
                      "Bitmask::operator==", operating},
        ViolationCase{"equality_without_depth", [] { (void)Bitmask(5).equals_without_depth(Bitmask()); },
                      "Bitmask::operator==", operating},
        ViolationCase{"less_without_storage", [] { (void)(Bitmask() < Bitmask(5)); }, "Bitmask::operator<",
                      operating},
        ViolationCase{"greater_without_storage", [] { (void)(Bitmask(5) > Bitmask()); }, "Bitmask::operator>",
                      operating},
        ViolationCase{"construct_from_null_blocks", [] { Bitmask(static_cast<bitblock*>(nullptr), 5); },
                      "Bitmask::Bitmask", "Attempt to construct Bitmask from null source"},
        ViolationCase{"copy_to_null", [] { Bitmask(5).copy_to(nullptr); }, "Bitmask::copy_to",
                      "Attempt to copy to null destination"},
        ViolationCase{"copy_from_null", [] { Bitmask(5).copy_from(nullptr); }, "Bitmask::copy_from",
                      "Attempt to copy from null source"},
        ViolationCase{"copy_from_without_storage", [] { Bitmask().copy_from(spare); }, "Bitmask::copy_from",
                      "Attempt to copy to null destination"},
        ViolationCase{"array_get_past_length", [] { Bitmask::get(spare, 5, 5); }, "Bitmask::get",
                      "Index 5 is outside the valid range [0,4]."},
        ViolationCase{"array_set_past_length", [] { Bitmask::set(spare, 5, 7, true); }, "Bitmask::set",
                      "Index 7 is outside the valid range [0,4]."}),
    [](const testing::TestParamInfo<ViolationCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- run-length code table

struct CodeCase {
    // code is a 16-bit pattern; bytes is its run-length packing as stored in Bitmask::ranges.
    std::string name;
    unsigned int code;
    std::vector<unsigned char> bytes;
};

class BitmaskRanges : public testing::TestWithParam<CodeCase> {};

TEST_P(BitmaskRanges, PacksRunLengthsLowHalfFirst) {
    // ranges must be filled by precompute before it is read.
    Bitmask::precompute();
    const CodeCase& c = GetParam();
    EXPECT_EQ(Bitmask::ranges.at(c.code), c.bytes);
}

// Each run length minus one takes a nibble, low nibble first, starting from bit 0's value. 0x0006
// is one zero, two ones and thirteen zeros, giving nibbles 0, 1, 12 and bytes 0x10, 0x0C. 0x0001
// gives nibbles 0, 14, which is 0xE0. 0xAAAA is 16 runs of one, which is eight zero bytes.
INSTANTIATE_TEST_SUITE_P(Codes, BitmaskRanges,
                         testing::Values(CodeCase{"sixteen_zeros", 0x0000, {0x0F}},
                                         CodeCase{"one_then_fifteen_zeros", 0x0001, {0xE0}},
                                         CodeCase{"runs_one_two_thirteen", 0x0006, {0x10, 0x0C}},
                                         CodeCase{"sixteen_ones", 0xFFFF, {0x0F}},
                                         CodeCase{"alternating_from_zero", 0xAAAA, std::vector<unsigned char>(8, 0)},
                                         CodeCase{"top_bit_only", 0x8000, {0x0E}}),
                         [](const testing::TestParamInfo<CodeCase>& info) { return info.param.name; });

TEST(Bitmask, RunLengthTableDecodesBackToEveryCode) {
    Bitmask::precompute();
    // Calling precompute again leaves exactly 65536 entries.
    Bitmask::precompute();  // a second call keeps the table
    ASSERT_EQ(Bitmask::ranges.size(), 65536u);
    for (unsigned int code = 0; code < 65536; ++code) {
        const std::vector<unsigned char>& packed = Bitmask::ranges[code];
        unsigned int position = 0, decoded = 0, run = 0;
        // Decoding starts with the value of bit 0, and the value flips after every run.
        bool value = code & 1;
        while (position < 16) {
            ASSERT_LT(run / 2, packed.size()) << code;
            const unsigned int length = ((packed[run / 2] >> ((run % 2) * 4)) & 0x0F) + 1;
            if (value) decoded |= ((1u << length) - 1) << position;
            position += length;
            value = !value;
            ++run;
        }
        // The runs must cover exactly 16 bits, and the packing must use the fewest bytes, one for
        // every two runs rounded up.
        ASSERT_EQ(position, 16u) << code;
        ASSERT_EQ(decoded, code);
        ASSERT_EQ(packed.size(), (run + 1) / 2) << code;
    }
}

}  // namespace
