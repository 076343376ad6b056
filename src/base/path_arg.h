#pragma once
// A caller's text that names something on the file system, checked once,
// where a row's arguments are decoded, so that every row declaring one of
// these types gets the same rules without a check of its own:
// - no U+0000: the system would cut the text there and act on another file
//   than the one every check before it looked at;
// - absolute (after `~` expansion where the type offers it): a relative path
//   would be taken against the program's own working folder;
// - nothing of the system's own trees (/dev, /proc, /sys, or a link that
//   leads there), and never a device, FIFO or socket, whatever the row does
//   with it: a rename of /dev/zero breaks the machine, a read of a FIFO
//   blocks for good;
// - of the kind the row works on: where a regular file is read or replaced,
//   an existing folder is refused; where a folder is used, an existing
//   non-folder is. A missing path passes (the row says what it does then),
//   but a loop of links or a name too long for the system is no missing
//   file: a write would replace the link.
// A refusal names the path (cut when long) and, through the row's decoder,
// the argument. Their descriptions (base/type_desc.h) are what the command
// list and the MCP catalogue publish.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/text.h"
#include "base/text_arg.h"
#include "base/type_desc.h"

namespace brinvel {

enum class PathKind : unsigned char {
  any,     // a file or folder at that place: the trash, a rename, an existence check
  file,    // a regular file to read or replace
  folder,  // a folder to list, search or create in
  file_or_folder,  // a regular file or a folder to read from: an import's source
};

// The word a description (base/type_desc.h) gives each kind of path.
const char* path_kind_word(PathKind kind);
// The kind a description's word names; none for a word of no kind.
std::optional<PathKind> path_kind_named(std::string_view word);

// The checks of an absolute path; answers the path with a leading `~`
// expanded when `home` is set. The two halves below in turn.
Result<std::string> check_local_path(std::string_view text, PathKind kind, bool home);
// The checks the text alone decides (no U+0000, absolute, not too long, not
// spelled inside the system's trees): the same answer whatever the disk holds.
Result<std::string> local_path_text(std::string_view text, bool home);
// The checks that read the disk, of a path `local_path_text` passed: where
// its links lead, what kind of thing is there.
Status<> check_local_path_on_disk(const std::string& path, PathKind kind);
// A path on another machine: only its NUL is refused, the host judges the rest.
Status<> check_host_path(std::string_view text);
// A path relative to a repository's top folder: not empty, no U+0000, not
// absolute and no `..` step that leaves the repository.
Status<> check_repo_path(std::string_view text);
// A path relative to a project's folder: not blank, no U+0000.
Status<> check_project_file(std::string_view text);
// A path on another machine: no U+0000.
Status<> check_host_path(std::string_view text);

// A path on this machine; a body takes it as `const std::string&`.
template <PathKind K, bool Home = false>
struct LocalPath {
  std::string value;
  operator const std::string&() const { return value; }
};
using AnyPath = LocalPath<PathKind::any>;
using FilePath = LocalPath<PathKind::file>;
using FolderPath = LocalPath<PathKind::folder>;
using HomeFilePath = LocalPath<PathKind::file, true>;
using HomeFolderPath = LocalPath<PathKind::folder, true>;
using FileOrFolderPath = LocalPath<PathKind::file_or_folder>;

// A setting's path where a blank text clears the setting (declared as
// `Arg<std::optional<BlankOr<P>>>`, so that null or a missing key clears it
// too): the path's own checks apply to the text without its surrounding
// blanks. `cleared_or` gives the path or none.
template <class P>
struct BlankOr {
  std::optional<std::string> value;
  operator const std::optional<std::string>&() const { return value; }
};
template <class P>
std::optional<std::string> cleared_or(const std::optional<BlankOr<P>>& given) {
  return given ? given->value : std::nullopt;
}

// A path inside a repository (what `git status` lists).
struct RepoPath {
  std::string value;
  operator const std::string&() const { return value; }
};

// A path inside a project given beside it (an MCP tool's `file`): relative
// to the project's folder, not blank, no U+0000. Where it leads is the
// broker's to decide (project_broker/paths.h): it resolves the path inside
// the project and refuses a way out.
struct ProjectFile {
  std::string value;
  operator const std::string&() const { return value; }
};

// A path on another machine (an SSH host's): no U+0000, nothing else checked
// here, since this machine's files say nothing of that one's.
struct HostPath {
  std::string value;
  operator const std::string&() const { return value; }
};

// A program to start: a bare name is looked up on the search path as the
// shell would; a name with a slash is a path of a file, checked as one.
struct ProgramPath {
  std::string value;
  operator const std::string&() const { return value; }
};

// The path part of an address this program serves or calls (a gateway's
// base path): no file is named, so only its NUL is refused.
struct UrlPath {
  std::string value;
  operator const std::string&() const { return value; }
};

// A list of paths of one of these types; a body takes it as
// `const std::vector<std::string>&`.
template <class P>
struct PathList {
  std::vector<std::string> value;
  operator const std::vector<std::string>&() const { return value; }
};
using RepoPaths = PathList<RepoPath>;
using FilePaths = PathList<FilePath>;
using AnyPaths = PathList<AnyPath>;
using HostPaths = PathList<HostPath>;

template <PathKind K, bool Home>
struct TypeDesc<LocalPath<K, Home>> {
  static Json json() {
    Json d{{"kind", "path"}, {"of", path_kind_word(K)}};
    if (Home) d["home"] = true;
    return d;
  }
};
template <class P>
struct TypeDesc<BlankOr<P>> {
  static Json json() {
    Json d = TypeDesc<P>::json();
    d["blank"] = true;
    return d;
  }
};
template <>
struct TypeDesc<RepoPath> {
  static Json json() { return Json{{"kind", "relative_path"}, {"within", "repository"}}; }
};
template <>
struct TypeDesc<ProjectFile> {
  static Json json() { return Json{{"kind", "relative_path"}, {"within", "project"}}; }
};
template <>
struct TypeDesc<HostPath> {
  static Json json() { return kind_desc("host_path"); }
};
template <>
struct TypeDesc<ProgramPath> {
  static Json json() { return kind_desc("program_path"); }
};
template <>
struct TypeDesc<UrlPath> {
  static Json json() { return kind_desc("url_path"); }
};
template <class P>
struct TypeDesc<PathList<P>> {
  static Json json() { return array_desc(TypeDesc<P>::json()); }
};
// An optional path is described as nullable like any optional.

namespace json_detail {
// A path on this machine is read in two steps (SplitDecoder, base/json.h):
// its text, then what the disk holds there.
template <PathKind K, bool Home>
struct Decoder<LocalPath<K, Home>> {
  static Result<LocalPath<K, Home>> text(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    TRY_ASSIGN(auto p, local_path_text(v.get_ref<const std::string&>(), Home));
    return LocalPath<K, Home>{std::move(p)};
  }
  static Status<> settle(const LocalPath<K, Home>& p) { return check_local_path_on_disk(p.value, K); }
  static Result<LocalPath<K, Home>> run(const Json& v) {
    TRY_ASSIGN(auto p, text(v));
    TRY(settle(p));
    return p;
  }
};
template <class P>
struct Decoder<BlankOr<P>> {
  static Result<BlankOr<P>> text(const Json& v) {
    if (v.is_null()) return BlankOr<P>{};
    if (!v.is_string()) return err(mismatch(v, "a string"));
    const auto trimmed = text::trim(v.get_ref<const std::string&>());
    if (trimmed.empty()) return BlankOr<P>{};
    TRY_ASSIGN(auto p, Split<P>::text(Json(std::string(trimmed))));
    return BlankOr<P>{std::move(p.value)};
  }
  static Status<> settle(const BlankOr<P>& given) {
    if (!given.value) return ok_unit();
    return Split<P>::settle(P{*given.value});
  }
  static Result<BlankOr<P>> run(const Json& v) {
    TRY_ASSIGN(auto p, text(v));
    TRY(settle(p));
    return p;
  }
};
template <>
struct Decoder<RepoPath> {
  static Result<RepoPath> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    TRY(check_repo_path(v.get_ref<const std::string&>()));
    return RepoPath{v.get<std::string>()};
  }
};
template <>
struct Decoder<ProjectFile> {
  static Result<ProjectFile> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    TRY(check_project_file(v.get_ref<const std::string&>()));
    return ProjectFile{v.get<std::string>()};
  }
};
template <>
struct Decoder<HostPath> {
  static Result<HostPath> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    TRY(check_host_path(v.get_ref<const std::string&>()));
    return HostPath{v.get<std::string>()};
  }
};
template <>
struct Decoder<ProgramPath> {
  static Result<ProgramPath> text(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    const auto& given = v.get_ref<const std::string&>();
    if (given.find('/') == std::string::npos) {
      TRY(check_host_path(given));
      return ProgramPath{given};
    }
    TRY_ASSIGN(auto p, local_path_text(given, false));
    return ProgramPath{std::move(p)};
  }
  // A bare name is looked up when the program starts, not here.
  static Status<> settle(const ProgramPath& p) {
    if (p.value.find('/') == std::string::npos) return ok_unit();
    return check_local_path_on_disk(p.value, PathKind::file);
  }
  static Result<ProgramPath> run(const Json& v) {
    TRY_ASSIGN(auto p, text(v));
    TRY(settle(p));
    return p;
  }
};
template <>
struct Decoder<UrlPath> {
  static Result<UrlPath> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    TRY(check_host_path(v.get_ref<const std::string&>()));
    return UrlPath{v.get<std::string>()};
  }
};
// A text member declared `.as<std::optional<BlankOr<P>>>()`: a blank stays
// the blank text it was (an edit that clears the setting), null or missing
// stays none (an edit that keeps it).
template <class P>
struct FromDecoded<std::optional<std::string>, std::optional<BlankOr<P>>> {
  static std::optional<std::string> run(std::optional<BlankOr<P>>&& d) {
    if (!d) return std::nullopt;
    return d->value ? std::move(*d->value) : std::string();
  }
};
// A required text member declared `.as<BlankOr<P>>()`: a blank is kept as
// the blank text.
template <class P>
struct FromDecoded<std::string, BlankOr<P>> {
  static std::string run(BlankOr<P>&& d) { return d.value ? std::move(*d.value) : std::string(); }
};
template <class P>
struct Decoder<PathList<P>> {
  static Result<PathList<P>> text(const Json& v) {
    if (!v.is_array()) return err(mismatch(v, "a sequence"));
    PathList<P> out;
    out.value.reserve(v.size());
    for (const auto& item : v) {
      TRY_ASSIGN(auto one, Split<P>::text(item));
      out.value.push_back(std::move(one.value));
    }
    return out;
  }
  static Status<> settle(const PathList<P>& list) {
    for (const auto& item : list.value) {
      TRY(Split<P>::settle(P{item}));
    }
    return ok_unit();
  }
  static Result<PathList<P>> run(const Json& v) {
    TRY_ASSIGN(auto p, text(v));
    TRY(settle(p));
    return p;
  }
};
}  // namespace json_detail

}  // namespace brinvel
