// Process-wide settings: their defaults, how a JSON object overwrites them, and
// their echo as JSON text. The reference labels are loaded in the middle of the
// reading order, after the keys that locate them.
#include "configuration.hpp"

#include <iostream>
#include <stdexcept>

#include "reference.hpp"

float Configuration::uncertainty_tolerance = 0.0f;
float Configuration::regularization = 0.01f;
float Configuration::upperbound = 0.0f;
unsigned int Configuration::time_limit = 0;
unsigned int Configuration::memory_limit = 0;
unsigned int Configuration::worker_limit = 1;
unsigned int Configuration::stack_limit = 0;
unsigned int Configuration::precision_limit = 0;
unsigned int Configuration::model_limit = 1;
bool Configuration::verbose = false;
bool Configuration::diagnostics = false;
unsigned int Configuration::minimum_captured_points = 7;
bool Configuration::bucketize = false;
unsigned int Configuration::number_of_buckets = 0;
std::uint8_t Configuration::depth_budget = 5;
bool Configuration::reference_LB = false;
std::string Configuration::path_to_labels;
bool Configuration::balance = false;
bool Configuration::look_ahead = true;
bool Configuration::similar_support = false;
bool Configuration::cancellation = true;
bool Configuration::continuous_feature_exchange = false;
bool Configuration::feature_exchange = false;
bool Configuration::feature_transform = true;
bool Configuration::rule_list = false;
bool Configuration::non_binary = false;
bool Configuration::k_cluster = false;
std::string Configuration::costs;
std::string Configuration::model;
std::string Configuration::timing;
std::string Configuration::trace;
std::string Configuration::tree;
std::string Configuration::profile;
std::uint8_t Configuration::metric = 0;
std::vector<float> Configuration::weights;

namespace {

// Assigns config[key] to the setting when the key is present, with the JSON
// library's typed conversion (its type error names the kind it found).
template <typename Setting>
void read(const nlohmann::json& config, const char* key, Setting& setting) {
    const auto entry = config.find(key);
    if (entry != config.end()) {
        setting = entry->get<Setting>();
    }
}

void read_worker_limit(const nlohmann::json& config) {
    unsigned int workers = Configuration::worker_limit;
    read(config, "worker_limit", workers);
    if (workers == 0) {
        throw std::invalid_argument("worker_limit must be at least 1: the search needs at least one worker; got 0");
    }
    Configuration::worker_limit = workers;
}

void read_metric(const nlohmann::json& config) {
    const auto entry = config.find("metric");
    if (entry == config.end()) {
        return;
    }
    if (*entry == "L1") {
        Configuration::metric = 1;
    } else if (*entry == "L2") {
        Configuration::metric = 0;
    } else {
        std::cout << "Unrecognized metric" << std::endl;
    }
}

void read_weights(const nlohmann::json& config) {
    const auto entry = config.find("weights");
    if (entry == config.end()) {
        return;
    }
    if (!entry->is_array()) {
        throw nlohmann::json::type_error::create(302, std::string("type must be array, but is ") + entry->type_name(),
                                                 &*entry);
    }
    std::vector<float> weights;
    for (const auto& weight : *entry) {
        weights.push_back(weight.get<float>());
    }
    Configuration::weights = std::move(weights);
}

}  // namespace

void Configuration::configure(std::istream& source) {
    nlohmann::json config;
    source >> config;
    configure(std::move(config));
}

void Configuration::configure(nlohmann::json config) {
    const bool object = config.is_object();
    if (object) {
        read(config, "uncertainty_tolerance", uncertainty_tolerance);
        read(config, "regularization", regularization);
        read(config, "upperbound", upperbound);
        read(config, "time_limit", time_limit);
        read(config, "memory_limit", memory_limit);
        read_worker_limit(config);
        read(config, "stack_limit", stack_limit);
        read(config, "precision_limit", precision_limit);
        read(config, "model_limit", model_limit);
        read(config, "verbose", verbose);
        read(config, "diagnostics", diagnostics);
        read(config, "minimum_captured_points", minimum_captured_points);
        read(config, "bucketize", bucketize);
        read(config, "number_of_buckets", number_of_buckets);
        read(config, "depth_budget", depth_budget);
        if (config.contains("reference_LB")) {
            read(config, "reference_LB", reference_LB);
        } else {
            read(config, "warm_LB", reference_LB);
        }
        read(config, "path_to_labels", path_to_labels);
    }

    if (reference_LB) {
        Reference::load(path_to_labels);
    }

    if (object) {
        read(config, "balance", balance);
        read(config, "look_ahead", look_ahead);
        read(config, "similar_support", similar_support);
        read(config, "cancellation", cancellation);
        read(config, "continuous_feature_exchange", continuous_feature_exchange);
        read(config, "feature_exchange", feature_exchange);
        read(config, "feature_transform", feature_transform);
        read(config, "rule_list", rule_list);
        read(config, "non_binary", non_binary);
        read(config, "k_cluster", k_cluster);
        read(config, "costs", costs);
        read(config, "model", model);
        read(config, "timing", timing);
        read(config, "trace", trace);
        read(config, "tree", tree);
        read(config, "profile", profile);
        read_metric(config);
        read_weights(config);
    }
}

std::string Configuration::to_string(unsigned int spacing) {
    nlohmann::json echo = nlohmann::json::object();
    echo["uncertainty_tolerance"] = static_cast<double>(uncertainty_tolerance);
    echo["regularization"] = static_cast<double>(regularization);
    echo["upperbound"] = static_cast<double>(upperbound);
    echo["time_limit"] = time_limit;
    echo["memory_limit"] = memory_limit;
    echo["worker_limit"] = worker_limit;
    echo["stack_limit"] = stack_limit;
    echo["precision_limit"] = precision_limit;
    echo["model_limit"] = model_limit;
    echo["verbose"] = verbose;
    echo["diagnostics"] = diagnostics;
    echo["minimum_captured_points"] = minimum_captured_points;
    echo["bucketize"] = bucketize;
    echo["number_of_buckets"] = number_of_buckets;
    echo["depth_budget"] = static_cast<unsigned int>(depth_budget);
    echo["reference_LB"] = reference_LB;
    echo["path_to_labels"] = path_to_labels;
    echo["balance"] = balance;
    echo["look_ahead"] = look_ahead;
    echo["similar_support"] = similar_support;
    echo["cancellation"] = cancellation;
    echo["continuous_feature_exchange"] = continuous_feature_exchange;
    echo["feature_exchange"] = feature_exchange;
    echo["feature_transform"] = feature_transform;
    echo["rule_list"] = rule_list;
    echo["non_binary"] = non_binary;
    echo["costs"] = costs;
    echo["model"] = model;
    echo["timing"] = timing;
    echo["trace"] = trace;
    echo["tree"] = tree;
    echo["profile"] = profile;
    const int indent = static_cast<int>(spacing);
    return echo.dump(indent < 0 ? -1 : indent, ' ', false, nlohmann::json::error_handler_t::strict);
}
