#ifndef TOVIK_HASH_SPREAD_HPP
#define TOVIK_HASH_SPREAD_HPP

#include <cstddef>
#include <cstdint>

// Hash tables pick a bucket from the low bits of a key's hash. The word hash of a sample set changes
// its low bits little between sets that differ only in a few samples, so keys of one table would
// crowd into few buckets; every table key's hash is spread over all 64 bits first (a full-avalanche
// 64-bit finaliser). Equal keys still hash alike.
inline std::size_t spread_hash(std::uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdULL;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    hash ^= hash >> 33;
    return static_cast<std::size_t>(hash);
}

#endif
