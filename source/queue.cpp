// The shared work queue: workers push the messages composed in their local
// states (message.cpp) and pop the most urgent one for the optimizer's dispatch.
// A hash map keeps one entry per queued identity; a priority queue keeps the order.
#include "queue.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <tbb/spin_mutex.h>

#include "integrity_violation.hpp"

namespace {

// The hash map compares keys under a bucket lock that it may hold shared, so two
// pushers can find the same queued message at once. Merges into one message are
// serialised by a lock chosen by the message's hash (equal messages hash alike).
std::array<tbb::spin_mutex, 64> merge_locks;

tbb::spin_mutex& merge_lock(const Message& message) {
    return merge_locks[message.hash() % merge_locks.size()];
}

void merge(Message& left, Message& right) {
    right.features.bit_or(left.features);
    left.features.bit_or(right.features);
    right.signs.bit_or(left.signs);
    left.signs.bit_or(right.signs);
    left.scope = std::max(left.scope, right.scope);
    right.scope = std::max(right.scope, left.scope);
}

}  // namespace

bool MembershipKeyHashCompare::equal(Message* left, Message* right) const {
    if (left == right) { return true; }  // merging a message with itself changes nothing
    if (!(*left == *right)) { return false; }
    {  // protects the feature sets and scopes of both messages
        tbb::spin_mutex::scoped_lock lock(merge_lock(*left));
        merge(*left, *right);
    }
    return true;
}

Queue::Queue(Queue&& other) noexcept { swap(other); }

Queue& Queue::operator=(Queue&& other) noexcept {
    if (this != &other) {
        release();
        swap(other);
    }
    return *this;
}

Queue::~Queue() { release(); }

void Queue::swap(Queue& other) noexcept {
    membership.swap(other.membership);
    pending.swap(other.pending);
    outstanding = other.outstanding.exchange(outstanding.load());
}

// Every queued message has exactly one membership entry, so the entries name
// everything this queue owns.
void Queue::release() {
    for (const auto& entry : membership) { delete entry.first; }
    membership.clear();
    pending.clear();
}

bool Queue::push(const Message& message) {
    auto copy = std::make_unique<Message>(message);
    ++outstanding;
    // An equal queued message found by insert has already absorbed the copy.
    if (!membership.insert(Membership::value_type(copy.get(), true))) {
        --outstanding;
        return false;
    }
    pending.push(copy.release());
    return true;
}

bool Queue::pop(Message& message) {
    Message* taken = nullptr;
    if (!pending.try_pop(taken)) { return false; }
    const std::unique_ptr<Message> owned(taken);
    // Erasing under the bucket lock first: every merge either finished before the
    // erase and is in the copy below, or comes after it and queues a new message.
    if (!membership.erase(taken)) {
        throw IntegrityViolation("Queue::pop", "Popped message has no membership entry");
    }
    message = *owned;
    return true;
}

std::size_t Queue::size() const { return pending.size(); }

bool Queue::empty() const { return size() == 0; }
