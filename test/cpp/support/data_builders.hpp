#ifndef TOVIK_TEST_SUPPORT_DATA_BUILDERS_HPP
#define TOVIK_TEST_SUPPORT_DATA_BUILDERS_HPP

// Shared builders for data-preparation tests: CSV text in, Encoder / Dataset out,
// sample sets from index lists, and a guard that restores the settings a test changes.

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "bitmask.hpp"
#include "configuration.hpp"
#include "dataset.hpp"
#include "encoder.hpp"
#include "reference.hpp"
#include "state.hpp"

#ifndef TOVIK_TEST_DATA_DIR
#define TOVIK_TEST_DATA_DIR "test/data"
#endif

namespace tovik_test {

// Restores the data-preparation settings, the reference labels and the shared graph when a test ends.
class SettingsGuard {
public:
    SettingsGuard()
        : precision_limit(Configuration::precision_limit), verbose(Configuration::verbose),
          bucketize(Configuration::bucketize), number_of_buckets(Configuration::number_of_buckets),
          depth_budget(Configuration::depth_budget), reference_LB(Configuration::reference_LB),
          weights(Configuration::weights), labels(Reference::labels) {}
    ~SettingsGuard() {
        Configuration::precision_limit = precision_limit;
        Configuration::verbose = verbose;
        Configuration::bucketize = bucketize;
        Configuration::number_of_buckets = number_of_buckets;
        Configuration::depth_budget = depth_budget;
        Configuration::reference_LB = reference_LB;
        Configuration::weights = weights;
        Reference::labels = labels;
        State::graph.clear();
    }
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

private:
    unsigned int precision_limit;
    bool verbose;
    bool bucketize;
    unsigned int number_of_buckets;
    std::uint8_t depth_budget;
    bool reference_LB;
    std::vector<float> weights;
    std::vector<float> labels;
};

inline Encoder encode_text(const std::string& csv) {
    std::istringstream input(csv);
    return Encoder(input);
}

inline void load_text(Dataset& dataset, const std::string& csv) {
    std::istringstream input(csv);
    dataset.load(input);
}

// A sample set of the given length holding the listed samples.
inline Bitmask sample_set(unsigned int length, std::initializer_list<unsigned int> members) {
    Bitmask set(length);
    for (unsigned int member : members) { set.set(member, true); }
    return set;
}

inline std::string read_test_file(const std::string& name) {
    std::ifstream input(std::string(TOVIK_TEST_DATA_DIR) + "/" + name);
    std::stringstream text;
    text << input.rdbuf();
    return text.str();
}

}  // namespace tovik_test

#endif
