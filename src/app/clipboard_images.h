#pragma once
// Images pasted or dropped into the window become files in the temporary
// directory, because the agents attach images by path. Only files this code
// named ("clipboard_img_…" in the temporary directory) are ever deleted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace brinvel::app {

inline constexpr std::uintmax_t kClipboardImageLimit = 20971520;  // 20 MiB

// Decodes the base64 data and writes it as "clipboard_img_<uuid>.<ext>"; the
// extension comes from the data's signature, else from the MIME type.
Result<std::string> save_clipboard_image(const std::string& image_base64, const std::optional<std::string>& mime_type,
                                         const std::filesystem::path& temp_dir);
// Copies an image file (png, jpg, jpeg, webp, gif, bmp, svg, ico) the same way.
Result<std::string> save_clipboard_image_from_path(const std::string& source, const std::filesystem::path& temp_dir);
// Deletes the given files that are our clipboard images inside `temp_dir`;
// answers how many were deleted. Anything else is left alone.
std::uint64_t cleanup_clipboard_images(const std::vector<std::string>& paths, const std::filesystem::path& temp_dir);

// The per-user private directory of pasted images; none when it cannot be made.
std::optional<std::filesystem::path> clipboard_image_dir();

}  // namespace brinvel::app
