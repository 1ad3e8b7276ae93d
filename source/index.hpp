#ifndef TOVIK_INDEX_HPP
#define TOVIK_INDEX_HPP

#include <string>
#include <vector>

#include "bitmask.hpp"

// Sums fixed-width rows of per-sample values over the samples of a bit set.
// Prefix sums make each run of consecutive samples cost one subtraction per
// element. Read-only after construction; sums write only to the caller's output.
class Index {
public:
    Index() = default;
    // One row per sample; the width is taken from row 0.
    explicit Index(const std::vector<std::vector<float>>& rows);

    // Appends length + 1 prefix vectors: all zeros, then running row totals.
    void build_prefixes(const std::vector<std::vector<float>>& rows,
                        std::vector<std::vector<float>>& prefixes);

    // bit_sequential_sum, then elements below 2^-23 (negatives too) become 0.
    void sum(const Bitmask& set, float* out) const;
    // Adds the rows of the samples in `set` to out (row_width elements).
    void bit_sequential_sum(const Bitmask& set, float* out) const;
    // The same sum over number_blocks raw blocks, read 16 bits at a time.
    void block_sequential_sum(unsigned long* blocks, float* out) const;
    // Adds the rows of the set bits of one 16-bit chunk whose bit 0 is sample `base`.
    void block_sequential_sum(unsigned short code, unsigned int base, float* out) const;

    // "[" rows of "v," separated by line ends "]".
    std::string to_string() const;

    // Builds the run-length code table that the block form reads.
    static void precompute();

private:
    std::vector<float> source;
    std::vector<std::vector<float>> prefixes;
    unsigned int length = 0;
    unsigned int row_width = 0;
    unsigned int number_blocks = 0;
};

#endif
