/*
 * Rounds by scaling, rounding to a whole number and scaling back: 0.125 to two decimals gives
 * 0.13.
 */
#include "model/hop.h"

#include <cmath>

namespace tarnd::model {

double RoundHalfAway(double value, int decimals) {
  static constexpr double kScale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  if (decimals < 0) decimals = 0;
  if (decimals > 9) decimals = 9;
  const double scale = kScale[decimals];
  return std::round(value * scale) / scale;
}

}  // namespace tarnd::model
