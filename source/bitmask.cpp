// The colder half of the bit-set type: the word-array functions over
// caller-owned blocks, construction and storage, resizing, ordering, copies,
// rendering and the run-length code table. The hot members are inline in
// bitmask.hpp.
#include "bitmask.hpp"

#include <cstdint>
#include <new>
#include <sstream>

#include "integrity_violation.hpp"

// One packed entry per 16-bit code, filled once by `precompute`; the entry for code c is at index
// c.
std::vector<std::vector<unsigned char>> Bitmask::ranges;
std::once_flag Bitmask::precomputed;

namespace {

// The run lengths of one 16-bit code, from bit 0 upward.
std::vector<unsigned int> runs_of(unsigned int code) {
    // The run under way starts with the value of bit 0. A change of value closes that run, and the
    // last run is pushed after the loop, so the lengths always add up to 16. For example, code 3
    // gives [2, 14] and code 0 gives [16].
    std::vector<unsigned int> runs;
    unsigned int value = code & 1;
    unsigned int run = 0;
    for (unsigned int bit = 0; bit < 16; ++bit) {
        const unsigned int current = (code >> bit) & 1;
        if (current != value) {
            runs.push_back(run);
            value = current;
            run = 0;
        }
        ++run;
    }
    runs.push_back(run);
    return runs;
}

std::vector<unsigned char> pack_runs(const std::vector<unsigned int>& runs) {
    std::vector<unsigned char> packed;
    for (size_t k = 0; k < runs.size(); ++k) {
        // Run lengths go from 1 to 16, so subtracting one fits each into four bits (0 to 15).
        const unsigned int nibble = runs[k] - 1;
        // An even-numbered run starts a new byte in the low half, and an odd-numbered run is ORed
        // into the high half. For example, [2, 14] becomes the nibbles 1 and 13, which pack into
        // the byte 0xD1. With an odd number of runs, the last byte's high half stays 0.
        if (k % Bitmask::ranges_per_code == 0) {
            packed.push_back(static_cast<unsigned char>(nibble));
        } else {
            packed.back() = static_cast<unsigned char>(packed.back() | (nibble << Bitmask::bits_per_range));
        }
    }
    return packed;
}

}  // namespace

void Bitmask::precompute() {
    // The 65,536 entries are built in a local table and moved in whole. This way `ranges` is
    // assigned only once, after every entry exists.
    std::call_once(precomputed, [] {
        std::vector<std::vector<unsigned char>> table(1u << 16);
        for (unsigned int code = 0; code < table.size(); ++code) table[code] = pack_runs(runs_of(code));
        ranges = std::move(table);
    });
}

void Bitmask::fail(const char* context, const char* reason) { throw IntegrityViolation(context, reason); }

bitblock* Bitmask::allocate(unsigned int number_blocks) {
    // Requests the size in bytes (eight per block) and turns a null result into `std::bad_alloc`.
    void* storage = allocate_blocks(number_blocks * sizeof(bitblock));
    if (storage == nullptr) throw std::bad_alloc();
    return static_cast<bitblock*>(storage);
}

// Word-array functions

void Bitmask::ones(bitblock* blocks, unsigned int length) {
    // Every block is filled with ones, and then the bits above the length are cleared. For length
    // 70 that is two blocks, with the second masked down to its low 6 bits.
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    std::fill_n(blocks, number_blocks, ~bitblock(0));
    clean(blocks, number_blocks, offset);
}

void Bitmask::zeros(bitblock* blocks, unsigned int length) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    std::fill_n(blocks, number_blocks, bitblock(0));
}

// When both pointers are the same, the call returns at once. Otherwise the source's tail is
// cleaned in place (a write to the source) before all its blocks are copied.
void Bitmask::copy(bitblock* source, bitblock* destination, unsigned int length) {
    if (source == destination) return;
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(source, number_blocks, offset);
    std::memcpy(destination, source, number_blocks * sizeof(bitblock));
}

unsigned int Bitmask::count(bitblock* blocks, unsigned int length) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(blocks, number_blocks, offset);
    return static_cast<unsigned int>(mpn_popcount(blocks, number_blocks));
}

// With `complement`, the destination becomes destination AND NOT source. Only the source's tail is
// cleaned here.
void Bitmask::bit_and(bitblock* source, bitblock* destination, unsigned int length, bool complement) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(source, number_blocks, offset);
    and_blocks(source, destination, number_blocks, complement);
}

void Bitmask::bit_or(bitblock* source, bitblock* destination, unsigned int length, bool complement) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(source, number_blocks, offset);
    or_blocks(source, destination, number_blocks, complement);
}

void Bitmask::bit_xor(bitblock* source, bitblock* destination, unsigned int length, bool complement) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(source, number_blocks, offset);
    xor_blocks(source, destination, number_blocks, complement);
}

int Bitmask::compare_blocks(const bitblock* left, const bitblock* right, unsigned int number_blocks,
                            unsigned int offset) {
    // Only the highest block is masked to the bits below `offset`. Lower blocks are compared
    // whole. The first differing word, from the top down, decides the order, so the highest
    // differing index is what ranks the two arrays.
    const bitblock mask = tail_mask(offset);
    bitblock left_word = left[number_blocks - 1] & mask;
    bitblock right_word = right[number_blocks - 1] & mask;
    // `block_layout` never gives zero blocks, so starting at `number_blocks - 1` is always within
    // the array.
    for (unsigned int i = number_blocks - 1;; --i) {
        if (left_word != right_word) return left_word > right_word ? 1 : -1;
        if (i == 0) return 0;
        left_word = left[i - 1];
        right_word = right[i - 1];
    }
}

bool Bitmask::equals(bitblock* left, bitblock* right, unsigned int length, bool complement) {
    if (left == right) return true;
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(left, number_blocks, offset);
    clean(right, number_blocks, offset);
    if (!complement) return compare_blocks(left, right, number_blocks, offset) == 0;
    // Complement the left operand in place for the comparison, then restore it.
    mpn_nand_n(left, left, left, number_blocks);
    clean(left, number_blocks, offset);
    const bool equal = compare_blocks(left, right, number_blocks, offset) == 0;
    mpn_nand_n(left, left, left, number_blocks);
    clean(left, number_blocks, offset);
    return equal;
}

int Bitmask::compare(bitblock* left, bitblock* right, unsigned int length) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(left, number_blocks, offset);
    clean(right, number_blocks, offset);
    return compare_blocks(left, right, number_blocks, offset);
}

bool Bitmask::less_than(bitblock* left, bitblock* right, unsigned int length) {
    return compare(left, right, length) < 0;
}

bool Bitmask::greater_than(bitblock* left, bitblock* right, unsigned int length) {
    return compare(left, right, length) > 0;
}

// Returns `length` when no bit from `start` onward has `value`.
int Bitmask::scan(bitblock* blocks, unsigned int length, int start, bool value) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(blocks, number_blocks, offset);
    return scan_blocks(blocks, length, number_blocks, start, value);
}

// Returns -1 when no bit at or below `start` has `value`.
int Bitmask::rscan(bitblock* blocks, unsigned int length, int start, bool value) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(blocks, number_blocks, offset);
    return rscan_blocks(blocks, start, value);
}

namespace {

[[noreturn]] void index_out_of_range(const char* context, unsigned int index, unsigned int length) {
    std::ostringstream reason;
    reason << "Index " << index << " is outside the valid range [" << 0 << "," << (length - 1) << "].";
    throw IntegrityViolation(context, reason.str());
}

}  // namespace

unsigned int Bitmask::get(bitblock* blocks, unsigned int length, unsigned int index) {
    // `integrity_check` is a constant true, so an index past the end always throws and is never
    // read.
    if (integrity_check && index >= length) index_out_of_range("Bitmask::get", index, length);
    return static_cast<unsigned int>((blocks[index / bits_per_block] >> (index % bits_per_block)) & 1);
}

void Bitmask::set(bitblock* blocks, unsigned int length, unsigned int index, bool value) {
    if (integrity_check && index >= length) index_out_of_range("Bitmask::set", index, length);
    const bitblock bit = bitblock(1) << (index % bits_per_block);
    bitblock& block = blocks[index / bits_per_block];
    block = value ? (block | bit) : (block & ~bit);
}

unsigned int Bitmask::words(bitblock* blocks, unsigned int length) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(blocks, number_blocks, offset);
    // Starts with the value of bit 0. Each pass scans for the opposite value, which is where the
    // current run ends, and counts that run only if it was ones. For 0110 the passes end at 1, 3
    // and 4, giving one run of ones.
    bool value = get(blocks, length, 0) == 1;
    unsigned int runs = 0;
    for (int position = 0; static_cast<unsigned int>(position) < length; value = !value) {
        position = scan_blocks(blocks, length, number_blocks, position, !value);
        if (value) ++runs;
    }
    return runs;
}

size_t Bitmask::hash(bitblock* blocks, unsigned int length) {
    unsigned int number_blocks, offset;
    block_layout(length, &number_blocks, &offset);
    clean(blocks, number_blocks, offset);
    // Starts the seed at bit 0's value and mixes in each run length in order. A set and its
    // complement have the same run lengths, so the starting value is what tells them apart. This
    // hash is not the word hash that the member `hash()` returns.
    bool value = get(blocks, length, 0) == 1;
    size_t seed = value ? 1 : 0;
    for (int position = 0; static_cast<unsigned int>(position) < length; value = !value) {
        const int end = scan_blocks(blocks, length, number_blocks, position, !value);
        // The run length plus the constant is cut to 32 bits before it is mixed. For a first run
        // of 3 bits the value is 0x9e3779bc.
        const size_t run = static_cast<std::uint32_t>(static_cast<unsigned int>(end - position) + 0x9e3779b9u);
        seed ^= run + (seed << 6) + (seed >> 2);
        position = end;
    }
    return seed;
}

std::string Bitmask::to_string(bitblock* blocks, unsigned int length, bool reverse) {
    // Character k is bit k, or bit length-1-k when `reverse` is set, which puts the highest index
    // first. Only indices below `length` are read.
    std::string text(length, '0');
    for (unsigned int k = 0; k < length; ++k) {
        const unsigned int index = reverse ? length - 1 - k : k;
        if ((blocks[index / bits_per_block] >> (index % bits_per_block)) & 1) text[k] = '1';
    }
    return text;
}

// Construction and storage

Bitmask::Bitmask(unsigned int length, bool filled, bitblock* local_buffer, unsigned char depth_budget)
    : depth_budget(depth_budget) {
    initialize(length, local_buffer);
    // A filled set with length 0 takes the `zeros` path, which clears the single block that
    // `block_layout` gives it.
    if (filled && length > 0) {
        ones(content, length);
    } else {
        zeros(content, length);
    }
}

Bitmask::Bitmask(bitblock* source, unsigned int length, bitblock* local_buffer, unsigned char depth_budget)
    : depth_budget(depth_budget) {
    if (integrity_check && source == nullptr)
        fail("Bitmask::Bitmask", "Attempt to construct Bitmask from null source");
    initialize(length, local_buffer);
    // Copies whole blocks and then clears the tail, so bits of the source past `length` do not
    // enter the set.
    std::memcpy(content, source, number_blocks * sizeof(bitblock));
    clean(content, number_blocks, offset);
}

void Bitmask::initialize(unsigned int new_length, bitblock* buffer) {
    // Releases first, so storage this set owns is freed before it is replaced. A borrowed buffer
    // is marked shallow so that `release` never frees it.
    release();
    unsigned int blocks, tail;
    block_layout(new_length, &blocks, &tail);
    content = buffer != nullptr ? buffer : allocate(blocks);
    shallow = buffer != nullptr;
    length = new_length;
    offset = tail;
    // `max_blocks` fixes the capacity for the life of this storage. `resize` can use up to it but
    // never allocates more.
    number_blocks = max_blocks = blocks;
    clean(content, number_blocks, offset);
}

void Bitmask::clear() {
    // Length 0 is checked first, so a set without storage never writes to blocks.
    if (length > 0) zeros(content, length);
}

void Bitmask::fill() {
    if (length > 0) ones(content, length);
}

void Bitmask::resize(unsigned int new_length) {
    if (new_length == length) return;
    // A set without storage gets fresh owned storage of the new length. A set with storage changes
    // only its length and layout within its capacity.
    if (content == nullptr) {
        initialize(new_length);
        return;
    }
    if (integrity_check && new_length > capacity()) {
        throw IntegrityViolation("Bitmask::resize", "Attempt to resize to " + std::to_string(new_length)
                                                        + " beyond the allocated capacity " + std::to_string(capacity()));
    }
    length = new_length;
    block_layout(length, &number_blocks, &offset);
    // Only the new tail is cleared. Shrinking drops bits past the new length, and growing leaves
    // the words beyond the old length as they were.
    clean(content, number_blocks, offset);
}

// Counting, logic against raw blocks, comparison

unsigned int Bitmask::words() const {
    require_storage("Bitmask::words");
    // A run of ones starts wherever a 1 bit follows a 0 bit (or bit 0 is 1).
    unsigned int runs = 0;
    bitblock carry = 0;
    for (unsigned int i = 0; i < number_blocks; ++i) {
        const bitblock word = content[i];
        // A bit counts when the bit below it is 0, and `carry` supplies that lower bit from the
        // previous block's top bit. For the word 0110 with a carry of 0, `word << 1` is 1100, so
        // only bit 1 survives the mask and one run is counted. A clean tail keeps the top block
        // from adding false run starts.
        runs += static_cast<unsigned int>(__builtin_popcountl(word & ~((word << 1) | carry)));
        carry = word >> (bits_per_block - 1);
    }
    return runs;
}

void Bitmask::bit_and(bitblock* blocks, bool complement) const {
    if (integrity_check && (content == nullptr || blocks == nullptr))
        fail("Bitmask::bit_and", "Operating with invalid data");
    // Works over this set's number of blocks, so the destination array must hold at least that
    // many.
    and_blocks(content, blocks, number_blocks, complement);
}

void Bitmask::bit_or(bitblock* blocks, bool complement) const {
    if (integrity_check && (content == nullptr || blocks == nullptr))
        fail("Bitmask::bit_or", "Operating with invalid data");
    or_blocks(content, blocks, number_blocks, complement);
}

void Bitmask::bit_xor(bitblock* blocks, bool complement) const {
    if (integrity_check && (content == nullptr || blocks == nullptr))
        fail("Bitmask::bit_xor", "Operating with invalid data");
    xor_blocks(content, blocks, number_blocks, complement);
}

// The comparisons below read the other operand's last block only within this
// set's length, which gives the result of cleaning it without writing to it.

bool Bitmask::operator==(const bitblock* blocks) const {
    if (integrity_check && (content == nullptr || blocks == nullptr))
        fail("Bitmask::operator==", "Operating with invalid data");
    // Only the bits below this set's length take part. Two arrays that differ only past the length
    // compare equal.
    return compare_blocks(content, blocks, number_blocks, offset) == 0;
}

bool Bitmask::operator<(const Bitmask& other) const {
    require_operands(other, "Bitmask::operator<");
    const int order = compare_blocks(content, other.content, number_blocks, offset);
    // Sets with the same bits are ordered by depth budget, so the same samples at different
    // budgets are distinct, ordered keys.
    return order < 0 || (order == 0 && depth_budget < other.depth_budget);
}

bool Bitmask::operator>(const Bitmask& other) const {
    require_operands(other, "Bitmask::operator>");
    const int order = compare_blocks(content, other.content, number_blocks, offset);
    return order > 0 || (order == 0 && depth_budget > other.depth_budget);
}

std::string Bitmask::to_string() const {
    // An empty set renders as an empty string, even if it has no storage.
    if (length == 0) return "";
    if (integrity_check && content == nullptr) fail("Bitmask::to_string", "Rendering with invalid data");
    return to_string(content, length, false);
}

void Bitmask::copy_to(bitblock* blocks) const {
    if (length == 0) return;
    if (integrity_check && content == nullptr) fail("Bitmask::copy_to", "Attempt to copy from null source");
    if (integrity_check && blocks == nullptr) fail("Bitmask::copy_to", "Attempt to copy to null destination");
    // The static `copy` cleans this set's tail before copying. It writes to this set's storage
    // even though the method is const.
    copy(content, blocks, length);
}

void Bitmask::copy_from(const bitblock* blocks) {
    if (integrity_check && blocks == nullptr) fail("Bitmask::copy_from", "Attempt to copy from null source");
    if (integrity_check && content == nullptr) fail("Bitmask::copy_from", "Attempt to copy to null destination");
    // The source is read only, so its tail is masked on the copy instead of cleaned in place.
    std::memcpy(content, blocks, number_blocks * sizeof(bitblock));
    clean(content, number_blocks, offset);
}
