/*
 * Copies the listed Configuration statics into a Settings value when a guard is built and writes
 * them all back when it is destroyed. Whatever a test changes in that process-wide state is undone
 * when the scope ends, including after a failed assertion returns early or an exception unwinds.
 * capture builds the snapshot by positional aggregate initialization, and restore writes it back
 * member by member. Guards nested in one scope restore in reverse order of construction, so the
 * outermost snapshot is what remains.
 */
#ifndef TOVIK_TEST_SUPPORT_CONFIGURATION_GUARD_HPP
#define TOVIK_TEST_SUPPORT_CONFIGURATION_GUARD_HPP

// Restores every setting when a test ends, so tests can change the process-wide configuration freely.

#include <cstdint>
#include <string>
#include <vector>

#include "configuration.hpp"

namespace tovik_test {

class ConfigurationGuard {
public:
    // The snapshot is taken here, so a guard declared after a test has already changed a setting
    // keeps the changed value.
    ConfigurationGuard() : saved(capture()) {}
    ~ConfigurationGuard() { restore(saved); }
    // Copying is refused, so no second destructor writes the same snapshot back over settings
    // changed later.
    ConfigurationGuard(const ConfigurationGuard&) = delete;
    ConfigurationGuard& operator=(const ConfigurationGuard&) = delete;

private:
    // Members are declared in exactly the order capture lists the values, because aggregate
    // initialization fills them by position. A new setting must go in the same position in capture
    // and also be assigned in restore, or it is never restored.
    struct Settings {
        float uncertainty_tolerance, regularization, upperbound, time_horizon;
        double time_limit;
        unsigned int memory_limit, worker_limit, stack_limit, precision_limit, max_thresholds, model_limit;
        std::string threshold_placement;
        bool verbose, diagnostics;
        unsigned int minimum_captured_points;
        bool bucketize;
        unsigned int number_of_buckets;
        std::uint8_t depth_budget;
        bool reference_LB;
        std::string path_to_labels;
        bool balance, look_ahead, similar_support, cancellation, continuous_feature_exchange, feature_exchange,
            feature_transform, choose_missing_side, rule_list, non_binary, k_cluster;
        std::string costs, model, timing, trace, tree, profile;
        std::uint8_t metric;
        std::vector<float> weights;
    };

    using C = Configuration;

    static Settings capture() {
        return {C::uncertainty_tolerance, C::regularization, C::upperbound, C::time_horizon, C::time_limit, C::memory_limit,
                C::worker_limit, C::stack_limit, C::precision_limit, C::max_thresholds, C::model_limit,
                C::threshold_placement, C::verbose,
                C::diagnostics,
                C::minimum_captured_points, C::bucketize, C::number_of_buckets, C::depth_budget, C::reference_LB,
                C::path_to_labels, C::balance, C::look_ahead, C::similar_support, C::cancellation,
                C::continuous_feature_exchange, C::feature_exchange, C::feature_transform, C::choose_missing_side,
                C::rule_list,
                C::non_binary, C::k_cluster, C::costs, C::model, C::timing, C::trace, C::tree, C::profile,
                C::metric, C::weights};
    }

    // A snapshot member left out here keeps the test's value after the guard ends.
    static void restore(const Settings& s) {
        C::uncertainty_tolerance = s.uncertainty_tolerance;
        C::regularization = s.regularization;
        C::upperbound = s.upperbound;
        C::time_horizon = s.time_horizon;
        C::time_limit = s.time_limit;
        C::memory_limit = s.memory_limit;
        C::worker_limit = s.worker_limit;
        C::stack_limit = s.stack_limit;
        C::precision_limit = s.precision_limit;
        C::max_thresholds = s.max_thresholds;
        C::threshold_placement = s.threshold_placement;
        C::model_limit = s.model_limit;
        C::verbose = s.verbose;
        C::diagnostics = s.diagnostics;
        C::minimum_captured_points = s.minimum_captured_points;
        C::bucketize = s.bucketize;
        C::number_of_buckets = s.number_of_buckets;
        C::depth_budget = s.depth_budget;
        C::reference_LB = s.reference_LB;
        C::path_to_labels = s.path_to_labels;
        C::balance = s.balance;
        C::look_ahead = s.look_ahead;
        C::similar_support = s.similar_support;
        C::cancellation = s.cancellation;
        C::continuous_feature_exchange = s.continuous_feature_exchange;
        C::feature_exchange = s.feature_exchange;
        C::feature_transform = s.feature_transform;
        C::choose_missing_side = s.choose_missing_side;
        C::rule_list = s.rule_list;
        C::non_binary = s.non_binary;
        C::k_cluster = s.k_cluster;
        C::costs = s.costs;
        C::model = s.model;
        C::timing = s.timing;
        C::trace = s.trace;
        C::tree = s.tree;
        C::profile = s.profile;
        C::metric = s.metric;
        C::weights = s.weights;
    }

    Settings saved;
};

}  // namespace tovik_test

#endif
