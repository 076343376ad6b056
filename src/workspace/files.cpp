/*
 * Implements the explorer's local file operations and the search for a path inside terminal text.
 * Listing, reading, writing, creating and renaming report failures as a Result or Status, while
 * the terminal lookup answers with nothing when no candidate exists. New names typed by the user
 * pass validate_entry_name before they are joined to a folder. Paths go back to the caller as
 * lossy UTF-8, so a listed entry carries a flag when its path text cannot name the file exactly.
 * There is no shared state: each call looks at the disk afresh.
 */
#include "workspace/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/image_types.h"
#include "base/text.h"

namespace brinvel::workspace {
namespace {

// Takes an errno value. Where cleanup runs before the message is built, the caller must save errno
// first.
std::string sys_text(int code) { return AppError::io_message(std::error_code(code, std::generic_category())); }
std::string sys_text(const std::error_code& ec) { return AppError::io_message(ec); }

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// Compares whole names with exact case, so ".git" is hidden and ".gitignore" is shown.
bool listing_hides(const std::string& name) {
  static constexpr std::array<std::string_view, 5> kHidden = {".git", ".svn", ".hg", ".DS_Store", "Thumbs.db"};
  return std::find(kHidden.begin(), kHidden.end(), name) != kHidden.end();
}

// Whether a directory yields one entry: 1 or 0, none when it cannot be opened.
std::optional<std::uint32_t> has_children(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  // Only the first entry is fetched, which keeps large folders cheap. It counts names the listing
  // hides too: a folder with nothing but ".git" gives 1.
  return it == stdfs::directory_iterator() ? 0u : 1u;
}

// Recognises a position such as the "(12,5)" in "main.cpp(12,5)". For "f(12,5)" the size is 7 and
// the bracket is at 1, so the inner part is 7 - 1 - 2 = 4 characters, "12,5". Empty brackets and
// any letter inside are refused.
bool bracketed_position(std::string_view t) {
  if (!t.ends_with(')')) return false;
  auto open = t.rfind('(');
  if (open == std::string_view::npos) return false;
  std::string_view inner = t.substr(open + 1, t.size() - open - 2);
  return !inner.empty() && inner.find_first_not_of("0123456789,:") == std::string_view::npos;
}

// The bytes as text, invalid sequences replaced; a character the limit cut
// in two becomes one replacement character, not one per byte.
std::string lossy_head(std::string_view bytes) {
  std::size_t cut = 0;
  // The longest character has 4 bytes, so a cut one leaves at most 3 at the end. The loop walks
  // back over them to the lead byte.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // Padding the tail with continuation bytes tests whether it could start a real character. E4
    // B8 needs 3 bytes and has 2; E4 B8 80 is valid, so cut becomes 2 and both bytes turn into one
    // replacement character. A tail that stays invalid is left to lossy_utf8.
    if (need > back && text::is_valid_utf8(std::string(bytes.substr(bytes.size() - back)) + std::string(need - back, '\x80')))
      cut = back;
    break;
  }
  if (cut == 0) return text::lossy_utf8(bytes);
  return text::lossy_utf8(bytes.substr(0, bytes.size() - cut)) + "\xEF\xBF\xBD";
}

}  // namespace

// A missing extension or child count is sent as null, so the keys are present in each entry.
Json to_json(const FileEntry& e) {
  return Json{{"name", e.name},
              {"path", e.path},
              {"is_dir", e.is_dir},
              {"size", e.size},
              {"extension", e.extension ? Json(*e.extension) : Json(nullptr)},
              {"children_count", e.children_count ? Json(*e.children_count) : Json(nullptr)},
              {"name_not_utf8", e.name_not_utf8}};
}

// The key is "totalBytes" here, whereas FileEntry uses names with underscores; the page depends on
// both spellings.
Json to_json(const TextFileHead& h) {
  return Json{{"content", h.content}, {"truncated", h.truncated}, {"totalBytes", h.total_bytes}};
}

std::optional<std::string> lower_extension(const stdfs::path& name) {
  const std::string file = name.filename().native();
  auto dot = file.rfind('.');
  // "a.tar.GZ" gives "gz", while ".bashrc" and "name." have no extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == file.size()) return std::nullopt;
  std::string ext = file.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return text::fold_case(ext);
}

Result<std::vector<FileEntry>> list_local_directory(const std::string& path) {
  std::error_code ec;
  // stdfs::status follows links, so a link to a folder can itself be listed.
  auto st = stdfs::status(path, ec);
  if (ec || !stdfs::exists(st)) return err("目录不存在: " + path);
  if (!stdfs::is_directory(st)) return err("路径不是目录: " + path);
  stdfs::directory_iterator it(path, ec);
  if (ec) return err("读取目录失败: " + sys_text(ec));
  std::vector<FileEntry> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    // A read error partway ends the walk, and the entries gathered so far are still returned.
    if (ec) break;
    const stdfs::path& p = it->path();
    std::string name = text::lossy_utf8(p.filename().native());
    if (listing_hides(name)) continue;
    struct stat own {};
    // lstat looks at the entry itself: a link to a folder is listed as a non-folder with the
    // link's own size. An entry that vanished since the folder was read is skipped.
    if (::lstat(p.c_str(), &own) != 0) continue;
    FileEntry e;
    e.name = std::move(name);
    e.path = path_text(p);
    // The whole path is tested, not just the name, because a parent folder with invalid bytes
    // damages e.path as well.
    e.name_not_utf8 = !text::is_valid_utf8(p.native());
    e.is_dir = S_ISDIR(own.st_mode);
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(own.st_size);
    if (e.is_dir)
      e.children_count = has_children(p);
    else
      e.extension = lower_extension(p.filename());
    entries.push_back(std::move(e));
  }
  // Folders come first, then names without regard to case. Names that differ only in case compare
  // equal and keep the order the folder gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return text::fold_case(a.name) < text::fold_case(b.name);
  });
  return entries;
}

std::string expand_home_path(const std::string& path) {
  // Only "~" alone or before a separator is expanded; "~bob/x" is returned unchanged, and so is
  // everything when no home folder is known.
  if (path != "~" && !path.starts_with("~/") && !path.starts_with("~\\")) return path;
  auto home = env::home_dir();
  if (!home) return path;
  // Dropping just the "~" keeps the separator: with the home "/home/u", "~/a" becomes "/home/u/a".
  return home->native() + path.substr(1);
}

Result<std::string> read_text_file(const std::string& path) {
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) return err("读取文件失败: " + sys_text(EISDIR));
  auto bytes = fs::read_file(path);
  if (!bytes.ok()) return err("读取文件失败: " + bytes.error().message());
  // Invalid bytes are refused and not replaced, because a repaired text saved through
  // write_text_file would change the file.
  if (!text::is_valid_utf8(*bytes))
    return err("该文件不是 UTF-8 文本（二进制文件或非 UTF-8 编码），无法在编辑器中打开");
  return std::move(bytes).value();
}

Status<> write_text_file(const std::string& path, std::string_view content) {
  // The editor's save replaces the whole file; the parent must already exist.
  const stdfs::path target = fs::link_target(path);
  std::error_code ec;
  // A bare name like "a.txt" has an empty parent path, which stands for the current folder.
  const stdfs::path parent = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  if (!stdfs::is_directory(parent, ec)) return err("写入文件失败: " + sys_text(ENOENT));
  if (stdfs::is_directory(target, ec)) return err("写入文件失败: " + sys_text(EISDIR));
  fs::AtomicWriteOptions options;
  options.backup = false;
  if (auto w = fs::write_file_atomic(path, content, options); !w.ok())
    return err("写入文件失败: " + w.error().message());
  return ok_unit();
}

Result<TextFileHead> read_text_file_head(const std::string& raw_path, std::optional<std::uint64_t> max_bytes) {
  const std::string path = expand_home_path(raw_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("读取文件失败: " + sys_text(errno));
  std::uint64_t n = max_bytes.value_or(kHeadDefaultBytes);
  // A request for 0 bytes is raised to 1, so at least one read takes place; larger requests are
  // capped at kHeadMaxBytes.
  if (n == 0) n = 1;
  const std::uint64_t limit = std::min(n, kHeadMaxBytes);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err("读取文件失败: " + sys_text(errno));
  std::string buf;
  // Reserves no more than the default, so a large maxBytes costs memory only when the file really
  // has that much.
  buf.reserve(std::min(n, kHeadDefaultBytes));
  char chunk[65536];
  // read may return fewer bytes than asked, so the loop goes on until the limit or the end of the
  // file. A read interrupted by a signal is repeated.
  while (buf.size() < limit) {
    std::size_t want = std::min<std::uint64_t>(sizeof chunk, limit - buf.size());
    ssize_t got = ::read(fd, chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err("读取文件失败: " + sys_text(e));
    }
    if (got == 0) break;
    buf.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // A NUL byte marks the file as binary, but only the bytes read so far are examined.
  if (buf.find('\0') != std::string::npos) return err("二进制文件，无法预览");
  TextFileHead head;
  head.total_bytes = static_cast<std::uint64_t>(st.st_size);
  // Compares the size stat reported with the bytes actually read, so a file that ends exactly at
  // the limit is not marked as cut.
  head.truncated = head.total_bytes > buf.size();
  head.content = lossy_head(buf);
  return head;
}

Result<std::string> read_file_as_data_url(const std::string& raw_path) {
  const std::string path = expand_home_path(raw_path);
  const std::string file = stdfs::path(path).filename().native();
  auto dot = file.rfind('.');
  std::string ext = (dot == std::string::npos || dot == 0) ? std::string() : file.substr(dot + 1);
  // The extension is quoted in the error text below, so bytes that are not valid UTF-8 are dropped
  // first.
  if (!text::is_valid_utf8(ext)) ext.clear();
  auto mime = image_types::mime_for_extension(ext);
  // The type is settled from the name alone, before the disk is touched.
  if (!mime) return err("不支持的图片类型: ." + ext);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err("读取图片失败: " + sys_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked before reading, so an oversized image is never loaded. The figure in the message is
  // rounded down to whole MB.
  if (size > kDataUrlMaxBytes) return err("图片过大（" + std::to_string(size / 1048576) + " MB），预览已跳过");
  auto bytes = fs::read_file(path);
  if (!bytes.ok()) return err("读取图片失败: " + bytes.error().message());
  return "data:" + *mime + ";base64," + encoding::base64_encode(*bytes);
}

Status<> validate_entry_name(std::string_view raw) {
  // The system would cut the name at a NUL and make or rename another entry.
  if (raw.find('\0') != std::string_view::npos) return err("名称中含有 NUL 字符 (U+0000)，已拒绝");
  // The rules apply to the trimmed name, but the function does not return it; callers must trim
  // again before they use the name.
  const std::string_view name = text::trim(raw);
  if (name.empty()) return err("名称不能为空");
  if (name == "." || name == "..") return err("名称非法");
  if (name.find_first_of("/\\") != std::string_view::npos) return err("名称不能包含路径分隔符");
  // Linux would accept these characters and the backslash, but Windows does not allow them in
  // names.
  if (name.find_first_of(":*?\"<>|") != std::string_view::npos) return err("名称包含非法字符");
  return ok_unit();
}

namespace {

// The path of a new entry typed by the user: a valid name inside an existing
// folder, not taken yet (`taken` words the refusal).
Result<stdfs::path> new_entry_target(const std::string& dir, std::string_view raw_name, const char* taken) {
  TRY(validate_entry_name(raw_name));
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return err("目录不存在: " + dir);
  const std::string name(text::trim(raw_name));
  stdfs::path target = stdfs::path(dir) / name;
  // symlink_status does not follow links, so a dangling link also counts as taken. If the status
  // cannot be read, the name is refused too.
  if (stdfs::symlink_status(target, ec).type() != stdfs::file_type::not_found) return err(taken + name);
  return target;
}

}  // namespace

Result<std::string> create_local_directory(const std::string& parent, std::string_view raw_name) {
  TRY_ASSIGN(const stdfs::path target, new_entry_target(parent, raw_name, "目录已存在: "));
  // The umask narrows the mode. mkdir fails on its own if something took the name after the check.
  if (::mkdir(target.c_str(), 0777) != 0) return err("创建目录失败: " + sys_text(errno));
  return path_text(target);
}

Result<std::string> create_local_file(const std::string& dir, std::string_view raw_name) {
  TRY_ASSIGN(const stdfs::path target, new_entry_target(dir, raw_name, "文件已存在: "));
  // O_EXCL refuses a file that appeared after the check, so an existing file is never opened or
  // emptied here.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return err("创建文件失败: " + sys_text(errno));
  ::close(fd);
  return path_text(target);
}

Result<std::string> rename_path(const std::string& path, std::string_view raw_name) {
  TRY(validate_entry_name(raw_name));
  std::error_code ec;
  if (stdfs::symlink_status(path, ec).type() == stdfs::file_type::not_found || ec) return err("路径不存在: " + path);
  stdfs::path source(path);
  if (!source.has_filename()) source = source.parent_path();  // "dir/" renames dir
  // A bare relative name has no parent path and is refused, since the new path is built from the
  // parent.
  if (!source.has_parent_path()) return err("无法获取父目录");
  const std::string name(text::trim(raw_name));
  const stdfs::path target = source.parent_path() / name;
  // rename would silently replace an existing file, so the target is checked first. A new name
  // equal to the old one is refused as well, because that entry exists.
  if (stdfs::symlink_status(target, ec).type() != stdfs::file_type::not_found) return err("目标已存在: " + name);
  if (::rename(source.c_str(), target.c_str()) != 0) return err("重命名失败: " + sys_text(errno));
  return path_text(target);
}

Status<> create_directory(std::string_view raw) {
  const std::string path(text::trim(raw));
  if (path.empty()) return err("路径不能为空");
  // A relative path would depend on the program's current folder. "~" is not expanded here, so
  // "~/x" is refused too.
  if (path.front() != '/') return err("仅允许创建绝对路径");
  std::error_code ec;
  // A folder that already exists, or a link to one, counts as success, so the call can be
  // repeated.
  if (stdfs::is_directory(path, ec)) return ok_unit();
  stdfs::create_directories(path, ec);
  if (ec) return err("创建目录失败: " + sys_text(ec));
  return ok_unit();
}

std::optional<std::string> file_url_to_path(std::string_view t) {
  if (!t.starts_with("file://") && !t.starts_with("FILE://")) return std::nullopt;
  t.remove_prefix(7);
  if (t.starts_with("localhost")) t.remove_prefix(9);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // An incomplete or malformed escape is kept as it stands: "50%" and "%zz" pass through
    // unchanged.
    if (t[i] == '%' && i + 2 < t.size() && hex(t[i + 1]) >= 0 && hex(t[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(t[i + 1]) * 16 + hex(t[i + 2])));
      i += 2;
    } else {
      bytes.push_back(t[i]);
    }
  }
  // Converted only after all escapes are decoded, because a character such as %E4%B8%AD arrives as
  // three separate bytes.
  std::string path = text::lossy_utf8(bytes);
  // Drops the slash in front of a drive letter: "/C:/x" becomes "C:/x".
  if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':')
    path.erase(0, 1);
  if (path.empty()) return std::nullopt;
  return path;
}

std::string strip_location_suffix(std::string_view t) {
  if (bracketed_position(t)) return std::string(t.substr(0, t.rfind('(')));
  std::string_view s = t;
  // Two rounds cover a line and a column: "a.cpp:12:5" becomes "a.cpp:12" and then "a.cpp". A
  // third number stays, so "a:1:2:3" gives "a:1".
  for (int group = 0; group < 2; ++group) {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) break;
    std::string_view digits = s.substr(colon + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) break;
    // "C:" after a single letter is a drive, not a position.
    if (colon == 1 && std::isalpha(static_cast<unsigned char>(s[0]))) break;
    s = s.substr(0, colon);
  }
  return std::string(s);
}

namespace {

// Peels quotes, brackets and punctuation from text picked in a terminal. The steps only shorten
// the text and repeat until a round changes nothing, so the loop ends. For "src/a.cpp:12", in
// double quotes with a comma after it, the trailing loop removes the comma and the last quote, and
// the leading loop removes the first, leaving src/a.cpp:12.
std::string clean_terminal_text(std::string s) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPairs = {
      {{"\"", "\""}, {"'", "'"}, {"`", "`"}, {"(", ")"}, {"[", "]"}, {"<", ">"}, {"{", "}"}}};
  static constexpr std::array<std::string_view, 21> kTrailing = {
      ",", ";", ")", "]", "}", "\"", "'", "`", ".", "，", "；", "）", "】", "》", "」", "』", "。", "、", "：", "！", "？"};
  static constexpr std::array<std::string_view, 6> kLeading = {"(", "[", "{", "\"", "'", "`"};
  for (;;) {
    const std::string before = s;
    s = std::string(text::trim(s));
    // The size test keeps a lone quote from matching as both ends of a pair. "<" and ">" are
    // removed only as a pair, since neither is in the lists below.
    for (const auto& [open, close] : kPairs)
      if (s.size() > 1 && s.starts_with(open) && s.ends_with(close)) s = s.substr(1, s.size() - 2);
    for (bool cut = true; cut;) {
      cut = false;
      // The ")" of a bracketed position "(12,5)" belongs to it: cutting it
      // would leave a position no rule recognises.
      if (bracketed_position(s)) break;
      for (auto t : kTrailing)
        if (s.ends_with(t)) {
          s.resize(s.size() - t.size());
          cut = true;
        }
    }
    for (bool cut = true; cut;) {
      cut = false;
      for (auto t : kLeading)
        if (s.starts_with(t)) {
          s.erase(0, t.size());
          cut = true;
        }
    }
    if (s == before) return s;
  }
}

std::optional<std::string> resolve_existing_path(std::string candidate, const std::optional<std::string>& base_dir) {
  if (candidate.empty()) return std::nullopt;
  // Expansion comes first, so "~/x" turns into an absolute path and needs no base folder.
  candidate = expand_home_path(candidate);
  stdfs::path p;
  if (candidate.front() == '/')
    p = candidate;
  else if (base_dir && !text::trim(*base_dir).empty())
    p = stdfs::path(*base_dir) / candidate;
  else
    return std::nullopt;
  std::error_code ec;
  // exists follows links, so a link whose target is gone counts as not found.
  if (!stdfs::exists(p, ec)) return std::nullopt;
  return path_text(p);
}

}  // namespace

std::optional<std::string> resolve_terminal_path(std::string_view raw, const std::optional<std::string>& base_dir) {
  const std::string cleaned = clean_terminal_text(std::string(raw));
  if (cleaned.empty()) return std::nullopt;
  if (auto hit = resolve_existing_path(cleaned, base_dir)) return hit;
  if (auto bare = strip_location_suffix(cleaned); bare != cleaned)
    if (auto hit = resolve_existing_path(bare, base_dir)) return hit;
  // A file URL is tried last, again first as written and then without its position.
  if (auto local = file_url_to_path(cleaned)) {
    if (auto hit = resolve_existing_path(*local, base_dir)) return hit;
    if (auto bare = strip_location_suffix(*local); bare != *local)
      if (auto hit = resolve_existing_path(bare, base_dir)) return hit;
  }
  return std::nullopt;
}

}  // namespace brinvel::workspace
