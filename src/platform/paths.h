#pragma once
#include <filesystem>
#include <optional>

namespace brinvel::platform {

inline constexpr const char* kIdentifier = "com.quendal.tauri";
inline constexpr const char* kVersion = "6.0.3";
inline constexpr const char* kProductName = "Brinvel";

// The application data directory: "com.quendal.tauri" in XDG_DATA_HOME, else
// ".local/share/com.quendal.tauri" in the home directory.
std::optional<std::filesystem::path> app_data_dir();
// The application cache directory: the identifier under XDG_CACHE_HOME or ~/.cache.
std::optional<std::filesystem::path> app_cache_dir();

}  // namespace brinvel::platform
