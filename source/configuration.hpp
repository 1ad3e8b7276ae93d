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
    // Every setting but the regularization and those that only steer, limit or report a search, as one line
    // of JSON: two trainings with the same CSV text and the same data settings load the same data set and
    // score the same leaf losses. A setting is a data setting unless it is named as search-only here.
    static std::string data_settings();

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
    // Most thresholds kept for each numeric column; 0 keeps every one.
    static unsigned int max_thresholds;
    // Where the kept thresholds go: "quantile" (evenly spaced quantiles of the column) or "supervised" (a greedy
    // partition of the column under the training loss over the whole follow-up).
    static std::string threshold_placement;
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
    // On a column with missing values, every test also exists with the missing values on its "true" side.
    static bool choose_missing_side;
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
