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

Result<std::vector<FileSearchResult>> search_project_files(const std::string& project_path, const std::string& query,
                                                           std::optional<std::uint64_t> max_results);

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
                                                              std::optional<std::uint64_t> max_results);
Result<std::vector<SymbolReference>> find_symbol_references(const std::string& project_path, const std::string& symbol,
                                                            std::optional<std::uint64_t> max_results);

}  // namespace brinvel::workspace
