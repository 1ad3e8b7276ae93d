#ifndef TOVIK_MODEL_HPP
#define TOVIK_MODEL_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "bitmask.hpp"

// One node of a decision tree found by the search: a leaf standing for a set of
// samples with that set's loss, or a binary split on one binary feature with two
// subtrees. Subtrees and leaf sample sets are shared, never cloned, so one subtree
// may hang under several candidate trees. Nodes are immutable once built.
//
// Two trees are the same model when their leaves part the samples into the same
// sets, whatever features they split on, in whichever order the leaves stand and
// at whichever depth: they predict alike on every training sample, so a second
// one is no alternative. hash(), operator== and ModelOrder compare exactly that.
class Model {
public:
    // A leaf over the given samples; takes the next sequence number as its label.
    explicit Model(std::shared_ptr<Bitmask> capture_set);
    // A split on `binary_feature`: `negative` for feature value 0, `positive` for 1.
    Model(unsigned int binary_feature, std::shared_ptr<Model> negative, std::shared_ptr<Model> positive);

    // Totals over the leaves, summed in single precision.
    float loss() const;
    float complexity() const;

    // Appends the capture sets of all leaves in tree order.
    void partitions(std::vector<Bitmask*>& sets) const;
    void _partitions(std::vector<Bitmask*>& sets) const;
    // The leaves' capture sets ordered by their samples alone (no two leaves of a tree share a sample):
    // the tree's partition, the one form in which trees are compared.
    std::vector<const Bitmask*> partition() const;

    // Hash and equality of the partitions.
    std::size_t hash() const;
    bool operator==(const Model& other) const;
    bool operator!=(const Model& other) const { return !(*this == other); }

    // The tree's JSON object: structure, decoding into source columns and, with
    // non_binary on, the multiway summary.
    void to_json(nlohmann::json& node) const;
    // Structure in binary-feature terms.
    void _to_json(nlohmann::json& node) const;
    // Replaces binary features by their source columns, relations and references.
    void decode_json(nlohmann::json& node) const;
    // Turns decoded splits into multiway nodes, merging chains on one column.
    void summarize(nlohmann::json& node) const;
    // Narrows `interval` ([lower, upper], null meaning unbounded) by `bounds`.
    void intersect(nlohmann::json& bounds, nlohmann::json& interval) const;
    // The JSON text of to_json, indented by `spacing` spaces, or on one line when 0.
    void serialize(std::string& text, int spacing) const;

    // Sequence number of the next leaf; never reset, so it grows across trainings.
    static int leaf_num;

    bool terminal = false;
    unsigned int binary_feature = 0;
    std::shared_ptr<Model> negative;
    std::shared_ptr<Model> positive;
    std::string label;
    float leaf_loss = 0.0f;
    float leaf_complexity = 0.0f;
    std::shared_ptr<Bitmask> capture_set;
};

namespace std {

template <>
struct hash<Model> {
    size_t operator()(const Model& model) const { return model.hash(); }
};

}  // namespace std

// Hash and equality of model pointers by the pointed-to tree, for sets of candidates.
struct ModelPointerHash {
    std::size_t operator()(const std::shared_ptr<Model>& model) const { return model->hash(); }
};

struct ModelPointerEqual {
    bool operator()(const std::shared_ptr<Model>& left, const std::shared_ptr<Model>& right) const {
        return *left == *right;
    }
};

// A total order on partitions, under which equal models are equivalent: the
// partitions' sets compared one by one by their samples (Bitmask order, depth
// budget ignored), a partition whose list is a prefix of another's first. Used
// wherever a set of models is walked, so results never depend on hash-set
// layout, insertion order or the number of workers.
struct ModelOrder {
    bool operator()(const Model& left, const Model& right) const;
    bool operator()(const std::shared_ptr<Model>& left, const std::shared_ptr<Model>& right) const {
        return (*this)(*left, *right);
    }
};

// The members of a result set in ModelOrder: the order in which trees are
// rendered, and the first of them is the model the driver reports.
std::vector<const Model*> ordered_models(const std::unordered_set<Model>& models);

#endif
