#ifndef TOVIK_KEPT_SETS_HPP
#define TOVIK_KEPT_SETS_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <oneapi/tbb/concurrent_vector.h>

#include "bitmask.hpp"
#include "memory.hpp"

// A sample set written as a set that a KeptSets store holds, cut by one side of a binary feature: 8 bytes
// where the set's own words take one bit per sample. Most sets the search keeps outcomes of are the
// sides of a subproblem that solved them, so a table of outcomes keeps each key as its parent, kept
// once, and the side.
struct SetRecipe {
    static constexpr std::uint32_t unwritten = 0xffffffffu;
    // The number of the kept set that is cut; `unwritten` for a recipe that writes no set yet.
    std::uint32_t base = unwritten;
    // The signed feature (see signed_feature.hpp) whose side cuts the base; 0 for the base itself.
    std::int32_t side = 0;

    bool written() const { return base != unwritten; }
};

// The sets that recipes cut, numbered in the order they are kept, each kept as its own words or as a recipe
// over another kept set. Safe for any number of workers: keeping appends, and a number is read only by a
// worker that learned it after it was kept (through the lock of the table or graph entry that holds it).
// `columns` are the binary features whose sides the recipes take (the data set's, kept alive by the
// caller); each has as many bits as the sets.
class KeptSets {
public:
    explicit KeptSets(const std::vector<Bitmask>& columns) : columns(columns) {}

    // Keeps a copy of `set`'s words; returns its number.
    std::uint32_t keep(const Bitmask& set);
    // Keeps the set that the written `recipe` writes, as that recipe unless its chain of sides back to a set
    // kept as words would grow longer than most_cuts (then as words); returns its number.
    std::uint32_t keep(SetRecipe recipe);

    // Writes the set of the written `recipe` into `words`, as many as a set has.
    void write(SetRecipe recipe, bitblock* words) const;
    // True when the written `recipe` writes the set whose `blocks` words are `words`.
    bool writes(SetRecipe recipe, const bitblock* words, std::size_t blocks) const;

    // Forgets every kept set, between searches only.
    void clear();

    // The longest chain of sides a recipe writes (its own and its base's, back to a set kept as words): a
    // table's key is a side of a side of a vertex's set at most, so the chains of today's search take 2.
    static constexpr std::size_t most_cuts = 4;

private:
    // A kept set: a recipe over an earlier one, or (base == whole) its words, the `side`-th of `wholes`.
    static constexpr std::uint32_t whole = SetRecipe::unwritten;

    // What a recipe writes, word by word: the words of a set kept whole, each ANDed with a column's words
    // XOR `flip` (all ones for a negative side).
    struct Cut {
        const bitblock* column;
        bitblock flip;
    };
    struct Chain {
        const bitblock* words = nullptr;
        std::size_t blocks = 0;
        std::array<Cut, most_cuts + 1> cuts{};
        std::size_t length = 0;
    };
    // The chain of the written `recipe`; one cut past most_cuts only for a recipe not kept yet.
    Chain chain_of(SetRecipe recipe) const;
    using entry_list = tbb::concurrent_vector<SetRecipe, search_allocator<SetRecipe>>;
    using whole_list = tbb::concurrent_vector<Bitmask, search_allocator<Bitmask>>;

    const std::vector<Bitmask>& columns;
    entry_list entries;
    whole_list wholes;
};

#endif
