// Reference labels: reads the black-box model's per-row losses from a CSV file
// (the last column) when reference_LB is configured, refusing any label that is
// not a number from 0 to 1. The data set (dataset.cpp) copies them into its own
// sample order at every load, after checking there is one per sample.

#include "reference.hpp"

#include <cstdlib>
#include <fstream>

#include "encoder.hpp"

std::vector<float> Reference::labels;

std::vector<float> Reference::read(const std::string& path) {
    {
        std::ifstream probe(path);
        if (!probe.good()) {
            throw LabelFileNotFound(path);
        }
    }
    std::ifstream input(path);
    return parse(input, "\"" + path + "\"");
}

std::vector<float> Reference::parse(std::istream& input, const std::string& source) {
    Encoder::Table rows;
    try {
        Encoder reader;
        reader.tokenize(input, rows);
    } catch (const std::exception& error) {
        throw std::invalid_argument("reference label file " + source + ": " + error.what());
    }
    std::vector<float> read_labels;
    read_labels.reserve(rows.rows());
    for (std::size_t row = 0; row < rows.rows(); ++row) {
        const std::string text(rows.field(row, rows.columns() - 1));
        const auto label = static_cast<float>(std::strtod(text.c_str(), nullptr));
        if (!Encoder::test_decimal(text) || !(label >= 0.0f && label <= 1.0f)) {
            throw std::invalid_argument("reference label file " + source + ", line " + std::to_string(row + 2)
                                        + ": a label must be a number from 0 to 1; got \"" + text
                                        + "\"; a label bounds one sample's share of the loss from below, "
                                          "so 0 is always safe");
        }
        read_labels.push_back(label);
    }
    return read_labels;
}

void Reference::load(const std::string& path) { labels = read(path); }

void Reference::initialize_labels(std::istream& input) { labels = parse(input, "(text)"); }
