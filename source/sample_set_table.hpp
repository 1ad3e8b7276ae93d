#ifndef TOVIK_SAMPLE_SET_TABLE_HPP
#define TOVIK_SAMPLE_SET_TABLE_HPP

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "bitmask.hpp"
#include "hash_spread.hpp"
#include "kept_sets.hpp"

// A map from sample sets (all of one length; the depth budget is ignored) to small values, written once
// per key and read many times by all workers. Each of its shards is an open-addressing table under its
// own lock. A slot holds 32 bits of its key's hash and the key's number in the shard's record store, where
// the key's value and its recipe (see KeptSets) lie together: a lookup reads one slot and one record, and
// writes the recipe's set to compare it with the key. The records are kept in pages of a fixed size, so
// the store grows without copying, and without the doubling that leaves up to half a growing array unused;
// the slots, 8 bytes each, are kept at most three quarters full. A key written by a recipe over its parent
// takes 8 bytes, where its words took one bit per sample (56 bytes for 418 samples).
template <typename Value>
class SampleSetTable {
    static_assert(std::is_trivially_copyable<Value>::value, "values are copied as bytes into the records");
    static_assert(sizeof(SetRecipe) == sizeof(bitblock), "a recipe takes one word of a record");

public:
    // Keys are written over the sets that `sets` keeps.
    explicit SampleSetTable(KeptSets& sets) : sets(sets) {}

    // Copies the value of `key` into `value`; false when the key is absent.
    bool find(const Bitmask& key, Value& value) const {
        const std::uint64_t hash = hash_of(key);
        const Shard& shard = shards[shard_of(hash)];
        const std::lock_guard<std::mutex> lock(shard.mutex);
        const Slot* slot = shard.locate(key, hash, sets);
        if (slot == nullptr || slot->key == empty) {
            return false;
        }
        std::memcpy(&value, shard.record(slot->key), sizeof(Value));
        return true;
    }

    // Starts to bring into the cache what a find or an insert of a key with table hash `hash` (see hash_of)
    // is about to read, and changes nothing: the slot where the key's search starts, or
    // (deep) the record of the slot the search ends on, if it holds one. A search of a large table
    // otherwise waits on memory twice, for the slot and for the record; a caller that knows its next keys can
    // ask for all their slots, then for all their records, and so wait for many at once.
    void prefetch(std::uint64_t hash, bool deep) const {
        const Shard& shard = shards[shard_of(hash)];
        const std::lock_guard<std::mutex> lock(shard.mutex);
        if (shard.slots.empty()) {
            return;
        }
        const std::size_t mask = shard.slots.size() - 1;
        if (!deep) {
            __builtin_prefetch(&shard.slots[hash & mask]);
            return;
        }
        for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
            const Slot& slot = shard.slots[index];
            if (slot.key == empty) {
                return;
            }
            if (slot.tag == tag_of(hash)) {
                __builtin_prefetch(shard.record(slot.key));
                return;
            }
        }
    }

    // The hash by which the table places `key`.
    static std::uint64_t hash_of(const Bitmask& key) { return spread_hash(key.hash()); }

    // Adds `key`, which `recipe` writes, with `value` unless the key is present (another worker's value is
    // kept). An unwritten recipe keeps a copy of the key's words in the kept sets.
    void insert(const Bitmask& key, SetRecipe recipe, const Value& value) {
        const std::uint64_t hash = hash_of(key);
        Shard& shard = shards[shard_of(hash)];
        const std::lock_guard<std::mutex> lock(shard.mutex);
        if (shard.blocks == 0) {
            shard.blocks = blocks_of(key);
            shard.length = key.size();
        }
        std::size_t added = 0;
        if (4 * (shard.used + 1) > 3 * shard.slots.size()) {
            added += shard.grow(sets);
        }
        Slot* slot = shard.locate(key, hash, sets);
        if (slot->key != empty) {
            stored.fetch_add(added, std::memory_order_relaxed);
            return;
        }
        if (!recipe.written()) {
            recipe = SetRecipe{sets.keep(key), 0};
        }
        added += shard.add(value, recipe);
        slot->tag = tag_of(hash);
        slot->key = static_cast<std::uint32_t>(shard.used);
        ++shard.used;
        stored.fetch_add(added, std::memory_order_relaxed);
    }

    // The same for a key without a recipe: a copy of its words is kept.
    void insert(const Bitmask& key, const Value& value) { insert(key, SetRecipe{}, value); }

    // About how many bytes the slots and the records take (the last page of each shard counted as far as
    // it is filled).
    std::size_t footprint() const { return stored.load(std::memory_order_relaxed); }

    std::size_t size() const {
        std::size_t total = 0;
        for (const Shard& shard : shards) {
            const std::lock_guard<std::mutex> lock(shard.mutex);
            total += shard.used;
        }
        return total;
    }

    void clear() {
        for (Shard& shard : shards) {
            const std::lock_guard<std::mutex> lock(shard.mutex);
            shard = Shard{};
        }
        stored.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr std::uint32_t empty = 0xffffffffu;
    static constexpr unsigned int shard_bits = 6;
    // Records per page of a shard's record store: few enough that the partly filled last page of each
    // shard wastes little (256 KiB over all shards for values of 8 bytes).
    static constexpr std::size_t page_records = 256;

    struct Slot {
        std::uint32_t tag = 0;      // bits 32 to 63 of the key's hash
        std::uint32_t key = empty;  // the key's number in its shard's record store
    };

    // A record is whole words: the value, then the key's recipe (whose set's hash places the key again when
    // the slots grow).
    static constexpr std::size_t header_words = (sizeof(Value) + sizeof(bitblock) - 1) / sizeof(bitblock);
    static constexpr std::size_t record_words = header_words + 1;

    struct Shard {
        mutable std::mutex mutex;
        std::vector<Slot> slots;
        std::vector<std::unique_ptr<bitblock[]>> pages;
        std::size_t used = 0;
        // Words and bits of each key (0 until the first key).
        std::size_t blocks = 0;
        unsigned int length = 0;

        Shard() = default;
        Shard& operator=(Shard&& other) noexcept {
            slots = std::move(other.slots);
            pages = std::move(other.pages);
            used = other.used;
            blocks = other.blocks;
            length = other.length;
            return *this;
        }

        // The first word of record `number`.
        const bitblock* record(std::uint32_t number) const {
            return pages[number / page_records].get() + (number % page_records) * record_words;
        }
        SetRecipe recipe(std::uint32_t number) const {
            SetRecipe recipe;
            std::memcpy(static_cast<void*>(&recipe), record(number) + header_words, sizeof(SetRecipe));
            return recipe;
        }

        // Stores the record of key number `used`, starting a page when the last one is full; returns the
        // record's bytes.
        std::size_t add(const Value& value, SetRecipe recipe) {
            if (used % page_records == 0) {
                pages.emplace_back(new bitblock[page_records * record_words]);
            }
            bitblock* place = pages.back().get() + (used % page_records) * record_words;
            std::memcpy(place, &value, sizeof(Value));
            std::memcpy(place + header_words, &recipe, sizeof(SetRecipe));
            return record_words * sizeof(bitblock);
        }

        // The slot holding `key`, or the empty slot where it belongs; null while the shard has no slots.
        const Slot* locate(const Bitmask& key, std::uint64_t hash, const KeptSets& sets) const {
            if (slots.empty()) {
                return nullptr;
            }
            const std::size_t mask = slots.size() - 1;
            const std::uint32_t tag = tag_of(hash);
            for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
                const Slot& slot = slots[index];
                if (slot.key == empty) {
                    return &slot;
                }
                if (slot.tag == tag && sets.writes(recipe(slot.key), key.data(), blocks)) {
                    return &slot;
                }
            }
        }
        Slot* locate(const Bitmask& key, std::uint64_t hash, const KeptSets& sets) {
            return const_cast<Slot*>(static_cast<const Shard&>(*this).locate(key, hash, sets));
        }

        // Doubles the slots (at least 64), placing every key again by the hash of the set its recipe writes;
        // returns the bytes the slots grew by.
        std::size_t grow(const KeptSets& sets) {
            // allocated first, so that a failure leaves the slots as they were
            std::vector<bitblock> words(blocks);
            const std::size_t before = slots.size();
            slots.assign(std::max<std::size_t>(64, 2 * before), Slot{});
            const std::size_t mask = slots.size() - 1;
            for (std::uint32_t number = 0; number < used; ++number) {
                sets.write(recipe(number), words.data());
                const std::uint64_t hash = spread_hash(
                    Bitmask::hash_of_words(words.data(), static_cast<unsigned int>(blocks), length));
                std::size_t index = hash & mask;
                while (slots[index].key != empty) {
                    index = (index + 1) & mask;
                }
                slots[index] = Slot{tag_of(hash), number};
            }
            return (slots.size() - before) * sizeof(Slot);
        }
    };

    static std::size_t blocks_of(const Bitmask& key) {
        return (key.size() + Bitmask::bits_per_block - 1) / Bitmask::bits_per_block;
    }
    // The shard comes from the hash's top bits, the slot from its low bits and the tag from its upper half,
    // whose bits below the shard's still tell apart the keys of one shard.
    static std::size_t shard_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - shard_bits)); }
    static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

    KeptSets& sets;
    std::array<Shard, std::size_t(1) << shard_bits> shards;
    std::atomic<std::size_t> stored{0};
};

#endif
