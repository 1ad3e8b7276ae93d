#ifndef TOVIK_SAMPLE_SET_TABLE_HPP
#define TOVIK_SAMPLE_SET_TABLE_HPP

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "bitmask.hpp"
#include "hash_spread.hpp"

// A map from sample sets (all of one length; the depth budget is ignored) to small values, written once
// per key and read many times by all workers. Each of its shards is an open-addressing table under its
// own lock, whose slots hold a key's full hash and the place of its words in the shard's key store, so
// that a lookup reads one slot and one key: no node, and no key stored apart from the others.
template <typename Value>
class SampleSetTable {
public:
    // Copies the value of `key` into `value`; false when the key is absent.
    bool find(const Bitmask& key, Value& value) const {
        const std::uint64_t hash = hash_of(key);
        const Shard& shard = shards[shard_of(hash)];
        const std::lock_guard<std::mutex> lock(shard.mutex);
        const Slot* slot = shard.locate(key, hash);
        if (slot == nullptr || slot->key == empty) {
            return false;
        }
        value = slot->value;
        return true;
    }

    // Starts to bring into the cache what a find or an insert of a key with table hash `hash` (see hash_of)
    // and `blocks` words is about to read, and changes nothing: the slot where the key's search starts, or
    // (deep) the stored key of the slot the search ends on, if it holds one. A search of a large table
    // otherwise waits on memory twice, for the slot and for the key; a caller that knows its next keys can
    // ask for all their slots, then for all their keys, and so wait for many at once.
    void prefetch(std::uint64_t hash, std::size_t blocks, bool deep) const {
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
            if (slot.hash == hash) {
                const bitblock* words = &shard.keys[slot.key * blocks];
                __builtin_prefetch(words);
                __builtin_prefetch(words + blocks - 1);
                return;
            }
        }
    }

    // The hash by which the table places `key`.
    static std::uint64_t hash_of(const Bitmask& key) { return spread_hash(key.hash()); }

    // Adds `key` with `value` unless the key is present (another worker's value is kept).
    void insert(const Bitmask& key, const Value& value) {
        const std::uint64_t hash = hash_of(key);
        Shard& shard = shards[shard_of(hash)];
        const std::lock_guard<std::mutex> lock(shard.mutex);
        if (2 * (shard.used + 1) > shard.slots.size()) {
            shard.grow();
        }
        Slot* slot = shard.locate(key, hash);
        if (slot->key != empty) {
            return;
        }
        slot->hash = hash;
        slot->key = static_cast<std::uint32_t>(shard.used);
        slot->value = value;
        const bitblock* words = key.data();
        shard.keys.insert(shard.keys.end(), words, words + blocks_of(key));
        ++shard.used;
        stored.fetch_add(2 * sizeof(Slot) + blocks_of(key) * sizeof(bitblock), std::memory_order_relaxed);
    }

    // About how many bytes the slots and the keys take (slots are kept at most half full).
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

    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t key = empty;  // the key's number in its shard's key store
        Value value{};
    };

    struct Shard {
        mutable std::mutex mutex;
        std::vector<Slot> slots;
        std::vector<bitblock> keys;
        std::size_t used = 0;

        Shard() = default;
        Shard& operator=(Shard&& other) noexcept {
            slots = std::move(other.slots);
            keys = std::move(other.keys);
            used = other.used;
            return *this;
        }

        // The slot holding `key`, or the empty slot where it belongs; null while the shard has no slots.
        const Slot* locate(const Bitmask& key, std::uint64_t hash) const {
            if (slots.empty()) {
                return nullptr;
            }
            const std::size_t mask = slots.size() - 1;
            const std::size_t blocks = blocks_of(key);
            for (std::size_t index = hash & mask;; index = (index + 1) & mask) {
                const Slot& slot = slots[index];
                if (slot.key == empty) {
                    return &slot;
                }
                if (slot.hash == hash && same_words(&keys[slot.key * blocks], key.data(), blocks)) {
                    return &slot;
                }
            }
        }
        Slot* locate(const Bitmask& key, std::uint64_t hash) {
            return const_cast<Slot*>(static_cast<const Shard&>(*this).locate(key, hash));
        }

        // Doubles the slots (at least 64), placing every key again by its hash.
        void grow() {
            std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots.size()));
            old.swap(slots);
            const std::size_t mask = slots.size() - 1;
            for (const Slot& slot : old) {
                if (slot.key == empty) {
                    continue;
                }
                std::size_t index = slot.hash & mask;
                while (slots[index].key != empty) {
                    index = (index + 1) & mask;
                }
                slots[index] = slot;
            }
        }
    };

    static std::size_t blocks_of(const Bitmask& key) {
        return (key.size() + Bitmask::bits_per_block - 1) / Bitmask::bits_per_block;
    }
    static bool same_words(const bitblock* left, const bitblock* right, std::size_t blocks) {
        for (std::size_t i = 0; i < blocks; ++i) {
            if (left[i] != right[i]) {
                return false;
            }
        }
        return true;
    }
    // The shard comes from the hash's top bits, the slot from its low bits, so the two do not correlate.
    static std::size_t shard_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - shard_bits)); }

    std::array<Shard, std::size_t(1) << shard_bits> shards;
    std::atomic<std::size_t> stored{0};
};

#endif
