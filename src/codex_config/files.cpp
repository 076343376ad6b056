#include "codex_config/files.h"
#include "agents/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <vector>

#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/time_text.h"

namespace brinvel::codex_config {

namespace {

// Three newest stamped copies survive; stamps sort in time order.
void prune_stamped(const stdfs::path& dir, const std::string& prefix) {
  std::error_code ec;
  std::vector<stdfs::path> copies;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) copies.push_back(it->path());
  }
  if (ec) return;
  std::sort(copies.begin(), copies.end());
  if (copies.size() < 4) return;
  for (size_t i = 0; i + 3 < copies.size(); ++i) stdfs::remove(copies[i], ec);
}

Status<> copy_file_mode(const stdfs::path& from, const stdfs::path& to, std::optional<unsigned> mode) {
  auto text = fs::read_file(from);
  if (!text.ok()) return err(text.error().text());
  fs::AtomicWriteOptions o;
  o.backup = false;
  std::error_code ec;
  o.new_file_mode = mode ? *mode : static_cast<unsigned>(stdfs::status(from, ec).permissions() & stdfs::perms::mask);
  if (auto s = fs::write_file_atomic(to, *text, o); !s.ok()) return err(s.error().text());
  if (mode) ::chmod(to.c_str(), *mode);
  return ok_unit();
}

}  // namespace

Result<stdfs::path> ensure_codex_home_dir() {
  TRY_ASSIGN(auto home, agents::codex_home_dir());
  std::error_code ec;
  stdfs::create_directories(home, ec);
  if (ec) return err("创建 .codex 目录失败: " + ec.message());
  return home;
}

Result<stdfs::path> codex_config_toml_path() {
  TRY_ASSIGN(auto home, agents::codex_home_dir());
  return home / "config.toml";
}

Result<stdfs::path> codex_auth_json_path() {
  TRY_ASSIGN(auto home, agents::codex_home_dir());
  return home / "auth.json";
}

std::string backup_stamp() { return time_text::local_now("%Y%m%d-%H%M%S"); }

std::string nanos_stamp() {
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(n.count() < 0 ? 0 : n.count());
}

Status<> backup_codex_auth_json() {
  TRY_ASSIGN(auto path, codex_auth_json_path());
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return ok_unit();
  auto copy = path;
  copy += ".bak." + backup_stamp();
  if (auto s = copy_file_mode(path, copy, 0600); !s.ok()) return err("备份 auth.json 失败: " + s.error().text());
  prune_stamped(path.parent_path(), "auth.json.bak.");
  return ok_unit();
}

Status<> write_codex_config_toml(const std::string& text) {
  TRY_ASSIGN(auto home, ensure_codex_home_dir());
  auto path = home / "config.toml";
  std::error_code ec;
  if (stdfs::exists(path, ec)) {
    auto copy = path;
    copy += ".bak." + backup_stamp();
    if (auto s = copy_file_mode(path, copy, std::nullopt); !s.ok())
      log::warn(kLogTarget, "[codex] 备份 config.toml 失败（不阻断）: " + s.error().text());
    else
      prune_stamped(home, "config.toml.bak.");
  }
  fs::AtomicWriteOptions o;
  o.backup = false;
  if (auto s = fs::write_file_atomic(path, text, o); !s.ok()) return err("写入 config.toml 失败: " + s.error().text());
  return ok_unit();
}

Status<> write_codex_auth_json(const std::string& text) {
  TRY_ASSIGN(auto home, ensure_codex_home_dir());
  auto path = home / "auth.json";
  fs::AtomicWriteOptions o;
  o.backup = false;
  o.new_file_mode = 0600;
  if (auto s = fs::write_file_atomic(path, text, o); !s.ok()) return err("写入 auth.json 失败: " + s.error().text());
  // A credential written by us is never readable by others, whatever mode the file had.
  ::chmod(path.c_str(), 0600);
  return ok_unit();
}

Result<toml::table> parse_config_text(const std::string& text) {
  bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
  if (blank) return toml::table{};
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream m;
    m << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    return err(m.str());
  }
}

std::string serialize_config(const toml::table& t) {
  std::ostringstream ss;
  // Basic strings with escapes only: no literal or multi-line forms, so any
  // text from outside (quotes, newlines, control characters) is written escaped.
  ss << toml::toml_formatter(t, toml::format_flags::indentation | toml::format_flags::allow_unicode_strings);
  std::string out = ss.str();
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

Result<std::optional<std::string>> read_if_exists(const stdfs::path& p) {
  std::error_code ec;
  if (!stdfs::exists(p, ec)) return std::optional<std::string>{};
  auto text = fs::read_file(p);
  if (!text.ok()) return err(text.error().text());
  return std::optional<std::string>(std::move(*text));
}

Result<toml::table> load_config_for_write() {
  TRY_ASSIGN(auto path, codex_config_toml_path());
  auto text = read_if_exists(path);
  if (!text.ok()) return err("读取 config.toml 失败: " + text.error().text());
  if (!*text) return toml::table{};
  auto t = parse_config_text(**text);
  if (!t.ok()) return err("config.toml 无法解析，拒绝覆盖（请先修正该文件）: " + t.error().text());
  return std::move(*t);
}

Result<toml::table> load_config_for_read() {
  TRY_ASSIGN(auto path, codex_config_toml_path());
  auto text = read_if_exists(path);
  if (!text.ok()) return err("读取 codex config.toml 失败: " + text.error().text());
  if (!*text) return toml::table{};
  auto t = parse_config_text(**text);
  if (!t.ok()) return err("解析 config.toml 失败: " + t.error().text());
  return std::move(*t);
}

void prune_archives(const stdfs::path& file, const std::string& infix) {
  const std::string prefix = file.filename().string() + infix;
  std::error_code ec;
  std::vector<std::pair<stdfs::file_time_type, stdfs::path>> found;
  for (stdfs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code e2;
    auto t = stdfs::last_write_time(it->path(), e2);
    if (!e2) found.emplace_back(t, it->path());
  }
  if (ec) return;
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
  for (size_t i = 3; i < found.size(); ++i) {
    std::error_code e3;
    stdfs::remove(found[i].second, e3);
    if (e3) log::warn(kLogTarget, "[codex] 清理旧归档 " + found[i].second.string() + " 失败: " + e3.message());
  }
}

}  // namespace brinvel::codex_config
