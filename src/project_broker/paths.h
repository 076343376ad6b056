#pragma once
// What the project broker's tools share: the project root an agent names, the
// files inside it an agent may touch, the kinds of its refusals, and
// the text cutters of their results.
//
// A file argument is checked twice. Lexically: relative, no "..", no drive or
// root, no sensitive name (".git", ".env*", private keys). Then on the disk:
// the deepest part of the path that exists is canonicalised and must still lie
// under the canonical root and hold no sensitive name, so a symbolic link
// inside the project can never lead a read or a write out of it or to a secret.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "mcp_tool/tool.h"

namespace brinvel::project_broker {

namespace stdfs = std::filesystem;

// A broker failure: a path that is not there (kind Gone, code
// kBrokerNotFound) or one the broker will not touch (kind Refused, code
// kBrokerDenied); a tool answers it through mcp_tool::tool_error_of.
using BrokerResult = Result<stdfs::path>;
inline constexpr const char* kBrokerNotFound = "notfound";
inline constexpr const char* kBrokerDenied = "denied";
AppError broker_missing(AppError::Words message);
AppError broker_refused(AppError::Words message);

// The canonical directory `path` names (links resolved), or
// "项目路径不存在或不可访问: {}（{}）" / "不是目录: {}" (kBrokerNotFound).
BrokerResult resolve_project_root(const std::string& path);
// A file or folder inside the root; see the header comment for the checks.
// The answer is canonical up to its deepest existing part; the rest are plain
// names that do not exist yet.
BrokerResult resolve_project_file(const stdfs::path& root, const std::string& file);
// True when `canonical` is the root or lies below it.
bool lies_under(const stdfs::path& canonical, const stdfs::path& root);
bool is_sensitive_name(std::string_view component);

// The first `max` characters (code points) and whether the text was longer.
std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t max);
// The first `max` characters and "…" when the text is longer.
std::string ellipsize_chars(std::string_view text, std::size_t max);
// The text before the first blank line, trimmed, on one line, cut to `max` characters.
std::string first_paragraph_summary(std::string_view text, std::size_t max);
// The text around the first case-insensitive occurrence of `needle`, 40 bytes
// either side on character boundaries, "…" where it was cut; none without one.
std::optional<std::string> snippet_around(std::string_view text, std::string_view needle);
std::size_t char_count(std::string_view text);
// A path below the root, "/"-separated.
std::string relative_text(const stdfs::path& path, const stdfs::path& root);

// The root of a tool call: its `path` argument, not blank, resolved.
Result<stdfs::path, mcp_tool::ToolError> root_argument(const std::string& path);

}  // namespace brinvel::project_broker
