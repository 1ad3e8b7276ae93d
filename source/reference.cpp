// Reference labels: reads the black-box model's per-row losses from a CSV file
// (the last column) when reference_LB is configured. The data set (dataset.cpp)
// copies them into its own sample order at every load.

#include "reference.hpp"

#include <fstream>
#include <iostream>

#include "encoder.hpp"

std::vector<float> Reference::labels;

std::vector<float> Reference::read(const std::string& path) {
    {
        std::ifstream probe(path);
        if (!probe.good()) {
            std::cout << "File Not Found: " << path << std::endl;
            throw LabelFileNotFound(path);
        }
    }
    std::ifstream input(path);
    return Encoder(input).read_numerical_targets();
}

void Reference::load(const std::string& path) { labels = read(path); }

void Reference::initialize_labels(std::istream& input) {
    const Encoder encoder(input);
    labels = encoder.read_numerical_targets();
}
