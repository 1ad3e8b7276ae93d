// The sets that the tables of outcomes write their keys over (see kept_sets.hpp).
#include "kept_sets.hpp"

#include <iterator>

#include "signed_feature.hpp"

namespace {

// Rounds up: with 64-bit blocks, 65 samples take 2.
std::size_t blocks_of(unsigned int length) {
    return (length + Bitmask::bits_per_block - 1) / Bitmask::bits_per_block;
}

}  // namespace

// The words go to wholes, and an entry marks them (base whole, side = their index in wholes). Both
// kinds of kept set therefore share one numbering, the entry's index.
std::uint32_t KeptSets::keep(const Bitmask& set) {
    const auto kept = wholes.push_back(set);
    const auto number = static_cast<std::int32_t>(std::distance(wholes.begin(), kept));
    const auto entry = entries.push_back(SetRecipe{whole, number});
    return static_cast<std::uint32_t>(std::distance(entries.begin(), entry));
}

std::uint32_t KeptSets::keep(SetRecipe recipe) {
    // A chain over most_cuts is written out as words and kept whole, which keeps every stored
    // chain within most_cuts cuts.
    if (chain_of(recipe).length > most_cuts) {
        Bitmask set(columns.front().size());
        write(recipe, set.data());
        return keep(set);
    }
    const auto entry = entries.push_back(recipe);
    return static_cast<std::uint32_t>(std::distance(entries.begin(), entry));
}

// Follows bases back, adding one cut per nonzero side, until it reaches an entry kept as words. A
// flip of 0 keeps a column, and all ones complements it.
KeptSets::Chain KeptSets::chain_of(SetRecipe recipe) const {
    Chain chain;
    for (;;) {
        if (recipe.side != 0) {
            chain.cuts[chain.length++] = Cut{columns[feature_of(recipe.side)].data(),
                                             recipe.side > 0 ? bitblock{0} : ~bitblock{0}};
        }
        const SetRecipe& base = entries[recipe.base];
        if (base.base == whole) {
            const Bitmask& set = wholes[static_cast<std::size_t>(base.side)];
            chain.words = set.data();
            chain.blocks = blocks_of(set.size());
            return chain;
        }
        recipe = base;
    }
}

// A negative side ANDs the complement of its column, whose bits past the sets' length are 1: those of the
// set kept whole are 0, so the written set's stay 0 too.
void KeptSets::write(SetRecipe recipe, bitblock* words) const {
    // Each word is worked out in one pass over all cuts, so no intermediate set is stored.
    const Chain chain = chain_of(recipe);
    for (std::size_t i = 0; i < chain.blocks; ++i) {
        bitblock word = chain.words[i];
        for (std::size_t k = 0; k < chain.length; ++k) {
            word &= chain.cuts[k].column[i] ^ chain.cuts[k].flip;
        }
        words[i] = word;
    }
}

// Stops at the first differing word. A different block count gives false without reading any
// words.
bool KeptSets::writes(SetRecipe recipe, const bitblock* words, std::size_t blocks) const {
    const Chain chain = chain_of(recipe);
    if (chain.blocks != blocks) {
        return false;
    }
    for (std::size_t i = 0; i < blocks; ++i) {
        bitblock word = chain.words[i];
        for (std::size_t k = 0; k < chain.length; ++k) {
            word &= chain.cuts[k].column[i] ^ chain.cuts[k].flip;
        }
        if (word != words[i]) {
            return false;
        }
    }
    return true;
}

void KeptSets::clear() {
    // Numbers handed out before this become invalid.
    entries = entry_list();
    wholes = whole_list();
}
