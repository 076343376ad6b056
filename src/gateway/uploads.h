#pragma once
// Files phones uploaded live under "mobile-uploads" in the data directory, one
// folder per local date; they are kept for seven days.
#include <cstddef>
#include <filesystem>

namespace brinvel::gateway {

struct UploadCleanup {
  std::size_t files = 0;
  std::size_t dirs = 0;
};

// Removes files older than seven days under `root`, then the directories
// left empty (never `root` itself), and logs what it removed.
UploadCleanup cleanup_mobile_uploads(const std::filesystem::path& root);

}  // namespace brinvel::gateway
