#pragma once
// Searching a local project without an index: file names and relative paths
// containing a text, and definitions and references of an identifier found
// line by line with one fixed list of patterns that covers many languages.
// Both walks share the limits: dependency and build folders are never
// entered, no deeper than 12 levels, at most 50,000 entries (file search) or
// source files (symbol search) per search; symbolic links are not followed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::workspace {

struct FileSearchResult {
  std::string relative_path;
  std::string absolute_path;
  std::string file_name;
  std::uint64_t size = 0;
  std::string ext;
};
Json to_json(const FileSearchResult& r);

// Where a walk stopped at its cap of entries: the folder it was in, relative
// to the project ("." for the top). Set only when the walk did not cover the
// whole tree, so that "nothing found" is never said of a part not searched.
using WalkStop = std::optional<std::string>;
inline constexpr std::uint64_t kSearchEntryCap = 50000;

// A search row's answer: the hits, and where the walk stopped when it
// reached its cap before the end of the tree (null when it covered it all).
struct SearchAnswer {
  Json results = Json::array();
  WalkStop stoppedAt;
  static constexpr auto fields =
      std::make_tuple(field("results", &SearchAnswer::results), field("stoppedAt", &SearchAnswer::stoppedAt));
  static constexpr const char* record_name = "SearchAnswer";
};

Result<std::vector<FileSearchResult>> search_project_files(const std::string& project_path, const std::string& query,
                                                           std::optional<std::uint64_t> max_results,
                                                           WalkStop* stopped = nullptr);

struct SymbolDefinition {
  std::string relative_path;
  std::string absolute_path;
  std::uint64_t line = 0;
  std::string kind;
  std::string snippet;
};
Json to_json(const SymbolDefinition& d);

struct SymbolReference {
  std::string relative_path;
  std::string absolute_path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  bool is_definition = false;
  std::string snippet;
};
Json to_json(const SymbolReference& r);

// Whether a trimmed text is an identifier the symbol search accepts: 1 to
// 128 bytes, a letter, "$" or "_" first, then letters, digits, "$" or "_".
bool is_searchable_symbol(const std::string& symbol);

Result<std::vector<SymbolDefinition>> find_symbol_definitions(const std::string& project_path,
                                                              const std::string& symbol,
                                                              std::optional<std::uint64_t> max_results,
                                                              WalkStop* stopped = nullptr);
Result<std::vector<SymbolReference>> find_symbol_references(const std::string& project_path, const std::string& symbol,
                                                            std::optional<std::uint64_t> max_results,
                                                            WalkStop* stopped = nullptr);

}  // namespace brinvel::workspace
