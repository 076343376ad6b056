#include "context/asset_scope.h"

#include "context/permissions.h"

#include "platform/paths.h"
#include "base/env.h"
#include "base/text.h"
#include "context/app_config.h"

namespace brinvel::context {

namespace stdfs = std::filesystem;

namespace {

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  for (auto part : text::split(path, '/'))
    if (!part.empty()) out.emplace_back(part);
  return out;
}

// The directory a variable stands for, with its own symbolic links resolved so
// that it compares with canonical request paths.
std::string resolved_dir(const stdfs::path& dir) {
  std::error_code ec;
  auto c = stdfs::weakly_canonical(dir, ec);
  return (ec ? dir.lexically_normal() : c).string();
}

std::optional<std::string> expand(std::string_view pattern, const ScopeDirs& dirs) {
  struct Var {
    std::string_view name;
    const std::optional<stdfs::path>* dir;
  };
  const Var vars[] = {{"$APPDATA", &dirs.app_data}, {"$APPCACHE", &dirs.app_cache}, {"$HOME", &dirs.home}};
  for (const auto& v : vars) {
    if (!text::starts_with(pattern, v.name)) continue;
    auto rest = pattern.substr(v.name.size());
    if (!rest.empty() && rest.front() != '/') continue;  // "$HOMEx" is no variable
    if (!*v.dir) return std::nullopt;
    return resolved_dir(**v.dir) + std::string(rest);
  }
  if (text::starts_with(pattern, "/")) return std::string(pattern);
  return std::nullopt;  // relative or unknown variable: matches nothing
}

bool match_from(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path, size_t ti) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      // Any number of whole components, including none.
      for (size_t k = ti; k <= path.size(); ++k)
        if (match_from(pat, pi + 1, path, k)) return true;
      return false;
    }
    if (ti >= path.size() || !component_match(pat[pi], path[ti])) return false;
    ++pi;
    ++ti;
  }
  return ti == path.size();
}

}  // namespace

bool component_match(std::string_view p, std::string_view t) { return glob_match(p, t); }

ScopeDirs ScopeDirs::current() { return {platform::app_data_dir(), platform::app_cache_dir(), env::home_dir()}; }

AssetScope::AssetScope(const std::vector<std::string>& patterns, const ScopeDirs& dirs) {
  for (const auto& p : patterns) {
    auto e = expand(p, dirs);
    if (!e) continue;
    expanded_.push_back(*e);
    patterns_.push_back(components(*e));
  }
}

AssetScope AssetScope::application() { return AssetScope(application_config().asset_scope, ScopeDirs::current()); }

bool AssetScope::matches(const stdfs::path& path) const {
  if (!path.is_absolute()) return false;
  auto parts = components(path.string());
  // Only canonical paths are judged: a dot component could climb out of a match.
  for (const auto& c : parts)
    if (c == "." || c == "..") return false;
  for (const auto& p : patterns_)
    if (match_from(p, 0, parts, 0)) return true;
  return false;
}

}  // namespace brinvel::context
