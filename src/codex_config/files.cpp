#include "codex_config/files.h"
#include "agents/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/time_text.h"

namespace brinvel::codex_config {

namespace {

// Three newest stamped copies survive; stamps sort in time order. A copy's
// temporary left by a killed writer goes by the rule of every temporary and
// never counts as a copy.
void prune_stamped(const stdfs::path& dir, const std::string& prefix) {
  fs::clean_temporaries(dir, prefix);
  std::error_code ec;
  std::vector<stdfs::path> copies;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && !name.ends_with(".brinvel-tmp")) copies.push_back(it->path());
  }
  if (ec) return;
  std::sort(copies.begin(), copies.end());
  if (copies.size() < 4) return;
  for (size_t i = 0; i + 3 < copies.size(); ++i) stdfs::remove(copies[i], ec);
}

// A stamped copy "<file>.bak.<stamp>" of `text` under a name no earlier copy
// has: a copy is never overwritten, so two writes within one second keep both.
Status<> write_stamped_copy(const stdfs::path& file, const std::string& text, unsigned mode) {
  fs::AtomicWriteOptions o;
  o.backup = false;
  o.new_file_mode = mode;
  o.private_file = mode == 0600;
  const std::string base = file.filename().string() + ".bak." + backup_stamp();
  for (int n = 0;; ++n) {
    // Stamps sort in time order, and so do the numbers within one stamp.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "-%03d", n);
    auto copy = file.parent_path() / (base + (n == 0 ? std::string() : std::string(suffix)));
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(copy, ec))) continue;
    // Claimed exclusively first, so a concurrent writer picks the next number.
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return err(AppError::io_message(std::error_code(errno, std::generic_category())));
    }
    ::close(fd);
    if (auto s = fs::write_file_atomic(copy, text, o); !s.ok()) {
      stdfs::remove(copy, ec);
      return err(s.error().text());
    }
    return ok_unit();
  }
}

Status<> copy_file_mode(const stdfs::path& from, std::optional<unsigned> mode) {
  auto text = fs::read_file(from);
  if (!text.ok()) return err(text.error().text());
  std::error_code ec;
  unsigned m = mode ? *mode : static_cast<unsigned>(stdfs::status(from, ec).permissions() & stdfs::perms::mask);
  return write_stamped_copy(from, *text, m);
}

// Members that carry a credential wherever they stand: the headers and
// tokens of a server or a model provider, and a program's environment.
bool table_holds_secret(const toml::table& t) {
  for (const auto& [key, node] : t) {
    const std::string_view k = key.str();
    bool credential = k == "http_headers" || k == "headers" || k == "env" || k == "bearer_token" ||
                      k == "experimental_bearer_token" || k == "env_http_headers";
    if (credential) {
      if (const auto* sub = node.as_table(); sub ? !sub->empty() : node.is_string()) return true;
    }
    if (const auto* sub = node.as_table(); sub && table_holds_secret(*sub)) return true;
  }
  return false;
}

}  // namespace

Result<stdfs::path> ensure_codex_home_dir() {
  TRY_ASSIGN(auto home, agents::codex_home_dir());
  std::error_code ec;
  stdfs::create_directories(home, ec);
  if (ec) return err("创建 .codex 目录失败: " + AppError::io_message(ec));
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
  if (auto s = copy_file_mode(path, 0600); !s.ok()) return err("备份 auth.json 失败: " + s.error().text());
  prune_stamped(path.parent_path(), "auth.json.bak.");
  return ok_unit();
}

Status<> write_codex_config_toml(const std::string& text) {
  // Codex refuses to start on a config.toml it cannot parse: text that does not read back is never written.
  if (auto t = parse_config_text(text); !t.ok())
    return err("config.toml 内容不是合法的 TOML，未写入: " + t.error().text());
  TRY_ASSIGN(auto home, ensure_codex_home_dir());
  auto path = home / "config.toml";
  std::error_code ec;
  if (stdfs::exists(path, ec)) {
    if (auto s = copy_file_mode(path, std::nullopt); !s.ok())
      log::warn(kLogTarget, "[codex] 备份 config.toml 失败（不阻断）: " + s.error().text());
    else
      prune_stamped(home, "config.toml.bak.");
  }
  fs::AtomicWriteOptions o;
  o.backup = false;
  if (auto s = fs::write_file_atomic(path, text, o); !s.ok()) return err("写入 config.toml 失败: " + s.error().text());
  return ok_unit();
}

Result<bool> update_codex_config_toml(const TableEdit& edit, bool holds_secret) {
  TRY_ASSIGN(auto home, ensure_codex_home_dir());
  auto path = home / "config.toml";
  std::optional<AppError> refused;
  auto refuse = [&](AppError e) -> AppError {
    refused = e;
    return e;
  };
  bool backed_up = false;
  bool secret = holds_secret;
  fs::UpdateOptions o;
  o.write.backup = false;
  o.write.private_file = holds_secret;
  auto written = fs::update_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        toml::table t;
        if (current) {
          auto parsed = parse_config_text(*current);
          if (!parsed.ok()) return refuse(AppError("解析 config.toml 失败: " + parsed.error().text()));
          t = std::move(*parsed);
        }
        std::string before;
        try {
          before = serialize_config(t);
        } catch (const std::exception&) {
        }
        if (auto s = edit(t); !s.ok()) return refuse(s.error());
        if (auto s = check_config_table(t); !s.ok()) return refuse(s.error());
        // A file that holds a credential after the edit stays private,
        // whoever put it there (update_file takes the write options after
        // the edit has run).
        secret = holds_secret || table_holds_secret(t);
        o.write.private_file = secret;
        std::string next;
        try {
          next = serialize_config(t);
        } catch (const std::exception& e) {
          return refuse(AppError(std::string("序列化 config.toml 失败: ") + e.what()));
        }
        if (current && next == before) return std::optional<std::string>();
        if (auto back = parse_config_text(next); !back.ok())
          return refuse(AppError("config.toml 内容不是合法的 TOML，未写入: " + back.error().text()));
        if (current && !backed_up) {
          std::error_code ec;
          auto m = static_cast<unsigned>(stdfs::status(path, ec).permissions() & stdfs::perms::mask);
          if (auto s = write_stamped_copy(path, *current, ec || secret ? 0600u : m); !s.ok())
            log::warn(kLogTarget, "[codex] 备份 config.toml 失败（不阻断）: " + s.error().text());
          else
            prune_stamped(home, "config.toml.bak.");
          backed_up = true;
        }
        return std::optional<std::string>(std::move(next));
      },
      o);
  if (!written.ok()) {
    if (refused) return *refused;
    return err("写入 config.toml 失败: " + written.error().text());
  }
  return *written;
}

Status<> write_codex_auth_json(const std::string& text) {
  TRY_ASSIGN(auto home, ensure_codex_home_dir());
  auto path = home / "auth.json";
  fs::AtomicWriteOptions o;
  o.backup = false;
  o.new_file_mode = 0600;
  // A credential written by us is never readable by others, whatever mode the
  // file had: not even its temporary while the write is under way.
  o.private_file = true;
  if (auto s = fs::write_file_atomic(path, text, o); !s.ok()) return err("写入 auth.json 失败: " + s.error().text());
  return ok_unit();
}

namespace {

// The first key (as a dotted path) holding a line break or another control
// character: the serialiser writes such a key bare, and Codex then cannot read the file.
std::optional<std::string> unwritable_key(const toml::node& node, const std::string& at) {
  if (auto* t = node.as_table()) {
    for (auto&& [k, v] : *t) {
      std::string key(k.str());
      std::string path = at.empty() ? key : at + "." + key;
      if (std::any_of(key.begin(), key.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return path;
      if (auto inner = unwritable_key(v, path)) return inner;
    }
  } else if (auto* a = node.as_array()) {
    for (auto& v : *a)
      if (auto inner = unwritable_key(v, at)) return inner;
  }
  return std::nullopt;
}

}  // namespace

Status<> check_config_table(const toml::table& t) {
  if (auto key = unwritable_key(t, "")) {
    std::string shown;
    for (unsigned char c : *key) {
      if (c == '\n')
        shown += "\\n";
      else if (c < 0x20 || c == 0x7f)
        shown += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
      else
        shown += static_cast<char>(c);
    }
    return err("名称「" + shown + "」含换行或控制字符，Codex 无法读取这样的 config.toml，未写入");
  }
  return ok_unit();
}

Result<toml::table> parse_config_text(const std::string& text) {
  bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
  if (blank) return toml::table{};
  try {
    return parse_toml(text);
  } catch (const toml::parse_error& e) {
    return err(toml_parse_failure(e));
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
  auto text = fs::read_settings_file(p);
  if (!text.ok()) return err(text.error().text());
  return std::optional<std::string>(std::move(*text));
}

Result<toml::table> load_config_for_write() {
  TRY_ASSIGN(auto path, codex_config_toml_path());
  auto text = read_if_exists(path);
  if (!text.ok()) return err("读取 " + path.string() + " 失败: " + text.error().text());
  if (!*text) return toml::table{};
  auto t = parse_config_text(**text);
  if (!t.ok()) return err("config.toml 无法解析，拒绝覆盖（请先修正该文件）: " + t.error().text());
  return std::move(*t);
}

Result<toml::table> load_config_for_read() {
  TRY_ASSIGN(auto path, codex_config_toml_path());
  auto text = read_if_exists(path);
  if (!text.ok()) return err("读取 " + path.string() + " 失败: " + text.error().text());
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
