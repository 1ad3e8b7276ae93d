// Prefix-sum index over per-sample rows: construction of the prefixes and the
// two ways of summing over a sample set (run by run with bit scans, or chunk by
// chunk with the run-length code table of Bitmask).
#include "index.hpp"

#include <sstream>

namespace {

// Totals built as differences of large float prefixes can land slightly off zero where the exact
// total is 0. sum clears any element below this bound, negatives included.
constexpr float zero_tolerance = 1.1920929e-7f;  // 2^-23
// A 16-bit code indexes Bitmask::ranges, so each block is read as bits_per_block / 16 codes.
constexpr unsigned int chunk_bits = 16;

}  // namespace

// Rows shorter than row 0 make at() throw std::out_of_range, and values past row 0's width are
// ignored.
Index::Index(const std::vector<std::vector<float>>& rows)
    : length(static_cast<unsigned int>(rows.size())),
      row_width(rows.empty() ? 0 : static_cast<unsigned int>(rows.front().size())) {
    precompute();
    unsigned int offset;
    // number_blocks, which the block form loops over, comes from Bitmask's layout for length
    // samples.
    Bitmask::block_layout(length, &number_blocks, &offset);
    build_prefixes(rows, prefixes);
    source.reserve(static_cast<size_t>(length) * row_width);
    for (const std::vector<float>& row : rows) {
        for (unsigned int c = 0; c < row_width; ++c) source.push_back(row.at(c));
    }
}

void Index::build_prefixes(const std::vector<std::vector<float>>& rows,
                           std::vector<std::vector<float>>& prefixes) {
    // Prefix 0 is all zeros. Rows {1},{2},{3} give 0, 1, 3, 6, and rows 1 to 2 sum to 6 - 1 = 5.
    prefixes.emplace_back(row_width, 0.0f);
    for (unsigned int r = 0; r < length; ++r) {
        std::vector<float> running(row_width);
        for (unsigned int c = 0; c < row_width; ++c) running[c] = rows.at(r).at(c) + prefixes.back().at(c);
        prefixes.push_back(std::move(running));
    }
}

// Adds onto out, so the caller zeroes it first.
void Index::sum(const Bitmask& set, float* out) const {
    bit_sequential_sum(set, out);
    for (unsigned int c = 0; c < row_width; ++c) {
        if (out[c] < zero_tolerance) out[c] = 0.0f;
    }
}

void Index::bit_sequential_sum(const Bitmask& set, float* out) const {
    int begin = 0;
    int end = 0;
    // Each run [begin, end) adds prefixes[end] - prefixes[begin], and the next scan starts at end.
    while (set.scan_range(true, begin, end)) {
        const std::vector<float>& upper = prefixes.at(static_cast<size_t>(end));
        const std::vector<float>& lower = prefixes.at(static_cast<size_t>(begin));
        for (unsigned int c = row_width; c-- > 0;) out[c] += upper.at(c);
        for (unsigned int c = row_width; c-- > 0;) out[c] -= lower.at(c);
        begin = end;
    }
}

void Index::block_sequential_sum(unsigned long* blocks, float* out) const {
    for (unsigned int i = 0; i < number_blocks; ++i) {
        for (unsigned int shift = 0; shift < Bitmask::bits_per_block; shift += chunk_bits) {
            const auto code = static_cast<unsigned short>(blocks[i] >> shift);
            block_sequential_sum(code, i * Bitmask::bits_per_block + shift, out);
        }
    }
}

// Runs alternate between set and clear, starting from bit 0's value. Run k's length less one is a
// 4-bit field of packed[k / ranges_per_code]. Runs stop at the chunk's end or at sample length, so
// bits past the last sample are never summed. A set run of 3 at base 32 adds prefixes[35] -
// prefixes[32].
void Index::block_sequential_sum(unsigned short code, unsigned int base, float* out) const {
    const std::vector<unsigned char>& packed = Bitmask::ranges.at(code);
    const unsigned int limit = base + chunk_bits;
    bool value = (code & 1) != 0;
    unsigned int position = base;
    for (unsigned int run = 0; position < limit && position < length; ++run, value = !value) {
        const unsigned char pair = packed.at(run / Bitmask::ranges_per_code);
        const unsigned int shift = (run % Bitmask::ranges_per_code) * Bitmask::bits_per_range;
        const unsigned int run_length = ((pair >> shift) & 0x0F) + 1;
        if (value) {
            const std::vector<float>& upper = prefixes.at(position + run_length);
            const std::vector<float>& lower = prefixes.at(position);
            for (unsigned int c = 0; c < row_width; ++c) out[c] = (upper.at(c) - lower.at(c)) + out[c];
        }
        position += run_length;
    }
}

std::string Index::to_string() const {
    std::ostringstream text;
    text << "[";
    for (unsigned int r = 0; r < length; ++r) {
        if (r > 0) text << "\n";
        for (unsigned int c = 0; c < row_width; ++c) text << source[static_cast<size_t>(r) * row_width + c] << ",";
    }
    text << "]";
    return text.str();
}

void Index::precompute() { Bitmask::precompute(); }
