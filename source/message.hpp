#ifndef TOVIK_MESSAGE_HPP
#define TOVIK_MESSAGE_HPP

#include <cstddef>
#include <cstdint>

#include "bitmask.hpp"
#include "tile.hpp"

// A unit of work exchanged by the workers through the shared queue.
// code 0, an exploration: build the subproblem `capture_set` (with `feature_set`
// still usable) and link it to the parent `sender`, which reaches it by the
// splits named in `features` on the sides named in `signs`, within `scope`.
// code 1, an exploitation: the child `sender` has new bounds, so the parent
// `recipient` re-evaluates its splits on the features named in `features`.
// Fields a kind does not use keep whatever the message held before.
class Message {
public:
    Message() = default;

    // Sizes the keys and the capture set for `samples` bits and the three feature sets for `features` bits.
    void initialize(unsigned int samples, unsigned int features);

    // Makes this message an exploration. A signed feature +(j+1) or -(j+1) names the
    // positive or negative side of feature j; 0 (the root request) leaves
    // `features` and `signs` as they are.
    void exploration(const Tile& sender, const Bitmask& capture_set, const Bitmask& feature_set,
                     int feature, float scope, float primary, float secondary, float tertiary);

    // Makes this message an exploitation from child `sender` to parent `recipient`.
    void exploitation(const Tile& sender, const Tile& recipient, const Bitmask& features,
                      float primary, float secondary, float tertiary);

    // Lexicographic order on the three priority keys; a NaN key makes < and > false.
    bool operator<(const Message& other) const;
    bool operator>(const Message& other) const;
    bool operator<=(const Message& other) const;
    bool operator>=(const Message& other) const;

    // Identity: explorations by sender and capture set, exploitations by recipient.
    bool operator==(const Message& other) const;
    // Consistent with ==; ignores the depth budget of the capture set.
    std::size_t hash() const;

    static constexpr std::uint8_t exploration_code = 0;
    static constexpr std::uint8_t exploitation_code = 1;

    Tile sender;
    Tile recipient;
    Bitmask capture_set;
    Bitmask feature_set;
    Bitmask features;
    Bitmask signs;
    float scope = 0.0f;
    std::uint8_t code = 0;
    float primary_priority = 0.0f;
    float secondary_priority = 0.0f;
    float tertiary_priority = 0.0f;

private:
    bool priorities_equal(const Message& other) const;
};

#endif
