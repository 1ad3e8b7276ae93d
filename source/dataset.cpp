// Dataset: builds the survival training data from CSV text (time-sorted samples,
// feature bit sets, time grid, censoring weights) and answers the search's loss
// questions (leaf loss with its caches, splitting a sample set, subproblem keys).
// The text itself is read and binarized by encoder.cpp; tasks (task.cpp) consume the summaries.

#include "dataset.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "budget.hpp"
#include "configuration.hpp"
#include "integrity_violation.hpp"
#include "reference.hpp"
#include "solver.hpp"
#include "state.hpp"
#include "tile.hpp"

namespace {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string line_of(std::size_t row) { return "line " + std::to_string(row + 2); }

// A number as a message shows it: the shortest text that reads back as the same float.
std::string shown_number(float value) {
    char text[32];
    const std::to_chars_result end = std::to_chars(text, text + sizeof(text), value);
    return std::string(text, end.ptr);
}

// The first row whose field in `column` is one of the distinct texts that `flagged` marks, or the number of rows.
std::size_t first_row_flagged(const Encoder::Table& rows, unsigned int column, const std::vector<char>& flagged) {
    std::size_t row = 0;
    while (row < rows.rows() && flagged[rows.id(row, column)] == 0) { ++row; }
    return row;
}

// The event column must hold exactly two texts, none missing, and keep them through precision limiting.
void check_event_column(const Encoder& encoder, const Encoder::Table& rows) {
    const unsigned int column = encoder.column_count - 2;
    const std::string name = quoted(encoder.names[column]);
    std::vector<char> missing;
    std::set<std::string> texts;
    for (const CsvTable::Value& value : rows.values(column)) {
        const std::string_view text = rows.text_of(value);
        missing.push_back(Encoder::missing(text) ? 1 : 0);
        texts.emplace(text);
    }
    const std::size_t row = first_row_flagged(rows, column, missing);
    if (row < rows.rows()) {
        throw std::invalid_argument("event column " + name + " has a missing value on " + line_of(row)
                                    + "; every sample needs an event indicator");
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
// Each distinct text is judged once; the first row holding one that fails is named.
void check_time_column(const Encoder& encoder, const Encoder::Table& rows) {
    const unsigned int column = encoder.column_count - 1;
    const std::string name = quoted(encoder.names[column]);
    const std::vector<CsvTable::Value>& times = rows.values(column);
    std::vector<float> time_of(times.size());
    for (std::size_t row = 0; row < rows.rows(); ++row) { time_of[rows.id(row, column)] = encoder.numerical_targets[row]; }
    std::vector<char> failing(times.size());
    for (std::size_t id = 0; id < times.size(); ++id) {
        const std::string_view text = rows.text_of(times[id]);
        failing[id] = Encoder::missing(text) || !Encoder::test_decimal(text) || !std::isfinite(time_of[id])
                      || time_of[id] < 0.0f;
    }
    const std::size_t row = first_row_flagged(rows, column, failing);
    if (row < rows.rows()) {
        const std::string text(rows.field(row, column));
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
        throw std::invalid_argument("survival time (column " + name + ") must not be negative; " + line_of(row)
                                    + " has " + quoted(text) + "; measure times from the start of follow-up");
    }
    const auto range = std::minmax_element(encoder.numerical_targets.begin(), encoder.numerical_targets.end());
    const float span = *range.second - *range.first;
    if (!(span > 0.0f) || !std::isfinite(span)) {
        throw std::invalid_argument("survival times (column " + name + ") must span a positive, finite interval; "
                                    "they run from " + std::to_string(*range.first) + " to "
                                    + std::to_string(*range.second));
    }
    const float horizon = Configuration::time_horizon;
    if (horizon > 0.0f && horizon <= *range.first) {
        throw std::invalid_argument("time_horizon " + shown_number(horizon) + " lies at or before the first survival "
                                    "time (column " + name + "), " + shown_number(*range.first)
                                    + ", so the loss would integrate over nothing; give a time after it, or 0 for "
                                      "the whole follow-up");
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

// Refuses binarization that cannot fit the memory limit, before any row is binarized: the rows as the encoder
// binarizes them, the feature columns and the row-major copy of the features (see construct_bitmasks) live
// together while the columns are built.
void reserve_binary_features(const Encoder& encoder) {
    const double n = encoder.samples();
    const double m = encoder.binary_features();
    const auto blocks = [](double bits) { return std::ceil(bits / Bitmask::bits_per_block); };
    const double set_bytes = static_cast<double>(sizeof(Bitmask) + 16);  // a set's handle and its allocation's header
    const double rows = n * (blocks(encoder.binary_column_count - encoder.binary_target_count) * sizeof(bitblock)
                             + set_bytes);
    const double columns = m * (blocks(n) * sizeof(bitblock) + set_bytes);
    const double row_major = n * std::ceil(m / 16.0) * 16.0;
    const std::string thresholds = Configuration::max_thresholds == 0
                                       ? "every one"
                                       : std::to_string(Configuration::max_thresholds);
    Budget::reserve(rows + columns + row_major,
                    "the binary features (" + std::to_string(encoder.samples()) + " samples x "
                        + std::to_string(encoder.binary_features()) + " features)",
                    "keep fewer thresholds per numeric column (max_thresholds, now " + thresholds
                        + ") or raise memory_limit");
}

// Transposes a 64 x 64 bit square in place: bit j of word i goes to bit i of word j. Blocks of half the
// width are swapped across the diagonal, then blocks of a quarter within them, and so on down to single bits.
void transpose_square(bitblock square[Bitmask::bits_per_block]) {
    bitblock low = 0x00000000FFFFFFFFul;
    for (unsigned int half = Bitmask::bits_per_block / 2; half != 0; half >>= 1, low ^= low << half) {
        for (unsigned int i = 0; i < Bitmask::bits_per_block; i = ((i | half) + 1) & ~half) {
            const bitblock swapped = ((square[i] >> half) ^ square[i | half]) & low;
            square[i] ^= swapped << half;
            square[i | half] ^= swapped;
        }
    }
}

// Byte k of spread[b] is bit k of b: eight bits become eight bytes of 0 or 1 in one store.
struct SpreadTable {
    std::uint64_t spread[256];
    SpreadTable() : spread{} {
        for (unsigned int bits = 0; bits < 256; ++bits) {
            for (unsigned int k = 0; k < 8; ++k) {
                spread[bits] |= std::uint64_t{(bits >> k) & 1u} << (8 * k);
            }
        }
    }
};

// Writes bits [0, m) of `blocks` as the bytes [0, m) of `bytes`, and zeros up to `stride`.
void spread_bits(const bitblock* blocks, unsigned int m, unsigned char* bytes, std::size_t stride) {
    static const SpreadTable table;
    unsigned int j = 0;
    for (; j + 8 <= m; j += 8) {
        const unsigned int eight = (blocks[j / Bitmask::bits_per_block] >> (j % Bitmask::bits_per_block)) & 0xFFu;
        std::memcpy(bytes + j, &table.spread[eight], 8);
    }
    for (; j < m; ++j) {
        bytes[j] = static_cast<unsigned char>((blocks[j / Bitmask::bits_per_block] >> (j % Bitmask::bits_per_block)) & 1u);
    }
    std::memset(bytes + m, 0, stride - m);
}

// The rows in ascending order of time, ties in row order. The times are finite and not negative (checked as
// they are read), and the bits of such a float, -0 made +0, order as its value does: each row is sorted as one
// integer of its time's bits over its index, all distinct, so a plain sort orders them as a stable one would.
std::vector<unsigned int> time_order(const std::vector<float>& times) {
    std::vector<std::uint64_t> keys(times.size());
    for (std::size_t row = 0; row < times.size(); ++row) {
        std::uint32_t bits = 0;
        const float time = times[row] + 0.0f;
        std::memcpy(&bits, &time, sizeof(bits));
        keys[row] = std::uint64_t{bits} << 32 | row;
    }
    std::sort(keys.begin(), keys.end());
    std::vector<unsigned int> order(times.size());
    for (std::size_t k = 0; k < keys.size(); ++k) { order[k] = static_cast<unsigned int>(keys[k]); }
    return order;
}

// Replaces a set whose storage may be too small for the new length (storage never grows in place).
void replace(Bitmask& target, Bitmask fresh) { std::swap(target, fresh); }

}  // namespace

void release_in_pieces(void* block, std::size_t bytes) noexcept {
    constexpr std::size_t piece = std::size_t{16} << 20;
    if (bytes < 4 * piece) {
        return;
    }
    // whole pages inside the block only: the allocator's own records lie just before and after it
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t end = (start + bytes) / page * page;
    for (std::uintptr_t first = (start + page - 1) / page * page; first < end; first += piece) {
        madvise(reinterpret_cast<void*>(first), std::min<std::uintptr_t>(piece, end - first), MADV_DONTNEED);
    }
}

Dataset::Dataset() = default;

Dataset::Dataset(std::istream& input) { load(input); }

void Dataset::load(std::istream& input) { load(read_text(input)); }

void Dataset::load(std::string_view text) {
    construct_bitmasks(text);
    order_thresholds();
    compute_ipcw(ipcw);
    end_grid_at_horizon();
    normalize_data();
    build_grid_sums();
    if (Configuration::verbose) {
        std::cout << "Dataset Dimensions: " << height() << " x " << width() << " x " << depth() << std::endl;
    }
}

void Dataset::construct_bitmasks(std::string_view text) {
    Encoder loaded(text, check_survival_columns, reserve_binary_features);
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
    const std::vector<unsigned int> order = time_order(row_times);

    times.resize(n);
    for (unsigned int k = 0; k < n; ++k) { times[k] = row_times[order[k]]; }
    if (Configuration::bucketize) { bucketize_times(); }
    build_time_grid();

    std::vector<Bitmask>& rows = encoder.binary_rows;
    replace(events, Bitmask(n));
    event_flags.assign(n, 0);
    for (unsigned int k = 0; k < n; ++k) {
        if (rows[order[k]].get(m)) {
            events.set(k, true);
            event_flags[k] = 1;
        }
    }
    try {
        transpose_features(rows, order, m);
    } catch (const TimeRanOut&) {
        // the single leaf is what is left: it needs the times and the events only. The rows not yet read go
        // with the features made: freeing them takes tenths of a second that the caller need not wait for.
        std::vector<Bitmask> unused = std::move(features);
        unused.insert(unused.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
        rows.clear();
        State::free_in_background({Queue(), std::move(unused), std::move(feature_rows)}, false);
        features.clear();
        feature_rows.clear();
        feature_stride = 0;
        encoder.drop_features();
    }
    // the rows' bits are in the columns now
    encoder.binary_rows = std::vector<Bitmask>();
    const unsigned int kept = encoder.binary_features();

    reference_labels.clear();
    if (Configuration::reference_LB) {
        reference_labels.resize(n);
        for (unsigned int k = 0; k < n; ++k) { reference_labels[k] = Reference::labels[order[k]]; }
    }

    time_points = static_cast<unsigned int>(time_grid.size());
    feature_count = kept;
    row_count = n;
    sample_count = n;
}

// Sets the features column by column and row by row (feature_rows) from the encoder's rows, sample k being the
// row order[k], 64 samples at a time: their rows' words, transposed 64 x 64 bits at a time, are the columns'
// words of those samples, and each row's bits are spread into its bytes. A row is freed once read, and nothing
// is written twice: the byte table is not zero-filled first. Throws TimeRanOut, with the features partly set,
// once the fit's time limit passes (checked between groups of samples, and of columns made).
void Dataset::transpose_features(std::vector<Bitmask>& rows, const std::vector<unsigned int>& order, unsigned int m) {
    constexpr unsigned int width = Bitmask::bits_per_block;
    const unsigned int n = static_cast<unsigned int>(order.size());
    features.clear();
    features.reserve(m);
    for (unsigned int j = 0; j < m; ++j) {
        if (j % 1024 == 0) { Budget::check_time(); }
        features.emplace_back(n);
    }
    feature_stride = (m + 15) / 16 * 16;
    feature_rows.resize(static_cast<std::size_t>(n) * feature_stride);
    const unsigned int words = (m + width - 1) / width;
    bitblock square[width];
    for (unsigned int first = 0; first < n; first += width) {
        Budget::check_time();
        const unsigned int group = std::min(width, n - first);
        for (unsigned int k = first; k < first + group; ++k) {
            spread_bits(rows[order[k]].data(), m, feature_rows.data() + std::size_t{k} * feature_stride,
                        feature_stride);
        }
        for (unsigned int word = 0; word < words; ++word) {
            for (unsigned int i = 0; i < width; ++i) {
                square[i] = i < group ? rows[order[first + i]].data()[word] : 0;
            }
            transpose_square(square);
            const unsigned int columns = std::min(width, m - word * width);
            for (unsigned int i = 0; i < columns; ++i) {
                features[word * width + i].data()[first / width] = square[i];
            }
        }
        for (unsigned int k = first; k < first + group; ++k) { rows[order[k]] = Bitmask(); }
    }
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

// With a horizon t_h before the last time, the loss integrates over [first time, t_h] only. The grid keeps its
// points up to t_h and ends at t_h itself (a point of its own when t_h falls between two times), and a sample
// past t_h takes that last point as its position. That changes no term of the leaf loss below t_h:
// - such a sample is still alive after every other point, so it counts among the alive of every interval;
// - its event adds nothing, since an event counts from its own point on, and no interval starts at the last one;
// - the leaf's curve at a point before the last one depends only on the members at or after that point (all
//   of them still are) and on the events up to it (none of them moved);
// - the weights are those of the whole data, computed before the cut, and the last point's weight is never
//   read by an interval (it is G at the last point not after t_h: no sample leaves in between).
// So every reader of the grid (the leaf loss, the lanes of the last split, the bounds built on them) integrates
// up to t_h, and the search walks no point past it. A horizon at or past the last time changes nothing.
void Dataset::end_grid_at_horizon() {
    const float horizon = Configuration::time_horizon;
    if (horizon == 0.0f || horizon >= time_grid.back()) { return; }
    // check_time_column refused a horizon at or before the first time: at least the first point is kept.
    const auto kept = static_cast<std::size_t>(std::upper_bound(time_grid.begin(), time_grid.end(), horizon)
                                               - time_grid.begin());
    const std::size_t last = time_grid[kept - 1] == horizon ? kept - 1 : kept;
    time_grid.resize(last + 1);
    ipcw.resize(last + 1);
    if (last == kept) {
        time_grid[last] = horizon;
        ipcw[last] = ipcw[last - 1];
    }
    const int last_index = static_cast<int>(last);
    for (int& index : time_index) { index = std::min(index, last_index); }
    time_points = static_cast<unsigned int>(time_grid.size());
}

// Times are divided by the span of the grid, so that the loss is a mean over time: up to the horizon when
// there is one, otherwise over the whole follow-up.
void Dataset::normalize_data() {
    const float span = time_grid.back() - time_grid.front();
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
    event_flags.clear();
    feature_rows.clear();
    feature_stride = 0;
    grid_sums.clear();
    reciprocals.clear();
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
    potential = 0.0f;
    info = 0.0f;
    target = 0;
    // A set that LastSplit solves keeps its leaf's objective with its solved outcome instead (see LastSplit).
    if (solver_of(capture) == Solver::last_split) {
        max_loss = ibs_of(capture);
        min_loss = Configuration::reference_LB ? reference_sum(capture) : 0.0f;
        potential = max_loss - min_loss;
        ibs_calls.fetch_add(1, std::memory_order_relaxed);
        return;
    }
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
}

float Dataset::compute_ibs(Bitmask capture) const { return ibs_of(capture); }

// The leaf loss in closed form, N * IBS(L) =
//   sum over k < T-1 of  D_k * ( (1 - S_k)^2 * w_k * a_k  +  S_k^2 * E_k ),
// where S_k is the leaf's Kaplan-Meier curve, a_k the members still alive after grid point k and
// E_k the summed weights w_(t_i) of the members whose event happened at or before k. Between two
// consecutive member times S, a and E are constant, so each such stretch adds
//   (1 - S)^2 * a * (sum of D_k w_k over the stretch) + S^2 * E * (sum of D_k over the stretch),
// both read from prefix sums over the grid. Before the first member S = 1 and E = 0: nothing is added.
// Work: O(1) per member and per distinct member time, in double precision.
// Built into add and finish, its only callers: a group costs no call.
__attribute__((always_inline)) inline void Dataset::LeafLoss::close_group(int next_time) {
    const std::vector<GridSums>& grid = dataset->grid_sums;
    const GridSums& from = grid[group_time];
    if (group_events > 0) {
        survival *= 1.0 - group_events * dataset->reciprocals[at_risk];
        event_weight += group_events * from.weight;
    }
    at_risk -= group_size;
    const GridSums& to = grid[next_time];
    const double miss = 1.0 - survival;
    total += miss * miss * at_risk * (to.weighted_widths - from.weighted_widths)
             + survival * survival * event_weight * (to.widths - from.widths);
    group_time = next_time;
    group_size = 0;
    group_events = 0;
}

void Dataset::LeafLoss::add(unsigned int sample) {
    const int time = dataset->time_index[sample];
    if (time != group_time) {
        if (group_time >= 0) {
            close_group(time);
        }
        group_time = time;
    }
    ++group_size;
    group_events += dataset->event_flags[sample];
}

float Dataset::LeafLoss::finish() {
    if (group_time >= 0) {
        close_group(static_cast<int>(dataset->time_points) - 1);
    }
    return static_cast<float>(total / dataset->sample_count);
}

float Dataset::ibs_of(const Bitmask& capture) const {
    if (capture.size() != sample_count) {
        throw IntegrityViolation("Dataset::compute_ibs", "capture set length differs from the number of samples");
    }
    LeafLoss loss(*this, capture.count());
    for_each_member(capture, [&](unsigned int sample) { loss.add(sample); });
    return loss.finish();
}

// Prefix sums over the grid of D_k and of D_k * w_k, from k = 0, in double precision, beside each point's
// weight; and 1 / r for every count of members at risk, so that the curve needs no division.
void Dataset::build_grid_sums() {
    const std::size_t points = time_grid.size();
    grid_sums.assign(points, GridSums{});
    for (std::size_t k = 0; k < points; ++k) {
        grid_sums[k].weight = static_cast<double>(ipcw[k]);
        if (k + 1 < points) {
            const double width = static_cast<double>(time_grid[k + 1]) - static_cast<double>(time_grid[k]);
            grid_sums[k + 1].widths = grid_sums[k].widths + width;
            grid_sums[k + 1].weighted_widths = grid_sums[k].weighted_widths + width * grid_sums[k].weight;
        }
    }
    reciprocals.assign(static_cast<std::size_t>(sample_count) + 1, 0.0);
    for (std::size_t count = 1; count <= sample_count; ++count) {
        reciprocals[count] = 1.0 / static_cast<double>(count);
    }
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
