// The arrays of the large tables: each starts as zeros, holds every value written to it up to its last one,
// two arrays alive at once share no byte, and what it counts against the memory limit covers its values.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "zeroed_array.hpp"

namespace {

class ZeroedArrayTest : public testing::TestWithParam<std::size_t> {};

TEST_P(ZeroedArrayTest, StartsZeroAndKeepsEveryValueWritten) {
    const std::size_t count = GetParam();
    ZeroedArray<std::uint32_t> first(count);
    ZeroedArray<std::uint32_t> second(count);
    ASSERT_EQ(first.size(), count);
    EXPECT_GE(first.bytes(), count * sizeof(std::uint32_t));
    EXPECT_EQ(first.bytes(), ZeroedArray<std::uint32_t>::mapped_bytes(count));
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(first[i], 0u) << "value " << i << " of " << count;
        ASSERT_EQ(second[i], 0u) << "value " << i << " of " << count;
    }
    for (std::size_t i = 0; i < count; ++i) {
        first[i] = static_cast<std::uint32_t>(2 * i + 1);
        second[i] = static_cast<std::uint32_t>(2 * i + 2);
    }
    const ZeroedArray<std::uint32_t>& kept = first;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(kept[i], 2 * i + 1) << "value " << i << " of " << count;
        ASSERT_EQ(second[i], 2 * i + 2) << "value " << i << " of " << count;
    }
}

// none; one; a few small pages and a bit; just under and at half a huge page (where huge pages start); more
// than one huge page, not a multiple of it
INSTANTIATE_TEST_SUITE_P(Counts, ZeroedArrayTest,
                         testing::Values(0, 1, 3 * 1024 + 5, (std::size_t(1) << 18) - 1, std::size_t(1) << 18,
                                         (std::size_t(5) << 18) + 7));

}  // namespace
