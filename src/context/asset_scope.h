#pragma once
// Which local files pages may load through the asset protocol: an allow list
// of path patterns over the application data, cache and home directories.
// `*` matches any run of characters inside one path component, `**` any number
// of whole components. Paths are judged after canonicalisation (symbolic links
// and ".." resolved), so a link inside an allowed folder cannot reach a file
// outside it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brinvel::context {

// The directories the pattern variables stand for; an absent one drops every
// pattern that names it.
struct ScopeDirs {
  std::optional<std::filesystem::path> app_data;   // $APPDATA
  std::optional<std::filesystem::path> app_cache;  // $APPCACHE
  std::optional<std::filesystem::path> home;       // $HOME

  // The running program's directories.
  static ScopeDirs current();
};

class AssetScope {
 public:
  AssetScope(const std::vector<std::string>& patterns, const ScopeDirs& dirs);
  // The configured scope over the running program's directories.
  static AssetScope application();

  // True when the path, taken as it is, matches at least one pattern. Callers
  // pass a canonical absolute path.
  bool matches(const std::filesystem::path& path) const;
  // The patterns with their variables replaced (canonical directories).
  const std::vector<std::string>& expanded() const { return expanded_; }

 private:
  std::vector<std::vector<std::string>> patterns_;  // split into components
  std::vector<std::string> expanded_;
};

// Glob of one path component: `*` matches any run of characters, nothing else is special.
bool component_match(std::string_view pattern, std::string_view name);

}  // namespace brinvel::context
