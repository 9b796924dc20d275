// The text pieces of the Prometheus exposition format (version 0.0.4):
// label values and sample values. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnd::core {

// `text` with backslash, double quote and line feed escaped as "\\", "\""
// and "\n", ready to stand between the double quotes of a label value.
std::string promLabel(std::string_view text);

// "NaN", "+Inf", "-Inf", or the shortest decimal that reads back as `x`, in
// the general style: exponent form (1.5e+06, 1e-05) when the decimal
// exponent is below -4 or at least 6, plain form (100000, 0.0001) otherwise.
std::string promFloat(double x);

}  // namespace tarnd::core
