#ifndef TOVIK_VENDRY_HPP
#define TOVIK_VENDRY_HPP

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <istream>
#include <string>
#include <unordered_set>
#include <vector>

#include "integrity_violation.hpp"
#include "model.hpp"

class Optimizer;

// The training driver: loads the data, runs the search on the configured
// workers, records the run statistics and renders the optimal trees.
// vendry.cpp holds the run; the outcome steps follow it in the same file.
class Vendry {
public:
    static void configure(std::istream& config);

    // Runs one training and fills `models` with the extracted optimal trees.
    void fit(std::istream& data, std::unordered_set<Model>& models);
    // Runs one training and renders the trees as a JSON array text ("[]" when none).
    void fit(std::istream& data, std::string& result);

    // Body of one worker: iterates until the search is over and counts its steps.
    static void work(int id, Optimizer& optimizer, int& iterations);

    static std::atomic<float> time;
    static std::atomic<unsigned int> iterations;
    static std::atomic<unsigned int> size;
    static std::atomic<int> status;
    static std::atomic<float> lower_bound;
    static std::atomic<float> upper_bound;
    static std::atomic<float> model_loss;
    // The objective of the greedy tree built before the search.
    static std::atomic<float> greedy_objective;

    // Asked by the calling thread while the workers search; when it answers true the search stops as at a
    // time limit. The module sets it to the interpreter's signal check, so Ctrl-C ends a long training.
    static std::function<bool()> interrupted;

private:
    static void run(Optimizer& optimizer, std::vector<int>& counters);
    static void outcome(Optimizer& optimizer, float lower, float upper, const std::shared_ptr<Model>& greedy,
                        std::unordered_set<Model>& models);
    static void record_failure(const IntegrityViolation& violation, Optimizer& optimizer);

    // Set when a worker failed during the current training; guards the single report.
    static std::atomic<bool> failed;
    // The first allocation failure of a worker, rethrown to the caller after the workers are joined.
    static std::exception_ptr allocation_failure;
    static std::mutex allocation_failure_mutex;
};

#endif
