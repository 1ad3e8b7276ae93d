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
#include "support/configuration_guard.hpp"
#include "configuration.hpp"
#include "dataset.hpp"
#include "encoder.hpp"
#include "reference.hpp"
#include "state.hpp"

#ifndef TOVIK_TEST_DATA_DIR
#define TOVIK_TEST_DATA_DIR "test/data"
#endif

namespace tovik_test {

// Restores every setting, the reference labels and the shared graph when a test ends.
class SettingsGuard {
public:
    SettingsGuard() : labels(Reference::labels) {}
    ~SettingsGuard() {
        Reference::labels = labels;
        State::graph.clear();
    }
    SettingsGuard(const SettingsGuard&) = delete;
    SettingsGuard& operator=(const SettingsGuard&) = delete;

private:
    ConfigurationGuard configuration;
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
