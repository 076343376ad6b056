// libFuzzer target for pet pack imports: the first byte picks the form the
// rest arrives in (a zip, a tar, a gzipped tar, an exchange file with its
// manifest, one image). An import either fails and leaves nothing, or keeps
// a pack whose manifest reads back and whose every image decodes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pet/packs.h"

using namespace brinvel;
namespace stdfs = std::filesystem;

namespace {

const stdfs::path& work() {
  static const stdfs::path dir = [] {
    auto t = (stdfs::temp_directory_path() / "pet-pack-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    return stdfs::path(t);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const names[] = {"pack.zip", "pack.tar", "pack.tar.gz", "pack.aipet", "cat.png"};
  const auto src = work() / names[data[0] % 5];
  const auto root = work() / "packs";
  {
    std::ofstream out(src, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  std::uint64_t last_done = 0;
  std::string last_phase;
  auto r = pet::import_pet_pack(root, src, [&](const pet::ImportProgress& p) {
    if (p.phase != "unpack" && p.phase != "check") std::abort();
    if (p.phase == last_phase && p.done < last_done) std::abort();  // progress never goes back
    if (p.phase == "check" && p.done > p.total) std::abort();
    last_phase = p.phase;
    last_done = p.done;
  });
  std::error_code ec;
  if (!r.ok()) {
    if (r.error().text().shown(words_for_test()).empty()) std::abort();
    if (stdfs::exists(root, ec) && !stdfs::is_empty(root, ec)) std::abort();  // a refused pack left files
  } else {
    const auto& pack = r.value();
    const auto id = pack["manifest"]["id"].get<std::string>();
    if (!pet::is_valid_pet_pack_id(id) || !pet::decode_manifest(pack["manifest"]).ok()) std::abort();
    for (const auto& e : stdfs::directory_iterator(root / id)) {
      const auto name = e.path().filename().string();
      if (name == "manifest.json") continue;
      if (!pet::is_image_name(name)) std::abort();
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!pet::check_image(bytes).ok()) std::abort();  // a kept image that does not decode
    }
    if (!pet::delete_pet_pack(root, id).ok()) std::abort();
  }
  stdfs::remove(src, ec);
  return 0;
}
