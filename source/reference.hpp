#ifndef TOVIK_REFERENCE_HPP
#define TOVIK_REFERENCE_HPP

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

// The label file named by path_to_labels could not be opened.
class LabelFileNotFound : public std::runtime_error {
public:
    explicit LabelFileNotFound(std::string path)
        : std::runtime_error(
              "Error! reference_LB was true, but path to black box labels provided in the config file was not found."),
          path(std::move(path)) {}

    std::string path;
};

// The labels of a black-box reference model: one value per training row, whose
// sum over a sample set bounds that set's leaf loss from below.
class Reference {
public:
    // The labels of the file at `path`; prints "File Not Found: <path>" and throws LabelFileNotFound
    // when it cannot be opened, std::invalid_argument naming the file when it cannot be read.
    static std::vector<float> read(const std::string& path);
    // The last column of the CSV text, in row order: every label a number from 0 to 1 (the whole loss is
    // at most 1, so a larger share is no bound). `source` names the text in messages.
    static std::vector<float> parse(std::istream& input, const std::string& source);
    // Replaces the labels with those of the file; a failure leaves the previous labels in place.
    static void load(const std::string& path);
    // Replaces the labels with the last column of the CSV text, in row order.
    static void initialize_labels(std::istream& input);

    // In row order as read; each data-set load keeps its own copy in its sample order.
    static std::vector<float> labels;
};

#endif
