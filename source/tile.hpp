#ifndef TOVIK_TILE_HPP
#define TOVIK_TILE_HPP

#include <cstddef>
#include <functional>
#include <string>

#include "bitmask.hpp"

// The key of a subproblem: its capture set (with the set's depth budget) and a
// width that further tells keys apart. Equal keys are the same vertex of the
// search; the hash ignores the depth budget, so keys that differ only by it
// collide but stay unequal.
class Tile {
public:
    Tile() = default;
    Tile(const Bitmask& content, unsigned int width) : content_(content), width_(width) {}

    // Copy assignment follows the Bitmask rules: an empty content leaves the
    // target's samples as they are, while the width is always taken.
    bool operator==(const Tile& other) const { return width_ == other.width_ && content_ == other.content_; }
    bool operator!=(const Tile& other) const { return !(*this == other); }

    // Combines the content's word hash into the width as seed.
    size_t hash() const {
        const size_t seed = width_;
        return seed ^ ((seed << 6) + (seed >> 2) + 0x9e3779b9 + content_.hash());
    }

    unsigned int size() const { return content_.size(); }
    void resize(unsigned int length) { content_.resize(length); }

    const Bitmask& content() const { return content_; }
    Bitmask& content() { return content_; }
    void content(const Bitmask& value) { content_ = value; }

    unsigned int width() const { return width_; }
    void width(unsigned int value) { width_ = value; }

    // "Empty" for an empty content, else "<width> : <bits from sample 0 up>".
    std::string to_string() const;

private:
    Bitmask content_;
    unsigned int width_ = 0;
};

namespace std {

template <>
struct hash<Tile> {
    size_t operator()(const Tile& tile) const { return tile.hash(); }
};

template <>
struct equal_to<Tile> {
    bool operator()(const Tile& left, const Tile& right) const { return left == right; }
};

}  // namespace std

#endif
