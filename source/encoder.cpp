// Encoder: infers every column's type from the fields that the CSV table (csv_table.cpp)
// splits, and binarizes the columns into an ordered table of tests with one bit set per row.
// The data set (dataset.cpp) and the reference labels (reference.cpp) build one
// from their text; model output reads the table back through decode/encoding.

#include "encoder.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "budget.hpp"
#include "configuration.hpp"

namespace {

// The text that "%f" gives for a value, as used for rational thresholds and rounded values.
std::string fixed_text(double value) {
    const int needed = std::snprintf(nullptr, 0, "%f", value);
    std::string text(static_cast<std::size_t>(needed), '\0');
    std::snprintf(&text[0], text.size() + 1, "%f", value);
    return text;
}

// The value of a text that passed Encoder::test_integral: exact, since such a text fits 64 bits.
std::int64_t read_integral(const std::string& text) {
    return static_cast<std::int64_t>(std::strtoll(text.c_str(), nullptr, 10));
}

// True when a text of sign and digits names a value that a 64-bit integer holds: always so with at most 18
// digits (below 10^18 < 2^63), which spares most texts a conversion.
bool fits_64_bits(std::string_view text) {
    const std::size_t digits = text.size() - ((text[0] == '+' || text[0] == '-') ? 1 : 0);
    if (digits <= 18) { return true; }
    const std::string terminated(text);
    errno = 0;
    std::strtoll(terminated.c_str(), nullptr, 10);
    return errno != ERANGE;
}

double read_rational(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

Encoder::TestKind kind_of(const std::string& type) {
    if (type == "Integral") { return Encoder::TestKind::integral; }
    if (type == "Rational") { return Encoder::TestKind::rational; }
    return Encoder::TestKind::equality;
}

// The distinct values of a numeric column in ascending order, with how many present fields hold each.
template <typename Number>
struct Tally {
    std::vector<Number> numbers;
    std::vector<unsigned int> counts;
};

template <typename Number, typename Read>
Tally<Number> tally_of(const std::map<std::string, unsigned int>& text_counts, Read read) {
    std::map<Number, unsigned int> merged;
    for (const auto& entry : text_counts) { merged[read(entry.first)] += entry.second; }
    Tally<Number> tally;
    for (const auto& entry : merged) {
        tally.numbers.push_back(entry.first);
        tally.counts.push_back(entry.second);
    }
    return tally;
}

// True when a column with this many candidate thresholds keeps them all.
bool keeps_every_threshold(std::size_t candidates) {
    return Configuration::max_thresholds == 0 || candidates <= Configuration::max_thresholds;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The splits kept among a column's distinct values in ascending order, given how many samples hold each:
// index j stands for the split between value j and value j + 1, which leaves below[j] of the n samples
// under it. For i = 1..k, the split kept is the one whose below[j] is nearest to i n / (k + 1); repeats are
// dropped. Equal values thus never fall on both sides of a split, and densely populated ranges get more splits.
// A tie is between two neighbouring splits (below grows strictly, so the distance to a target falls, then
// rises); the one nearer the middle target n / 2 is kept, and both when the target is the middle itself.
// Reversing the order of the values (negating a column) maps target i to target k + 1 - i and the splits
// onto each other, ties and their choice included, so the same splits are kept. Target i for k is target 2i
// for 2k + 1, on the same side of the middle, so the splits kept for k are among those kept for 2k + 1.
// Only called with k below the number of distinct values (so below the number of samples, itself below
// 2^32): every product here stays under 2^64.
std::vector<std::size_t> quantile_cuts(const std::vector<unsigned int>& counts, std::uint64_t k) {
    std::vector<std::uint64_t> below;
    std::uint64_t samples = 0;
    for (std::size_t value = 0; value < counts.size(); ++value) {
        samples += counts[value];
        if (value + 1 < counts.size()) { below.push_back(samples); }
    }
    std::vector<std::size_t> cuts;
    if (below.empty()) { return cuts; }
    // Distances are scaled by k + 1 to stay in integers; targets grow with i, so the nearest split only moves up.
    std::size_t cut = 0;
    const auto keep = [&](std::size_t j) {
        if (cuts.empty() || cuts.back() != j) { cuts.push_back(j); }
    };
    for (std::uint64_t i = 1; i <= k; ++i) {
        const std::uint64_t target = i * samples;
        const auto off = [&](std::size_t j) { return distance(below[j] * (k + 1), target); };
        while (cut + 1 < below.size() && off(cut + 1) < off(cut)) { ++cut; }
        const bool tie = cut + 1 < below.size() && off(cut + 1) == off(cut);
        // 2i against k + 1 places target i below, at or above the middle
        if (tie && 2 * i <= k + 1) {
            if (2 * i == k + 1) { keep(cut); }
            ++cut;
        }
        keep(cut);
    }
    return cuts;
}

// Weighing a candidate split of a bucket of supervised placement reads each of its rows once. A bucket of r rows
// weighs every split between its values, or, when there are more than max(supervised_candidates,
// supervised_work / r), that many of them picked by quantile_cuts: weighing a bucket then reads at most about
// supervised_work rows, or 64 per row, whatever the number of values.
constexpr std::uint64_t supervised_candidates = 64;
constexpr std::uint64_t supervised_work = std::uint64_t{1} << 22;

// The survival data of the training rows as a Kaplan–Meier leaf's loss over the whole follow-up reads it: each
// row's position on the grid of distinct times and its event, and over the grid the censoring weights
// w_k = 1/G(t_k) (G estimated on every row, 0 where it reaches 0) and the widths D_k = t_(k+1) - t_k of its steps,
// as prefix sums. The loss is the trainer's leaf loss without a horizon times N (t_last - t_0), a factor no
// comparison needs.
class SurvivalGrid {
public:
    SurvivalGrid(const std::vector<float>& times, const std::vector<char>& events)
        : points(times), position(times.size()), event(events) {
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        const std::size_t size = points.size();
        std::vector<double> members(size, 0.0);
        std::vector<double> censored(size, 0.0);
        for (std::size_t row = 0; row < times.size(); ++row) {
            position[row] = static_cast<unsigned int>(std::lower_bound(points.begin(), points.end(), times[row])
                                                      - points.begin());
            members[position[row]] += 1.0;
            if (events[row] == 0) { censored[position[row]] += 1.0; }
        }
        weight.assign(size, 0.0);
        double at_risk = static_cast<double>(times.size());
        double uncensored = 1.0;
        for (std::size_t k = 0; k < size; ++k) {
            uncensored *= 1.0 - censored[k] / at_risk;
            at_risk -= members[k];
            if (uncensored > 0.0) { weight[k] = 1.0 / uncensored; }
        }
        width_sum.assign(size, 0.0);
        weighted_width_sum.assign(size, 0.0);
        for (std::size_t k = 0; k + 1 < size; ++k) {
            const double width = static_cast<double>(points[k + 1]) - static_cast<double>(points[k]);
            width_sum[k + 1] = width_sum[k] + width;
            weighted_width_sum[k + 1] = weighted_width_sum[k] + width * weight[k];
        }
    }

    unsigned int last() const { return static_cast<unsigned int>(points.size() - 1); }

    std::vector<float> points;
    std::vector<unsigned int> position;
    std::vector<char> event;
    std::vector<double> weight;
    std::vector<double> width_sum;           // sum of D_l over l < k
    std::vector<double> weighted_width_sum;  // sum of D_l w_l over l < k
};

// The loss of one Kaplan–Meier leaf, fed its rows in ascending time:
//   sum_k D_k (1 - S_k)^2 w_k #{i: t_i > t_k} + sum_(i an event) w_(t_i) sum_(k >= t_i) D_k S_k^2.
// S and the rows still at risk change only at the leaf's own times, so each stretch between two of them adds
// its share through the prefix sums: O(1) per row.
class LeafLoss {
public:
    LeafLoss(const SurvivalGrid& grid, std::size_t rows) : grid(grid), at_risk(static_cast<double>(rows)) {}

    void add(unsigned int time, bool event) {
        if (count > 0 && time != current) { close(time); }
        current = time;
        count += 1.0;
        if (event) { deaths += 1.0; }
    }

    double total() {
        if (count > 0) { close(grid.last()); }
        return loss;
    }

private:
    // Ends the group of rows at `current`; the leaf's next time (or the grid's end) is `next`.
    void close(unsigned int next) {
        survival *= 1.0 - deaths / at_risk;
        events_weight += deaths * grid.weight[current];
        at_risk -= count;
        const double alive = (1.0 - survival) * (1.0 - survival) * at_risk
                             * (grid.weighted_width_sum[next] - grid.weighted_width_sum[current]);
        const double dead = survival * survival * events_weight * (grid.width_sum[next] - grid.width_sum[current]);
        loss += alive + dead;
        count = 0.0;
        deaths = 0.0;
    }

    const SurvivalGrid& grid;
    double at_risk;
    double survival = 1.0;
    double events_weight = 0.0;
    double loss = 0.0;
    unsigned int current = 0;
    double count = 0.0;
    double deaths = 0.0;
};

// A present field of the column being placed: the index of its value among the column's distinct values and
// its row's position on the time grid.
struct PlacedRow {
    std::size_t value;
    unsigned int time;
    bool event;
};

// A range [low, high] of a column's distinct values, with its rows in ascending time, its loss as one leaf,
// and its best split: the splits (one, or two that mirror each other) and what they gain.
struct Bucket {
    std::size_t low;
    std::size_t high;
    std::vector<PlacedRow> rows;
    std::vector<std::size_t> best;
    double gain = 0.0;
};

double leaf_loss(const SurvivalGrid& grid, const std::vector<PlacedRow>& rows) {
    LeafLoss leaf(grid, rows.size());
    for (const PlacedRow& row : rows) { leaf.add(row.time, row.event); }
    return leaf.total();
}

// The loss of the bucket's rows split into values <= cut and values > cut, as two leaves.
double split_loss(const SurvivalGrid& grid, const Bucket& bucket, std::size_t cut, std::size_t below) {
    LeafLoss low(grid, below);
    LeafLoss high(grid, bucket.rows.size() - below);
    for (const PlacedRow& row : bucket.rows) { (row.value <= cut ? low : high).add(row.time, row.event); }
    return low.total() + high.total();
}

// Finds the bucket's best split: the largest gain in loss among the splits that leave at least `least` rows on
// each side (among the candidates that supervised_work allows). Of equal gains, the split nearer the
// middle of the bucket's rows; two that are as near (mirror images) are both kept. The gain is computed as
// whole - (low + high), whose sum does not depend on which side is which, so a column and its negation give
// bit for bit the same gains and keep the same splits.
void weigh(const SurvivalGrid& grid, const std::vector<unsigned int>& counts, std::uint64_t least, Bucket& bucket) {
    bucket.best.clear();
    const std::vector<unsigned int> inside(counts.begin() + static_cast<std::ptrdiff_t>(bucket.low),
                                           counts.begin() + static_cast<std::ptrdiff_t>(bucket.high) + 1);
    std::vector<std::size_t> candidates;
    const std::uint64_t most = std::max<std::uint64_t>(
        supervised_candidates, supervised_work / std::max<std::uint64_t>(bucket.rows.size(), 1));
    if (inside.size() - 1 > most) {
        candidates = quantile_cuts(inside, most);
    } else {
        for (std::size_t cut = 0; cut + 1 < inside.size(); ++cut) { candidates.push_back(cut); }
    }
    std::vector<std::uint64_t> below(inside.size(), 0);
    std::uint64_t rows = 0;
    for (std::size_t value = 0; value < inside.size(); ++value) { below[value] = (rows += inside[value]); }
    const double whole = leaf_loss(grid, bucket.rows);
    std::uint64_t best_balance = 0;
    for (const std::size_t candidate : candidates) {
        if (below[candidate] < least || rows - below[candidate] < least) { continue; }
        Budget::check_time();
        const std::size_t cut = bucket.low + candidate;
        const double gain = whole - split_loss(grid, bucket, cut, static_cast<std::size_t>(below[candidate]));
        const std::uint64_t balance = distance(2 * below[candidate], rows);
        if (bucket.best.empty() || gain > bucket.gain || (gain == bucket.gain && balance < best_balance)) {
            bucket.best = {cut};
            bucket.gain = gain;
            best_balance = balance;
        } else if (gain == bucket.gain && balance == best_balance) {
            bucket.best.push_back(cut);
        }
    }
}

// The buckets that the splits in `cuts` (ascending, inside the bucket) make of it, their rows in time order.
std::vector<Bucket> split_bucket(const Bucket& bucket, const std::vector<std::size_t>& cuts) {
    std::vector<Bucket> parts;
    std::size_t low = bucket.low;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t high = i < cuts.size() ? cuts[i] : bucket.high;
        Bucket part{low, high, {}, {}, 0.0};
        for (const PlacedRow& row : bucket.rows) {
            if (row.value >= low && row.value <= high) { part.rows.push_back(row); }
        }
        parts.push_back(std::move(part));
        low = high + 1;
    }
    return parts;
}

// The splits kept by supervised placement among a column's distinct values (counts as for quantile_cuts): a
// greedy partition of the column under the training loss of Kaplan–Meier leaves over the whole follow-up, whatever
// the horizon of the search's loss (the kept thresholds serve every node of the tree, and on held-out data the
// whole follow-up placed them better than the horizon). Starting from one bucket of
// every value, each step splits the bucket whose best split gains most, until k splits are kept or no bucket
// can be split with `least` rows on each side. Buckets whose best gains tie with the largest are split in the
// same step, and a step that would pass k splits is not taken; ties are thus settled the same way for a column
// and its negation, and at most k splits are kept. Steps are cheapest in the buckets last made, which the
// others keep their weighing from.
std::vector<std::size_t> supervised_cuts(const SurvivalGrid& grid, const std::vector<unsigned int>& counts,
                                         std::vector<PlacedRow> rows, std::uint64_t k, std::uint64_t least) {
    std::vector<Bucket> buckets;
    buckets.push_back({0, counts.size() - 1, std::move(rows), {}, 0.0});
    weigh(grid, counts, least, buckets.back());
    std::vector<std::size_t> cuts;
    for (;;) {
        const Bucket* leading = nullptr;
        for (const Bucket& bucket : buckets) {
            if (!bucket.best.empty() && (leading == nullptr || bucket.gain > leading->gain)) { leading = &bucket; }
        }
        if (leading == nullptr) { break; }
        const double gain = leading->gain;
        std::size_t added = 0;
        for (const Bucket& bucket : buckets) {
            if (!bucket.best.empty() && bucket.gain == gain) { added += bucket.best.size(); }
        }
        if (cuts.size() + added > k) { break; }
        std::vector<Bucket> next;
        for (Bucket& bucket : buckets) {
            if (bucket.best.empty() || bucket.gain != gain) {
                next.push_back(std::move(bucket));
                continue;
            }
            cuts.insert(cuts.end(), bucket.best.begin(), bucket.best.end());
            for (Bucket& part : split_bucket(bucket, bucket.best)) {
                weigh(grid, counts, least, part);
                next.push_back(std::move(part));
            }
        }
        buckets = std::move(next);
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// The present fields of a numeric column as supervised placement reads them, in ascending time: `value` reads a
// text as its column's tally does, and names one of the tally's numbers; each distinct text is read once.
template <typename Number, typename Read>
std::vector<PlacedRow> placed_rows(const Encoder::Table& rows, unsigned int column, const SurvivalGrid& grid,
                                   const std::vector<Number>& numbers, Read value) {
    constexpr std::size_t absent = ~std::size_t{0};
    std::vector<std::size_t> index_of;
    for (const CsvTable::Value& distinct : rows.values(column)) {
        const std::string_view text = rows.text_of(distinct);
        if (Encoder::missing(text)) {
            index_of.push_back(absent);
            continue;
        }
        const auto found = std::lower_bound(numbers.begin(), numbers.end(), value(std::string(text)));
        index_of.push_back(static_cast<std::size_t>(
            std::min(found - numbers.begin(), static_cast<std::ptrdiff_t>(numbers.size() - 1))));
    }
    std::vector<PlacedRow> placed;
    for (std::size_t row = 0; row < rows.rows(); ++row) {
        const std::size_t index = index_of[rows.id(row, column)];
        if (index == absent) { continue; }
        placed.push_back({index, grid.position[row], grid.event[row] != 0});
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const PlacedRow& left, const PlacedRow& right) { return left.time < right.time; });
    return placed;
}

// Sets bits [begin, end) of `bits`, a word at a time.
void set_bits(Bitmask& bits, unsigned int begin, unsigned int end) {
    constexpr unsigned int width = Bitmask::bits_per_block;
    bitblock* blocks = bits.data();
    const auto ones_from = [](unsigned int bit) { return ~bitblock(0) << bit; };
    while (begin < end) {
        const unsigned int block = begin / width;
        const unsigned int stop = std::min(end, (block + 1) * width);
        bitblock run = ones_from(begin % width);
        if (stop % width != 0) { run &= ~ones_from(stop % width); }
        blocks[block] |= run;
        begin = stop;
    }
}

void check_index(unsigned int index, std::size_t size) {
    if (index >= size) {
        char message[160];
        std::snprintf(message, sizeof(message),
                      "vector::_M_range_check: __n (which is %zu) >= this->size() (which is %zu)",
                      static_cast<std::size_t>(index), size);
        throw std::out_of_range(message);
    }
}

}  // namespace

// What supervised placement reads of the training rows: their fields and survival data.
struct Encoder::Placement {
    const Table& rows;
    SurvivalGrid grid;
};

Encoder::Encoder() = default;

Encoder::Encoder(std::istream& input, const TableCheck& check, const BinarizationCheck& before_binarization) {
    Table rows;
    tokenize(input, rows);
    binarize(rows, check, before_binarization);
}

Encoder::Encoder(std::string_view text, const TableCheck& check, const BinarizationCheck& before_binarization) {
    Table rows;
    tokenize(text, rows);
    binarize(rows, check, before_binarization);
}

void Encoder::binarize(const Table& rows, const TableCheck& check, const BinarizationCheck& before_binarization) {
    parse(rows);
    if (check) { check(*this, rows); }
    try {
        build(rows);
    } catch (const TimeRanOut&) {
        drop_features();
    }
    if (Configuration::weights.empty()) {
        weights.assign(sample_count, 1.0f);
    } else {
        weights = Configuration::weights;
    }
    if (before_binarization) { before_binarization(*this); }
    try {
        encode(rows, binary_rows);
    } catch (const TimeRanOut&) {
        drop_features();
        encode(rows, binary_rows);
    }
}

void Encoder::tokenize(std::istream& input, Table& rows) {
    rows.read(input);
    take_header(rows);
}

void Encoder::tokenize(std::string_view text, Table& rows) {
    rows.split(text);
    take_header(rows);
}

void Encoder::take_header(const Table& rows) {
    names = rows.header();
    column_count = rows.columns();
    sample_count = static_cast<unsigned int>(rows.rows());
}

// The event and time columns are typed first, then the features one column at a time while the fit's time
// lasts: once it has passed, the features not yet typed are left out with the others (see drop_features), and
// the fit is left with what its single leaf needs.
void Encoder::parse(const Table& rows) {
    values.assign(column_count, {});
    value_counts.assign(column_count, {});
    cardinalities.assign(column_count, 0);
    optionality.assign(column_count, false);
    types.assign(column_count, "Undefined");

    std::vector<unsigned int> column_order;
    for (unsigned int column = column_count >= 2 ? column_count - 2 : 0; column < column_count; ++column) {
        column_order.push_back(column);
    }
    for (unsigned int column = 0; column + 2 < column_count; ++column) { column_order.push_back(column); }
    bool features_typed = true;
    for (const unsigned int column : column_order) {
        if (column + 2 < column_count && Budget::out_of_time()) {
            features_typed = false;
            break;
        }
        type_column(rows, column);
    }

    if (Configuration::precision_limit != 0) {
        limit_precision(values);
        limit_precision(value_counts);
    }

    for (unsigned int i = 0; i < column_count; ++i) {
        cardinalities[i] = static_cast<unsigned int>(values[i].size());
        if (cardinalities[i] < 2 || (!features_typed && i + 2 < column_count)) {
            types[i] = "Redundant";
        } else if (cardinalities[i] == 2 && !optionality[i]) {
            types[i] = "Binary";
        }
    }
    types[column_count - 1] = "Categorical";

    // each distinct time is read once
    std::vector<float> time_of;
    for (const CsvTable::Value& time : rows.values(column_count - 1)) {
        time_of.push_back(static_cast<float>(read_rational(std::string(rows.text_of(time)))));
    }
    numerical_targets.resize(rows.rows());
    for (std::size_t row = 0; row < rows.rows(); ++row) {
        numerical_targets[row] = time_of[rows.id(row, column_count - 1)];
    }
}

// A column's type is the highest that one of its present texts demands, Integral < Rational < Categorical
// (Undefined without any): each distinct text is tested once, and listed in byte order, with its count in a
// numeric column (whose thresholds are placed by the counts).
void Encoder::type_column(const Table& rows, unsigned int column) {
    enum class Reading { undefined, integral, rational, categorical };
    Reading reading = Reading::undefined;
    std::vector<std::pair<std::string_view, unsigned int>> present;
    for (const CsvTable::Value& value : rows.values(column)) {
        const std::string_view text = rows.text_of(value);
        if (missing(text)) {
            optionality[column] = true;
            continue;
        }
        if (reading != Reading::categorical) {
            const Reading demanded = test_integral(text)   ? Reading::integral
                                     : test_rational(text) ? Reading::rational
                                                           : Reading::categorical;
            reading = std::max(reading, demanded);
        }
        present.emplace_back(text, value.count);
    }
    static const char* const names_of_readings[] = {"Undefined", "Integral", "Rational", "Categorical"};
    types[column] = names_of_readings[static_cast<int>(reading)];
    std::sort(present.begin(), present.end());
    const bool numeric = reading == Reading::integral || reading == Reading::rational;
    for (const auto& [text, count] : present) {
        values[column].emplace_hint(values[column].end(), text);
        if (numeric) { value_counts[column].emplace_hint(value_counts[column].end(), text, count); }
    }
}

// Every distinct text is asked, so the length rules out nearly all of them before any text is compared.
bool Encoder::missing(std::string_view text) {
    switch (text.size()) {
        case 0:
            return true;
        case 2:
            return text == "NA" || text == "na";
        case 3:
            return text == "NaN";
        case 4:
            return text == "NULL" || text == "null" || text == "Null";
        default:
            return false;
    }
}

// An integer beyond 64 bits is not integral here: its column is read as decimals rather than wrapped.
bool Encoder::test_integral(std::string_view text) {
    std::size_t position = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (position >= text.size()) { return false; }
    for (; position < text.size(); ++position) {
        if (text[position] < '0' || text[position] > '9') { return false; }
    }
    return fits_64_bits(text);
}

bool Encoder::test_rational(std::string_view text) {
    std::size_t position = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (position >= text.size()) { return false; }
    bool point_seen = false;
    for (; position < text.size(); ++position) {
        const char character = text[position];
        if (character == '.') {
            const bool last = position + 1 == text.size();
            if (point_seen || (!last && (text[position + 1] < '0' || text[position + 1] > '9'))) { return false; }
            point_seen = true;
        } else if (character < '0' || character > '9') {
            return false;
        }
    }
    return true;
}

bool Encoder::test_decimal(std::string_view text) {
    // sign, digits and a point, with a digit among them, is such a number: told without a conversion
    if (test_rational(text) && text.find_first_of("0123456789") != std::string_view::npos) { return true; }
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0
        || text.find_first_of("xX") != std::string_view::npos) {
        return false;
    }
    const std::string terminated(text);
    char* end = nullptr;
    std::strtod(terminated.c_str(), &end);
    return end != terminated.c_str() && *end == '\0';
}

// Rounds half away from zero in double arithmetic; precision_limit is at most 17 digits, so the scaling
// bounds stay finite and a float value keeps every digit it has.
float Encoder::limit_precision(float value) const {
    if (value == 0.0f || std::isinf(value)) { return value; }
    const double digits = static_cast<double>(Configuration::precision_limit);
    const double high = std::pow(10.0, digits);
    const double low = std::pow(10.0, digits - 1.0);
    double magnitude = std::fabs(static_cast<double>(value));
    int exponent = 0;
    while (magnitude >= high) {
        magnitude = magnitude / 10.0;
        ++exponent;
    }
    while (magnitude < low) {
        magnitude = magnitude * 10.0;
        --exponent;
    }
    magnitude = std::round(magnitude) * std::pow(10.0, static_cast<double>(exponent));
    return static_cast<float>(value < 0.0f ? -magnitude : magnitude);
}

// Exact integer rounding, half away from zero; a value whose rounding would leave the 64-bit range is kept.
std::int64_t Encoder::limit_precision(std::int64_t value) const {
    const unsigned int digits = Configuration::precision_limit;
    if (value == 0 || digits == 0) { return value; }
    const bool negative = value < 0;
    const std::uint64_t magnitude = negative ? 0u - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    unsigned int length = 0;
    for (std::uint64_t rest = magnitude; rest != 0; rest /= 10) { ++length; }
    if (length <= digits) { return value; }
    std::uint64_t scale = 1;
    for (unsigned int k = digits; k < length; ++k) { scale *= 10; }
    std::uint64_t kept = magnitude / scale;
    const std::uint64_t dropped = magnitude % scale;
    if (dropped >= scale - dropped) { ++kept; }
    const std::uint64_t largest = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (kept > largest / scale) { return value; }
    const std::uint64_t rounded = kept * scale;
    if (!negative) { return static_cast<std::int64_t>(rounded); }
    return -static_cast<std::int64_t>(rounded - 1) - 1;
}

std::string Encoder::limited_text(const std::string& type, const std::string& text) const {
    if (type == "Integral") { return std::to_string(limit_precision(read_integral(text))); }
    return fixed_text(static_cast<double>(limit_precision(static_cast<float>(read_rational(text)))));
}

void Encoder::limit_precision(std::vector<std::set<std::string>>& column_values) const {
    for (std::size_t column = 0; column < column_values.size(); ++column) {
        const std::string& type = types[column];
        if (type != "Integral" && type != "Rational") { continue; }
        std::set<std::string> rounded;
        for (const std::string& text : column_values[column]) { rounded.insert(limited_text(type, text)); }
        column_values[column] = std::move(rounded);
    }
}

// Values that round to one text pool their counts.
void Encoder::limit_precision(std::vector<std::map<std::string, unsigned int>>& column_counts) const {
    for (std::size_t column = 0; column < column_counts.size(); ++column) {
        const std::string& type = types[column];
        if (type != "Integral" && type != "Rational") { continue; }
        std::map<std::string, unsigned int> rounded;
        for (const auto& entry : column_counts[column]) { rounded[limited_text(type, entry.first)] += entry.second; }
        column_counts[column] = std::move(rounded);
    }
}

unsigned int Encoder::samples() const { return sample_count; }

unsigned int Encoder::features() const { return column_count - 1; }

unsigned int Encoder::targets() const { return 1; }

const std::vector<float>& Encoder::read_numerical_targets() const { return numerical_targets; }

std::set<std::string> Encoder::get_target_values() const { return values[column_count - 1]; }

std::vector<float> Encoder::get_weights() const { return weights; }

void Encoder::build(const Table& rows) {
    encodings.clear();
    threshold_ranges.clear();
    std::unique_ptr<const Placement> placement;
    if (Configuration::threshold_placement == "supervised" && column_count >= 2 && rows.rows() != 0) {
        const std::string& event_text = *values[column_count - 2].rbegin();
        std::vector<char> is_event;
        for (const CsvTable::Value& value : rows.values(column_count - 2)) {
            is_event.push_back(rows.text_of(value) == event_text ? 1 : 0);
        }
        std::vector<char> events(rows.rows());
        for (std::size_t row = 0; row < rows.rows(); ++row) { events[row] = is_event[rows.id(row, column_count - 2)]; }
        placement.reset(new Placement{rows, SurvivalGrid(numerical_targets, events)});
    }
    for (unsigned int column = 0; column < column_count; ++column) { add_entries(column, placement.get()); }
    binary_column_count = static_cast<unsigned int>(encodings.size());
    binary_target_count = 0;
    for (const Encoding& entry : encodings) {
        if (entry.column == column_count - 1) { ++binary_target_count; }
    }
    if (Configuration::verbose) { print_summary(); }
}

// A column's entries send missing values to the "false" side; with choose_missing_side, a column that has
// missing values repeats them after, sending missing values to the "true" side. Each run of thresholds is a
// range of its own, whose negative sides nest.
void Encoder::add_entries(unsigned int column, const Placement* placement) {
    const std::string& type = types[column];
    const std::set<std::string>& texts = values[column];
    const bool numeric = type == "Integral" || type == "Rational";
    const auto first = static_cast<unsigned int>(encodings.size());
    if (type == "Binary") {
        encodings.push_back({column, {type, "==", *texts.rbegin()}});
    } else if (type == "Categorical") {
        for (const std::string& text : texts) { encodings.push_back({column, {type, "==", text}}); }
    } else if (type == "Integral") {
        add_integral_thresholds(column, placement);
    } else if (type == "Rational") {
        add_rational_thresholds(column, placement);
    }
    const auto end = static_cast<unsigned int>(encodings.size());
    if (numeric) { threshold_ranges.emplace_back(first, end); }
    if (Configuration::choose_missing_side && optionality[column] && first != end) {
        add_missing_variants(first, end);
        if (numeric) { threshold_ranges.emplace_back(end, static_cast<unsigned int>(encodings.size())); }
    }
}

// A variant passes every row when its test passes every present value: that is "x >= the least value" on
// an integral column (a decimal column's thresholds lie between its values, and an equality test passes
// every value only in a column of one value, which has no entries).
void Encoder::add_missing_variants(unsigned int first, unsigned int end) {
    const unsigned int column = encodings[first].column;
    const bool integral = kind_of(types[column]) == TestKind::integral;
    std::int64_t least = 0;
    if (integral) {
        least = read_integral(*values[column].begin());
        for (const std::string& text : values[column]) { least = std::min(least, read_integral(text)); }
    }
    for (unsigned int j = first; j < end; ++j) {
        Encoding variant = encodings[j];
        if (integral && read_integral(variant.test[2]) <= least) { continue; }
        variant.missing_passes = true;
        encodings.push_back(std::move(variant));
    }
}

// Every value v makes a threshold "x >= v" (the smallest one parts only the missing fields from the rest),
// in byte order of the texts. A column with more than max_thresholds of them keeps "x >= b" for each
// split between adjacent values a < b that the placement keeps, in ascending order.
void Encoder::add_integral_thresholds(unsigned int column, const Placement* placement) {
    const std::set<std::string>& texts = values[column];
    if (keeps_every_threshold(texts.size())) {
        for (const std::string& text : texts) {
            encodings.push_back({column, {"Integral", ">=", std::to_string(read_integral(text))}});
        }
        return;
    }
    const Tally<std::int64_t> tally = tally_of<std::int64_t>(value_counts[column], read_integral);
    const auto value = [this](const std::string& text) {
        return Configuration::precision_limit != 0 ? limit_precision(read_integral(text)) : read_integral(text);
    };
    for (const std::size_t cut : kept_cuts(column, tally.numbers, tally.counts, value, placement)) {
        encodings.push_back({column, {"Integral", ">=", std::to_string(tally.numbers[cut + 1])}});
    }
}

// Thresholds sit halfway between adjacent distinct values; a column with more than max_thresholds of them
// keeps those of the splits that the placement keeps.
void Encoder::add_rational_thresholds(unsigned int column, const Placement* placement) {
    const Tally<float> tally = tally_of<float>(
        value_counts[column], [](const std::string& text) { return static_cast<float>(read_rational(text)); });
    std::vector<std::size_t> cuts;
    if (keeps_every_threshold(tally.numbers.size() - 1)) {
        for (std::size_t cut = 0; cut + 1 < tally.numbers.size(); ++cut) { cuts.push_back(cut); }
    } else {
        const auto value = [this](const std::string& text) {
            return static_cast<float>(
                read_rational(Configuration::precision_limit != 0 ? limited_text("Rational", text) : text));
        };
        cuts = kept_cuts(column, tally.numbers, tally.counts, value, placement);
    }
    for (const std::size_t cut : cuts) {
        const float midpoint = (tally.numbers[cut] + tally.numbers[cut + 1]) * 0.5f;
        encodings.push_back({column, {"Rational", ">=", fixed_text(static_cast<double>(midpoint))}});
    }
}

template <typename Number, typename Read>
std::vector<std::size_t> Encoder::kept_cuts(unsigned int column, const std::vector<Number>& numbers,
                                            const std::vector<unsigned int>& counts, Read value,
                                            const Placement* placement) const {
    if (placement == nullptr) { return quantile_cuts(counts, Configuration::max_thresholds); }
    const std::uint64_t least = std::max(1u, Configuration::minimum_captured_points);
    std::vector<std::size_t> cuts =
        supervised_cuts(placement->grid, counts, placed_rows(placement->rows, column, placement->grid, numbers, value),
                        Configuration::max_thresholds, least);
    // Too few rows for a split with `least` on each side: none of the splits can serve, so keep the quantile ones.
    return cuts.empty() ? quantile_cuts(counts, Configuration::max_thresholds) : cuts;
}

void Encoder::drop_features() {
    for (unsigned int column = 0; column + 2 < column_count; ++column) { types[column] = "Redundant"; }
    build(Table());
    binary_rows = std::vector<Bitmask>();
}

void Encoder::print_summary() const {
    for (unsigned int i = 0; i < column_count; ++i) {
        std::cout << "Feature Index: " << i << ", Feature Name: " << names[i] << std::endl;
        std::cout << "  Inferred Type: " << types[i] << ", Empirical Cardinality: " << cardinalities[i]
                  << ", Optionality: " << (optionality[i] ? 1 : 0) << std::endl;
    }
    std::cout << "Original Dataset Dimension: " << sample_count << " x " << column_count << std::endl;
    std::cout << "Binary Dataset Dimension: " << sample_count << " x " << binary_column_count << std::endl;
}

// What a field sets among the entries [first, end) of one run, by the distinct text it holds: `passed[id]` is 0
// for nothing, else, in a run of thresholds, how many it passes (they are the first ones in ascending order of
// threshold, `order` when the run is not ascending), and in a run of equality tests 1 + the offset of the entry
// it matches, or `every` when a missing value passes them all.
struct Encoder::RunEffect {
    ColumnEntries span;
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> passed;
    static constexpr std::uint32_t every = ~std::uint32_t{0};
};

// A missing value fails every test of the run, or passes every one when the run sends missing values to the
// "true" side. Integral texts compare as 64-bit integers, exactly; equality entries are in byte order of their
// references, so one binary search finds the only possible match.
Encoder::RunEffect Encoder::effect_of(const Table& rows, const ColumnEntries& span) const {
    RunEffect effect{span, {}, {}};
    const auto size = static_cast<std::uint32_t>(span.end - span.first);
    std::vector<std::int64_t> integral;
    std::vector<double> rational;
    for (unsigned int j = span.first; j < span.end; ++j) {
        const std::string& reference = encodings[j].test[2];
        if (span.kind == TestKind::integral) { integral.push_back(read_integral(reference)); }
        if (span.kind == TestKind::rational) { rational.push_back(read_rational(reference)); }
    }
    // a run not in ascending order is read through its entries sorted by threshold; ties keep their order
    const auto sort_run = [&](auto& thresholds) {
        if (std::is_sorted(thresholds.begin(), thresholds.end())) { return; }
        effect.order.resize(size);
        for (std::uint32_t k = 0; k < size; ++k) { effect.order[k] = span.first + k; }
        std::stable_sort(effect.order.begin(), effect.order.end(), [&](std::uint32_t left, std::uint32_t right) {
            return thresholds[left - span.first] < thresholds[right - span.first];
        });
        std::sort(thresholds.begin(), thresholds.end());
    };
    sort_run(integral);
    sort_run(rational);
    const auto passed = [](const auto& thresholds, auto number) {
        return static_cast<std::uint32_t>(std::upper_bound(thresholds.begin(), thresholds.end(), number)
                                          - thresholds.begin());
    };
    effect.passed.reserve(rows.values(span.column).size());
    for (const CsvTable::Value& value : rows.values(span.column)) {
        const std::string_view text = rows.text_of(value);
        if (missing(text)) {
            effect.passed.push_back(!span.missing_passes ? 0 : span.kind == TestKind::equality ? RunEffect::every : size);
        } else if (span.kind == TestKind::integral) {
            effect.passed.push_back(passed(integral, read_integral(std::string(text))));
        } else if (span.kind == TestKind::rational) {
            effect.passed.push_back(passed(rational, read_rational(std::string(text))));
        } else {
            const auto begin_entry = encodings.begin() + span.first;
            const auto end_entry = encodings.begin() + span.end;
            const auto match = std::lower_bound(begin_entry, end_entry, text,
                                                [](const Encoding& entry, std::string_view sought) {
                                                    return entry.test[2] < sought;
                                                });
            const bool found = match != end_entry && match->test[2] == text;
            effect.passed.push_back(found ? static_cast<std::uint32_t>(match - begin_entry) + 1 : 0);
        }
    }
    return effect;
}

void Encoder::encode(const Table& rows, std::vector<Bitmask>& out) const {
    // The entries of a column that send missing values to one side are contiguous: plan these runs once, and
    // what each distinct text of their column sets in them.
    const unsigned int width = binary_column_count - binary_target_count;
    std::vector<RunEffect> runs;
    for (unsigned int first = 0; first < width;) {
        const Encoding& head = encodings[first];
        ColumnEntries span{head.column, first, first, kind_of(head.test[0]), head.missing_passes};
        while (span.end < width && encodings[span.end].column == span.column
               && encodings[span.end].missing_passes == span.missing_passes) {
            ++span.end;
        }
        runs.push_back(effect_of(rows, span));
        first = span.end;
    }
    out.reserve(out.size() + rows.rows());
    for (std::size_t row = 0; row < rows.rows(); ++row) {
        // Without features (once dropped) a row costs a lookup or two: only rows with features watch the clock.
        if (out.size() % 256 == 0 && binary_features() > 0) { Budget::check_time(); }
        out.emplace_back(width);
        Bitmask& bits = out.back();
        for (const RunEffect& run : runs) {
            const std::uint32_t passed = run.passed[rows.id(row, run.span.column)];
            if (passed == 0) { continue; }
            const ColumnEntries& span = run.span;
            if (span.kind == TestKind::equality) {
                if (passed == RunEffect::every) {
                    set_bits(bits, span.first, span.end);
                } else {
                    bits.set(span.first + passed - 1, true);
                }
            } else if (run.order.empty()) {
                set_bits(bits, span.first, span.first + passed);
            } else {
                for (std::uint32_t k = 0; k < passed; ++k) { bits.set(run.order[k], true); }
            }
        }
    }
}

const std::vector<Bitmask>& Encoder::read_binary_rows() const { return binary_rows; }

unsigned int Encoder::binary_features() const { return binary_column_count - binary_target_count - 1; }

unsigned int Encoder::binary_targets() const { return binary_target_count; }

void Encoder::decode(unsigned int index, unsigned int* column) const {
    check_index(index, encodings.size());
    *column = encodings[index].column;
}

void Encoder::encoding(unsigned int index, std::string& type, std::string& relation, std::string& reference) const {
    check_index(index, encodings.size());
    type = encodings[index].test[0];
    relation = encodings[index].test[1];
    reference = encodings[index].test[2];
}

bool Encoder::missing_passes(unsigned int index) const {
    check_index(index, encodings.size());
    return encodings[index].missing_passes;
}

void Encoder::header(std::string& name) const { name = names[column_count - 1]; }

void Encoder::header(unsigned int index, std::string& name) const { name = names[index]; }

void Encoder::target_type(std::string& type) const {
    type = encodings[binary_column_count - binary_target_count].test[0];
}

void Encoder::target_value(unsigned int index, std::string& value) const {
    value = encodings[index + binary_column_count - binary_target_count].test[2];
}
