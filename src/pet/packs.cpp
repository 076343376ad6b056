/*
 * Imports, lists, exports and deletes pet packs, each a folder under a root holding manifest.json
 * and its images. An import makes a new folder, fills it from a folder, a JSON bundle, a single
 * image or an archive, checks manifest and images, and loads it back; a failure on the way removes
 * the folder. Loading turns a pack into one JSON object with images as data URLs, and export
 * writes that same object, which import accepts as a bundle. The last part decodes images in full,
 * under pixel and frame limits, to find damaged or oversized ones.
 */
#include "pet/packs.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/library_message.h"
#include "base/text.h"

namespace brinvel::pet {

namespace stdfs = std::filesystem;

namespace {

std::string lower(std::string_view s) { return text::fold_ascii(s); }

// Takes what follows the last dot, in lower case: "Cat.PNG" gives "png" and "cat.tar.gz" gives
// "gz". A name without a dot gives "".
std::string ext_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return lower(std::string(name.substr(dot + 1)));
}

// Doubles as the list of accepted image extensions: is_image_name tests for nullptr, and
// load_pet_pack puts the result into its data URLs.
const char* media_type(const std::string& ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "apng") return "image/apng";
  return nullptr;
}

// Field readers of the manifest's JSON form: an error names the field.
using Dec = Result<Json>;

Result<bool> want_u32(const Json& o, const char* key, bool required, std::uint32_t def, Json& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (required) return err("missing field `" + std::string(key) + "`");
    out[key] = def;
    return true;
  }
  // A decimal such as 12.0 is refused even though it is whole; the accepted range is 0 to
  // 4294967295.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return err("invalid value for `" + std::string(key) + "`: expected u32");
  auto v = it->get<std::uint64_t>();
  if (v > 4294967295ull) return err("invalid value for `" + std::string(key) + "`: expected u32");
  out[key] = v;
  return true;
}

Result<bool> want_text(const Json& o, const char* key, int mode, Json& out, const char* def = "") {
  // mode 0: required; 1: default `def`; 2: optional (left out when absent)
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    if (mode == 0) return err("missing field `" + std::string(key) + "`");
    if (mode == 1) out[key] = def;
    return true;
  }
  if (!it->is_string()) return err("invalid type for `" + std::string(key) + "`: expected a string");
  out[key] = *it;
  return true;
}

// Returns the error from the enclosing function, so it fits just in functions whose result can be
// made from err(...). The do/while makes it a single statement, usable under an if.
#define DEC_TRY(expr)                      \
  do {                                     \
    auto r_ = (expr);                      \
    if (!r_.ok()) return err(r_.error());  \
  } while (0)

Dec decode_sprite_state(const Json& j) {
  if (!j.is_object()) return err(std::string("invalid type: expected struct PetPackSpriteState"));
  Json out = Json::object();
  DEC_TRY(want_u32(j, "row", true, 0, out));
  DEC_TRY(want_u32(j, "frames", true, 0, out));
  DEC_TRY(want_u32(j, "col", false, 0, out));
  return out;
}

// Builds a new object holding the known keys alone, so unknown ones are dropped. "states" is
// present in the result even when empty, "walk" just when it was given.
Dec decode_sprite(const Json& j) {
  if (!j.is_object()) return err(std::string("invalid type: expected struct PetPackSprite"));
  Json out = Json::object();
  DEC_TRY(want_text(j, "sheet", 0, out));
  DEC_TRY(want_u32(j, "frameW", true, 0, out));
  DEC_TRY(want_u32(j, "frameH", true, 0, out));
  auto fps = j.find("fps");
  if (fps == j.end() || fps->is_null()) out["fps"] = 8;
  else if (!fps->is_number()) return err(std::string("invalid type for `fps`: expected a number"));
  else out["fps"] = *fps;
  Json states = Json::object();
  if (auto s = j.find("states"); s != j.end() && !s->is_null()) {
    if (!s->is_object()) return err(std::string("invalid type for `states`: expected a map"));
    for (const auto& [k, v] : s->items()) {
      auto st = decode_sprite_state(v);
      if (!st.ok()) return err(st.error());
      states[k] = st.value();
    }
  }
  out["states"] = states;
  if (auto w = j.find("walk"); w != j.end() && !w->is_null()) {
    auto st = decode_sprite_state(*w);
    if (!st.ok()) return err(st.error());
    out["walk"] = st.value();
  }
  return out;
}

}  // namespace

// The id becomes a folder name under the packs' root. With dots and slashes excluded, root / id
// can name nothing but a direct child, which export and delete rely on before they touch the path.
bool is_valid_pet_pack_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_image_name(std::string_view name) { return media_type(ext_of(name)) != nullptr; }

// Normalises a manifest: checks types, fills defaults, drops unknown keys. Code that reads the
// result may take "id", "name" and "kind" as strings without checking again. "live2d" is the
// exception, copied through unexamined.
Dec decode_manifest(const Json& j) {
  if (!j.is_object()) return err(std::string("invalid type: expected struct PetPackManifest"));
  Json out = Json::object();
  DEC_TRY(want_u32(j, "schema", false, 1, out));
  DEC_TRY(want_text(j, "id", 0, out));
  DEC_TRY(want_text(j, "name", 0, out));
  DEC_TRY(want_text(j, "kind", 1, out, "image"));
  DEC_TRY(want_text(j, "desc", 1, out));
  if (auto s = j.find("size"); s != j.end() && !s->is_null()) {
    if (!s->is_object()) return err(std::string("invalid type for `size`: expected struct PetPackSize"));
    for (const char* k : {"w", "h"}) {
      // Once "size" is given, both numbers are required; a null here is a type error, not a
      // request for the default.
      auto v = s->find(k);
      if (v == s->end()) return err("missing field `" + std::string(k) + "`");
      if (!v->is_number()) return err("invalid type for `" + std::string(k) + "`: expected a number");
    }
    out["size"] = Json{{"w", (*s)["w"]}, {"h", (*s)["h"]}};
  } else {
    out["size"] = Json{{"w", 150}, {"h", 190}};
  }
  DEC_TRY(want_text(j, "persona", 1, out));
  if (auto t = j.find("theme"); t != j.end() && !t->is_null()) {
    if (!t->is_object()) return err(std::string("invalid type for `theme`: expected struct PetPackTheme"));
    Json theme = Json::object();
    DEC_TRY(want_text(*t, "primary", 2, theme));
    DEC_TRY(want_text(*t, "glow", 2, theme));
    out["theme"] = theme;
  }
  DEC_TRY(want_text(j, "thumbnail", 2, out));
  DEC_TRY(want_text(j, "author", 1, out));
  DEC_TRY(want_text(j, "version", 1, out));
  DEC_TRY(want_text(j, "base", 2, out));
  if (auto s = j.find("states"); s != j.end() && !s->is_null()) {
    if (!s->is_object()) return err(std::string("invalid type for `states`: expected a map"));
    Json states = Json::object();
    for (const auto& [k, v] : s->items()) {
      if (!v.is_object()) return err(std::string("invalid type: expected struct PetPackStateImage"));
      Json img = Json::object();
      DEC_TRY(want_text(v, "image", 0, img));
      states[k] = img;
    }
    // An empty map is left out so that contains("states") means at least one state image is named;
    // check_new_pack uses that test for image packs without a base.
    if (!states.empty()) out["states"] = states;
  }
  if (auto s = j.find("sprite"); s != j.end() && !s->is_null()) {
    auto sp = decode_sprite(*s);
    if (!sp.ok()) return err(sp.error());
    out["sprite"] = sp.value();
  }
  if (auto l = j.find("live2d"); l != j.end() && !l->is_null()) out["live2d"] = *l;
  return out;
}

namespace {

// The flag picks the kind of error for a failed read: loading an installed pack reports it as not
// found, while an import reports an I/O error.
Result<Json> read_manifest(const stdfs::path& folder, bool missing_is_not_found) {
  auto text = fs::read_settings_file(folder / "manifest.json");
  if (!text.ok()) {
    if (missing_is_not_found) return AppError::not_found("manifest 缺失: " + text.error().message());
    return AppError::io(text.error().message());
  }
  auto j = Json::parse(text.value(), nullptr, false);
  if (j.is_discarded()) return AppError::other("manifest 解析失败: not valid JSON");
  auto m = decode_manifest(j);
  if (!m.ok()) return AppError::other("manifest 解析失败: " + m.error().text());
  return std::move(m).value();
}

// Through the atomic writer: a kill never leaves a pack with half a file, an
// export over a file the person had keeps it whole until the new one is
// complete, and a FIFO or a device named as the export's place is refused
// instead of waiting for a reader for ever or being written into.
Status<> write_whole(const stdfs::path& p, std::string_view bytes) {
  return fs::write_file_atomic(p, bytes, fs::AtomicWriteOptions{.backup = false});
}

Status<> write_manifest(const stdfs::path& folder, const Json& manifest) {
  if (auto w = write_whole(folder / "manifest.json", manifest.dump(2)); !w.ok())
    return AppError::io("写入 manifest.json 失败: " + w.error().text());
  return ok_unit();
}

std::string new_pack_id() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // Gives for example "custom-1700000000000000000", 26 characters from the set
  // is_valid_pet_pack_id accepts, so an imported pack can later be exported or deleted by its id.
  return "custom-" + std::to_string(ns < 0 ? 0 : ns);
}

Status<> write_bytes(const stdfs::path& p, std::string_view bytes) {
  if (auto w = write_whole(p, bytes); !w.ok())
    return AppError::io("写入 " + p.filename().string() + " 失败: " + w.error().text());
  return ok_unit();
}

// An asset taken into a pack is read once, bounded, and those bytes are what
// the pack keeps, through the atomic writer with the pack's own mode: a file
// that grows past the limit after it was looked at is refused rather than
// copied whole, and a source's odd permission bits (executable, or none for
// the group) do not come along.
Status<> copy_asset(const stdfs::path& from, const stdfs::path& to, const std::string& name) {
  auto bytes = fs::read_file_bounded(from, kMaxImageBytes);
  if (!bytes.ok()) {
    // The read has already failed; the size is looked up just to choose between "too large" and
    // the read's own message.
    std::error_code ec;
    auto size = stdfs::file_size(from, ec);
    if (!ec && size > kMaxImageBytes) return AppError::other("素材 " + name + " 超过单文件上限");
    return AppError::io(bytes.error().message());
  }
  return write_bytes(to, *bytes);
}

// Keeps a name taken from a manifest or bundle inside the pack's folder. The ".." test covers the
// whole name, so "a..png" is refused too.
bool safe_asset_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

// A source that is neither a folder nor a regular file, refused before
// anything is read or made.
AppError not_a_pack_source(const stdfs::path& src, unsigned mode) {
  return AppError::invalid_input("角色包必须是文件夹或普通文件，" + src.string() + " 是" + fs::file_kind_word(mode) +
                                 "，未读取");
}

// An archive's entries into the folder: only regular files, each under a
// relative path without ".."; a single enclosing folder is dropped; images
// and manifest.json are kept, other files skipped. Sizes are counted as the
// bytes arrive, never taken from the entry's header.
Status<> unpack_archive(const stdfs::path& src, const stdfs::path& dest, const ImportReport& report) {
  // Opened without waiting and looked at before a byte is read: a FIFO put
  // in the archive's place would hold the unpacking for good.
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return AppError::io(std::error_code(errno, std::generic_category()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_a_pack_source(src, st.st_mode);
  }
  // Owns both the reader and the descriptor, so each return below releases them. The reader is
  // freed first because it still refers to fd, which libarchive does not close when it was opened
  // by descriptor.
  struct A {
    int fd;
    archive* a = archive_read_new();
    ~A() {
      archive_read_free(a);
      ::close(fd);
    }
    // libarchive fails some archives without saying why.
    AppError failed() const {
      return AppError::other("角色包解压失败: " + text::library_message(archive_error_string(a), "archive is damaged"));
    }
  } ar{fd};
  archive_read_support_filter_all(ar.a);
  archive_read_support_format_zip(ar.a);
  archive_read_support_format_tar(ar.a);
  archive_read_support_format_gnutar(ar.a);
  if (archive_read_open_fd(ar.a, fd, 65536) != ARCHIVE_OK)
    return ar.failed();
  std::uint64_t total = 0;
  std::size_t files = 0, entries = 0;
  // Reports entries as the progress and 0 as the total, since the number of entries is not known
  // until the archive ends.
  auto tell = [&] {
    if (report) report({"unpack", entries, 0, total});
  };
  archive_entry* e = nullptr;
  while (true) {
    int rc = archive_read_next_header(ar.a, &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still yields a usable entry, so the unpacking goes on; other codes end it.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return ar.failed();
    // Counts each header, directories and skipped files included, so an archive full of ignored
    // entries is bounded as well.
    if (++entries > kMaxArchiveEntries)
      return AppError::other("角色包条目过多（超过 " + std::to_string(kMaxArchiveEntries) + " 个）");
    // Keeps progress moving through long runs of entries that are skipped and so reach no other
    // report.
    if (entries % 256 == 0) tell();
    const char* raw = archive_entry_pathname(e);
    std::string path = raw ? raw : "";
    // Refuses absolute paths, backslashes and drive prefixes: "/a.png", "x\a.png" and "C:a.png"
    // all fail the import.
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find('\\') != std::string::npos ||
        (path.size() > 1 && path[1] == ':'))
      return AppError::other("角色包内含非法路径: " + path);
    std::vector<std::string> parts;
    // Splits on '/', dropping empty and "." parts: "cat/./a.png" gives {cat, a.png}. The <= lets
    // the last part through; for "cat/" that part is empty and dropped.
    for (std::size_t i = 0; i <= path.size();) {
      auto j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      auto part = path.substr(i, j - i);
      if (part == "..") return AppError::other("角色包内含非法路径: " + path);
      if (!part.empty() && part != ".") parts.push_back(part);
      i = j + 1;
    }
    auto type = archive_entry_filetype(e);
    // Hard links need their own test, since such an entry can carry the type of a regular file.
    if (archive_entry_hardlink(e) || type == AE_IFLNK) return AppError::other("角色包内含链接: " + path);
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG) return AppError::other("角色包内含特殊文件: " + path);
    // Files at the top level, or inside one enclosing folder.
    if (parts.empty() || parts.size() > 2) continue;
    const auto& name = parts.back();
    if (name != "manifest.json" && !is_image_name(name)) continue;
    // The one extra file is the manifest, which counts here along with the images.
    if (++files > kMaxImages + 1) return AppError::other("角色包素材文件过多");
    // A size the header announces over the limit is refused unread; a smaller
    // one is not trusted, the bytes are counted below.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > static_cast<la_int64_t>(kMaxImageBytes))
      return AppError::other("素材 " + name + " 超过单文件上限");
    std::string bytes;
    char buf[65536];
    while (true) {
      auto n = archive_read_data(ar.a, buf, sizeof buf);
      if (n < 0) return ar.failed();
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
      // Tested after each block, so the buffer passes the limit by at most 64 KiB before the entry
      // is refused.
      if (bytes.size() > kMaxImageBytes) return AppError::other("素材 " + name + " 超过单文件上限");
    }
    total += bytes.size();
    if (total > kMaxPackBytes) return AppError::other("角色包总体积超过 20MB");
    // Has to come before the write, because the atomic writer would replace the earlier file.
    if (stdfs::exists(dest / name)) return AppError::other("角色包内有重名文件: " + name);
    TRY(write_bytes(dest / name, bytes));
    tell();
  }
  // Sends the final counts, which may have moved past the last report through skipped entries.
  tell();
  return ok_unit();
}

// The checks of a freshly filled import folder: its manifest, its images'
// number and sizes, the images it names, and every image decoded.
Status<> check_new_pack(const stdfs::path& dir, const ImportReport& report) {
  TRY_ASSIGN(auto m, read_manifest(dir, false));
  auto kind = m["kind"].get<std::string>();
  // This kind passes decode_manifest but is turned down here with its own message, ahead of the
  // general one for unknown kinds.
  if (kind == "live2d") return AppError::other("Live2D 角色暂未支持，敬请期待");
  if (kind != "image" && kind != "sprite") return AppError::other("未知角色类型: " + kind);
  auto name = m["name"].get<std::string>();
  if (name.find_first_not_of(" \t\r\n") == std::string::npos) return AppError::other("角色名称不能为空");
  std::size_t images = 0;
  std::uint64_t total = 0;
  std::vector<stdfs::path> to_decode;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    auto fname = e.path().filename().string();
    if (fname == "manifest.json") continue;
    // Deletes from the new pack's folder, not from the source, so that a pack ends up with its
    // manifest and images alone.
    if (!is_image_name(fname)) {
      std::error_code ignore;
      stdfs::remove(e.path(), ignore);
      continue;
    }
    ++images;
    auto size = e.file_size(ec);
    // An unreadable size counts as 0, and the error is cleared so it does not look like a failed
    // listing after the loop. The file is still queued, and the decoding pass below reads it.
    if (ec) size = 0, ec.clear();
    if (size > kMaxImageBytes) return AppError::other("素材 " + fname + " 超过单文件上限");
    total += size;
    to_decode.push_back(e.path());
  }
  if (ec) return AppError::io(ec);
  if (images == 0) return AppError::other("角色包内没有有效素材");
  if (images > kMaxImages) return AppError::other("角色包素材文件过多");
  if (total > kMaxPackBytes) return AppError::other("角色包总体积超过 20MB");
  // An image pack needs a base image that exists, or else at least one state; a sprite pack needs
  // its sheet. The name is checked before it is joined to the folder.
  if (kind == "image") {
    if (m.contains("base")) {
      auto base = m["base"].get<std::string>();
      if (!safe_asset_name(base) || !stdfs::is_regular_file(dir / base)) return AppError::other("缺少基础图片: " + base);
    } else if (!m.contains("states")) {
      return AppError::other("image 角色需提供 base 或 states");
    }
  } else {
    if (!m.contains("sprite")) return AppError::other("sprite 角色缺少 sprite 定义");
    auto sheet = m["sprite"]["sheet"].get<std::string>();
    if (!safe_asset_name(sheet) || !stdfs::is_regular_file(dir / sheet)) return AppError::other("缺少精灵表: " + sheet);
  }
  // Directory order is unspecified; sorting makes the progress, and which damaged image is
  // reported first, the same from run to run.
  std::sort(to_decode.begin(), to_decode.end());
  for (std::size_t i = 0; i < to_decode.size(); ++i) {
    // Sent before each decode, so i counts finished images: three images give 0, 1 and 2 of 3, and
    // the report after the loop gives 3 of 3.
    if (report) report({"check", i, to_decode.size(), 0});
    auto bytes = fs::read_file(to_decode[i]);
    if (!bytes.ok()) return AppError::io(bytes.error().message());
    if (auto decoded = check_image(bytes.value()); !decoded.ok())
      return AppError::other("素材 " + to_decode[i].filename().string() + " 无法使用: " + decoded.error().text());
  }
  if (report) report({"check", to_decode.size(), to_decode.size(), 0});
  return ok_unit();
}

Status<> fill_new_pack(const stdfs::path& src, const stdfs::path& dir, const std::string& id,
                       const ImportReport& report) {
  std::error_code ec;
  if (stdfs::is_directory(src, ec)) {
    if (!stdfs::exists(src / "manifest.json", ec)) return AppError::not_found("文件夹内缺少 manifest.json");
    TRY_ASSIGN(auto m, read_manifest(src, false));
    // The source's own id is replaced so that the manifest agrees with the folder name by which
    // export and delete find the pack. This also lets the same pack be imported twice.
    m["id"] = id;
    std::size_t copied = 0;
    for (const auto& e : stdfs::directory_iterator(src, ec)) {
      // Links are not followed out of the source folder.
      if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
      auto name = e.path().filename().string();
      if (!is_image_name(name)) continue;
      // Counted before the copy, so the first image past the limit is not copied.
      if (++copied > kMaxImages) return AppError::other("角色包素材文件过多");
      TRY(copy_asset(e.path(), dir / name, name));
    }
    if (ec) return AppError::io(ec);
    return write_manifest(dir, m);
  }
  auto ext = ext_of(src.filename().string());
  auto fname = src.filename().string();
  auto lname = lower(fname);
  if (ext == "aipet" || ext == "json") {
    auto text = fs::read_file(src);
    if (!text.ok()) return AppError::io(text.error().message());
    auto j = Json::parse(text.value(), nullptr, false);
    // The order matters: contains is asked just once the text has parsed and is known to be an
    // object.
    if (j.is_discarded() || !j.is_object() || !j.contains("manifest"))
      return AppError::other(".aipet 解析失败: " + std::string(j.is_discarded() ? "not valid JSON" : "missing field `manifest`"));
    auto m = decode_manifest(j["manifest"]);
    if (!m.ok()) return AppError::other(".aipet 解析失败: " + m.error().text());
    // Missing assets read as an empty map and pass here; check_new_pack then refuses the pack for
    // having no images.
    Json assets = j.value("assets", Json::object());
    if (!assets.is_object()) return AppError::other(".aipet 解析失败: invalid type for `assets`");
    for (const auto& [name, value] : assets.items()) {
      if (!safe_asset_name(name)) return AppError::other("非法素材文件名: " + name);
      if (!is_image_name(name)) return AppError::other("不支持的素材类型: " + name);
      if (!value.is_string()) return AppError::other(".aipet 解析失败: invalid type for asset " + name);
      auto v = value.get<std::string>();
      // Drops the data URL's prefix up to the comma: "data:image/png;base64,AAAA" leaves "AAAA".
      // The media type in the prefix is not consulted; check_image later judges the bytes
      // themselves.
      auto comma = v.find(',');
      if (comma == std::string::npos) return AppError::other("data URL 格式错误");
      auto data = text::trim(std::string_view(v).substr(comma + 1));
      auto bytes = encoding::base64_decode(data);
      if (!bytes.ok()) return AppError::other("素材解码失败: " + bytes.error().text());
      if (bytes.value().size() > kMaxImageBytes) return AppError::other("素材 " + name + " 超过单文件上限");
      TRY(write_bytes(dir / name, bytes.value()));
    }
    auto manifest = m.value();
    manifest["id"] = id;
    return write_manifest(dir, manifest);
  }
  if (is_image_name(fname)) {
    // Uses the lower-case extension, so "Photo.JPG" is stored as "base.jpg", while the pack's name
    // is the stem "Photo".
    auto base = "base." + ext;
    TRY(copy_asset(src, dir / base, fname));
    auto stem = src.stem().string();
    Json m = Json::object();
    m["schema"] = 1;
    m["id"] = id;
    m["name"] = stem;
    m["kind"] = "image";
    m["desc"] = "";
    // The same size decode_manifest fills in when a manifest gives none; keep the two in step.
    m["size"] = Json{{"w", 150}, {"h", 190}};
    m["persona"] = "";
    m["thumbnail"] = base;
    m["author"] = "";
    m["version"] = "1.0";
    m["base"] = base;
    return write_manifest(dir, m);
  }
  // Tests the whole lower-case name because ext_of sees just "gz" in "cat.tar.gz".
  if (lname.ends_with(".zip") || lname.ends_with(".tar") || lname.ends_with(".tar.gz") || lname.ends_with(".tgz")) {
    TRY(unpack_archive(src, dir, report));
    if (!stdfs::exists(dir / "manifest.json", ec)) return AppError::not_found("角色包内缺少 manifest.json");
    // Reading and rewriting the unpacked manifest swaps in the new id and leaves just the known
    // keys, in normal form.
    TRY_ASSIGN(auto m, read_manifest(dir, false));
    m["id"] = id;
    return write_manifest(dir, m);
  }
  return AppError::other("不支持的素材格式: ." + ext + "（仅支持图片 / .aipet / 文件夹）");
}

}  // namespace

// Returns {"manifest", "assets"}, the shape of a bundle, with each image as a data URL under its
// file name. One unreadable image fails the whole pack, so callers do not get a pack with silent
// gaps.
Result<Json> load_pet_pack(const stdfs::path& folder) {
  TRY_ASSIGN(auto manifest, read_manifest(folder, true));
  Json assets = Json::object();
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return AppError::io(ec);
  for (const auto& e : it) {
    std::error_code fe;
    if (!e.is_regular_file(fe)) continue;
    auto name = e.path().filename().string();
    if (name == "manifest.json" || !is_image_name(name)) continue;
    auto bytes = fs::read_file(e.path());
    if (!bytes.ok()) return AppError::io(bytes.error().message());
    // media_type cannot give nullptr here, since is_image_name has just accepted the same name.
    assets[name] = std::string("data:") + media_type(ext_of(name)) + ";base64," + encoding::base64_encode(bytes.value());
  }
  return Json{{"manifest", manifest}, {"assets", assets}};
}

Result<Json> list_pet_packs(const stdfs::path& root) {
  std::error_code ec;
  // A root that does not exist yet means no packs, not an error.
  if (!stdfs::exists(root, ec)) return Json::array();
  stdfs::directory_iterator it(root, ec);
  if (ec) return AppError::io(ec);
  std::vector<Json> packs;
  for (const auto& e : it) {
    std::error_code fe;
    if (!e.is_directory(fe)) continue;
    auto p = load_pet_pack(e.path());
    if (!p.ok()) {
      // One broken pack is logged and left out, so the others still appear.
      log::warn("brinvel_lib", "[pet_pack] 跳过坏包 " + e.path().string() + ": " + p.error().text());
      continue;
    }
    packs.push_back(std::move(p).value());
  }
  // Compares names byte by byte, so upper-case ASCII sorts before lower case. Names are sure to be
  // strings because decode_manifest requires them.
  std::stable_sort(packs.begin(), packs.end(), [](const Json& a, const Json& b) {
    return a["manifest"]["name"].get<std::string>() < b["manifest"]["name"].get<std::string>();
  });
  Json out = Json::array();
  for (auto& p : packs) out.push_back(std::move(p));
  return out;
}

Result<Json> import_pet_pack(const stdfs::path& root, const stdfs::path& src, const ImportReport& report) {
  std::error_code ec;
  if (!stdfs::exists(src, ec)) return AppError::not_found("源文件不存在: " + src.string());
  // stat never opens the file, so a FIFO nobody writes cannot block it.
  struct stat st {};
  if (::stat(src.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return not_a_pack_source(src, st.st_mode);
  auto id = new_pack_id();
  auto dir = root / id;
  // Also makes the root when this is the first import.
  stdfs::create_directories(dir, ec);
  if (ec) return AppError::io(ec);
  auto filled = fill_new_pack(src, dir, id, report);
  // The empty error is a placeholder, as a Result has to hold something; when filling succeeded it
  // is replaced by the outcome of the check or the load.
  Result<Json> loaded = filled.ok() ? Result<Json>(AppError::other("")) : Result<Json>(filled.error());
  if (filled.ok()) {
    auto checked = check_new_pack(dir, report);
    loaded = checked.ok() ? load_pet_pack(dir) : Result<Json>(checked.error());
  }
  // Covers a failure in filling, checking or loading alike. A failed removal is ignored, so the
  // caller gets the reason the import failed.
  if (!loaded.ok()) {
    std::error_code ignore;
    stdfs::remove_all(dir, ignore);
  }
  return loaded;
}

Status<> export_pet_pack(const stdfs::path& root, const std::string& id, const stdfs::path& dest) {
  // Has to come first: after it, root / id cannot lead out of the root.
  if (!is_valid_pet_pack_id(id)) return AppError::other("非法角色 id");
  std::error_code ec;
  if (!stdfs::is_directory(root / id, ec)) return AppError::not_found("角色不存在: " + id);
  TRY_ASSIGN(auto pack, load_pet_pack(root / id));
  return write_bytes(dest, pack.dump());
}

Result<bool> delete_pet_pack(const stdfs::path& root, const std::string& id) {
  if (!is_valid_pet_pack_id(id)) return AppError::other("非法角色 id");
  std::error_code ec;
  // A pack that is already gone gives false, which callers can tell from a failed removal.
  if (!stdfs::exists(root / id, ec)) return false;
  stdfs::remove_all(root / id, ec);
  if (ec) return AppError::io(ec);
  return true;
}

// ---- image decoding ------------------------------------------------------

namespace {

// Multiplies in 64 bits: 65536 x 65536 is 2^32, which would wrap to 0 in 32 bits and pass.
bool too_many_pixels(std::uint64_t width, std::uint64_t height) { return width * height > kMaxImagePixels; }

// The limit is written out in the message, so a change to kMaxImagePixels needs one here as well.
std::string size_text(std::uint64_t width, std::uint64_t height) {
  return "图片尺寸过大（" + std::to_string(width) + "x" + std::to_string(height) + "，上限 4194304 像素，如 2048x2048）";
}

Status<> check_png(std::string_view bytes) {
  png_image image{};
  // libpng's simplified reader requires the version to be set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return err("PNG 解码失败: " + text::library_message(image.message, "unreadable header"));
  std::unique_ptr<png_image, void (*)(png_image*)> release(&image, png_image_free);
  if (image.width == 0 || image.height == 0) return err(std::string("PNG 解码失败: empty image"));
  // The header alone gives the size, so a huge image is refused before its pixel buffer is
  // allocated.
  if (too_many_pixels(image.width, image.height)) return err(size_text(image.width, image.height));
  // One byte a pixel: every row is decoded and checked, the colours are not needed.
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    return err("PNG 解码失败: " + text::library_message(image.message, "damaged image data"));
  return ok_unit();
}

// libjpeg reports a fatal error by calling error_exit, which must not return:
// it jumps back to the decode, whose frame holds only C structures.
struct JpegFailure {
  // Has to stay the first member: the callbacks receive a pointer to the manager and cast it to
  // the whole JpegFailure.
  jpeg_error_mgr manager;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool cut_short;
};

void jpeg_failed(j_common_ptr c) {
  auto* f = reinterpret_cast<JpegFailure*>(c->err);
  // Formats the message while libjpeg's state is still intact, then jumps to the setjmp branch in
  // decode_jpeg, which copies it out.
  c->err->format_message(c, f->message);
  std::longjmp(f->jump, 1);
}

void jpeg_warned(j_common_ptr c, int level) {
  // A file that ends early is drawn half grey: that is a damaged picture.
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) reinterpret_cast<JpegFailure*>(c->err)->cut_short = true;
}

// A progressive file may hold thousands of scans that each take a full pass:
// past a few hundred it is an attack on the decoder, not a picture.
void jpeg_progressed(j_common_ptr c) {
  // Scan 501 is the first one refused. The monitor is called during decoding, so the jump stops
  // the work part way instead of after it.
  if (!c->is_decompressor || reinterpret_cast<j_decompress_ptr>(c)->input_scan_number <= 500) return;
  auto* f = reinterpret_cast<JpegFailure*>(c->err);
  std::snprintf(f->message, sizeof f->message, "more than 500 scans");
  std::longjmp(f->jump, 1);
}

// Empty `why` when the picture decodes; else the reason.
void decode_jpeg(const unsigned char* data, unsigned long size, char (&why)[JMSG_LENGTH_MAX]) {
  jpeg_decompress_struct info;
  JpegFailure failure;
  why[0] = '\0';
  info.err = jpeg_std_error(&failure.manager);
  // The overrides follow jpeg_std_error, which fills the manager with defaults and would undo
  // them.
  failure.manager.error_exit = jpeg_failed;
  failure.manager.emit_message = jpeg_warned;
  failure.progress.progress_monitor = jpeg_progressed;
  failure.cut_short = false;
  // Returns 0 on the direct call and 1 after a jump, so this branch is the common exit for fatal
  // errors. The failure structure is filled in above it, so its contents are settled before a jump
  // can happen.
  if (setjmp(failure.jump)) {
    std::snprintf(why, sizeof why, "%s", failure.message);
    jpeg_destroy_decompress(&info);
    return;
  }
  jpeg_create_decompress(&info);
  // Set after jpeg_create_decompress, which clears the structure except for a few fields such as
  // err.
  info.progress = &failure.progress;
  info.mem->max_memory_to_use = 256L * 1024 * 1024;
  jpeg_mem_src(&info, data, size);
  jpeg_read_header(&info, TRUE);
  if (too_many_pixels(info.image_width, info.image_height)) {
    // An agreed form, not a message for people: check_jpeg parses "size:5000:4000" back into
    // numbers. A change to it has to be made on both sides.
    std::snprintf(why, sizeof why, "size:%u:%u", info.image_width, info.image_height);
    jpeg_destroy_decompress(&info);
    return;
  }
  jpeg_start_decompress(&info);
  // One row is enough, as the pixels are thrown away; a row 640 wide with 3 components takes 1920
  // samples. Its width is known just after jpeg_start_decompress, and the image pool frees it.
  JSAMPARRAY row = info.mem->alloc_sarray(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                          info.output_width * static_cast<JDIMENSION>(info.output_components), 1);
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
  jpeg_finish_decompress(&info);
  // Running out of data is a warning to libjpeg, which fills in the rest and finishes normally, so
  // the flag has to be looked at here.
  if (failure.cut_short) std::snprintf(why, sizeof why, "the file ends before the picture does");
  jpeg_destroy_decompress(&info);
}

Status<> check_jpeg(std::string_view bytes) {
  char why[JMSG_LENGTH_MAX];
  decode_jpeg(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()), why);
  if (why[0] == '\0') return ok_unit();
  unsigned width = 0, height = 0;
  // Both numbers must match for this to count as the size refusal; other reasons go out as
  // decoding errors.
  if (std::sscanf(why, "size:%u:%u", &width, &height) == 2) return err(size_text(width, height));
  return err("JPEG 解码失败: " + std::string(why));
}

struct GifSource {
  const unsigned char* next;
  std::size_t left;
};

// Stands in for a file read: it hands over at most what is left and moves on. At the end it
// returns fewer bytes than wanted, which giflib takes as a failed read.
int read_gif(GifFileType* gif, GifByteType* out, int wanted) {
  auto* s = static_cast<GifSource*>(gif->UserData);
  auto n = std::min(s->left, static_cast<std::size_t>(wanted < 0 ? 0 : wanted));
  std::memcpy(out, s->next, n);
  s->next += n;
  s->left -= n;
  return static_cast<int>(n);
}

Status<> check_gif(std::string_view bytes) {
  // Declared before gif so that it outlives it: the library reads through this pointer.
  GifSource source{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  int code = 0;
  GifFileType* opened = DGifOpen(&source, read_gif, &code);
  auto failed = [](int c) { return err("GIF 解码失败: " + text::library_message(GifErrorString(c), "damaged file")); };
  if (!opened) return failed(code);
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> gif(opened, [](GifFileType* g) {
    int ignored = 0;
    DGifCloseFile(g, &ignored);
  });
  // Checks the whole canvas first; each frame's own size is checked again below, since a frame
  // states its size separately.
  if (too_many_pixels(gif->SWidth, gif->SHeight)) return err(size_text(gif->SWidth, gif->SHeight));
  std::uint64_t frames = 0, decoded = 0;
  std::vector<GifPixelType> row;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      // Some writers leave the trailer out; the frames before it are whole.
      if (frames > 0 && gif->Error == D_GIF_ERR_READ_FAILED) return ok_unit();
      return failed(gif->Error);
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &ext_code, &block) == GIF_ERROR) return failed(gif->Error);
      // An extension's blocks have to be read to the end, marked by a null block, before the next
      // record can be found.
      while (block)
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return failed(gif->Error);
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return failed(D_GIF_ERR_WRONG_RECORD);
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return failed(gif->Error);
    const auto width = static_cast<std::uint64_t>(gif->Image.Width), height = static_cast<std::uint64_t>(gif->Image.Height);
    if (width == 0 || height == 0) return err(std::string("GIF 解码失败: empty frame"));
    if (too_many_pixels(width, height)) return err(size_text(width, height));
    // Adds up over all frames, so many small frames count like a few large ones: ten of 400 x 300
    // come to 1,200,000 pixels. The test precedes the decoding of the frame that would pass the
    // limit.
    decoded += width * height;
    if (decoded > kMaxAnimationPixels || frames >= kMaxAnimationFrames) return err(std::string("GIF 动画的帧过多或过大"));
    // Each line overwrites the one before. The order of lines in an interlaced frame does not
    // matter, since they are decoded but not assembled.
    row.resize(width);
    for (std::uint64_t y = 0; y < height; ++y)
      if (DGifGetLine(gif.get(), row.data(), static_cast<int>(width)) == GIF_ERROR) return failed(gif->Error);
    ++frames;
  }
  // A file can be well formed and hold just a header and trailer; without a frame there is nothing
  // to show.
  if (frames == 0) return err(std::string("GIF 解码失败: no picture in the file"));
  return ok_unit();
}

Status<> check_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK)
    return err(std::string("WebP 解码失败: unreadable header"));
  // Checked before the decoder allocates its canvas.
  if (features.width <= 0 || features.height <= 0) return err(std::string("WebP 解码失败: empty image"));
  const auto width = static_cast<std::uint64_t>(features.width), height = static_cast<std::uint64_t>(features.height);
  if (too_many_pixels(width, height)) return err(size_text(width, height));
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return err(std::string("WebP 解码失败: decoder unavailable"));
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // Points into the caller's bytes without copying, so they have to stay in place while the
  // decoder lives.
  WebPData whole{data, bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&whole, &options),
                                                                      WebPAnimDecoderDelete);
  if (!decoder) return err(std::string("WebP 解码失败: damaged file"));
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return err(std::string("WebP 解码失败: damaged file"));
  if (info.frame_count > kMaxAnimationFrames ||
      static_cast<std::uint64_t>(info.frame_count) * info.canvas_width * info.canvas_height > kMaxAnimationPixels)
    return err(std::string("WebP 动画的帧过多或过大"));
  while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
    // The decoder owns the canvas it hands back, so it is not freed here; just the success of each
    // frame matters.
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
      return err(std::string("WebP 解码失败: damaged frame"));
  }
  return ok_unit();
}

}  // namespace

// Chooses the decoder by the leading bytes, not the file name, so a PNG named "a.jpg" is checked
// as a PNG. It returns after the whole picture has been decoded, so damage behind a good header is
// found too.
Status<> check_image(std::string_view bytes) {
  if (bytes.empty()) return err(std::string("文件是空的"));
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return check_png(bytes);
  if (bytes.starts_with("\xFF\xD8\xFF")) return check_jpeg(bytes);
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return check_gif(bytes);
  // A RIFF file has its tag in bytes 0 to 3, a length in 4 to 7 and the form name in 8 to 11,
  // hence the 12 bytes needed before substr.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return check_webp(bytes);
  return err(std::string("不是 PNG、JPEG、GIF 或 WebP 图片"));
}

}  // namespace brinvel::pet
