#pragma once
// Pet packs: characters for the desktop pet, each a folder of images with a
// manifest.json, under "pet-packs" in the instance's data directory. Loading
// turns every image into a data URI so the interface draws without the disk.
// Imports come from a folder, an exchange file (.aipet / .json), one image,
// or an archive (.zip, .tar, .tar.gz, .tgz) unpacked without absolute paths,
// "..", links, oversized entries or more than kMaxArchiveEntries entries.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::pet {

inline constexpr std::uint64_t kMaxImageBytes = 12582912;
inline constexpr std::uint64_t kMaxPackBytes = 20971520;
inline constexpr std::size_t kMaxImages = 64;
// An archive holding more entries than this is refused before it is read
// through: a pack is a manifest and a few dozen images.
inline constexpr std::size_t kMaxArchiveEntries = 4096;

// Where a running import is: "unpack" counts the archive's entries read
// (`done`) and the bytes kept; "check" counts the images decoded of `total`.
struct ImportProgress {
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes = 0;
};
using ImportReport = std::function<void(const ImportProgress&)>;

bool is_valid_pet_pack_id(std::string_view id);
bool is_image_name(std::string_view name);

// Pack images are decoded once before the pack is accepted, so that
// a pack whose picture the window cannot draw (empty, cut short, another
// kind of file under an image's name, a header announcing a giant picture)
// is refused with a reason instead of stored. PNG (and animated PNG), JPEG,
// GIF and WebP (still or animated), known by their content; every frame is
// decoded, into one row or one canvas at a time.
// The largest picture (or animation canvas) a pack may hold: 4 Mi pixels
// (2048 x 2048, or a sprite sheet of 4096 x 1024), far more than the pet's
// window shows, and a canvas a decoder fills quickly.
inline constexpr std::uint64_t kMaxImagePixels = 2048ull * 2048ull;
// The most pixels the frames of one animation may add up to, and its most frames.
inline constexpr std::uint64_t kMaxAnimationPixels = 16ull * 1024ull * 1024ull;
inline constexpr std::uint64_t kMaxAnimationFrames = 4096;
// Ok when the bytes decode as one of the kinds above; else why not, in words.
Result<Unit> check_image(std::string_view bytes);

// The manifest with defaults filled in, in the written form; the decoder's
// message on failure.
Result<Json> decode_manifest(const Json& j);

// {"manifest", "assets"} of one pack folder.
Result<Json> load_pet_pack(const std::filesystem::path& folder);
Result<Json> list_pet_packs(const std::filesystem::path& root);
// A new pack from `src`, accepted only when its manifest reads and every
// image decodes; nothing is left behind on failure. Long: run it off the
// window's thread; `report` hears how far it got.
Result<Json> import_pet_pack(const std::filesystem::path& root, const std::filesystem::path& src,
                             const ImportReport& report = {});
Status<> export_pet_pack(const std::filesystem::path& root, const std::string& id, const std::filesystem::path& dest);
Result<bool> delete_pet_pack(const std::filesystem::path& root, const std::string& id);

}  // namespace brinvel::pet
