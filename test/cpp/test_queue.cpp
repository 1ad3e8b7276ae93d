// The shared work queue: priority order, folding of equal requests, ownership of
// queued copies, and pushes and pops from several threads at once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitmask.hpp"
#include "message.hpp"
#include "queue.hpp"
#include "tile.hpp"

namespace {

// Every set built here is sized to these twelve samples and eight features, so the queue compares
// messages of one shape.
constexpr unsigned int samples = 12;
constexpr unsigned int features = 8;

// A set of `length` bits holding the binary digits of `pattern` (bit k = digit k).
Bitmask pattern_set(unsigned int length, unsigned int pattern) {
    Bitmask set(length);
    // Only the low `length` bits of `pattern` are read, so pattern 0xFFF with length 12 sets every
    // sample.
    for (unsigned int k = 0; k < length; ++k) { set.set(k, (pattern >> k) & 1u); }
    return set;
}

// Inverse of pattern_set: a set with bits 4 to 7 present reads back as 0x0F0; it only works while
// the set has at most 32 bits.
unsigned int pattern_of(const Bitmask& set) {
    unsigned int pattern = 0;
    for (unsigned int k = 0; k < set.size(); ++k) { pattern |= static_cast<unsigned int>(set.get(k)) << k; }
    return pattern;
}

// Pop targets are built this way too, so a popped copy lands in sets of the same sizes as the
// queued one.
Message sized_message() {
    Message message;
    message.initialize(samples, features);
    return message;
}

// A parent holding all twelve samples, shared by every exploration, so two explorations differ
// only by their subset, feature and scope.
const Tile parent_key(pattern_set(samples, 0xFFF), 0);

// An exploration of the samples named by `subset`, requested by a fixed parent.
Message exploration(unsigned int subset, int feature, float scope, float primary = 0.0f) {
    Message message = sized_message();
    message.exploration(parent_key, pattern_set(samples, subset), pattern_set(features, 0xFF), feature, scope,
                        primary, 0.0f, 0.0f);
    return message;
}

Message exploitation(unsigned int sender, unsigned int recipient, unsigned int split_features) {
    Message message = sized_message();
    message.exploitation(Tile(pattern_set(samples, sender), 0), Tile(pattern_set(samples, recipient), 0),
                         pattern_set(features, split_features), 0.0f, 0.0f, 0.0f);
    return message;
}

}  // namespace

TEST(Queue, NewQueueIsEmptyAndCountsPushes) {
    Queue queue;
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.size(), 0u);
    // push returns true when it adds a new entry.
    EXPECT_TRUE(queue.push(exploration(0x00F, 1, 0.5f)));
    EXPECT_FALSE(queue.empty());
    EXPECT_EQ(queue.size(), 1u);
}

struct MergeCase {
    std::string name;
    float first_scope;
    float second_scope;
};

class QueueMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(QueueMerge, EqualExplorationsFoldIntoOneMessage) {
    const MergeCase& c = GetParam();
    Queue queue;
    // Feature +2 is recorded as bit 1 of features with bit 1 of signs set, and feature -5 as bit 4
    // with its sign bit clear; this gives 0b10010 and 0b00010 after the fold.
    EXPECT_TRUE(queue.push(exploration(0x0F0, +2, c.first_scope)));
    // Same subset and parent, so this push folds into the queued entry and returns false.
    EXPECT_FALSE(queue.push(exploration(0x0F0, -5, c.second_scope)));
    EXPECT_EQ(queue.size(), 1u);

    Message popped = sized_message();
    ASSERT_TRUE(queue.pop(popped));
    EXPECT_EQ(pattern_of(popped.features), 0b10010u);
    EXPECT_EQ(pattern_of(popped.signs), 0b00010u);
    // The folded entry keeps the larger scope, 0.7, whichever push carried it.
    EXPECT_FLOAT_EQ(popped.scope, 0.7f);
    EXPECT_EQ(pattern_of(popped.capture_set), 0x0F0u);
    EXPECT_FALSE(queue.pop(popped));
}

INSTANTIATE_TEST_SUITE_P(Queue, QueueMerge,
                         ::testing::Values(MergeCase{"larger_scope_second", 0.3f, 0.7f},
                                           MergeCase{"larger_scope_first", 0.7f, 0.3f}),
                         [](const auto& info) { return info.param.name; });

TEST(Queue, ExploitationsToOneRecipientFoldTheirFeatures) {
    Queue queue;
    EXPECT_TRUE(queue.push(exploitation(0x003, 0x00F, 0b0001)));
    // Same recipient 0x00F from a different sender: the features fold to 0b0001 | 0b0100 = 0b0101.
    EXPECT_FALSE(queue.push(exploitation(0x00C, 0x00F, 0b0100)));
    // A different recipient makes a separate entry, which is why push returns true here.
    EXPECT_TRUE(queue.push(exploitation(0x003, 0x0FF, 0b1000)));

    unsigned int folded = 0;
    Message popped = sized_message();
    while (queue.pop(popped)) {
        if (pattern_of(popped.recipient.content()) == 0x00F) { folded = pattern_of(popped.features); }
    }
    EXPECT_EQ(folded, 0b0101u);
}

TEST(Queue, PopsGreatestPriorityFirst) {
    Queue queue;
    const float priorities[] = {0.1f, 0.9f, 0.5f};
    // Subsets 1, 2 and 4 differ, so no two of these fold and all three are popped.
    for (unsigned int i = 0; i < 3; ++i) { queue.push(exploration(1u << i, 1, 0.5f, priorities[i])); }

    std::vector<float> order;
    Message popped = sized_message();
    while (queue.pop(popped)) { order.push_back(popped.primary_priority); }
    EXPECT_EQ(order, (std::vector<float>{0.9f, 0.5f, 0.1f}));
}

TEST(Queue, EqualMessagePushedAfterPopIsQueuedAgain) {
    Queue queue;
    Message popped = sized_message();
    EXPECT_TRUE(queue.push(exploration(0x0F0, 2, 0.5f)));
    ASSERT_TRUE(queue.pop(popped));
    // Popping removed the request from the queue's membership, so an equal push counts as new.
    EXPECT_TRUE(queue.push(exploration(0x0F0, -3, 0.5f)));
    ASSERT_TRUE(queue.pop(popped));
    // The new entry did not inherit the split of the message popped before it.
    EXPECT_EQ(pattern_of(popped.features), 0b100u);
}

TEST(Queue, PopFromEmptyQueueLeavesMessageUnchanged) {
    Queue queue;
    Message message = exploration(0x0F0, 2, 0.25f, 0.5f);
    // A failed pop must not touch any field of the target message.
    EXPECT_FALSE(queue.pop(message));
    EXPECT_EQ(pattern_of(message.capture_set), 0x0F0u);
    EXPECT_FLOAT_EQ(message.scope, 0.25f);
    EXPECT_FLOAT_EQ(message.primary_priority, 0.5f);
}

TEST(Queue, ReplacingWithEmptyQueueReleasesHeldMessages) {
    Queue queue;
    for (unsigned int subset = 1; subset <= 5; ++subset) { queue.push(exploration(subset, 1, 0.5f)); }
    queue = Queue();
    EXPECT_TRUE(queue.empty());
    Message popped = sized_message();
    EXPECT_FALSE(queue.pop(popped));
    // No membership entry survives the replacement.
    EXPECT_TRUE(queue.push(exploration(1, 1, 0.5f)));
}

TEST(Queue, MovedQueueTakesOverItsMessages) {
    Queue source;
    source.push(exploration(0x0F0, 2, 0.5f));
    Queue target(std::move(source));
    Message popped = sized_message();
    ASSERT_TRUE(target.pop(popped));
    EXPECT_EQ(pattern_of(popped.capture_set), 0x0F0u);
    EXPECT_FALSE(target.pop(popped));
}

// Several threads push the same requests, each through its own feature, side and
// scope, while another thread pops. Every queued entry must be popped exactly
// once, and every split and the largest scope must reach a popped copy.
TEST(Queue, ConcurrentPushesAndPopsLoseNoMessageOrMerge) {
    constexpr unsigned int pushers = 3;
    constexpr unsigned int rounds = 6;
    constexpr unsigned int identities = 200;
    Queue queue;
    std::atomic<unsigned int> entries{0};
    std::atomic<bool> pushing{true};

    struct Seen {
        unsigned int features = 0;
        unsigned int signs = 0;
        float scope = 0.0f;
    };
    // Indexed by subset pattern, 1 to 200, all of which fit in twelve bits.
    std::vector<Seen> seen(identities + 1);
    unsigned int pops = 0;

    std::thread popper([&] {
        Message popped = sized_message();
        while (true) {
            // Read before the pop: if pushing had already ended and the pop then finds nothing,
            // every pushed entry has been popped, so breaking loses nothing.
            const bool more = pushing.load();
            if (!queue.pop(popped)) {
                if (!more) { break; }
                continue;
            }
            Seen& record = seen[pattern_of(popped.capture_set)];
            record.features |= pattern_of(popped.features);
            record.signs |= pattern_of(popped.signs);
            record.scope = std::max(record.scope, popped.scope);
            // Only the popper thread changes pops, and the main thread reads it only after join.
            ++pops;
        }
    });
    std::vector<std::thread> threads;
    for (unsigned int t = 0; t < pushers; ++t) {
        threads.emplace_back([&, t] {
            // Threads 0, 1 and 2 push features +1, -2 and +3, so the merged copies must show
            // features 0b111 and signs 0b101.
            const int feature = static_cast<int>(t + 1) * (t % 2 == 0 ? 1 : -1);
            Message outbound = sized_message();
            for (unsigned int round = 0; round < rounds; ++round) {
                for (unsigned int subset = 1; subset <= identities; ++subset) {
                    // The one outbound message is rewritten each time, so the queue has to keep
                    // its own copy of what it is handed.
                    outbound.exploration(parent_key, pattern_set(samples, subset), pattern_set(features, 0xFF),
                                         feature, 0.1f * static_cast<float>(t + 1),
                                         static_cast<float>(subset % 7), 0.0f, 0.0f);
                    // Only pushes that add an entry are counted; folded pushes must not produce an
                    // extra pop.
                    if (queue.push(outbound)) { ++entries; }
                }
            }
        });
    }
    for (std::thread& thread : threads) { thread.join(); }
    pushing = false;
    popper.join();

    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(pops, entries.load());
    for (unsigned int subset = 1; subset <= identities; ++subset) {
        SCOPED_TRACE(subset);
        EXPECT_EQ(seen[subset].features, 0b111u);
        EXPECT_EQ(seen[subset].signs, 0b101u);
        // Scopes are 0.1, 0.2 and 0.3, so the largest one seen must be 0.3.
        EXPECT_FLOAT_EQ(seen[subset].scope, 0.1f * pushers);
    }
}
