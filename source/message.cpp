// Exploration and exploitation messages: how they are composed, the priority
// order in which the queue (queue.cpp) hands them out, and the identity under
// which the queue folds duplicate requests together.
#include "message.hpp"

#include "signed_feature.hpp"

namespace {

// The usual hash-combine step, in wrap-around 64-bit arithmetic.
std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b9 + (seed << 6) + (seed >> 2));
}

}  // namespace

void Message::initialize(unsigned int samples, unsigned int features) {
    // A key holds a capture set: `samples` bits, whatever the number of features or time points.
    const Tile key(Bitmask(samples), 0);
    sender = key;
    recipient = key;
    capture_set = Bitmask(samples);
    feature_set = Bitmask(features);
    this->features = Bitmask(features);
    signs = Bitmask(features);
}

void Message::exploration(const Tile& sender, const Bitmask& capture_set, const Bitmask& feature_set,
                          int feature, float scope, float primary, float secondary, float tertiary) {
    this->sender = sender;
    this->capture_set = capture_set;
    this->feature_set = feature_set;
    if (feature != 0) {
        const unsigned int j = feature_of(feature);
        features.clear();
        features.set(j, true);
        signs.clear();
        signs.set(j, feature > 0);
    }
    this->scope = scope;
    code = exploration_code;
    primary_priority = primary;
    secondary_priority = secondary;
    tertiary_priority = tertiary;
}

void Message::exploitation(const Tile& sender, const Tile& recipient, const Bitmask& features,
                           float primary, float secondary, float tertiary) {
    this->sender = sender;
    this->recipient = recipient;
    this->features = features;
    code = exploitation_code;
    primary_priority = primary;
    secondary_priority = secondary;
    tertiary_priority = tertiary;
}

// A key decides at the first position where the values differ; a NaN never
// compares equal, so it decides there and makes both < and > false.
bool Message::operator<(const Message& other) const {
    if (primary_priority != other.primary_priority) { return primary_priority < other.primary_priority; }
    if (secondary_priority != other.secondary_priority) { return secondary_priority < other.secondary_priority; }
    if (tertiary_priority != other.tertiary_priority) { return tertiary_priority < other.tertiary_priority; }
    return false;
}

bool Message::operator>(const Message& other) const {
    if (primary_priority != other.primary_priority) { return primary_priority > other.primary_priority; }
    if (secondary_priority != other.secondary_priority) { return secondary_priority > other.secondary_priority; }
    if (tertiary_priority != other.tertiary_priority) { return tertiary_priority > other.tertiary_priority; }
    return false;
}

bool Message::operator<=(const Message& other) const {
    return priorities_equal(other) || *this < other;
}

bool Message::operator>=(const Message& other) const {
    return priorities_equal(other) || *this > other;
}

bool Message::priorities_equal(const Message& other) const {
    return primary_priority == other.primary_priority
        && secondary_priority == other.secondary_priority
        && tertiary_priority == other.tertiary_priority;
}

bool Message::operator==(const Message& other) const {
    if (code != other.code) { return false; }
    switch (code) {
        case exploration_code: return sender == other.sender && capture_set == other.capture_set;
        case exploitation_code: return recipient == other.recipient;
        default: return false;
    }
}

std::size_t Message::hash() const {
    switch (code) {
        case exploration_code: return combine(combine(0, sender.hash()), capture_set.hash());
        case exploitation_code: return combine(0, recipient.hash());
        default: return 0;
    }
}
