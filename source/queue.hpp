#ifndef TOVIK_QUEUE_HPP
#define TOVIK_QUEUE_HPP

#include <atomic>
#include <cstddef>
#include <utility>

#include <tbb/concurrent_hash_map.h>
#include <tbb/concurrent_priority_queue.h>

#include "hash_spread.hpp"
#include "memory.hpp"
#include "message.hpp"

// Identity of queued messages. Two messages found equal are merged on the spot:
// both end up with the union of their `features` and `signs` and the larger
// `scope`, so a repeated request is folded into the one already waiting.
class MembershipKeyHashCompare {
public:
    std::size_t hash(const Message* message) const { return spread_hash(message->hash()); }
    bool equal(Message* left, Message* right) const;
};

// Orders queued messages by priority; the greatest is taken first.
class PriorityKeyComparator {
public:
    bool operator()(const Message* left, const Message* right) const { return *left < *right; }
};

// The work queue shared by all workers. It holds at most one message per
// identity and owns heap copies of what it holds, so a caller may reuse its
// message as soon as push returns. All operations may run concurrently, except
// construction, destruction and assignment.
class Queue {
public:
    Queue() = default;
    Queue(Queue&& other) noexcept;
    // Releases the messages this queue still holds and takes over the other's.
    Queue& operator=(Queue&& other) noexcept;
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    ~Queue();

    // True when the message was queued as a new entry; false when an equal
    // message was already waiting and has absorbed this one.
    bool push(const Message& message);
    // Copies the most urgent message into `message` and releases it; false,
    // with `message` untouched, when nothing is queued.
    bool pop(Message& message);
    // A snapshot while workers run.
    std::size_t size() const;
    bool empty() const;
    // Marks a popped message as handled: whatever it led to has been pushed.
    void done() { --outstanding; }
    // True when no message is queued and every popped one has been handled, so no
    // message can ever be pushed again.
    bool idle() const { return outstanding == 0; }

private:
    using Membership = tbb::concurrent_hash_map<Message*, bool, MembershipKeyHashCompare,
                                                search_allocator<std::pair<Message* const, bool>>>;
    using Pending = tbb::concurrent_priority_queue<Message*, PriorityKeyComparator,
                                                   search_allocator<Message*>>;

    void swap(Queue& other) noexcept;
    void release();

    Membership membership;
    Pending pending;
    // Messages queued or being handled; raised before a message becomes visible to
    // poppers, so it never drops to 0 while work remains.
    std::atomic<long> outstanding{0};
};

#endif
