#pragma once
// Pet packs: characters for the desktop pet, each a folder of images with a
// manifest.json, under "pet-packs" in the instance's data directory. Loading
// turns every image into a data URI so the interface draws without the disk.
// Imports come from a folder, an exchange file (.aipet / .json), one image,
// or an archive (.zip, .tar, .tar.gz, .tgz) unpacked without absolute paths,
// "..", links or oversized entries.
#include <filesystem>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::pet {

inline constexpr std::uint64_t kMaxImageBytes = 12582912;
inline constexpr std::uint64_t kMaxPackBytes = 20971520;
inline constexpr std::size_t kMaxImages = 64;

bool is_valid_pet_pack_id(std::string_view id);
bool is_image_name(std::string_view name);
// The manifest with defaults filled in, in the written form; the decoder's
// message on failure.
Result<Json, std::string> decode_manifest(const Json& j);

// {"manifest", "assets"} of one pack folder.
Result<Json> load_pet_pack(const std::filesystem::path& folder);
Result<Json> list_pet_packs(const std::filesystem::path& root);
Result<Json> import_pet_pack(const std::filesystem::path& root, const std::filesystem::path& src);
Status<> export_pet_pack(const std::filesystem::path& root, const std::string& id, const std::filesystem::path& dest);
Result<bool> delete_pet_pack(const std::filesystem::path& root, const std::string& id);

}  // namespace brinvel::pet
