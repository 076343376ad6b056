#pragma once
// Local files of a project as the workspace window's explorer and editor see
// them: a directory listing, whole and partial reads, a write that never
// leaves a truncated file, image previews, and the rules for names the user
// types (new files and folders, renames) and paths a terminal printed.
// Every failure is a plain text the interface shows as it is.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::workspace {

namespace stdfs = std::filesystem;

struct FileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::string> extension;
  // 1 when the directory yields at least one entry, 0 when none, absent when
  // it cannot be opened (and for every file).
  std::optional<std::uint32_t> children_count;
  // The name on disk is not UTF-8: `name` and `path` show its bad bytes as
  // U+FFFD, which names no file, so no row can open, rename or delete the
  // entry by them; the listing says so instead of offering it as usable.
  bool name_not_utf8 = false;
};
Json to_json(const FileEntry& e);

// The entries of one directory, directories first, each group by lower-cased
// name; version-control folders and desktop litter are left out.
Result<std::vector<FileEntry>> list_local_directory(const std::string& path);

// The lower-cased extension of a file name (after the last dot; none for
// ".bashrc" or a name without one).
std::optional<std::string> lower_extension(const stdfs::path& name);

// "~" and "~/..." with the home directory; anything else unchanged.
std::string expand_home_path(const std::string& path);

Result<std::string> read_text_file(const std::string& path);
// Replaces the file through a sibling temporary and a rename: a failed write
// leaves the old content whole. The mode is kept and a symbolic link is
// written through to its target.
Status<> write_text_file(const std::string& path, std::string_view content);

inline constexpr std::uint64_t kHeadDefaultBytes = 65536;
inline constexpr std::uint64_t kHeadMaxBytes = 1048576;
struct TextFileHead {
  std::string content;
  bool truncated = false;
  std::uint64_t total_bytes = 0;
};
Json to_json(const TextFileHead& h);
Result<TextFileHead> read_text_file_head(const std::string& path, std::optional<std::uint64_t> max_bytes);

inline constexpr std::uint64_t kDataUrlMaxBytes = 20971520;
Result<std::string> read_file_as_data_url(const std::string& path);

// The name a user typed for a new entry, checked after trimming.
Status<> validate_entry_name(std::string_view name);
Result<std::string> create_local_directory(const std::string& parent, std::string_view name);
Result<std::string> create_local_file(const std::string& dir, std::string_view name);
Result<std::string> rename_path(const std::string& path, std::string_view new_name);
// An absolute path with its missing parents; an existing directory is success.
Status<> create_directory(std::string_view path);

// "file://..." as a local path (percent-decoded), none for anything else.
std::optional<std::string> file_url_to_path(std::string_view text);
// "file.rs:12:5" and "file.rs(12,5)" without their position.
std::string strip_location_suffix(std::string_view text);
// A path a terminal printed, cleaned of quotes, brackets, punctuation and a
// position, as an existing path; none when nothing exists there.
std::optional<std::string> resolve_terminal_path(std::string_view raw, const std::optional<std::string>& base_dir);

}  // namespace brinvel::workspace
