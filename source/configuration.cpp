// Process-wide settings: their defaults, their valid values, how a JSON object
// overwrites them (all its keys or none), and their echo as JSON text.
#include "configuration.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "reference.hpp"

float Configuration::uncertainty_tolerance = 0.0f;
float Configuration::regularization = 0.01f;
float Configuration::upperbound = 0.0f;
float Configuration::time_horizon = 0.0f;
double Configuration::time_limit = 0.0;
unsigned int Configuration::memory_limit = 0;
unsigned int Configuration::worker_limit = 1;
unsigned int Configuration::stack_limit = 0;
unsigned int Configuration::precision_limit = 0;
unsigned int Configuration::max_thresholds = 0;
std::string Configuration::threshold_placement = "quantile";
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
bool Configuration::choose_missing_side = false;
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

using json = nlohmann::json;

// Where a plain setting is stored; the stored type decides the JSON type it takes:
// bool a flag, std::string a string, an integer type a whole number, float or double any number.
using Target = std::variant<bool*, std::uint8_t*, unsigned int*, float*, double*, std::string*>;

// One plain key: where it goes, the range of a numeric value, and a hint that ends the message for a refused one.
struct Rule {
    const char* key;
    Target target;
    double low;
    double high;
    const char* hint;
};

constexpr double largest_unsigned = 4294967295.0;
constexpr double largest_float = static_cast<double>(std::numeric_limits<float>::max());
constexpr double largest_double = std::numeric_limits<double>::max();
constexpr const char* ignored = "the setting is accepted for compatibility and ignored";

// Every plain key, applied in this order: the alias warm_LB comes before reference_LB, so that
// reference_LB wins when both are given. A new setting is one row here and its member.
const std::vector<Rule>& rules() {
    using C = Configuration;
    static const std::vector<Rule> table = {
        {"uncertainty_tolerance", &C::uncertainty_tolerance, 0.0, 1.0, ignored},
        {"regularization", &C::regularization, 0.0, largest_float,
         "it is the cost of every leaf: 0 for none, larger values for smaller trees"},
        {"upperbound", &C::upperbound, 0.0, largest_float, "0 means no bound"},
        {"time_horizon", &C::time_horizon, 0.0, largest_float,
         "it is the survival time up to which the loss integrates; 0 means the whole follow-up"},
        {"time_limit", &C::time_limit, 0.0, largest_double, "it counts seconds, fractions included; 0 means none"},
        {"memory_limit", &C::memory_limit, 0.0, largest_unsigned,
         "it counts MiB by which the search may grow the process's memory; 0 means none"},
        {"worker_limit", &C::worker_limit, 1.0, 4096.0, "it counts the search threads"},
        {"stack_limit", &C::stack_limit, 0.0, largest_unsigned, ignored},
        {"precision_limit", &C::precision_limit, 0.0, 17.0,
         "it counts significant digits, and a double carries 17; 0 keeps every value"},
        {"max_thresholds", &C::max_thresholds, 0.0, largest_unsigned,
         "it counts the thresholds kept for each numeric column; 0 keeps every one"},
        {"threshold_placement", &C::threshold_placement, 0.0, 0.0, ""},
        {"model_limit", &C::model_limit, 0.0, largest_unsigned, "it counts the trees returned; 0 returns none"},
        {"verbose", &C::verbose, 0.0, 0.0, ""},
        {"diagnostics", &C::diagnostics, 0.0, 0.0, ""},
        {"minimum_captured_points", &C::minimum_captured_points, 0.0, 2147483647.0,
         "a leaf holds at least this many samples"},
        {"bucketize", &C::bucketize, 0.0, 0.0, ""},
        {"number_of_buckets", &C::number_of_buckets, 0.0, largest_unsigned, "0 means one bucket per ten samples"},
        {"depth_budget", &C::depth_budget, 0.0, 255.0, "it counts node levels, the root included; 0 means no limit"},
        {"warm_LB", &C::reference_LB, 0.0, 0.0, ""},
        {"reference_LB", &C::reference_LB, 0.0, 0.0, ""},
        {"path_to_labels", &C::path_to_labels, 0.0, 0.0, ""},
        {"balance", &C::balance, 0.0, 0.0, ""},
        {"look_ahead", &C::look_ahead, 0.0, 0.0, ""},
        {"similar_support", &C::similar_support, 0.0, 0.0, ""},
        {"cancellation", &C::cancellation, 0.0, 0.0, ""},
        {"continuous_feature_exchange", &C::continuous_feature_exchange, 0.0, 0.0, ""},
        {"feature_exchange", &C::feature_exchange, 0.0, 0.0, ""},
        {"feature_transform", &C::feature_transform, 0.0, 0.0, ""},
        {"choose_missing_side", &C::choose_missing_side, 0.0, 0.0, ""},
        {"rule_list", &C::rule_list, 0.0, 0.0, ""},
        {"non_binary", &C::non_binary, 0.0, 0.0, ""},
        {"k_cluster", &C::k_cluster, 0.0, 0.0, ""},
        {"costs", &C::costs, 0.0, 0.0, ""},
        {"model", &C::model, 0.0, 0.0, ""},
        {"timing", &C::timing, 0.0, 0.0, ""},
        {"trace", &C::trace, 0.0, 0.0, ""},
        {"tree", &C::tree, 0.0, 0.0, ""},
        {"profile", &C::profile, 0.0, 0.0, ""},
    };
    return table;
}

// Most bytes of a value or of the parser's reading that a message quotes: the text is the caller's, of any size.
constexpr std::size_t quoted_bytes = 100;

// `text` cut to its first quoted_bytes bytes, marked as cut.
std::string bounded(std::string text) {
    if (text.size() > quoted_bytes) {
        text.resize(quoted_bytes);
        text += "...";
    }
    return text;
}

// A value as a message quotes it: its JSON text, cut short when long.
std::string shown(const json& value) { return bounded(value.dump(-1, ' ', false, json::error_handler_t::replace)); }

// The parser's message with the reading it quotes cut short: that reading is all of the current token, which
// may be a long text.
std::string with_reading_cut(const std::string& message) {
    const std::string marker = "last read: '";
    const std::string::size_type reading = message.find(marker);
    if (reading == std::string::npos) {
        return message;
    }
    const std::string::size_type start = reading + marker.size();
    const std::string quoted = message.substr(start, message.size() - start - 1);  // without the closing quote
    return message.substr(0, start) + (quoted.size() > quoted_bytes ? bounded(quoted) : quoted) + "'";
}

// Deepest nesting of objects and arrays accepted; the deepest setting (weights) needs 2.
constexpr std::size_t most_nesting = 64;

// Builds the settings value as the parser reads it, refusing nesting beyond most_nesting as soon as it is
// entered: writing a value into a message walks it recursively, and a value nested a hundred thousand levels
// deep would overflow the stack. The parser itself keeps its levels on the heap.
class NestingBoundReader : public nlohmann::detail::json_sax_dom_parser<json> {
public:
    explicit NestingBoundReader(json& result) : json_sax_dom_parser(result) {}

    bool start_object(std::size_t elements) { return enter() && json_sax_dom_parser::start_object(elements); }
    bool start_array(std::size_t elements) { return enter() && json_sax_dom_parser::start_array(elements); }
    bool end_object() { --depth; return json_sax_dom_parser::end_object(); }
    bool end_array() { --depth; return json_sax_dom_parser::end_array(); }

private:
    bool enter() {
        if (++depth > most_nesting) {
            throw std::invalid_argument("the settings nest objects and arrays more than "
                                        + std::to_string(most_nesting)
                                        + " levels deep; write them as one object such as {\"depth_budget\": 3}");
        }
        return true;
    }

    std::size_t depth = 0;
};

std::string bound_text(double bound, bool whole) {
    char text[32];
    std::snprintf(text, sizeof(text), whole ? "%.0f" : "%g", bound);
    return text;
}

void check_value(const Rule& rule, const bool&, const json& value) {
    if (!value.is_boolean()) {
        throw SettingTypeError(std::string(rule.key) + " must be true or false; got " + shown(value));
    }
}

void check_value(const Rule& rule, const std::string&, const json& value) {
    if (!value.is_string()) {
        throw SettingTypeError(std::string(rule.key) + " must be a string; got " + shown(value));
    }
}

template <typename Number>
void check_value(const Rule& rule, const Number&, const json& value) {
    constexpr bool whole = std::is_integral<Number>::value;
    const std::string kind = whole ? "an integer" : "a number";
    if (!value.is_number()) {
        throw SettingTypeError(std::string(rule.key) + " must be " + kind + "; got " + shown(value));
    }
    // Compared as a double, before any conversion: a value beyond the stored type is refused, never wrapped.
    const double number = value.get<double>();
    if (number >= rule.low && number <= rule.high && (!whole || std::floor(number) == number)) {
        return;
    }
    const std::string range = rule.high == largest_double
                                  ? " of at least " + bound_text(rule.low, whole)
                                  : " from " + bound_text(rule.low, whole) + " to " + bound_text(rule.high, whole);
    throw std::invalid_argument(std::string(rule.key) + " must be " + kind + range + "; got " + shown(value) + "; "
                                + rule.hint);
}

void assign(bool& setting, const json& value) { setting = value.get<bool>(); }

void assign(std::string& setting, const json& value) { setting = value.get<std::string>(); }

template <typename Number>
void assign(Number& setting, const json& value) {
    setting = static_cast<Number>(value.get<double>());
}

void check_metric(const json& config) {
    const auto entry = config.find("metric");
    if (entry == config.end()) { return; }
    if (!entry->is_string()) { throw SettingTypeError("metric must be a string; got " + shown(*entry)); }
    if (*entry != "L1" && *entry != "L2") {
        throw std::invalid_argument("metric must be \"L1\" or \"L2\"; got " + shown(*entry) + "; " + ignored);
    }
}

void check_threshold_placement(const json& config) {
    const auto entry = config.find("threshold_placement");
    if (entry == config.end()) { return; }
    if (*entry != "quantile" && *entry != "supervised") {
        throw std::invalid_argument("threshold_placement must be \"quantile\" or \"supervised\"; got " + shown(*entry)
                                    + "; it says where a numeric column's kept thresholds go");
    }
}

void check_weights(const json& config) {
    const auto entry = config.find("weights");
    if (entry == config.end()) { return; }
    if (!entry->is_array()) {
        throw SettingTypeError("weights must be an array of numbers; got " + shown(*entry));
    }
    for (std::size_t index = 0; index < entry->size(); ++index) {
        const json& weight = (*entry)[index];
        const std::string name = "weights[" + std::to_string(index) + "]";
        if (!weight.is_number()) { throw SettingTypeError(name + " must be a number; got " + shown(weight)); }
        const double number = weight.get<double>();
        if (!(number >= 0.0 && number <= largest_float)) {
            throw std::invalid_argument(name + " must be a number from 0 to " + bound_text(largest_float, false)
                                        + "; got " + shown(weight) + "; " + ignored);
        }
    }
}

// The value a flag or text setting will have once the object is applied.
template <typename Setting>
Setting after(const json& config, const char* key, const Setting& current) {
    const auto entry = config.find(key);
    return entry == config.end() ? current : entry->get<Setting>();
}

}  // namespace

void Configuration::configure(std::istream& source) {
    json config;
    NestingBoundReader reader(config);
    try {
        json::sax_parse(source, &reader, json::input_format_t::json, false);
    } catch (const json::parse_error& error) {
        throw std::invalid_argument(with_reading_cut(error.what()));
    }
    configure(std::move(config));
}

void Configuration::configure(nlohmann::json config) {
    if (!config.is_object()) {
        throw SettingTypeError("the settings must be a JSON object such as {\"depth_budget\": 3}; got "
                               + shown(config));
    }
    for (const Rule& rule : rules()) {
        const auto entry = config.find(rule.key);
        if (entry != config.end()) {
            std::visit([&](auto* target) { check_value(rule, *target, *entry); }, rule.target);
        }
    }
    check_metric(config);
    check_threshold_placement(config);
    check_weights(config);

    // The labels are read before anything is applied, so that an unreadable label file changes nothing either.
    const bool reference = after(config, "reference_LB", after(config, "warm_LB", reference_LB));
    std::vector<float> labels;
    if (reference) { labels = Reference::read(after(config, "path_to_labels", path_to_labels)); }

    for (const Rule& rule : rules()) {
        const auto entry = config.find(rule.key);
        if (entry != config.end()) {
            std::visit([&](auto* target) { assign(*target, *entry); }, rule.target);
        }
    }
    if (config.contains("metric")) { metric = config.at("metric") == "L1" ? 1 : 0; }
    if (config.contains("weights")) { weights = config.at("weights").get<std::vector<float>>(); }
    if (reference) { Reference::labels = std::move(labels); }
}

std::string Configuration::data_settings() {
    // The settings no data set or leaf loss depends on; every other one is compared, so a new one is too.
    static const std::set<std::string> search_only = {
        "uncertainty_tolerance", "regularization", "upperbound", "time_limit", "memory_limit", "worker_limit",
        "stack_limit", "model_limit", "verbose", "diagnostics", "model", "timing", "trace", "tree", "profile"};
    json settings = json::object();
    for (const Rule& rule : rules()) {
        if (search_only.count(rule.key) == 0) {
            std::visit([&](const auto* target) { settings[rule.key] = *target; }, rule.target);
        }
    }
    settings["metric"] = metric;
    settings["weights"] = weights;
    return settings.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Configuration::to_string(unsigned int spacing) {
    nlohmann::json echo = nlohmann::json::object();
    echo["uncertainty_tolerance"] = static_cast<double>(uncertainty_tolerance);
    echo["regularization"] = static_cast<double>(regularization);
    echo["upperbound"] = static_cast<double>(upperbound);
    echo["time_horizon"] = static_cast<double>(time_horizon);
    echo["time_limit"] = time_limit;
    echo["memory_limit"] = memory_limit;
    echo["worker_limit"] = worker_limit;
    echo["stack_limit"] = stack_limit;
    echo["precision_limit"] = precision_limit;
    echo["max_thresholds"] = max_thresholds;
    echo["threshold_placement"] = threshold_placement;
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
    echo["choose_missing_side"] = choose_missing_side;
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
