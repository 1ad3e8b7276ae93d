#ifndef TOVIK_CONFIGURATION_HPP
#define TOVIK_CONFIGURATION_HPP

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// A setting of the wrong JSON type (a word where a number belongs, a number for a flag).
class SettingTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Every tunable setting of the system, as process-wide statics named after
// their JSON keys. configure() overwrites the keys present in a JSON object;
// everything else in the system reads the members directly.
class Configuration {
public:
    // Reads one JSON value from the stream (text after it is ignored) and applies it.
    static void configure(std::istream& source);
    // Checks every known key of the object, then applies them all: a bad value (std::invalid_argument,
    // SettingTypeError for a wrong type) or an unreadable label file leaves every setting as it was.
    // Keys it does not know are ignored.
    static void configure(nlohmann::json config);
    // The echoed settings as JSON text; a negative spacing (as signed) gives one line.
    static std::string to_string(unsigned int spacing = 0);

    static float uncertainty_tolerance;
    static float regularization;
    static float upperbound;
    // The time up to which every leaf's loss integrates; 0 means up to the last time (the whole follow-up).
    static float time_horizon;
    static double time_limit;  // seconds; 0 means none
    // MiB by which the process's resident memory may grow during a search before it stops; 0 means no limit.
    static unsigned int memory_limit;
    static unsigned int worker_limit;
    static unsigned int stack_limit;  // accepted for compatibility, never read
    static unsigned int precision_limit;
    // Most thresholds kept for each numeric column, chosen at evenly spaced quantiles; 0 keeps every one.
    static unsigned int max_thresholds;
    static unsigned int model_limit;
    static bool verbose;
    static bool diagnostics;
    static unsigned int minimum_captured_points;
    static bool bucketize;
    static unsigned int number_of_buckets;
    static std::uint8_t depth_budget;
    static bool reference_LB;
    static std::string path_to_labels;
    static bool balance;
    static bool look_ahead;
    static bool similar_support;
    static bool cancellation;
    static bool continuous_feature_exchange;
    static bool feature_exchange;
    static bool feature_transform;
    static bool rule_list;
    static bool non_binary;
    static bool k_cluster;
    static std::string costs;
    static std::string model;
    static std::string timing;
    static std::string trace;
    static std::string tree;
    static std::string profile;
    static std::uint8_t metric;
    static std::vector<float> weights;
};

#endif
