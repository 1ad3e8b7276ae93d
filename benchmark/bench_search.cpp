// Trains on bundled survival data sets at several depth budgets and worker counts
// and prints, per run: time, iterations, graph size, iterations per second, peak
// resident memory and the optimum. Each run happens in a child process so that
// its peak memory is its own.
//
// usage: bench_search [data.csv ...]   (default: the bundled coarse data sets)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "configuration.hpp"
#include "vendry.hpp"

namespace {

struct Outcome {
    float time;
    unsigned int iterations;
    unsigned int size;
    float lower;
    float upper;
    int status;
};

Outcome train(const std::string& text, unsigned int depth, unsigned int workers) {
    Configuration::depth_budget = static_cast<std::uint8_t>(depth);
    Configuration::worker_limit = workers;
    Configuration::regularization = 0.01f;
    std::istringstream data(text);
    std::string result;
    Vendry().fit(data, result);
    return {Vendry::time, Vendry::iterations, Vendry::size, Vendry::lower_bound, Vendry::upper_bound,
            Vendry::status};
}

// Runs one training in a child process; returns its outcome and peak resident memory in KiB.
bool run_isolated(const std::string& text, unsigned int depth, unsigned int workers, Outcome& outcome, long& peak) {
    int channel[2];
    if (pipe(channel) != 0) {
        return false;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const Outcome result = train(text, depth, workers);
        const ssize_t written = write(channel[1], &result, sizeof(result));
        _exit(written == static_cast<ssize_t>(sizeof(result)) ? 0 : 1);
    }
    close(channel[1]);
    const bool received = read(channel[0], &outcome, sizeof(outcome)) == static_cast<ssize_t>(sizeof(outcome));
    close(channel[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    peak = usage.ru_maxrss;
    return received && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> paths(argv + 1, argv + argc);
    if (paths.empty()) {
        for (const char* name : {"veteran_coarse.csv", "lung_coarse.csv"}) {
            paths.push_back(std::string(TOVIK_DATA_DIR) + "/" + name);
        }
    }
    std::printf("%-22s %5s %7s %9s %10s %9s %12s %10s %12s %6s\n", "data", "depth", "workers", "time(s)",
                "iterations", "graph", "iter/s", "peak(MiB)", "optimum", "status");
    for (const std::string& path : paths) {
        std::ifstream file(path);
        std::stringstream buffer;
        buffer << file.rdbuf();
        const std::string name = path.substr(path.find_last_of('/') + 1);
        for (unsigned int depth : {3u, 4u, 5u}) {
            for (unsigned int workers : {1u, 2u}) {
                Outcome outcome{};
                long peak = 0;
                if (!run_isolated(buffer.str(), depth, workers, outcome, peak)) {
                    std::printf("%-22s %5u %7u   failed\n", name.c_str(), depth, workers);
                    continue;
                }
                const double rate = outcome.time > 0 ? outcome.iterations / outcome.time : 0.0;
                std::printf("%-22s %5u %7u %9.3f %10u %9u %12.0f %10.1f %12.7f %6d\n", name.c_str(), depth, workers,
                            outcome.time, outcome.iterations, outcome.size, rate, peak / 1024.0, outcome.upper,
                            outcome.status);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
