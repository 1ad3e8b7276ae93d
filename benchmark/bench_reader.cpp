// The reading of a fit alone: the CSV text of a file handed to the trainer as `fit` hands it (a string stream),
// read, typed, binarized and laid out as the search's data set, without the search. Prints the CPU time of the
// calling thread for the first reading of the process and the least of the repeats after it, then the process's
// peak resident memory.
//
// usage: bench_reader data.csv [repeats] [--config settings.json]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "configuration.hpp"
#include "state.hpp"
#include "vendry.hpp"

namespace {

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s data.csv [repeats] [--config settings.json]\n", argv[0]);
        return 2;
    }
    int repeats = 1;
    for (int k = 2; k < argc; ++k) {
        if (std::strcmp(argv[k], "--config") == 0 && k + 1 < argc) {
            std::ifstream settings(argv[++k]);
            Vendry::configure(settings);
        } else {
            repeats = std::max(1, std::atoi(argv[k]));
        }
    }
    std::ifstream file(argv[1]);
    std::stringstream contents;
    contents << file.rdbuf();
    const std::string text = contents.str();
    Configuration::worker_limit = 1;
    std::vector<double> seconds;
    unsigned int samples = 0;
    unsigned int features = 0;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        std::istringstream data{std::string(text)};
        const double start = thread_seconds();
        State::initialize(data, 1);
        seconds.push_back(thread_seconds() - start);
        samples = State::dataset.height();
        features = State::dataset.width();
        State::reset();
        State::settle();
    }
    const double least_after = repeats > 1 ? *std::min_element(seconds.begin() + 1, seconds.end()) : seconds[0];
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("first %.6f least %.6f peak_kib %ld samples %u features %u\n", seconds[0], least_after,
                usage.ru_maxrss, samples, features);
    return 0;
}
