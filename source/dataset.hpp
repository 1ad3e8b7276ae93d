#ifndef TOVIK_DATASET_HPP
#define TOVIK_DATASET_HPP

#include <atomic>
#include <cstddef>
#include <istream>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bitmask.hpp"
#include "encoder.hpp"

class Tile;

// Hands the pages of a block of `bytes` back to the system a piece at a time (a large block only): freeing
// gigabytes in one call holds the process's memory map for tenths of a second, and every other thread that
// maps or unmaps memory meanwhile (the interpreter freeing what a fit read) waits for it.
void release_in_pieces(void* block, std::size_t bytes) noexcept;

// A vector whose new elements are left uninitialized, for a table whose every element is written before it is
// read: gigabytes of bytes are then not zero-filled in one step that cannot watch the clock.
template <typename T>
class UninitializedAllocator : public std::allocator<T> {
public:
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible<U>::value) {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Arguments>
    void construct(U* place, Arguments&&... arguments) {
        ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        release_in_pieces(pointer, count * sizeof(T));
        std::allocator<T>::deallocate(pointer, count);
    }
};
using ByteTable = std::vector<unsigned char, UninitializedAllocator<unsigned char>>;

// The training data as the search needs it: samples sorted by survival time,
// one bit set per binary feature, the event bit set, the time grid (up to the
// time horizon, if any) with every sample's position on it and the censoring
// weights; plus the leaf loss (an IPCW integrated Brier score) and its bounds.
//
// Sample k is the k-th sample in ascending order of time, never the k-th CSV row.
class Dataset {
public:
    Dataset();
    explicit Dataset(std::istream& input);

    // Rejects malformed survival data with std::invalid_argument, before any field is replaced.
    void load(std::istream& input);
    // The same for text that the caller holds: it is read in place, and need not outlive the call.
    void load(std::string_view text);
    void construct_bitmasks(std::string_view text);
    void compute_ipcw(std::vector<float>& weights);
    // Cuts the grid at Configuration::time_horizon, if any (after compute_ipcw, so that the weights are
    // the whole data's); loading refuses a horizon at or before the first time.
    void end_grid_at_horizon();
    // Divides times by the span of the grid (after end_grid_at_horizon).
    void normalize_data();
    // The prefix sums of the grid widths (plain and weighted) that the leaf loss reads; after compute_ipcw.
    void build_grid_sums();
    void clear();

    unsigned int height() const;
    unsigned int width() const;
    unsigned int depth() const;
    unsigned int size() const;

    // Bounds of the leaf holding `capture`, served from the graph's loss caches when known.
    void summary(const Bitmask& capture, float& info, float& potential, float& min_loss, float& guaranteed_min_loss,
                 float& max_loss, unsigned int& target, unsigned int worker) const;
    // The leaf loss of a sample set: its own Kaplan-Meier curve scored by IPCW Brier score over the grid, / N.
    float compute_ibs(Bitmask capture) const;
    // set <- set AND feature (positive) or set AND NOT feature, one depth level spent when budgets are on.
    void subset(unsigned int feature, bool positive, Bitmask& set) const;
    void tile(const Bitmask& capture, const Bitmask& work, Tile& tile, std::vector<int>& order,
              unsigned int worker) const;
    // How much the objective of a split can differ from its neighbour's: unbounded for this loss.
    float distance(const Bitmask& set, unsigned int, unsigned int, unsigned int) const;

    Encoder encoder;
    // Work statistics, written by all workers without a lock.
    mutable std::atomic<unsigned int> summary_calls{0};
    mutable std::atomic<unsigned int> ibs_calls{0};
    unsigned int time_points = 0;
    unsigned int feature_count = 0;
    unsigned int row_count = 0;
    unsigned int sample_count = 0;
    std::vector<Bitmask> features;
    std::vector<float> times;
    Bitmask events;
    // The distinct times up to the horizon, and the horizon itself when it falls between two of them.
    std::vector<float> time_grid;
    // Each sample's point on the grid; a sample past the horizon is at its last point.
    std::vector<int> time_index;
    std::vector<float> ipcw;
    // The same features row by row: byte k * feature_stride + j is 1 when sample k has feature j, else 0;
    // each row is padded with zeros to a multiple of 16 bytes, so that it can be read 16 bytes at a time.
    ByteTable feature_rows;
    unsigned int feature_stride = 0;
    // 1 for an event, 0 for a censored sample, in sample order.
    std::vector<unsigned char> event_flags;
    // At grid point k: the sums of D_j and of D_j * w_j over j < k, and w_k, in double precision.
    struct GridSums {
        double widths = 0.0;
        double weighted_widths = 0.0;
        double weight = 0.0;
    };
    std::vector<GridSums> grid_sums;
    // 1 / r for r from 0 (unused) to the number of samples.
    std::vector<double> reciprocals;
    float loss_normalizer = 0.0f;
    // The reference labels in sample order (empty unless reference_LB is on).
    std::vector<float> reference_labels;
    // For each numeric column (in the order of the encoder's threshold_ranges), its threshold features in
    // ascending order of their reference values, so that each one's negative side contains the previous one's.
    std::vector<std::vector<unsigned int>> threshold_orders;

    // The leaf loss accumulated member by member, in ascending sample (time) order, so that a leaf need
    // not be stored as a set to be scored.
    class LeafLoss {
    public:
        LeafLoss(const Dataset& dataset, unsigned int members)
            : dataset(&dataset), at_risk(members) {}
        void add(unsigned int sample);
        // The leaf loss, IBS(L) (0 for a leaf without members).
        float finish();

    private:
        void close_group(int next_time);

        const Dataset* dataset;
        unsigned int at_risk;
        double survival = 1.0;
        double event_weight = 0.0;
        double total = 0.0;
        int group_time = -1;
        unsigned int group_size = 0;
        unsigned int group_events = 0;
    };

private:
    void transpose_features(std::vector<Bitmask>& rows, const std::vector<unsigned int>& order, unsigned int m);
    void order_thresholds();
    void bucketize_times();
    void build_time_grid();
    float ibs_of(const Bitmask& capture) const;
    float reference_sum(const Bitmask& capture) const;
};

#endif
