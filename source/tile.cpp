// Printable form of the subproblem key; the rest of Tile is inline in
// tile.hpp because it runs on every graph lookup.
#include "tile.hpp"

std::string Tile::to_string() const {
    if (content_.size() == 0) return "Empty";
    return std::to_string(width_) + " : " + content_.to_string();
}
