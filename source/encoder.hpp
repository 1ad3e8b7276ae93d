#ifndef TOVIK_ENCODER_HPP
#define TOVIK_ENCODER_HPP

#include <array>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bitmask.hpp"
#include "csv_table.hpp"

// Reads CSV text into typed columns and turns them into binary features:
// one bit set per row over an ordered table of threshold and equality tests,
// plus the numeric value of every row's last field (the survival time).
// The table lists the time's tests too (one per distinct time), but a row's set
// stops before them: the time is read as a number, and a set as wide as the
// distinct times would cost a bit per row and time for nothing.
class Encoder {
public:
    using Table = CsvTable;
    // A check of the tokenized and typed text, run before binarization; it throws to reject the text.
    using TableCheck = std::function<void(const Encoder&, const Table&)>;
    // Run once the binary features are listed and before any row is binarized; it throws to stop there.
    using BinarizationCheck = std::function<void(const Encoder&)>;
    // One binary feature: its source column, the (type, relation, reference) texts of its test, and the side
    // a missing value takes: it fails the test (the "false" side) unless `missing_passes`.
    struct Encoding {
        unsigned int column;
        std::array<std::string, 3> test;
        bool missing_passes = false;
    };

    Encoder();
    // Tokenizes, types and binarizes the whole text; `check` (when given) vets the text before binarization, and
    // `before_binarization` the binary features listed. Once the fit's time limit passes during binarization,
    // the features are dropped (see drop_features).
    explicit Encoder(std::istream& input, const TableCheck& check = nullptr,
                     const BinarizationCheck& before_binarization = nullptr);
    // The same for text that the caller holds, read in place: it must outlive the constructor only.
    explicit Encoder(std::string_view text, const TableCheck& check = nullptr,
                     const BinarizationCheck& before_binarization = nullptr);

    // Splits the text into `rows` (which keeps the stream's text, or views `text`) and takes the header.
    void tokenize(std::istream& input, Table& rows);
    void tokenize(std::string_view text, Table& rows);
    // Types the columns and counts their values, once per distinct text; once the fit's time limit passes, the
    // features not yet typed are left out (Redundant), the event and time columns never.
    void parse(const Table& rows);
    // Lists the binary features; supervised threshold placement reads the training rows.
    void build(const Table& rows);
    void encode(const Table& rows, std::vector<Bitmask>& out) const;
    // Lists no binary feature any more, only the event and the time, and forgets the binarized rows: what is
    // left of a fit whose time ran out before its features were ready is the single leaf.
    void drop_features();

    // True for the texts that stand for a missing value.
    static bool missing(std::string_view text);
    static bool test_integral(std::string_view text);
    static bool test_rational(std::string_view text);
    // A number as written in data: what strtod reads whole, without leading blanks or hexadecimal forms.
    static bool test_decimal(std::string_view text);

    // Round to precision_limit significant digits (at most 17, what a double carries).
    float limit_precision(float value) const;
    std::int64_t limit_precision(std::int64_t value) const;
    void limit_precision(std::vector<std::set<std::string>>& column_values) const;
    void limit_precision(std::vector<std::map<std::string, unsigned int>>& column_counts) const;

    unsigned int samples() const;
    unsigned int features() const;
    unsigned int targets() const;
    const std::vector<float>& read_numerical_targets() const;
    std::set<std::string> get_target_values() const;
    std::vector<float> get_weights() const;

    const std::vector<Bitmask>& read_binary_rows() const;
    unsigned int binary_features() const;
    unsigned int binary_targets() const;
    void decode(unsigned int index, unsigned int* column) const;
    void encoding(unsigned int index, std::string& type, std::string& relation, std::string& reference) const;
    // True when a missing value passes the test of entry `index` (takes its "true" side).
    bool missing_passes(unsigned int index) const;
    void header(std::string& name) const;
    void header(unsigned int index, std::string& name) const;
    void target_type(std::string& type) const;
    void target_value(unsigned int index, std::string& value) const;

    std::vector<std::pair<unsigned int, unsigned int>> threshold_ranges;
    std::vector<std::string> names;
    unsigned int sample_count = 0;
    unsigned int column_count = 0;
    unsigned int binary_column_count = 0;
    unsigned int binary_target_count = 0;
    std::vector<float> weights;
    std::vector<std::set<std::string>> values;
    // How many present fields of each numeric column hold each of its values (the keys are `values`).
    std::vector<std::map<std::string, unsigned int>> value_counts;
    std::vector<unsigned int> cardinalities;
    std::vector<bool> optionality;
    std::vector<std::string> types;
    std::vector<Encoding> encodings;
    // One set per row over the entries before the time's (the features' and the event's).
    std::vector<Bitmask> binary_rows;
    std::vector<float> numerical_targets;

    // How the entries of one column test a field: ">=" on integers or decimals, or "==" on the text.
    enum class TestKind { integral, rational, equality };

private:
    // The contiguous entries [first, end) of one source column that send missing values to the same side.
    struct ColumnEntries {
        unsigned int column;
        unsigned int first;
        unsigned int end;
        TestKind kind;
        bool missing_passes;
    };

    // What a field sets among the entries of one run, for each distinct text of the run's column.
    struct RunEffect;

    // Types, checks, lists the features of and binarizes the split text (what the constructors share).
    void binarize(const Table& rows, const TableCheck& check, const BinarizationCheck& before_binarization);
    void take_header(const Table& rows);
    void type_column(const Table& rows, unsigned int column);
    RunEffect effect_of(const Table& rows, const ColumnEntries& span) const;
    struct Placement;

    void add_entries(unsigned int column, const Placement* placement);
    void add_integral_thresholds(unsigned int column, const Placement* placement);
    void add_rational_thresholds(unsigned int column, const Placement* placement);
    // The splits between adjacent distinct values (`numbers`, held by `counts` present fields) that a column
    // with more candidates than max_thresholds keeps: quantile placement without `placement`, else supervised
    // placement, which reads each field through `value`.
    template <typename Number, typename Read>
    std::vector<std::size_t> kept_cuts(unsigned int column, const std::vector<Number>& numbers,
                                       const std::vector<unsigned int>& counts, Read value,
                                       const Placement* placement) const;
    // Repeats the entries [first, end) with missing values on their "true" side, except those that pass every row.
    void add_missing_variants(unsigned int first, unsigned int end);
    // A column's value as precision limiting writes it.
    std::string limited_text(const std::string& type, const std::string& text) const;
    void print_summary() const;
};

#endif
