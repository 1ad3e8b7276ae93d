#ifndef TOVIK_BITMASK_HPP
#define TOVIK_BITMASK_HPP

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gmp.h>
#include "memory.hpp"

typedef unsigned long bitblock;

static_assert(sizeof(bitblock) == sizeof(mp_limb_t), "bit blocks must be GMP limbs");

// A set of bits over samples or features, stored in 64-bit blocks (bit i in
// block i / 64 at position i mod 64), plus a depth budget byte that travels
// with a subproblem's sample set. The bits above the length in the last block
// are always 0, so member operations read whole blocks without masking.
// Storage is either owned (scalable allocator) or borrowed from a caller's
// buffer, and is never reallocated after construction.
//
// The static word-array functions work on caller-owned block arrays and clear
// the tail bits of the arrays they read before reading them.
class Bitmask {
public:
    static constexpr unsigned int bits_per_block = 64;
    static constexpr unsigned int bits_per_range = 4;
    static constexpr unsigned int ranges_per_code = 2;
    static constexpr bool integrity_check = true;

    // For every 16-bit code: the lengths (minus one) of its runs of equal bits,
    // from bit 0 upward, packed two per byte with the earlier run in the low half.
    static std::vector<std::vector<unsigned char>> ranges;
    // Builds `ranges`; later calls do nothing. Safe to call from several threads.
    static void precompute();

    // Word-array functions
    static void block_layout(unsigned int length, unsigned int* number_blocks, unsigned int* offset);
    static void clean(bitblock* blocks, unsigned int number_blocks, unsigned int offset);
    static void ones(bitblock* blocks, unsigned int length);
    static void zeros(bitblock* blocks, unsigned int length);
    static void copy(bitblock* source, bitblock* destination, unsigned int length);
    static unsigned int count(bitblock* blocks, unsigned int length);
    static void bit_and(bitblock* source, bitblock* destination, unsigned int length, bool complement = false);
    static void bit_or(bitblock* source, bitblock* destination, unsigned int length, bool complement = false);
    static void bit_xor(bitblock* source, bitblock* destination, unsigned int length, bool complement = false);
    static bool equals(bitblock* left, bitblock* right, unsigned int length, bool complement = false);
    static int compare(bitblock* left, bitblock* right, unsigned int length);
    static bool less_than(bitblock* left, bitblock* right, unsigned int length);
    static bool greater_than(bitblock* left, bitblock* right, unsigned int length);
    static int scan(bitblock* blocks, unsigned int length, int start, bool value);
    static int rscan(bitblock* blocks, unsigned int length, int start, bool value);
    static unsigned int get(bitblock* blocks, unsigned int length, unsigned int index);
    static void set(bitblock* blocks, unsigned int length, unsigned int index, bool value);
    static unsigned int words(bitblock* blocks, unsigned int length);
    // Run-length hash: folds the length of every run of equal bits.
    static size_t hash(bitblock* blocks, unsigned int length);
    static std::string to_string(bitblock* blocks, unsigned int length, bool reverse = false);

    // Construction, assignment and destruction
    Bitmask() = default;
    Bitmask(unsigned int length, bool filled = false, bitblock* local_buffer = nullptr,
            unsigned char depth_budget = 0);
    Bitmask(bitblock* source, unsigned int length, bitblock* local_buffer = nullptr,
            unsigned char depth_budget = 0);
    Bitmask(const Bitmask& source, bitblock* local_buffer = nullptr);
    Bitmask(Bitmask&& source) noexcept;
    Bitmask& operator=(const Bitmask& other);
    Bitmask& operator=(Bitmask&& other);
    ~Bitmask() { release(); }

    // Lays out storage for `length` bits: the buffer (borrowed) or freshly
    // allocated blocks. Bits other than the tail are left as they were.
    void initialize(unsigned int length, bitblock* buffer = nullptr);

    unsigned int size() const { return length; }
    unsigned int capacity() const { return max_blocks * bits_per_block; }
    bool valid() const { return content != nullptr; }
    bitblock* data() const;

    unsigned int get(unsigned int index) const;
    unsigned int operator[](unsigned int index) const;
    void set(unsigned int index, bool value);
    void clear();
    void fill();
    void resize(unsigned int new_length);

    unsigned int count() const;
    bool empty() const;
    bool full() const;
    unsigned int words() const;

    int scan(int start, bool value) const;
    int rscan(int start, bool value) const;
    // Finds the next run of `value` bits at or after begin: [begin, end).
    bool scan_range(bool value, int& begin, int& end) const;
    // Finds the previous run of `value` bits at or before begin: (end, begin].
    bool rscan_range(bool value, int& begin, int& end) const;

    // The receiver is the source; the given blocks or set are the destination.
    void bit_and(bitblock* blocks, bool complement = false) const;
    void bit_or(bitblock* blocks, bool complement = false) const;
    void bit_xor(bitblock* blocks, bool complement = false) const;
    void bit_and(Bitmask& other, bool complement = false) const;
    void bit_or(Bitmask& other, bool complement = false) const;
    void bit_xor(Bitmask& other, bool complement = false) const;

    bool operator==(const bitblock* blocks) const;
    bool operator==(const Bitmask& other) const;
    bool operator!=(const Bitmask& other) const { return !(*this == other); }
    bool equals_without_depth(const Bitmask& other) const;
    // Ordered as unsigned numbers whose most significant bit is the highest
    // index, then by depth budget. Only sets of equal length are ordered.
    bool operator<(const Bitmask& other) const;
    bool operator>(const Bitmask& other) const;
    bool operator<=(const Bitmask& other) const { return !(*this > other); }
    bool operator>=(const Bitmask& other) const { return !(*this < other); }

    // Word hash over the length and the blocks; the depth budget takes no part.
    size_t hash() const;
    // The same hash of a set of `length` bits held in `number_blocks` words elsewhere.
    static size_t hash_of_words(const bitblock* blocks, unsigned int number_blocks, unsigned int length);
    std::string to_string() const;

    unsigned char get_depth_budget() const { return depth_budget; }
    void set_depth_budget(unsigned char budget) { depth_budget = budget; }

    void copy_to(bitblock* blocks) const;
    void copy_from(const bitblock* blocks);

private:
    unsigned char depth_budget = 0;
    bitblock* content = nullptr;
    unsigned int length = 0;
    unsigned int offset = 0;
    unsigned int number_blocks = 0;
    unsigned int max_blocks = 0;
    bool shallow = false;

    [[noreturn]] static void fail(const char* context, const char* reason);
    static bitblock* allocate(unsigned int number_blocks);

    void require_storage(const char* context) const {
        if (integrity_check && content == nullptr) fail(context, "Accessing invalid data");
    }
    void require_operands(const Bitmask& other, const char* context) const {
        if (integrity_check && (content == nullptr || other.content == nullptr))
            fail(context, "Operating with invalid data");
    }
    // Frees owned storage and leaves the set without storage (depth budget kept).
    void release();
    void take(Bitmask& source);
    bool same_blocks(const Bitmask& other) const;

    static bitblock tail_mask(unsigned int offset) {
        return offset == 0 ? ~bitblock(0) : (bitblock(1) << offset) - 1;
    }
    static bool holds(bitblock word, bool value) { return value ? word != 0 : word != ~bitblock(0); }
    static unsigned int lowest(bitblock word, bool value) {
        return static_cast<unsigned int>(value ? mpn_scan1(&word, 0) : mpn_scan0(&word, 0));
    }
    static unsigned int highest(bitblock word, bool value) {
        return 63u - static_cast<unsigned int>(__builtin_clzl(value ? word : ~word));
    }
    static int scan_blocks(const bitblock* blocks, unsigned int length, unsigned int number_blocks,
                           int start, bool value);
    static int rscan_blocks(const bitblock* blocks, int start, bool value);
    // Compares from the highest block down, reading the last block only below
    // `offset`; returns -1, 0 or +1.
    static int compare_blocks(const bitblock* left, const bitblock* right, unsigned int number_blocks,
                              unsigned int offset);
    static void and_blocks(const bitblock* source, bitblock* destination, unsigned int n, bool complement);
    static void or_blocks(const bitblock* source, bitblock* destination, unsigned int n, bool complement);
    static void xor_blocks(const bitblock* source, bitblock* destination, unsigned int n, bool complement);

    static std::once_flag precomputed;
};

// Hot members, kept inline: they run on every step of the search.

inline Bitmask::Bitmask(const Bitmask& source, bitblock* local_buffer) {
    if (source.length == 0) return;
    if (integrity_check && source.content == nullptr)
        fail("Bitmask::Bitmask", "Attempt to construct Bitmask from null source");
    initialize(source.length, local_buffer);
    std::memcpy(content, source.content, number_blocks * sizeof(bitblock));
    depth_budget = source.depth_budget;
}

inline Bitmask::Bitmask(Bitmask&& source) noexcept { take(source); }

inline Bitmask& Bitmask::operator=(const Bitmask& other) {
    if (other.length == 0 || this == &other) return *this;
    if (content == nullptr) {
        initialize(other.length);
    } else if (length != other.length) {
        resize(other.length);
    }
    std::memcpy(content, other.content, number_blocks * sizeof(bitblock));
    depth_budget = other.depth_budget;
    return *this;
}

// Takes over the source's storage only when the copy would have allocated
// fresh storage anyway; otherwise copies into the storage already held.
inline Bitmask& Bitmask::operator=(Bitmask&& other) {
    if (other.length == 0 || this == &other) return *this;
    if (content == nullptr && !other.shallow) {
        take(other);
        return *this;
    }
    return *this = static_cast<const Bitmask&>(other);
}

inline void Bitmask::take(Bitmask& source) {
    depth_budget = source.depth_budget;
    content = source.content;
    length = source.length;
    offset = source.offset;
    number_blocks = source.number_blocks;
    max_blocks = source.max_blocks;
    shallow = source.shallow;
    source.content = nullptr;
    source.length = source.offset = source.number_blocks = source.max_blocks = 0;
    source.shallow = false;
    source.depth_budget = 0;
}

inline void Bitmask::release() {
    if (content != nullptr && !shallow) release_blocks(content);
    content = nullptr;
    length = offset = number_blocks = max_blocks = 0;
    shallow = false;
}

inline bitblock* Bitmask::data() const {
    require_storage("Bitmask::data");
    return content;
}

inline unsigned int Bitmask::get(unsigned int index) const {
    require_storage("Bitmask::get");
    return static_cast<unsigned int>((content[index / bits_per_block] >> (index % bits_per_block)) & 1);
}

inline unsigned int Bitmask::operator[](unsigned int index) const {
    require_storage("Bitmask::operator[]");
    return static_cast<unsigned int>((content[index / bits_per_block] >> (index % bits_per_block)) & 1);
}

inline void Bitmask::set(unsigned int index, bool value) {
    require_storage("Bitmask::set");
    const bitblock bit = bitblock(1) << (index % bits_per_block);
    bitblock& block = content[index / bits_per_block];
    block = value ? (block | bit) : (block & ~bit);
}

inline unsigned int Bitmask::count() const {
    require_storage("Bitmask::count");
    return static_cast<unsigned int>(mpn_popcount(content, number_blocks));
}

inline bool Bitmask::empty() const {
    require_storage("Bitmask::empty");
    for (unsigned int i = 0; i < number_blocks; ++i) {
        if (content[i] != 0) return false;
    }
    return true;
}

inline bool Bitmask::full() const {
    require_storage("Bitmask::full");
    return count() == length;
}

inline int Bitmask::scan_blocks(const bitblock* blocks, unsigned int length, unsigned int number_blocks,
                                int start, bool value) {
    if (start < 0 || static_cast<unsigned int>(start) >= length) return static_cast<int>(length);
    unsigned int block = static_cast<unsigned int>(start) / bits_per_block;
    const bitblock below = (bitblock(1) << (static_cast<unsigned int>(start) % bits_per_block)) - 1;
    bitblock word = value ? (blocks[block] & ~below) : (blocks[block] | below);
    // The clear tail bits make a scan for 0 stop at `length` at the latest.
    while (!holds(word, value)) {
        if (++block >= number_blocks) return static_cast<int>(length);
        word = blocks[block];
    }
    return static_cast<int>(block * bits_per_block + lowest(word, value));
}

inline int Bitmask::rscan_blocks(const bitblock* blocks, int start, bool value) {
    if (start < 0) return -1;
    unsigned int block = static_cast<unsigned int>(start) / bits_per_block;
    // Positions 0 .. start mod 64 of the first block (the shift wraps to all ones at 63).
    const bitblock upto = (bitblock(2) << (static_cast<unsigned int>(start) % bits_per_block)) - 1;
    bitblock word = value ? (blocks[block] & upto) : (blocks[block] | ~upto);
    while (!holds(word, value)) {
        if (block == 0) return -1;
        word = blocks[--block];
    }
    return static_cast<int>(block * bits_per_block + highest(word, value));
}

inline int Bitmask::scan(int start, bool value) const {
    return scan_blocks(content, length, number_blocks, start, value);
}

inline int Bitmask::rscan(int start, bool value) const { return rscan_blocks(content, start, value); }

inline bool Bitmask::scan_range(bool value, int& begin, int& end) const {
    if (begin < 0 || static_cast<unsigned int>(begin) >= length) return false;
    begin = scan(begin, value);
    if (static_cast<unsigned int>(begin) == length) return false;
    end = scan(begin, !value);
    return true;
}

inline bool Bitmask::rscan_range(bool value, int& begin, int& end) const {
    if (begin < 0) return false;
    begin = rscan(begin, value);
    if (begin < 0) return false;
    end = rscan(begin, !value);
    return true;
}

inline void Bitmask::and_blocks(const bitblock* source, bitblock* destination, unsigned int n, bool complement) {
    if (complement) {
        mpn_andn_n(destination, destination, source, n);
    } else {
        mpn_and_n(destination, destination, source, n);
    }
}

inline void Bitmask::or_blocks(const bitblock* source, bitblock* destination, unsigned int n, bool complement) {
    if (complement) {
        mpn_iorn_n(destination, destination, source, n);
    } else {
        mpn_ior_n(destination, destination, source, n);
    }
}

inline void Bitmask::xor_blocks(const bitblock* source, bitblock* destination, unsigned int n, bool complement) {
    if (complement) {
        mpn_xnor_n(destination, destination, source, n);
    } else {
        mpn_xor_n(destination, destination, source, n);
    }
}

inline void Bitmask::bit_and(Bitmask& other, bool complement) const {
    if (length == 0 && other.length == 0) return;
    require_operands(other, "Bitmask::bit_and");
    and_blocks(content, other.content, std::min(number_blocks, other.number_blocks), complement);
}

// The complemented OR and XOR turn the destination's tail bits on; they are
// cleared again to keep the destination's invariant.
inline void Bitmask::bit_or(Bitmask& other, bool complement) const {
    if (length == 0 && other.length == 0) return;
    require_operands(other, "Bitmask::bit_or");
    or_blocks(content, other.content, std::min(number_blocks, other.number_blocks), complement);
    if (complement) clean(other.content, other.number_blocks, other.offset);
}

inline void Bitmask::bit_xor(Bitmask& other, bool complement) const {
    if (length == 0 && other.length == 0) return;
    require_operands(other, "Bitmask::bit_xor");
    xor_blocks(content, other.content, std::min(number_blocks, other.number_blocks), complement);
    if (complement) clean(other.content, other.number_blocks, other.offset);
}

inline bool Bitmask::same_blocks(const Bitmask& other) const {
    for (unsigned int i = number_blocks; i-- > 0;) {
        if (content[i] != other.content[i]) return false;
    }
    return true;
}

inline bool Bitmask::operator==(const Bitmask& other) const {
    if (length == 0 && other.length == 0) return true;
    require_operands(other, "Bitmask::operator==");
    return length == other.length && depth_budget == other.depth_budget && same_blocks(other);
}

inline bool Bitmask::equals_without_depth(const Bitmask& other) const {
    if (length == 0 && other.length == 0) return true;
    require_operands(other, "Bitmask::operator==");
    return length == other.length && same_blocks(other);
}

inline size_t Bitmask::hash() const {
    if (length == 0) return 0;
    if (integrity_check && content == nullptr) fail("Bitmask::hash", "Operating with invalid data");
    return hash_of_words(content, number_blocks, length);
}

inline size_t Bitmask::hash_of_words(const bitblock* blocks, unsigned int number_blocks, unsigned int length) {
    size_t seed = length;
    for (unsigned int i = 0; i < number_blocks; ++i) {
        seed ^= blocks[i] + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    }
    return seed;
}

inline void Bitmask::clean(bitblock* blocks, unsigned int number_blocks, unsigned int offset) {
    if (offset != 0) blocks[number_blocks - 1] &= tail_mask(offset);
}

inline void Bitmask::block_layout(unsigned int length, unsigned int* number_blocks, unsigned int* offset) {
    *number_blocks = length == 0 ? 1 : length / bits_per_block + (length % bits_per_block != 0 ? 1 : 0);
    *offset = length % bits_per_block;
}

// Calls visit(k) for every set bit k, in ascending order, a block at a time. Each block is read once,
// when the walk reaches it; a visitor that clears bits of the set re-checks them with get().
template <typename Visit>
void for_each_member(const Bitmask& set, Visit visit) {
    if (set.size() == 0) return;
    const bitblock* blocks = set.data();
    const unsigned int number_blocks = (set.size() + Bitmask::bits_per_block - 1) / Bitmask::bits_per_block;
    for (unsigned int block = 0; block < number_blocks; ++block) {
        for (bitblock word = blocks[block]; word != 0; word &= word - 1) {
            visit(block * Bitmask::bits_per_block + static_cast<unsigned int>(__builtin_ctzl(word)));
        }
    }
}

#endif
