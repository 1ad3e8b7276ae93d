// The training driver: the run (load, search on the workers, statistics, timing
// file) and then the outcome (classification of an unfinished search, model
// extraction, the no-model case, the model file and the JSON result).
#include "vendry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "budget.hpp"
#include "configuration.hpp"
#include "greedy.hpp"
#include "last_three_splits.hpp"
#include "optimizer.hpp"
#include "partial_results.hpp"
#include "solver.hpp"
#include "state.hpp"

std::atomic<float> Vendry::time{0.0f};
std::atomic<unsigned int> Vendry::iterations{0};
std::atomic<unsigned int> Vendry::size{0};
std::atomic<int> Vendry::status{0};
std::atomic<float> Vendry::lower_bound{0.0f};
std::atomic<float> Vendry::upper_bound{0.0f};
std::atomic<float> Vendry::model_loss{0.0f};
std::atomic<float> Vendry::greedy_objective{0.0f};
std::exception_ptr Vendry::worker_failure;
std::mutex Vendry::worker_failure_mutex;
std::atomic<bool> Vendry::busy{false};

namespace {

nlohmann::json models_to_json(const std::unordered_set<Model>& models) {
    nlohmann::json array = nlohmann::json::array();
    for (const Model* model : ordered_models(models)) {
        nlohmann::json object;
        Model(*model).to_json(object);
        array.push_back(std::move(object));
    }
    return array;
}

std::string render(const nlohmann::json& array) {
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

float objective_of(const Model& model) { return model.loss() + model.complexity(); }

// The search may stop (a limit, Ctrl-C) before any tree it holds beats the greedy one, and a root capped at
// the greedy objective may prove it optimal without storing a path to it: then the greedy tree is returned,
// provided it meets `ceiling`, the upper bound the search reached (a configured upper bound that no tree
// meets still leaves no tree).
void keep_greedy_if_better(const std::shared_ptr<Model>& greedy, float ceiling, std::unordered_set<Model>& models) {
    if (Configuration::model_limit == 0) {
        return;
    }
    const float greedy_objective = objective_of(*greedy);
    const std::vector<const Model*> ordered = ordered_models(models);
    if (!ordered.empty() && objective_of(*ordered.front()) <= greedy_objective + tolerance) {
        return;
    }
    if (greedy_objective <= ceiling + tolerance) {
        models.clear();
        models.insert(*greedy);
    }
}

// The better of the greedy tree and the best tree that long steps of a stopped search found (see PartialResults).
std::shared_ptr<Model> best_tree_found(const std::shared_ptr<Model>& greedy) {
    const std::shared_ptr<const TreeShape> found = PartialResults::tree();
    if (!found) {
        return greedy;
    }
    const std::shared_ptr<Model> tree =
        found->model(Bitmask(State::dataset.height(), true, nullptr, Configuration::depth_budget));
    return objective_of(*tree) < objective_of(*greedy) ? tree : greedy;
}

// Checks before a training that the output file a setting names can be written, without creating it or
// changing an existing file: an existing file must open for appending, a new one needs a writable directory.
void check_writable(const char* setting, const std::string& path) {
    if (path.empty()) {
        return;
    }
    if (path.back() == '/') {
        throw OutputPathError(setting, path, EISDIR);
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) {
            throw OutputPathError(setting, path, EISDIR);
        }
        // Non-blocking, so a named pipe without a reader is refused instead of waited for.
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) {
            throw OutputPathError(setting, path, errno);
        }
        ::close(descriptor);
        return;
    }
    if (errno != ENOENT) {
        throw OutputPathError(setting, path, errno);
    }
    const std::string::size_type slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::access(directory.c_str(), W_OK | X_OK) != 0) {
        throw OutputPathError(setting, path, errno);
    }
}

// The table of the root's cuts, when its sides are solved in bulk, is the largest single allocation of a
// search at depth budget 4 or 5 (about 100 MiB for 80 features at 5): it is counted against the memory limit
// before the search starts, less what a training on the same data kept of it (which the fit was charged for).
void reserve_root_table() {
    const unsigned int features = State::dataset.width();
    const Bitmask root(State::dataset.height(), true, nullptr, Configuration::depth_budget);
    if (features == 0 || solver_of_sides(root) != Solver::bulk) {
        return;
    }
    const int levels = static_cast<int>(Configuration::depth_budget) - 1;
    const double kept = static_cast<double>(State::kept_bytes());
    Budget::reserve(static_cast<double>(LastThreeSplits::table_bytes(features, levels)) - kept,
                    "the table of the root's cuts (" + std::to_string(features) + " features, "
                        + std::to_string(levels) + " levels of splits below the root)",
                    "lower max_depth, keep fewer thresholds per numeric column (max_thresholds) or raise "
                    "memory_limit");
}

}  // namespace

OutputPathError::OutputPathError(const std::string& setting, std::string path, int error)
    : std::runtime_error("the " + setting + " setting names a file that cannot be written: " + path + ": " +
                         std::strerror(error)),
      reason("the " + setting + " setting names a file that cannot be written: " + std::strerror(error)),
      path(std::move(path)),
      error(error) {}

Vendry::Exclusive::Exclusive() {
    if (busy.exchange(true)) {
        throw TrainingInProgress();
    }
}

Vendry::Exclusive::~Exclusive() { busy = false; }

void Vendry::configure(std::istream& config) {
    const Exclusive exclusive;
    Configuration::configure(config);
}

void Vendry::fit(std::istream& data, std::string& result, const Interruption& interrupted) {
    const Exclusive exclusive;
    std::unordered_set<Model> models;
    train(data, models, interrupted);
    result = render(models_to_json(models));
}

void Vendry::fit(std::istream& data, std::unordered_set<Model>& models, const Interruption& interrupted) {
    const Exclusive exclusive;
    train(data, models, interrupted);
}

void Vendry::reset_statistics() {
    time = 0.0f;
    iterations = 0;
    size = 0;
    status = 1;
    lower_bound = 0.0f;
    upper_bound = 0.0f;
    model_loss = 0.0f;
    greedy_objective = 0.0f;
    worker_failure = nullptr;
}

void Vendry::train(std::istream& data, std::unordered_set<Model>& models, const Interruption& interrupted) {
    // The getters read as a training in progress from the start, also while the last one's leftovers are freed.
    reset_statistics();
    State::settle();
    const Budget::Fit budget;
    check_writable("model", Configuration::model);
    check_writable("timing", Configuration::timing);
    check_writable("profile", Configuration::profile);
    if (Configuration::verbose) {
        std::cout << "Using configuration: " << Configuration::to_string(2) << std::endl;
        std::cout << "Initializing Optimization Framework" << std::endl;
    }
    Optimizer optimizer;
    optimizer.load(data);
    reserve_root_table();
    std::vector<int> counters(Configuration::worker_limit, 0);

    if (Configuration::verbose) {
        std::cout << "Starting Optimization" << std::endl;
    }
    float greedy_bound = 0.0f;
    const std::shared_ptr<Model> greedy = Greedy::tree(greedy_bound);
    greedy_objective = greedy_bound;
    optimizer.incumbent(greedy_bound);
    optimizer.initialize();
    // A limit passed while the data was read and binarized or the greedy tree grown: no search runs, and the
    // greedy tree is returned (the single leaf when binarization was cut short).
    const bool interrupted_by_caller = !optimizer.stop_at_limit() && run(optimizer, counters, interrupted);
    time = static_cast<float>(Budget::elapsed());
    if (Configuration::verbose) {
        std::cout << "Optimization Complete" << std::endl;
    }

    unsigned int total = 0;
    for (int count : counters) {
        total += static_cast<unsigned int>(count);
    }
    iterations = total;
    size = optimizer.size();
    float lower = 0.0f;
    float upper = 0.0f;
    optimizer.objective_boundary(lower, upper);
    lower_bound = lower;
    upper_bound = upper;

    if (!Configuration::timing.empty()) {
        std::ofstream timing_file(Configuration::timing, std::ios::app);
        if (timing_file) {
            timing_file << time.load();
        }
    }
    summarize(optimizer);
    // Nothing can be extracted after a failure; the status stays 1 and the optimizer releases the graph as
    // the failure leaves this call.
    rethrow_worker_failure();
    outcome(optimizer, optimizer.timed_out() || optimizer.memory_exhausted_seen() || interrupted_by_caller, greedy, models);
}

void Vendry::summarize(const Optimizer& optimizer) {
    if (!Configuration::verbose) {
        return;
    }
    std::cout << "Training Duration: " << time.load() << " seconds" << std::endl;
    std::cout << "Number of Iterations: " << iterations.load() << " iterations" << std::endl;
    std::cout << "Size of Graph: " << size.load() << " nodes" << std::endl;
    std::cout << "Greedy Objective: " << greedy_objective.load() << std::endl;
    std::cout << "Objective Boundary: [" << lower_bound.load() << ", " << upper_bound.load() << "]" << std::endl;
    std::cout << "Optimality Gap: " << optimizer.uncertainty() << std::endl;
}

namespace {

Vendry::Progress progress_of(const Optimizer& optimizer) {
    Vendry::Progress progress{optimizer.elapsed(), 0.0f, 0.0f};
    optimizer.objective_boundary(progress.lower_bound, progress.upper_bound);
    return progress;
}

}  // namespace

// The workers search on threads of their own while the calling thread waits for them, asking the
// interruption check a few times a second; a positive answer stops the search as a time limit would.
// True when the interruption check stopped the search.
bool Vendry::run(Optimizer& optimizer, std::vector<int>& counters, const Interruption& interrupted) {
    std::mutex mutex;
    std::condition_variable finished;
    unsigned int running = Configuration::worker_limit;
    std::vector<std::thread> workers;
    workers.reserve(Configuration::worker_limit);
    try {
        for (unsigned int id = 0; id < Configuration::worker_limit; ++id) {
            workers.emplace_back([&, id] {
                work(static_cast<int>(id), optimizer, counters[id]);
                const std::lock_guard<std::mutex> lock(mutex);
                --running;
                finished.notify_one();
            });
        }
    } catch (...) {
        // The system refused a thread: stop and join the workers already started before giving up.
        optimizer.stop();
        for (std::thread& worker : workers) {
            worker.join();
        }
        throw;
    }
    bool stopped = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!finished.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; })) {
            if (!stopped && interrupted && interrupted(progress_of(optimizer))) {
                stopped = true;
                optimizer.stop();
            }
            // a worker may be deep in one long step: the limits are watched here too
            optimizer.stop_at_limit();
        }
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return stopped;
}

void Vendry::work(int id, Optimizer& optimizer, int& iterations) {
    int count = 0;
    try {
        while (optimizer.iterate(static_cast<unsigned int>(id))) {
            ++count;
        }
    } catch (const SearchStopped&) {
        // the search ended while this worker was inside a step, whose partial work is dropped
    } catch (...) {
        // Running out of memory or a broken invariant: the caller hears of it once every worker has stopped.
        record_failure(optimizer);
    }
    iterations = count;
}

// The first failure is kept; every worker is then told to stop, so the driver can join them all and
// rethrow it.
void Vendry::record_failure(Optimizer& optimizer) {
    status = 1;
    optimizer.stop();
    const std::lock_guard<std::mutex> lock(worker_failure_mutex);
    if (!worker_failure) {
        worker_failure = std::current_exception();
    }
}

void Vendry::rethrow_worker_failure() {
    std::exception_ptr failure;
    {
        const std::lock_guard<std::mutex> lock(worker_failure_mutex);
        std::swap(failure, worker_failure);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Why the search ended with its bounds apart, for a verbose training.
void Vendry::report_unfinished(const Optimizer& optimizer, bool stopped_early) {
    if (optimizer.memory_exhausted_seen()) {
        std::cout << "memory limit reached: " << Configuration::memory_limit << " MiB" << std::endl;
    } else if (stopped_early) {
        std::cout << "possible timeout: " << time.load() << " " << Configuration::time_limit
                  << " queue emtpy: " << (State::queue.empty() ? 1 : 0) << std::endl;
    } else {
        std::cout << "possible non-convergence: [" << lower_bound.load() << " .. " << upper_bound.load() << "]"
                  << std::endl;
    }
}

// An unfinished search has status 2 only when a time limit or the caller stopped it; one that ran out of
// work with its bounds apart has status 1. A tree returned from an unfinished search sets the upper bound:
// extraction re-reads the children of every subproblem on its way and can find a better tree than the
// root's bound records, and the reported gap must be the returned tree's.
void Vendry::outcome(Optimizer& optimizer, bool stopped_early, const std::shared_ptr<Model>& greedy,
                     std::unordered_set<Model>& models) {
    try {
        status = 0;
        if (!optimizer.complete()) {
            status = stopped_early || optimizer.memory_exhausted_seen() ? 2 : 1;
            if (Configuration::verbose) {
                report_unfinished(optimizer, stopped_early);
            }
            if (Configuration::diagnostics) {
                std::cout << "Non-convergence Detected. Beginning Diagnosis" << std::endl;
                optimizer.diagnose_non_convergence();
                std::cout << "Diagnosis complete" << std::endl;
            }
        }

        try {
            if (status == 2) {
                lower_bound = std::max(lower_bound.load(), optimizer.refresh_bounds());
            }
            optimizer.models(models);
        } catch (const SearchStopped&) {
            // extraction of an unfinished search ran too long: the greedy tree stands in for its best
            models.clear();
        }
        // a stopped search falls back on the best tree it found; a finished one on the greedy tree, as it proved
        const bool stopped = status == 2;
        keep_greedy_if_better(stopped ? best_tree_found(greedy) : greedy, stopped ? FLT_MAX : upper_bound.load(),
                              models);

        if (Configuration::model_limit > 0 && models.empty()) {
            status = 1;
            if (Configuration::diagnostics) {
                std::cout << "False-convergence Detected. Beginning Diagnosis" << std::endl;
                optimizer.diagnose_false_convergence();
                std::cout << "Diagnosis complete" << std::endl;
            }
            throw IntegrityViolation("No model",
                                     "No model found - either user-provided upper bound assumption was too strong, "
                                     "or there was a false convergence");
        }

        // The upper bound is what the first tree returned achieves (a stopped search may hold a bound from a
        // tree it never stored, or none at all), and the lower bound never passes it; a proven optimum is that
        // tree's objective, which both bounds then report (the search's bounds met within its tolerance). With
        // no tree returned (model_limit 0) no objective is achieved: the upper bound is 0, the lower bound the
        // search's.
        const std::vector<const Model*> ordered = ordered_models(models);
        if (!ordered.empty()) {
            const float objective = objective_of(*ordered.front());
            upper_bound = objective;
            lower_bound = status == 0 ? objective : std::min(lower_bound.load(), objective);
        } else {
            upper_bound = 0.0f;
        }
        if (Configuration::verbose) {
            std::cout << "Models Generated: " << models.size() << std::endl;
            if (optimizer.uncertainty() == 0.0f && !ordered.empty()) {
                std::cout << "Loss: " << ordered.front()->loss() << std::endl;
                std::cout << "Complexity: " << ordered.front()->complexity() << std::endl;
            }
        }
        // With no model extracted (model_limit 0) there is no loss to report.
        model_loss = ordered.empty() ? 0.0f : ordered.front()->loss();

        if (!Configuration::model.empty()) {
            const std::string text = render(models_to_json(models));
            if (Configuration::verbose) {
                std::cout << "Storing Models in: " << Configuration::model << std::endl;
            }
            std::ofstream model_file(Configuration::model, std::ios::trunc);
            if (model_file) {
                model_file << text;
            }
        }
    } catch (const IntegrityViolation& violation) {
        // No tree: the caller sees status 1, an empty result and no objective; the reason is told only when
        // asked for.
        status = 1;
        upper_bound = 0.0f;
        if (Configuration::verbose) {
            std::cout << violation.to_string() << std::endl;
        }
        models.clear();
    }
}
