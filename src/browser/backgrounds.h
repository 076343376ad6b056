#pragma once
// Window background pictures: files in the "backgrounds" folder of the data
// directory (five built-in presets, copies of pictures the user chose, or
// pictures the interface handed over as Base64). Which one is in use is the
// interface's business; this only keeps the files, and never touches a file
// outside the folder except to read the source of a copy.
#include <filesystem>
#include <string>
#include <vector>

#include "browser/bridge.h"

namespace brinvel::browser {

// The folder for the instance (created when missing).
R<std::filesystem::path> background_images_dir(const std::filesystem::path& instance_dir);
// Regular files of the folder, newest first ("bg_<ms>" by its number, others by modification time).
std::vector<std::filesystem::path> list_background_files(const std::filesystem::path& dir);
// The canonical path when it names an existing file inside the folder.
R<std::filesystem::path> ensure_background_path(const std::filesystem::path& dir, const std::string& path);
// The 64-bit FNV-1a hash of the bytes, its halves folded by XOR, as eight hex digits.
std::string preset_fingerprint(std::string_view bytes);

R<std::vector<std::string>> list_background_images(const std::filesystem::path& instance_dir);
R<std::string> apply_background_preset(const std::filesystem::path& instance_dir, const std::string& id);
R<std::string> set_background_image(const std::filesystem::path& instance_dir, const std::string& source);
R<std::string> set_background_image_from_data(const std::filesystem::path& instance_dir, const std::string& data,
                                              const std::string& ext);
R<std::string> read_background_image_base64(const std::filesystem::path& instance_dir, const std::string& path);
S delete_background_image(const std::filesystem::path& instance_dir, const std::string& path);
S clear_background_image(const std::filesystem::path& instance_dir);

}  // namespace brinvel::browser
