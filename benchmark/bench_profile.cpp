// One training, in this process, for a profiler: callgrind's instruction counts or perf's samples.
// Prints the optimum, the status, the number of iterations and the graph size, then (with --trees) the
// trees as JSON, so that two builds can be compared for bit-exact optima.
//
// usage: bench_profile data.csv depth_budget [regularization] [--trees] [--config settings.json]
// (--config first applies the trainer's settings in that JSON file, such as the package sends with its CSV.)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "configuration.hpp"
#include "vendry.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s data.csv depth_budget [regularization] [--trees] [--config settings.json]\n",
                     argv[0]);
        return 2;
    }
    bool trees = false;
    float regularization = 0.01f;
    for (int k = 3; k < argc; ++k) {
        if (std::strcmp(argv[k], "--trees") == 0) {
            trees = true;
        } else if (std::strcmp(argv[k], "--config") == 0 && k + 1 < argc) {
            std::ifstream settings(argv[++k]);
            Vendry::configure(settings);
        } else {
            regularization = std::strtof(argv[k], nullptr);
        }
    }
    std::ifstream file(argv[1]);
    std::stringstream text;
    text << file.rdbuf();
    Configuration::depth_budget = static_cast<std::uint8_t>(std::atoi(argv[2]));
    Configuration::worker_limit = 1;
    Configuration::regularization = regularization;
    std::string result;
    Vendry().fit(text, result);
    std::printf("optimum %.9g lower %.9g status %d iterations %u graph %u time %.3f\n",
                static_cast<double>(Vendry::upper_bound.load()), static_cast<double>(Vendry::lower_bound.load()),
                Vendry::status.load(), Vendry::iterations.load(), Vendry::size.load(),
                static_cast<double>(Vendry::time.load()));
    if (trees) {
        std::printf("%s\n", result.c_str());
    }
    return 0;
}
