// The limits of one fit: its clock and its memory budget, both started when the fit is called.
#include "budget.hpp"

#include <atomic>
#include <cmath>
#include <cstdio>

#include <unistd.h>

#include "configuration.hpp"

bool Budget::running = false;
std::chrono::steady_clock::time_point Budget::start_time{};
double Budget::resident_at_start = 0.0;

namespace {

// The process's resident memory in MiB, read from /proc; 0 where it cannot be read.
double resident_mib() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0.0;
    }
    unsigned long pages = 0;
    unsigned long resident = 0;
    const bool read = std::fscanf(statm, "%lu %lu", &pages, &resident) == 2;
    std::fclose(statm);
    static const double page_mib = static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    return read ? static_cast<double>(resident) * page_mib : 0.0;
}

// Seconds between two readings of the resident memory: a reading costs a system call.
constexpr double memory_check_interval = 0.01;

// Read by the workers between steps and by the driver's watch during them.
std::atomic<double> last_memory_check{0.0};
std::atomic<bool> memory_exhausted{false};

std::string mib_text(double mib) { return std::to_string(static_cast<long long>(std::ceil(mib))) + " MiB"; }

}  // namespace

void Budget::start() {
    running = true;
    start_time = std::chrono::steady_clock::now();
    resident_at_start = resident_mib();
    last_memory_check = 0.0;
    memory_exhausted = false;
}

double Budget::elapsed() {
    const auto now = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(now - start_time).count();
}

bool Budget::out_of_time() {
    return running && Configuration::time_limit > 0.0 && elapsed() > Configuration::time_limit;
}

void Budget::check_time() {
    if (out_of_time()) {
        throw TimeRanOut();
    }
}

void Budget::charge(double bytes) { resident_at_start -= bytes / (1024.0 * 1024.0); }

double Budget::growth_mib() { return resident_mib() - resident_at_start; }

bool Budget::out_of_memory() {
    if (!running || Configuration::memory_limit == 0 || memory_exhausted) {
        return memory_exhausted;
    }
    const double now = elapsed();
    if (now - last_memory_check.load() < memory_check_interval) {
        return false;
    }
    last_memory_check = now;
    memory_exhausted = growth_mib() >= static_cast<double>(Configuration::memory_limit);
    return memory_exhausted;
}

void Budget::reserve(double bytes, const std::string& what, const std::string& advice) {
    if (!running || Configuration::memory_limit == 0) {
        return;
    }
    const double needed = bytes / (1024.0 * 1024.0);
    const double grown = growth_mib();
    if (grown + needed <= static_cast<double>(Configuration::memory_limit)) {
        return;
    }
    throw MemoryLimitExceeded(what + " need about " + mib_text(needed) + ", and the fit has grown the process by "
                              + mib_text(grown) + " already: more than the memory limit of "
                              + std::to_string(Configuration::memory_limit) + " MiB (memory_limit); " + advice);
}
