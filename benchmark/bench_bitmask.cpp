// Micro-benchmark of the bit-set operations on the search's hot path: copy,
// count, run iteration, hash, equality and two-set AND, on large random sets.
// Prints one row per operation, set size and density; asserts nothing.
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "bitmask.hpp"

namespace {

// Each timed operation adds its result here; writing to a volatile keeps the compiler from
// discarding the call as unused.
volatile size_t sink = 0;

// The generator is seeded, so the same arguments give the same set on every run; each of the
// `length` bits is set on its own with probability `density`.
Bitmask random_set(unsigned int length, double density, unsigned int seed) {
    std::mt19937 random(seed);
    std::bernoulli_distribution member(density);
    Bitmask set(length);
    for (unsigned int k = 0; k < length; ++k) {
        if (member(random)) set.set(k, true);
    }
    return set;
}

// Average nanoseconds per call over enough repetitions to fill ~50 ms.
double time_per_call(const std::function<void()>& operation) {
    using clock = std::chrono::steady_clock;
    // Starts at one call and doubles the batch until a single batch runs longer than 5e7 ns, then
    // returns that batch's mean; for a 1 µs operation the batches go 1, 2, 4, … and stop at 65,536
    // calls.
    unsigned long repetitions = 1;
    while (true) {
        const auto start = clock::now();
        for (unsigned long r = 0; r < repetitions; ++r) operation();
        const double elapsed = std::chrono::duration<double, std::nano>(clock::now() - start).count();
        if (elapsed > 5e7) return elapsed / static_cast<double>(repetitions);
        repetitions *= 2;
    }
}

void report(const char* name, unsigned int length, double density, double nanoseconds) {
    std::printf("%-12s %9u %8.2f %14.1f\n", name, length, density, nanoseconds);
}

}  // namespace

int main() {
    std::printf("%-12s %9s %8s %14s\n", "operation", "bits", "density", "ns/call");
    for (unsigned int length : {10000u, 100000u}) {
        for (double density : {0.01, 0.5}) {
            const Bitmask left = random_set(length, density, 1);
            // A separate copy with the same bits, so `equality` compares two storages and must
            // read every block before answering true.
            const Bitmask right(left);
            // Drawn with a different seed and density 0.5. `bit_and` overwrites it on every call,
            // but the block-wise AND does the same work whatever bits it holds.
            Bitmask target = random_set(length, 0.5, 2);
            report("copy", length, density, time_per_call([&] {
                       const Bitmask copy(left);
                       sink = sink + copy.size();
                   }));
            report("count", length, density, time_per_call([&] { sink = sink + left.count(); }));
            report("scan_range", length, density, time_per_call([&] {
                       int begin = 0, end = 0;
                       // Each call returns the next run of ones as [begin, end). Moving `begin` to
                       // `end` skips past that run, and the loop stops once `begin` reaches the
                       // length.
                       while (left.scan_range(true, begin, end)) {
                           sink = sink + static_cast<size_t>(end - begin);
                           begin = end;
                       }
                   }));
            report("hash", length, density, time_per_call([&] { sink = sink + left.hash(); }));
            report("equality", length, density, time_per_call([&] { sink = sink + (left == right); }));
            report("bit_and", length, density, time_per_call([&] { left.bit_and(target); }));
        }
    }
    return 0;
}
