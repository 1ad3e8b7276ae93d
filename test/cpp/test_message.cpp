// Composition, priority order, identity and hash of exploration and exploitation messages.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bitmask.hpp"
#include "message.hpp"
#include "tile.hpp"

namespace {

// Every message here is sized for six samples and five features, so keys and capture sets are
// written as six-character strings and feature sets as five.
constexpr unsigned int samples = 6;
constexpr unsigned int features = 5;

// A set whose bit k is character k of `bits` ("1" or "0").
Bitmask bits_of(const std::string& bits, std::uint8_t depth_budget = 0) {
    // Starts with every bit clear at the string's length, and the depth budget travels with the
    // set; the deep-copy test rebuilds its expected capture set with the same budget 2 it was made
    // with.
    Bitmask set(static_cast<unsigned int>(bits.size()), false, nullptr, depth_budget);
    for (unsigned int k = 0; k < bits.size(); ++k) { set.set(k, bits[k] == '1'); }
    return set;
}

// Every key in this file is a Tile over such a set, with 0 as its second argument.
Tile key_of(const std::string& bits, std::uint8_t depth_budget = 0) { return Tile(bits_of(bits, depth_budget), 0); }

// Collects the indices of set bits in ascending order, so a result compares directly against a
// sorted vector: "10001" gives {0, 4}.
std::vector<unsigned int> set_bits(const Bitmask& set) {
    std::vector<unsigned int> result;
    for (unsigned int k = 0; k < set.size(); ++k) {
        if (set.get(k)) { result.push_back(k); }
    }
    return result;
}

// A message is initialized with the sizes before exploration or exploitation fills it; every
// helper below starts here.
Message sized_message() {
    Message message;
    message.initialize(samples, features);
    return message;
}

// Fixes the feature set to all five features, the scope to 0.5 and the secondary and tertiary
// priorities to 0. Only the primary priority and the capture set's depth budget vary between
// callers.
Message exploration(const std::string& sender, const std::string& capture, int feature, float primary = 0.0f,
                    std::uint8_t depth_budget = 0) {
    Message message = sized_message();
    message.exploration(key_of(sender), bits_of(capture, depth_budget), bits_of("11111"), feature, 0.5f, primary,
                        0.0f, 0.0f);
    return message;
}

// All three priorities are 0, so these messages differ only in sender, recipient and split
// features.
Message exploitation(const std::string& sender, const std::string& recipient, const std::string& split_features) {
    Message message = sized_message();
    message.exploitation(key_of(sender), key_of(recipient), bits_of(split_features), 0.0f, 0.0f, 0.0f);
    return message;
}

// Keys and features stay fixed, so comparisons between these messages see nothing but the three
// priorities.
Message with_priorities(float primary, float secondary, float tertiary) {
    Message message = sized_message();
    message.exploitation(key_of("110000"), key_of("111000"), bits_of("10000"), primary, secondary, tertiary);
    return message;
}

}  // namespace

// One signed split: the magnitude of `feature` picks the bit and its sign decides whether the sign
// bit is set. `features` and `signs` list the bits expected to be set afterwards.
struct SignedFeatureCase {
    std::string name;
    int feature;
    std::vector<unsigned int> features;
    std::vector<unsigned int> signs;
};

class MessageSignedFeature : public ::testing::TestWithParam<SignedFeatureCase> {};

TEST_P(MessageSignedFeature, ExplorationSetsSplitBitsOfTheSignedFeature) {
    const SignedFeatureCase& c = GetParam();
    Message message = sized_message();
    // Presetting bits 0 and 4, with sign bit 4, shows what exploration does to earlier contents.
    // For feature 3 or -3 they are replaced by bit 2 alone, with sign bit 2 only for +3. Feature 0
    // leaves them untouched.
    message.features = bits_of("10001");
    message.signs = bits_of("00001");
    message.exploration(key_of("111100"), bits_of("011000"), bits_of("11011"), c.feature, 0.25f, 1.0f, 2.0f, 3.0f);

    EXPECT_EQ(set_bits(message.features), c.features);
    EXPECT_EQ(set_bits(message.signs), c.signs);
    EXPECT_EQ(message.code, Message::exploration_code);
    EXPECT_EQ(message.sender, key_of("111100"));
    EXPECT_EQ(message.capture_set, bits_of("011000"));
    EXPECT_EQ(message.feature_set, bits_of("11011"));
    EXPECT_FLOAT_EQ(message.scope, 0.25f);
    EXPECT_FLOAT_EQ(message.primary_priority, 1.0f);
    EXPECT_FLOAT_EQ(message.secondary_priority, 2.0f);
    EXPECT_FLOAT_EQ(message.tertiary_priority, 3.0f);
}

// Each test takes its name from the case's name field.
INSTANTIATE_TEST_SUITE_P(Message, MessageSignedFeature,
                         ::testing::Values(SignedFeatureCase{"negative", -3, {2}, {}},
                                           SignedFeatureCase{"positive", 3, {2}, {2}},
                                           SignedFeatureCase{"root_keeps_previous_bits", 0, {0, 4}, {4}}),
                         [](const auto& info) { return info.param.name; });

TEST(Message, ExploitationCopiesKeysAndFeatures) {
    // The split features "01100" arrive as bits {1, 2}.
    const Message message = exploitation("100000", "110000", "01100");
    EXPECT_EQ(message.code, Message::exploitation_code);
    EXPECT_EQ(message.sender, key_of("100000"));
    EXPECT_EQ(message.recipient, key_of("110000"));
    EXPECT_EQ(set_bits(message.features), (std::vector<unsigned int>{1, 2}));
}

TEST(Message, KeysHoldOneBitPerSample) {
    // A queued message is copied whole, so a key must be no wider than the capture set it names.
    Message message = sized_message();
    message.exploitation(key_of("110011"), key_of("010101"), bits_of("00000"), 0.0f, 0.0f, 0.0f);
    message.exploration(key_of("111000"), bits_of("011000"), bits_of("11111"), 2, 0.5f, 0.0f, 0.0f, 0.0f);
    // Copy-constructs after the same message has served as both kinds, so all three key widths
    // must still be six.
    const Message queued(message);
    EXPECT_EQ(queued.sender.size(), samples);
    EXPECT_EQ(queued.recipient.size(), samples);
    EXPECT_EQ(queued.capture_set.size(), samples);
}

TEST(Message, AssignmentIsADeepCopy) {
    // Builds a message with feature 2, primary 0.75 and capture budget 2. The source is then
    // overwritten with feature -1 and other keys, so any state the target still shared with it
    // would show up in the checks below.
    Message source = exploration("111000", "011000", 2, 0.75f, 2);
    Message target = sized_message();
    target = source;
    source.exploration(key_of("000111"), bits_of("000011"), bits_of("00001"), -1, 0.1f, 0.2f, 0.0f, 0.0f);

    EXPECT_EQ(target.sender, key_of("111000"));
    EXPECT_EQ(target.capture_set, bits_of("011000", 2));
    EXPECT_EQ(target.feature_set, bits_of("11111"));
    // Feature 2 lands on bit 1, and its sign bit is set because it is positive.
    EXPECT_EQ(set_bits(target.features), (std::vector<unsigned int>{1}));
    EXPECT_EQ(set_bits(target.signs), (std::vector<unsigned int>{1}));
    EXPECT_FLOAT_EQ(target.scope, 0.5f);
    EXPECT_FLOAT_EQ(target.primary_priority, 0.75f);
    EXPECT_EQ(target.code, Message::exploration_code);
}

// The expected outcome of <, >, <= and >= for left against right.
struct PriorityCase {
    std::string name;
    float left[3];
    float right[3];
    bool less, greater, less_equal, greater_equal;
};

class MessagePriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(MessagePriority, ComparesKeysLexicographically) {
    const PriorityCase& c = GetParam();
    // Both messages share keys and features, so only the priority triples differ.
    const Message left = with_priorities(c.left[0], c.left[1], c.left[2]);
    const Message right = with_priorities(c.right[0], c.right[1], c.right[2]);
    EXPECT_EQ(left < right, c.less);
    EXPECT_EQ(left > right, c.greater);
    EXPECT_EQ(left <= right, c.less_equal);
    EXPECT_EQ(left >= right, c.greater_equal);
}

constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();

// The first unequal priority decides, and a NaN after it is never reached. A NaN in the first
// priority makes all four comparisons false. Equal triples satisfy only <= and >=.
INSTANTIATE_TEST_SUITE_P(
    Message, MessagePriority,
    ::testing::Values(PriorityCase{"first_key_decides", {1, 0, 0}, {0.5f, 9, 9}, false, true, false, true},
                      PriorityCase{"first_key_decides_reversed", {0.5f, 9, 9}, {1, 0, 0}, true, false, true, false},
                      PriorityCase{"third_key_decides", {1, 2, 3}, {1, 2, 4}, true, false, true, false},
                      PriorityCase{"all_equal", {1, 0, 0}, {1, 0, 0}, false, false, true, true},
                      PriorityCase{"nan_on_the_left", {not_a_number, 0, 0}, {1, 0, 0}, false, false, false, false},
                      PriorityCase{"nan_on_the_right", {1, 0, 0}, {not_a_number, 0, 0}, false, false, false, false},
                      PriorityCase{"nan_in_both", {not_a_number, 0, 0}, {not_a_number, 0, 0}, false, false, false, false},
                      PriorityCase{"nan_after_a_deciding_key", {2, not_a_number, 0}, {1, 0, 0}, false, true, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(Message, ExplorationAndExploitationAreNeverEqual) {
    Message explore = exploration("110000", "110000", 1);
    Message exploit = exploitation("110000", "110000", "10000");
    // Give the exploitation the exploration's capture set too: only the code differs.
    exploit.capture_set = explore.capture_set;
    // Equality is checked both ways round.
    EXPECT_FALSE(explore == exploit);
    EXPECT_FALSE(exploit == explore);
}

TEST(Message, ExploitationsToOneRecipientAreEqualAndHashAlike) {
    // Senders and split features differ, but the recipient is the same, and that is enough for
    // equality and an equal hash. Changing the recipient alone breaks equality.
    const Message first = exploitation("100000", "111000", "10000");
    const Message second = exploitation("010000", "111000", "00010");
    EXPECT_TRUE(first == second);
    EXPECT_EQ(first.hash(), second.hash());
    EXPECT_FALSE(first == exploitation("100000", "011000", "10000"));
}

TEST(Message, ExplorationIdentityIgnoresSplitScopeAndPriority) {
    // The split feature, its sign, the primary priority, scope and feature set all differ. Sender
    // and capture set match, so the messages are equal and hash alike.
    Message first = exploration("111000", "011000", 2, 0.1f);
    Message second = exploration("111000", "011000", -5, 0.9f);
    second.scope = 0.9f;
    second.feature_set = bits_of("00100");
    EXPECT_TRUE(first == second);
    EXPECT_EQ(first.hash(), second.hash());
}

TEST(Message, ExplorationsDifferingInSenderOrSamplesAreUnequal) {
    const Message base = exploration("111000", "011000", 2);
    // A wider sender and a smaller capture set each break equality.
    EXPECT_FALSE(base == exploration("111100", "011000", 2));
    EXPECT_FALSE(base == exploration("111000", "010000", 2));
}

TEST(Message, ExplorationsDifferingInDepthBudgetAreUnequalButHashAlike) {
    // Only the capture set's depth budget differs: equality sees it and the hash does not, which
    // still keeps equal messages hashing alike.
    const Message shallow = exploration("111000", "011000", 2, 0.0f, 1);
    const Message deep = exploration("111000", "011000", 2, 0.0f, 2);
    EXPECT_FALSE(shallow == deep);
    EXPECT_EQ(shallow.hash(), deep.hash());
}

TEST(Message, UnknownCodeIsNeverEqualAndHashesToZero) {
    // Code 2 makes a message unequal even to itself and gives it hash 0.
    Message message = exploitation("100000", "111000", "10000");
    message.code = 2;
    EXPECT_FALSE(message == message);
    EXPECT_EQ(message.hash(), 0u);
}
