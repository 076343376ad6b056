#pragma once
// Files phones uploaded live under "mobile-uploads" in the data directory, one
// folder per local date; they are kept for seven days.
#include <cstddef>
#include <filesystem>
#include <string>

namespace brinvel::gateway {

struct UploadCleanup {
  std::size_t files = 0;
  std::size_t dirs = 0;
};

// Removes files older than seven days under `root`, then the directories
// left empty (never `root` itself), and logs what it removed.
UploadCleanup cleanup_mobile_uploads(const std::filesystem::path& root);

// The file name an upload is stored under: ASCII letters, digits, ".", "-"
// and "_" kept, every other character one "_"; "file" when nothing is left.
// At most `max_bytes` long: a longer name loses the end of its stem and keeps
// its extension (up to 16 bytes).
std::string clean_upload_file_name(const std::string& filename, std::size_t max_bytes);

}  // namespace brinvel::gateway
