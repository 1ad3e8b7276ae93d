#ifndef TOVIK_BUDGET_HPP
#define TOVIK_BUDGET_HPP

#include <chrono>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

// A fit would grow the process past its memory limit: raised before the allocation when it can be foreseen
// (the binary features), with a message that gives the estimate, the limit and the settings that change them.
class MemoryLimitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown inside a step that prepares the search (binarization) once the time limit has passed.
class TimeRanOut : public std::exception {
public:
    const char* what() const noexcept override { return "the time limit passed"; }
};

// The limits of one fit. Its clock and its memory budget both start when the fit is called, and every step
// reads them: reading and binarizing the text, the greedy tree, the search and extraction. The memory budget
// is the growth of the process's resident memory since the fit began.
class Budget {
public:
    // The budget of one fit for as long as it lives: made when the fit is called, it starts the clock and takes
    // the process's resident memory as the base of the memory limit. Outside a fit nothing is limited.
    class Fit {
    public:
        Fit() { start(); }
        ~Fit() { running = false; }
        Fit(const Fit&) = delete;
        Fit& operator=(const Fit&) = delete;
    };

    // Seconds since the fit began.
    static double elapsed();
    // True once the time limit has passed (never without one, or outside a fit).
    static bool out_of_time();
    // Throws TimeRanOut once the time limit has passed.
    static void check_time();
    // MiB by which the process's resident memory has grown since the fit began (0 where it cannot be read).
    static double growth_mib();
    // True once the resident memory has grown by memory_limit MiB; measures at most every 10 ms, and a
    // limit once found passed stays passed.
    static bool out_of_memory();
    // Throws MemoryLimitExceeded when `bytes` more would take the growth past the memory limit: `what` names
    // the storage and `advice` says what makes it smaller. Nothing is refused outside a fit.
    static void reserve(double bytes, const std::string& what, const std::string& advice);

    // Counts `bytes` that the fit did not allocate itself (tables kept from an earlier training that it reuses)
    // as growth, as if it had built them.
    static void charge(double bytes);

private:
    static void start();

    static bool running;
    static std::chrono::steady_clock::time_point start_time;
    static double resident_at_start;
};

#endif
