// The tree model: leaves and splits, their totals, the partition-based identity
// of a tree, and its JSON form. The trees are assembled by the extraction in
// optimizer_extraction.cpp; the driver (vendry.cpp) measures and renders them.
#include "model.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "configuration.hpp"
#include "encoder.hpp"
#include "state.hpp"

using json = nlohmann::json;

int Model::leaf_num = 0;

Model::Model(std::shared_ptr<Bitmask> capture_set)
    : terminal(true), label(std::to_string(leaf_num)), capture_set(std::move(capture_set)) {
    ++leaf_num;
    float info, potential, min_loss, guaranteed_min_loss, max_loss;
    unsigned int target;
    State::dataset.summary(*this->capture_set, info, potential, min_loss, guaranteed_min_loss, max_loss, target, 0);
    leaf_loss = max_loss;
    leaf_complexity = Configuration::regularization;
}

Model::Model(unsigned int binary_feature, std::shared_ptr<Model> negative, std::shared_ptr<Model> positive)
    : terminal(false), binary_feature(binary_feature), negative(std::move(negative)), positive(std::move(positive)) {}

float Model::loss() const {
    if (terminal) return leaf_loss;
    return negative->loss() + positive->loss();
}

float Model::complexity() const {
    if (terminal) return leaf_complexity;
    return negative->complexity() + positive->complexity();
}

void Model::partitions(std::vector<Bitmask*>& sets) const { _partitions(sets); }

void Model::_partitions(std::vector<Bitmask*>& sets) const {
    if (terminal) {
        sets.push_back(capture_set.get());
        return;
    }
    negative->_partitions(sets);
    positive->_partitions(sets);
}

namespace {

// Bitmask order of the samples alone: sets that differ only in depth budget are not ordered.
bool samples_precede(const Bitmask& left, const Bitmask& right) {
    return left < right && !left.equals_without_depth(right);
}

}  // namespace

std::vector<const Bitmask*> Model::partition() const {
    std::vector<Bitmask*> sets;
    _partitions(sets);
    std::vector<const Bitmask*> ordered(sets.begin(), sets.end());
    std::sort(ordered.begin(), ordered.end(),
              [](const Bitmask* a, const Bitmask* b) { return samples_precede(*a, *b); });
    return ordered;
}

std::size_t Model::hash() const {
    const std::vector<const Bitmask*> sets = partition();
    std::size_t seed = sets.size();
    for (const Bitmask* set : sets) {
        // a set's hash leaves its depth budget out
        seed ^= set->hash() + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    }
    return seed;
}

bool Model::operator==(const Model& other) const {
    const std::vector<const Bitmask*> mine = partition();
    const std::vector<const Bitmask*> theirs = other.partition();
    return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                      [](const Bitmask* a, const Bitmask* b) { return a->equals_without_depth(*b); });
}

bool ModelOrder::operator()(const Model& left, const Model& right) const {
    const std::vector<const Bitmask*> first = left.partition();
    const std::vector<const Bitmask*> second = right.partition();
    return std::lexicographical_compare(first.begin(), first.end(), second.begin(), second.end(),
                                        [](const Bitmask* a, const Bitmask* b) { return samples_precede(*a, *b); });
}

std::vector<const Model*> ordered_models(const std::unordered_set<Model>& models) {
    std::vector<const Model*> ordered;
    ordered.reserve(models.size());
    for (const Model& model : models) ordered.push_back(&model);
    std::sort(ordered.begin(), ordered.end(), [](const Model* a, const Model* b) { return ModelOrder()(*a, *b); });
    return ordered;
}

void Model::to_json(json& node) const {
    _to_json(node);
    decode_json(node);
    if (Configuration::non_binary) summarize(node);
}

void Model::_to_json(json& node) const {
    if (terminal) {
        node["prediction"] = std::stoi(label);
        node["loss"] = static_cast<double>(leaf_loss);
        node["complexity"] = static_cast<double>(Configuration::regularization);
        return;
    }
    node["feature"] = binary_feature;
    node["false"] = nullptr;
    node["true"] = nullptr;
    negative->_to_json(node["false"]);
    positive->_to_json(node["true"]);
}

void Model::decode_json(json& node) const {
    if (!node.is_object()) return;
    const Encoder& encoder = State::dataset.encoder;
    if (node.contains("prediction")) {
        std::string name;
        encoder.header(name);
        node["name"] = name;
        return;
    }
    if (!node.contains("feature")) return;

    const unsigned int binary = node["feature"].get<unsigned int>();
    unsigned int column = 0;
    std::string type, relation, reference, name;
    encoder.decode(binary, &column);
    encoder.encoding(binary, type, relation, reference);
    encoder.header(column, name);
    node["feature"] = column;
    node["name"] = name;
    node["relation"] = relation;
    // The branch that takes missing values, named on every split of a column that had some in training.
    if (encoder.optionality[column]) { node["missing"] = encoder.missing_passes(binary) ? "true" : "false"; }
    // The JSON type follows the reference text alone, not the column type.
    if (Encoder::test_integral(reference)) {
        node["type"] = "integral";
        node["reference"] = static_cast<std::int64_t>(std::strtoll(reference.c_str(), nullptr, 10));
    } else if (Encoder::test_rational(reference)) {
        node["type"] = "rational";
        node["reference"] = std::strtod(reference.c_str(), nullptr);
    } else {
        node["type"] = "categorical";
        node["reference"] = reference;
    }
    decode_json(node["false"]);
    decode_json(node["true"]);
}

namespace {

bool numeric_type(const json& node) {
    const std::string type = node.value("type", "");
    return type == "integral" || type == "rational";
}

// The two branches of one decoded split: values at or above the reference (or
// equal to it) lead to "true", all others to "false"; the branch that takes missing
// values, on a column that had some, says so with "missing": true.
json binary_branches(const json& node) {
    json first = {{"then", node.value("true", json())}};
    json second = {{"then", node.value("false", json())}};
    if (node.contains("missing")) { (node["missing"] == "true" ? first : second)["missing"] = true; }
    const json reference = node.value("reference", json());
    if (numeric_type(node)) {
        first["in"] = json::array({reference, nullptr});
        second["in"] = json::array({nullptr, reference});
    } else if (node.value("type", "") == "categorical") {
        first["in"] = reference;
        second["in"] = "default";
    }
    return json::array({first, second});
}

json branch(const json& in, const json& then, bool takes_missing) {
    json result = {{"then", then}};
    if (!in.is_null()) result["in"] = in;
    if (takes_missing) result["missing"] = true;
    return result;
}

}  // namespace

// A column of the "Categorical" type may hold texts that read as numbers, so a
// chain on one column can mix splits whose "in" are intervals with splits whose
// "in" are values. Each branch keeps the "in" its own split wrote: an interval is
// narrowed by the parent's interval only when both are intervals; a value (or
// "default") is never narrowed, and a value parent lists its child's intervals
// unchanged. The merged node keeps the parent's "type".
void Model::summarize(json& node) const {
    if (!node.is_object() || !node.contains("feature")) return;
    summarize(node["true"]);
    summarize(node["false"]);

    const bool numeric = numeric_type(node);
    const json branches = binary_branches(node);
    for (const char* key : {"reference", "relation", "true", "false", "missing"}) node.erase(key);

    json flattened = json::array();
    for (const json& outer : branches) {
        const json outer_in = outer.value("in", json());
        const json& then = outer["then"];
        const bool same_column = then.is_object() && then.contains("feature") && then["feature"] == node["feature"] &&
                                 then.contains("children") && then["children"].is_array();
        if (!same_column) {
            flattened.push_back(branch(outer_in, then, outer.contains("missing")));
            continue;
        }
        // missing values reach the inner branches only through the outer branch that takes them
        const bool takes_missing = outer.contains("missing");
        for (const json& inner : then["children"]) {
            json inner_in = inner.value("in", json());
            if (numeric && inner_in.is_array() && outer_in.is_array()) {
                json bounds = outer_in;
                intersect(bounds, inner_in);
            }
            flattened.push_back(branch(inner_in, inner["then"], takes_missing && inner.contains("missing")));
        }
    }
    node["children"] = flattened;
}

void Model::intersect(json& bounds, json& interval) const {
    for (json* pair : {&bounds, &interval}) {
        while (pair->size() < 2) pair->push_back(nullptr);
    }
    json& lower = interval[0];
    json& upper = interval[1];
    if (bounds[0].is_number()) {
        if (!lower.is_number() || !(bounds[0] < lower)) lower = bounds[0];
    }
    if (bounds[1].is_number()) {
        if (!upper.is_number() || !(upper < bounds[1])) upper = bounds[1];
    }
}

void Model::serialize(std::string& text, int spacing) const {
    json node = json::object();
    to_json(node);
    text = spacing > 0 ? node.dump(spacing) : node.dump();
}
