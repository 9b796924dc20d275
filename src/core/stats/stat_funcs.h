// Small statistical functions shared by the hop statistics, the alerts and the
// path diagnosis. All are pure functions of their arguments and safe to call
// from any thread. Times are milliseconds, losses percentages (0 … 100).
//
// NaN handling: where a value "is not a number" the function says what it
// does; ordering functions (median, mad, ranks) sort NaN before every number,
// so a NaN input never makes the sort undefined.
#pragma once

#include <span>
#include <utility>
#include <vector>

namespace tarnd::core {

// Mean opinion score (1 … 4.5) estimated from latency, jitter and loss with a
// simplified E-model; rounded to two decimals. 0 when any input is NaN.
double MOS(double avg_ms, double jitter_ms, double loss_pct);

// Mean absolute difference of consecutive values; a pair with a NaN on either
// side is skipped. 0 when no pair remains.
double Jitter(std::span<const double> values);

// Wilson score interval (low, high) of the proportion s/n at z standard
// deviations, clipped to [0, 1]; (0, 1) when n < 1. Expects 0 <= s <= n.
std::pair<double, double> Wilson(double s, double n, double z);

// Median (mean of the two middle values for an even count); 0 when empty.
double median(std::span<const double> values);

// Median absolute deviation from the median; 0 when empty.
double mad(std::span<const double> values);

// 1-based ranks in input order; tied values share the mean of their positions.
std::vector<double> ranks(std::span<const double> values);

// Pearson correlation; NaN when the lengths differ or either variance is 0.
double pearson(std::span<const double> x, std::span<const double> y);

// Spearman rank correlation; NaN when the lengths differ or are below 3.
double Spearman(std::span<const double> x, std::span<const double> y);

}  // namespace tarnd::core
