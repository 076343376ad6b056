/*
 * Turns the project folder and the relative file names an agent passes into canonical paths, and
 * cuts text down for tool results. The root is resolved first, and the file resolver then compares
 * every path against it as a string, so it needs the canonical root and not the spelling the agent
 * used. Failures travel as an AppError, which root_argument converts for the tool layer. The
 * cutters work on bytes but step over UTF-8 continuation bytes, so a cut falls between characters.
 */
#include "project_broker/paths.h"

#include <algorithm>
#include <vector>

#include "base/casefold.h"
#include "base/text.h"

namespace brinvel::project_broker {
namespace {

const char* const kSensitive =
    "默认拦截敏感路径（防泄密）: {}。如确需访问请直接在 Brinvel 主应用里操作。";

// Fills only the first "{}"; braces inside the inserted value are left alone, and a pattern
// without a slot comes back unchanged.
std::string fill(std::string pattern, const std::string& value) {
  auto at = pattern.find("{}");
  if (at != std::string::npos) pattern.replace(at, 2, value);
  return pattern;
}

// UTF-8 continuation bytes have the bit form 10xxxxxx, so counting the other bytes counts
// characters: "é" is C3 A9, and only A9 matches.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

AppError broker_missing(AppError::Words message) {
  return AppError::coded(AppError::Kind::Gone, kBrokerNotFound, std::move(message));
}
AppError broker_refused(AppError::Words message) {
  return AppError::coded(AppError::Kind::Refused, kBrokerDenied, std::move(message));
}

// Takes one path component, not a whole path. Folding first makes "Server.PEM" and ".Env.local"
// match too.
bool is_sensitive_name(std::string_view component) {
  std::string n = text::fold_ascii(component);
  if (n == ".git" || n == ".env" || text::starts_with(n, ".env.")) return true;
  if (n == "id_rsa" || n == "id_dsa" || n == "id_ecdsa" || n == "id_ed25519") return true;
  return text::ends_with(n, ".pem") || text::ends_with(n, ".key") || text::ends_with(n, ".pfx");
}

// The separator check keeps siblings apart: with root "/work/app", "/work/app2" shares the prefix
// but has '2' where '/' is required. A root ending in '/' already carries its separator.
bool lies_under(const stdfs::path& canonical, const stdfs::path& root) {
  auto r = root.string();
  auto c = canonical.string();
  if (c == r) return true;
  if (!r.empty() && r.back() == '/') return text::starts_with(c, r);
  return c.size() > r.size() && text::starts_with(c, r) && c[r.size()] == '/';
}

BrokerResult resolve_project_root(const std::string& path) {
  std::error_code ec;
  auto canonical = stdfs::canonical(stdfs::path(path), ec);
  if (ec) return broker_missing("项目路径不存在或不可访问: " + path + "（" + AppError::io_message(ec) + "）");
  if (!stdfs::is_directory(canonical, ec)) return broker_missing("不是目录: " + path);
  return canonical;
}

BrokerResult resolve_project_file(const stdfs::path& root, const std::string& file) {
  std::string norm(text::trim(file));
  std::replace(norm.begin(), norm.end(), '\\', '/');
  // The colon test refuses drive prefixes such as "C:x", and with them every file name that holds
  // a colon.
  if (text::starts_with(norm, "/") || norm.find(':') != std::string::npos)
    return broker_refused("file 必须是项目内的相对路径，拒绝绝对路径: " + norm);
  stdfs::path joined = root;
  std::vector<std::string> names;
  for (auto part : text::split(norm, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return broker_refused("非法路径分量（含 .. 或盘符/根）: " + norm);
    if (is_sensitive_name(part)) return broker_refused(fill(kSensitive, std::string(part)));
    names.emplace_back(part);
  }
  // The deepest part that exists (a link counts, even one pointing nowhere).
  size_t existing = names.size();
  // Drops one name at a time from the end. For "src/new/a.txt" where only "src" exists, it stops
  // at existing = 1, canonicalises "src" and appends "new/a.txt" again. At 0 it settles on the
  // root, so the loop ends.
  for (;; --existing) {
    stdfs::path p = root;
    for (size_t i = 0; i < existing; ++i) p /= names[i];
    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(p, ec)) || existing == 0) {
      auto canonical = stdfs::canonical(p, ec);
      // A dangling link would let a write create its target wherever it points.
      if (ec) return broker_refused("路径经符号链接指向无效位置，已拒绝: " + norm);
      if (!lies_under(canonical, root)) return broker_refused("路径经符号链接指向项目之外，已拒绝: " + norm);
      // The typed names were checked above, but a link named "notes" may lead to ".git", so the
      // resolved names are checked again.
      for (const auto& part : canonical.lexically_relative(root))
        if (is_sensitive_name(part.string())) return broker_refused(fill(kSensitive, part.string()));
      for (size_t i = existing; i < names.size(); ++i) canonical /= names[i];
      return canonical;
    }
  }
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !continuation(c); }));
}

// A text of exactly `max` characters is not truncated: the cut needs one more character to start.
// "añb" with max 2 stops at byte 3 and gives "añ", true.
std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t max) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(static_cast<unsigned char>(text[i]))) continue;
    if (seen == max) return {std::string(text.substr(0, i)), true};
    ++seen;
  }
  return {std::string(text), false};
}

std::string ellipsize_chars(std::string_view text, std::size_t max) {
  auto [cut, truncated] = truncate_chars(text, max);
  return truncated ? cut + "…" : cut;
}

std::string first_paragraph_summary(std::string_view text, std::size_t max) {
  auto end = text.find("\n\n");
  std::string para(text::trim(text.substr(0, end)));
  std::replace(para.begin(), para.end(), '\n', ' ');
  return truncate_chars(para, max).first;
}

std::optional<std::string> snippet_around(std::string_view text, std::string_view needle) {
  std::string lower = text::fold_case(text);
  auto at = lower.find(text::fold_case(needle));
  if (at == std::string::npos) return std::nullopt;
  std::size_t n = text.size();
  // The comparison comes before the subtraction because size_t would wrap below zero.
  std::size_t start = at > 40 ? at - 40 : 0;
  std::size_t end = std::min(n, at + needle.size() + 40);
  start = std::min(start, n);
  while (start > 0 && continuation(static_cast<unsigned char>(text[start]))) --start;
  while (end < n && continuation(static_cast<unsigned char>(text[end]))) ++end;
  std::string out;
  if (start > 0) out += "…";
  out += text.substr(start, end - start);
  if (end < n) out += "…";
  return out;
}

std::string relative_text(const stdfs::path& path, const stdfs::path& root) {
  auto rel = path.lexically_relative(root).generic_string();
  return rel == "." ? "" : text::lossy_utf8(rel);
}

Result<stdfs::path, mcp_tool::ToolError> root_argument(const std::string& path) {
  auto root = resolve_project_root(path);
  if (!root.ok()) return mcp_tool::tool_error_of(root.error());
  return *root;
}

}  // namespace brinvel::project_broker
