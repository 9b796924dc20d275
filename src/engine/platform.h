// The names of the platform this binary was built for, in the style of the
// version line and the hello information ("linux"/"darwin", "amd64"/"arm64").
#pragma once

#include <string_view>

namespace tarnd::engine {

inline constexpr std::string_view kVersion = "1.0.0";

#if defined(__APPLE__)
inline constexpr std::string_view kOS = "darwin";
#else
inline constexpr std::string_view kOS = "linux";
#endif

#if defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "amd64";
#endif

}  // namespace tarnd::engine
