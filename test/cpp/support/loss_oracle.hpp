#ifndef TOVIK_TEST_SUPPORT_LOSS_ORACLE_HPP
#define TOVIK_TEST_SUPPORT_LOSS_ORACLE_HPP

// The leaf loss computed from its definition, independently of the system's own evaluation.

#include <algorithm>
#include <cstddef>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tovik_test {

// Survival rows read straight from the CSV text: the last column is the time, the one before the event flag.
struct SurvivalRows {
    std::vector<double> time;
    std::vector<bool> event;
};

inline SurvivalRows read_survival_rows(const std::string& text) {
    SurvivalRows rows;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const std::size_t last = line.rfind(',');
        const std::size_t before = line.rfind(',', last - 1);
        rows.time.push_back(std::stod(line.substr(last + 1)));
        rows.event.push_back(line.substr(before + 1, last - before - 1) == "1");
    }
    return rows;
}

// The IPCW integrated Brier score of a leaf, straight from its definition in double precision:
// (1/N) * sum over grid intervals [tau_k, tau_k+1) of width * sum over leaf members i of
//   (1 - S(tau_k))^2 / G(tau_k)  while i is alive (t_i > tau_k),
//   S(tau_k)^2 / G(t_i)          after i's event (t_i <= tau_k, event),
// where S is the leaf's Kaplan-Meier curve, G the censoring Kaplan-Meier curve of the whole data,
// and times are divided by the span of the data. A horizon h > 0 ends the integral at h: an interval counts
// only for its part before h, and the span is h - first time (a horizon past the last time changes nothing).
inline double oracle_ibs(const SurvivalRows& rows, const std::vector<std::size_t>& leaf, double horizon = 0.0) {
    const std::size_t n = rows.time.size();
    const std::set<double> distinct(rows.time.begin(), rows.time.end());
    const std::vector<double> grid(distinct.begin(), distinct.end());
    const double end = horizon > 0.0 ? std::min(horizon, grid.back()) : grid.back();
    const double span = end - grid.front();

    const auto kaplan_meier = [&](const std::vector<std::size_t>& members, bool count_censorings) {
        std::map<double, double> curve;
        double value = 1.0;
        for (double point : grid) {
            double at_risk = 0, happened = 0;
            for (std::size_t i : members) {
                if (rows.time[i] >= point) { ++at_risk; }
                if (rows.time[i] == point && rows.event[i] != count_censorings) { ++happened; }
            }
            if (at_risk > 0) { value *= 1.0 - happened / at_risk; }
            curve[point] = value;
        }
        return curve;
    };
    std::vector<std::size_t> everyone(n);
    std::iota(everyone.begin(), everyone.end(), 0);
    const std::map<double, double> censoring = kaplan_meier(everyone, true);
    const std::map<double, double> survival = kaplan_meier(leaf, false);
    const auto weight = [&](double point) { return censoring.at(point) > 0 ? 1.0 / censoring.at(point) : 0.0; };

    double total = 0.0;
    for (std::size_t k = 0; k + 1 < grid.size(); ++k) {
        const double width = std::max(std::min(grid[k + 1], end) - grid[k], 0.0) / span;
        const double s = survival.at(grid[k]);
        for (std::size_t i : leaf) {
            if (rows.time[i] > grid[k]) {
                total += width * (1 - s) * (1 - s) * weight(grid[k]);
            } else if (rows.event[i]) {
                total += width * s * s * weight(rows.time[i]);
            }
        }
    }
    return total / static_cast<double>(n);
}

}  // namespace tovik_test

#endif
