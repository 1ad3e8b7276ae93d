#ifndef TOVIK_VENDRY_HPP
#define TOVIK_VENDRY_HPP

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <istream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "integrity_violation.hpp"
#include "model.hpp"

class Optimizer;

// Refused: a training runs in this process, and the solver state and the settings it reads are shared.
class TrainingInProgress : public std::runtime_error {
public:
    TrainingInProgress()
        : std::runtime_error("a training is already running in this process; wait for it to finish") {}
};

// An output file named by a setting (model, timing, profile) cannot be written; `error` is the errno value.
class OutputPathError : public std::runtime_error {
public:
    OutputPathError(const std::string& setting, std::string path, int error);

    // What went wrong without the path: "the <setting> setting names a file that cannot be written: <reason>".
    std::string reason;
    std::string path;
    int error;
};

// The training driver: loads the data, runs the search on the configured
// workers, records the run statistics and renders the optimal trees.
// vendry.cpp holds the run; the outcome steps follow it in the same file.
//
// One training at a time: fit and configure throw TrainingInProgress while a
// fit runs (from another thread, or from the interruption check's callback).
class Vendry {
public:
    // Where a running search stands: seconds since it started and the bounds on the optimal objective.
    struct Progress {
        float elapsed;
        float lower_bound;
        float upper_bound;
    };
    // Asked by the calling thread a few times a second while the workers search; when it answers true the
    // search stops as at a time limit. The module passes the interpreter's signal check and the caller's
    // progress display, so Ctrl-C ends a long training.
    using Interruption = std::function<bool(const Progress&)>;

    static void configure(std::istream& config);

    // Runs one training and fills `models` with the extracted optimal trees.
    void fit(std::istream& data, std::unordered_set<Model>& models, const Interruption& interrupted = {});
    // Runs one training and renders the trees as a JSON array text ("[]" when none).
    void fit(std::istream& data, std::string& result, const Interruption& interrupted = {});

    // Body of one worker: iterates until the search is over and counts its steps.
    static void work(int id, Optimizer& optimizer, int& iterations);

    // The last training's statistics, readable from any thread at any time. A training resets them when
    // it starts: zeros and status 1, which a training that fails keeps.
    static std::atomic<float> time;
    static std::atomic<unsigned int> iterations;
    static std::atomic<unsigned int> size;
    static std::atomic<int> status;
    static std::atomic<float> lower_bound;
    static std::atomic<float> upper_bound;
    static std::atomic<float> model_loss;
    // The objective of the greedy tree built before the search.
    static std::atomic<float> greedy_objective;

private:
    // Held for the whole of a fit or a configure; a second holder gets TrainingInProgress.
    class Exclusive {
    public:
        Exclusive();
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
    };

    static void train(std::istream& data, std::unordered_set<Model>& models, const Interruption& interrupted);
    static void reset_statistics();
    static bool run(Optimizer& optimizer, std::vector<int>& counters, const Interruption& interrupted);
    static void summarize(const Optimizer& optimizer);
    static void outcome(Optimizer& optimizer, bool stopped_early, const std::shared_ptr<Model>& greedy,
                        std::unordered_set<Model>& models);
    static void report_unfinished(const Optimizer& optimizer, bool stopped_early);
    static void record_failure(Optimizer& optimizer);

    static std::atomic<bool> busy;
    // The first failure of a worker (running out of memory, or a broken invariant), rethrown to the caller
    // once every worker has stopped.
    static std::exception_ptr worker_failure;
    static std::mutex worker_failure_mutex;
};

#endif
