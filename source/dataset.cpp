// Dataset: builds the survival training data from CSV text (time-sorted samples,
// feature bit sets, time grid, censoring weights) and answers the search's loss
// questions (leaf loss with its caches, splitting a sample set, subproblem keys).
// The text itself is read and binarized by encoder.cpp; tasks (task.cpp) consume the summaries.

#include "dataset.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "reference.hpp"
#include "state.hpp"
#include "tile.hpp"

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string line_of(std::size_t row) { return "line " + std::to_string(row + 2); }

// The event column must hold exactly two texts, none missing, and keep them through precision limiting.
void check_event_column(const Encoder& encoder, const Encoder::Table& rows) {
    const unsigned int column = encoder.column_count - 2;
    const std::string name = quoted(encoder.names[column]);
    std::set<std::string> texts;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const std::string& text = rows[row][column];
        if (Encoder::missing(text)) {
            throw std::invalid_argument("event column " + name + " has a missing value on " + line_of(row)
                                        + "; every sample needs an event indicator");
        }
        texts.insert(text);
    }
    if (texts.size() != 2) {
        std::string found;
        for (const std::string& text : texts) {
            if (!found.empty()) { found += ", "; }
            found += quoted(text);
            if (found.size() > 60) { found += ", ..."; break; }
        }
        throw std::invalid_argument("event column " + name + " must hold exactly two distinct values; found "
                                    + std::to_string(texts.size()) + ": " + found);
    }
    if (encoder.values[column] != texts) {
        throw std::invalid_argument("event column " + name + ": precision_limit "
                                    + std::to_string(Configuration::precision_limit) + " rewrites its values "
                                    + quoted(*texts.begin()) + " and " + quoted(*texts.rbegin())
                                    + "; use event values that are integers, or precision_limit 0");
    }
}

// Every survival time must be a finite number of at least 0, and the times must span a positive interval.
void check_time_column(const Encoder& encoder, const Encoder::Table& rows) {
    const unsigned int column = encoder.column_count - 1;
    const std::string name = quoted(encoder.names[column]);
    for (std::size_t row = 0; row < rows.size(); ++row) {
        const std::string& text = rows[row][column];
        if (Encoder::missing(text)) {
            throw std::invalid_argument("survival time (column " + name + ") is missing on " + line_of(row));
        }
        if (!Encoder::test_decimal(text)) {
            throw std::invalid_argument("survival time (column " + name + ") must be a number; " + line_of(row)
                                        + " has " + quoted(text) + "; write it in decimal digits, such as 12 or 3.5");
        }
        if (!std::isfinite(encoder.numerical_targets[row])) {
            throw std::invalid_argument("survival time (column " + name + ") must be finite; " + line_of(row)
                                        + " has " + quoted(text));
        }
        if (encoder.numerical_targets[row] < 0.0f) {
            throw std::invalid_argument("survival time (column " + name + ") must not be negative; " + line_of(row)
                                        + " has " + quoted(text) + "; measure times from the start of follow-up");
        }
    }
    const auto range = std::minmax_element(encoder.numerical_targets.begin(), encoder.numerical_targets.end());
    const float span = *range.second - *range.first;
    if (!(span > 0.0f) || !std::isfinite(span)) {
        throw std::invalid_argument("survival times (column " + name + ") must span a positive, finite interval; "
                                    "they run from " + std::to_string(*range.first) + " to "
                                    + std::to_string(*range.second));
    }
}

// With reference labels on, the label file must give exactly one label per sample.
void check_reference_labels(const Encoder& encoder) {
    if (Configuration::reference_LB && Reference::labels.size() != encoder.sample_count) {
        throw std::invalid_argument("the reference label file has " + std::to_string(Reference::labels.size())
                                    + " rows but the training data has " + std::to_string(encoder.sample_count)
                                    + " samples; it needs one label per sample, in the order of the data rows");
    }
}

// Rejects training text that cannot be read as features, an event indicator and a survival time, or that
// does not match the reference labels.
void check_survival_columns(const Encoder& encoder, const Encoder::Table& rows) {
    if (encoder.column_count < 2) {
        throw std::invalid_argument("the data needs an event column and a time column as its last two columns; "
                                    "the header has " + std::to_string(encoder.column_count) + " column");
    }
    check_event_column(encoder, rows);
    check_time_column(encoder, rows);
    check_reference_labels(encoder);
}

// Replaces a set whose storage may be too small for the new length (storage never grows in place).
void replace(Bitmask& target, Bitmask fresh) { std::swap(target, fresh); }

}  // namespace

Dataset::Dataset() = default;

Dataset::Dataset(std::istream& input) { load(input); }

void Dataset::load(std::istream& input) {
    construct_bitmasks(input);
    order_thresholds();
    normalize_data();
    compute_ipcw(ipcw);
    if (Configuration::verbose) {
        std::cout << "Dataset Dimensions: " << height() << " x " << width() << " x " << depth() << std::endl;
    }
}

void Dataset::construct_bitmasks(std::istream& input) {
    Encoder loaded(input, check_survival_columns);
    const unsigned int n = loaded.samples();
    const unsigned int m = loaded.binary_features();
    if (Configuration::reference_LB && Reference::labels.size() < n) {
        throw std::invalid_argument("the reference label file has " + std::to_string(Reference::labels.size())
                                    + " rows but the training data has " + std::to_string(n)
                                    + " samples; it needs one label per sample");
    }
    encoder = std::move(loaded);

    // Sample k is the k-th row in ascending order of time; ties keep their row order.
    const std::vector<float>& row_times = encoder.read_numerical_targets();
    std::vector<unsigned int> order(n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned int left, unsigned int right) { return row_times[left] < row_times[right]; });

    times.resize(n);
    for (unsigned int k = 0; k < n; ++k) { times[k] = row_times[order[k]]; }
    if (Configuration::bucketize) { bucketize_times(); }
    build_time_grid();

    const std::vector<Bitmask>& rows = encoder.read_binary_rows();
    replace(events, Bitmask(n));
    std::vector<Bitmask> columns(m, Bitmask(n));
    for (unsigned int k = 0; k < n; ++k) {
        const Bitmask& row = rows[order[k]];
        if (row.get(m)) { events.set(k, true); }
        for (int j = row.scan(0, true); j >= 0 && static_cast<unsigned int>(j) < m; j = row.scan(j + 1, true)) {
            columns[j].set(k, true);
        }
    }
    features = std::move(columns);

    reference_labels.clear();
    if (Configuration::reference_LB) {
        reference_labels.resize(n);
        for (unsigned int k = 0; k < n; ++k) { reference_labels[k] = Reference::labels[order[k]]; }
    }

    time_points = static_cast<unsigned int>(time_grid.size());
    feature_count = m;
    row_count = n;
    sample_count = n;
}

// Moves every time onto B + 1 evenly spaced points between the first and last time, advancing at most one
// point per sample. Points are made on the fly (no storage for B + 1 points) and never pass the last time.
void Dataset::bucketize_times() {
    const auto n = static_cast<unsigned int>(times.size());
    unsigned long buckets = Configuration::number_of_buckets;
    if (buckets == 0) { buckets = static_cast<unsigned long>(std::llround(static_cast<double>(n) * 0.1)); }
    buckets = std::max(buckets, 1ul);

    const float low = times.front();
    const float high = times.back();
    const float width = (high - low) / static_cast<float>(buckets);
    const auto point_after = [&](unsigned long position, float point) {
        return position + 1 == buckets ? high : std::min(point + width, high);
    };
    unsigned long position = 0;
    float point = low;
    float next = point_after(position, point);
    for (unsigned int k = 0; k < n; ++k) {
        if (position < buckets && times[k] >= next) {
            ++position;
            point = next;
            if (position < buckets) { next = point_after(position, point); }
        }
        times[k] = point;
    }
}

// The grid is made of the samples' own (sorted) times, so every time is a grid point and the points are distinct.
void Dataset::build_time_grid() {
    time_grid.clear();
    time_index.resize(times.size());
    for (std::size_t k = 0; k < times.size(); ++k) {
        if (k == 0 || times[k] != times[k - 1]) { time_grid.push_back(times[k]); }
        time_index[k] = static_cast<int>(time_grid.size()) - 1;
    }
}

void Dataset::normalize_data() {
    const float span = times.back() - times.front();
    for (float& time : times) { time = time / span; }
    for (float& point : time_grid) { point = point / span; }
    loss_normalizer = span;
    if (Configuration::verbose) {
        std::cout << "loss_normalizer: " << static_cast<double>(span) << std::endl;
    }
}

// Kaplan-Meier estimate G of the censoring distribution; the weight at a grid point is 1 / G there,
// counting the censorings at the point itself, and 0 once G has dropped to 0.
void Dataset::compute_ipcw(std::vector<float>& weights) {
    const auto n = static_cast<unsigned int>(times.size());
    const auto points = time_grid.size();
    weights.assign(points, -1.0f);
    float censoring_survival = 1.0f;
    unsigned int k = 0;
    while (k < n) {
        const int point = time_index[k];
        const unsigned int at_risk = n - k;
        unsigned int censored = 0;
        for (; k < n && time_index[k] == point; ++k) {
            if (!events.get(k)) { ++censored; }
        }
        censoring_survival = censoring_survival
                             * (1.0f - static_cast<float>(censored) / static_cast<float>(at_risk));
        weights[point] = censoring_survival > 0.0f ? 1.0f / censoring_survival : 0.0f;
    }
}

void Dataset::clear() {
    features.clear();
    times.clear();
    time_grid.clear();
    time_index.clear();
    ipcw.clear();
    reference_labels.clear();
    threshold_orders.clear();
    replace(events, Bitmask());
    summary_calls.store(0, std::memory_order_relaxed);
    ibs_calls.store(0, std::memory_order_relaxed);
}

unsigned int Dataset::height() const { return row_count; }

unsigned int Dataset::width() const { return feature_count; }

unsigned int Dataset::depth() const { return time_points; }

unsigned int Dataset::size() const { return sample_count; }

void Dataset::summary(const Bitmask& capture, float& info, float& potential, float& min_loss,
                      float& guaranteed_min_loss, float& max_loss, unsigned int& target, unsigned int) const {
    summary_calls.fetch_add(1, std::memory_order_relaxed);
    guaranteed_min_loss = 0.0f;
    bool loss_known = false;
    {
        Graph::ibs_cache::const_accessor entry;  // read lock on the cached loss, released at block end
        if (State::graph.loss_cache.find(entry, capture)) {
            max_loss = entry->second;
            loss_known = true;
        }
    }
    if (loss_known) {
        min_loss = 0.0f;
        if (Configuration::reference_LB) {
            // The reference entry follows the loss entry; another worker may not have inserted it yet.
            Graph::ibs_cache::const_accessor entry;
            min_loss = State::graph.reference_cache.find(entry, capture) ? entry->second : reference_sum(capture);
        }
    } else {
        max_loss = ibs_of(capture);
        min_loss = Configuration::reference_LB ? reference_sum(capture) : 0.0f;
        State::graph.loss_cache.insert(Graph::ibs_cache::value_type(capture, max_loss));
        if (Configuration::reference_LB) {
            State::graph.reference_cache.insert(Graph::ibs_cache::value_type(capture, min_loss));
        }
        ibs_calls.fetch_add(1, std::memory_order_relaxed);
    }
    potential = max_loss - min_loss;
    info = 0.0f;
    target = 0;
}

float Dataset::compute_ibs(Bitmask capture) const { return ibs_of(capture); }

// The leaf's own Kaplan-Meier curve on the grid, then one upward pass over the members charging
// (1 - S)^2 at every grid point a member is still alive and, after each event, S^2 weighted by the
// censoring weight at the event's time. All in 32-bit floats, in a fixed order of operations, so the
// loss of a set is the same to the last bit wherever it is computed. Grid points before the first
// member contribute exactly 0 (S is 1 there) and are skipped. Work: O(|L| + T), plus the tail sums.
float Dataset::ibs_of(const Bitmask& capture) const {
    if (capture.size() != sample_count) {
        throw IntegrityViolation("Dataset::compute_ibs", "capture set length differs from the number of samples");
    }
    const unsigned int members = capture.count();
    if (members == 0) { return 0.0f; }
    const int last_point = static_cast<int>(time_points) - 1;
    const bitblock* event_blocks = events.data();
    const auto is_event = [&](unsigned int sample) {
        return ((event_blocks[sample / Bitmask::bits_per_block] >> (sample % Bitmask::bits_per_block)) & 1u) != 0;
    };

    // The curve, held at each group's value up to the next group's time index, and the distinct event times.
    thread_local std::vector<float> curve;
    thread_local std::vector<int> event_times;
    curve.resize(time_points);
    event_times.clear();
    float at_risk = static_cast<float>(members);
    float survival = 1.0f;
    int group_time = -1;
    unsigned int group_size = 0;
    unsigned int group_events = 0;
    const auto close_group = [&](int next_time) {
        survival = (1.0f - static_cast<float>(group_events) / at_risk) * survival;
        std::fill(curve.begin() + group_time, curve.begin() + next_time, survival);
        at_risk -= static_cast<float>(group_size);
        if (group_events > 0) { event_times.push_back(group_time); }
    };
    int first_time = -1;
    for_each_member(capture, [&](unsigned int sample) {
        const int time = time_index[sample];
        if (time != group_time) {
            if (group_time >= 0) { close_group(time); } else { first_time = time; }
            group_time = time;
            group_size = 0;
            group_events = 0;
        }
        ++group_size;
        group_events += is_event(sample) ? 1u : 0u;
    });
    close_group(last_point + 1);

    const std::vector<float>& tails = tail_sums(curve, event_times);

    // The score, member by member.
    float total = 0.0f;
    int previous_time = first_time;
    unsigned int done = 0;
    std::size_t event_group = 0;
    for_each_member(capture, [&](unsigned int sample) {
        const int time = time_index[sample];
        const float alive = static_cast<float>(members - done);
        for (int k = previous_time; k < time; ++k) {
            const float miss = curve[k] - 1.0f;
            total += alive * ((time_grid[k + 1] - time_grid[k]) * (miss * miss * ipcw[k]));
        }
        if (is_event(sample)) {
            while (event_times[event_group] != time) { ++event_group; }
            total += tails[event_group];
        }
        previous_time = time;
        ++done;
    });
    return total / static_cast<float>(sample_count);
}

// For each event time t, the sum over grid points k from t to the second last, in increasing k, of
// (S_k^2 * w_t) * (grid width at k). The sums of all event times advance together, one grid point at a
// time, so that they vectorise; each sum still adds its own terms in increasing k, as a lone sum would.
const std::vector<float>& Dataset::tail_sums(const std::vector<float>& curve, const std::vector<int>& event_times) const {
    thread_local std::vector<float> tails;
    thread_local std::vector<float> weights;
    const std::size_t count = event_times.size();
    tails.assign(count, 0.0f);
    weights.resize(count);
    for (std::size_t j = 0; j < count; ++j) { weights[j] = ipcw[event_times[j]]; }
    const int last_point = static_cast<int>(time_points) - 1;
    std::size_t started = 0;
    float* const sums = tails.data();
    const float* const scale = weights.data();
    for (int k = count == 0 ? last_point : event_times[0]; k < last_point; ++k) {
        while (started < count && event_times[started] <= k) { ++started; }
        const float square = curve[k] * curve[k];
        const float width = time_grid[k + 1] - time_grid[k];
        for (std::size_t j = 0; j < started; ++j) { sums[j] += (square * scale[j]) * width; }
    }
    return tails;
}

float Dataset::reference_sum(const Bitmask& capture) const {
    if (reference_labels.size() != sample_count) {
        throw IntegrityViolation("Dataset::summary", "reference labels were not loaded with the data set");
    }
    float total = 0.0f;
    for_each_member(capture, [&](unsigned int sample) { total += reference_labels[sample]; });
    return total;
}

void Dataset::subset(unsigned int feature, bool positive, Bitmask& set) const {
    features[feature].bit_and(set, !positive);
    if (Configuration::depth_budget != 0) {
        set.set_depth_budget(static_cast<unsigned char>(set.get_depth_budget() - 1));
    }
}

void Dataset::tile(const Bitmask& capture, const Bitmask&, Tile& tile, std::vector<int>&, unsigned int) const {
    tile.content(capture);
    tile.width(0);
}

// No finite bound is known on how much the survival loss of a split can change when samples move to
// the neighbouring split, and a distance of 0 would equate neighbouring splits' bounds and cut off
// optimal trees. An infinite distance keeps the similar-support step sound: it changes no bound.
float Dataset::distance(const Bitmask&, unsigned int, unsigned int, unsigned int) const {
    return std::numeric_limits<float>::infinity();
}

// The table lists an integral column's thresholds in byte order of their texts ("10" before "9");
// the exchange rule between neighbouring thresholds needs them in numeric order.
void Dataset::order_thresholds() {
    threshold_orders.clear();
    std::string type;
    std::string relation;
    std::string reference;
    for (const auto& range : encoder.threshold_ranges) {
        std::vector<std::pair<double, unsigned int>> thresholds;
        for (unsigned int feature = range.first; feature < range.second; ++feature) {
            encoder.encoding(feature, type, relation, reference);
            thresholds.emplace_back(std::strtod(reference.c_str(), nullptr), feature);
        }
        std::stable_sort(thresholds.begin(), thresholds.end(),
                         [](const auto& left, const auto& right) { return left.first < right.first; });
        std::vector<unsigned int> order;
        for (const auto& threshold : thresholds) {
            order.push_back(threshold.second);
        }
        threshold_orders.push_back(std::move(order));
    }
}
