#pragma once
// The records every git command answers with, local or on an SSH host, and
// the readers of git's output that both halves share: one owner for the
// status table, the patch splitter, the commit lines and the ref checks, so
// a repository reads the same wherever it lives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text_out.h"

namespace brinvel::git {

struct GitFileChange {
  std::string path;
  std::string status;
  bool staged = false;
  static constexpr auto fields = std::make_tuple(field("path", &GitFileChange::path),
                                                 field("status", &GitFileChange::status),
                                                 field("staged", &GitFileChange::staged));
};

struct GitStatus {
  bool is_repo = false;
  std::string branch;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  std::vector<GitFileChange> files;
  std::uint32_t staged_count = 0;
  std::uint32_t modified_count = 0;
  std::uint32_t untracked_count = 0;
  static constexpr auto fields = std::make_tuple(
      field("is_repo", &GitStatus::is_repo), field("branch", &GitStatus::branch), field("ahead", &GitStatus::ahead),
      field("behind", &GitStatus::behind), field("files", &GitStatus::files),
      field("staged_count", &GitStatus::staged_count), field("modified_count", &GitStatus::modified_count),
      field("untracked_count", &GitStatus::untracked_count));
};

struct GitCommit {
  std::string hash;
  std::string message;
  std::string author;
  std::string date;
  static constexpr auto fields =
      std::make_tuple(field("hash", &GitCommit::hash), field("message", &GitCommit::message),
                      field("author", &GitCommit::author), field("date", &GitCommit::date));
};

struct GitBranch {
  std::string name;
  bool is_current = false;
  bool is_remote = false;
  std::optional<std::string> last_commit;
  std::optional<std::string> upstream;
  std::optional<std::uint32_t> ahead;
  std::optional<std::uint32_t> behind;
  static constexpr auto fields = std::make_tuple(
      field("name", &GitBranch::name), field("is_current", &GitBranch::is_current),
      field("is_remote", &GitBranch::is_remote), field("last_commit", &GitBranch::last_commit),
      field("upstream", &GitBranch::upstream), field("ahead", &GitBranch::ahead), field("behind", &GitBranch::behind));
};

struct GitFileDiff {
  std::string path;
  std::string diff;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  static constexpr auto fields =
      std::make_tuple(field("path", &GitFileDiff::path), field("diff", &GitFileDiff::diff),
                      field("additions", &GitFileDiff::additions), field("deletions", &GitFileDiff::deletions));
};

struct GitRemote {
  std::string name;
  std::string url;
  static constexpr auto fields = std::make_tuple(field("name", &GitRemote::name), field("url", &GitRemote::url));
};

// Who commits: the configured name and email (absent when unset) and whether
// git can make a commit with what it has (it may also work them out itself).
struct GitIdentity {
  std::optional<std::string> name;
  std::optional<std::string> email;
  bool usable = false;
  static constexpr auto fields = std::make_tuple(field("name", &GitIdentity::name),
                                                 field("email", &GitIdentity::email),
                                                 field("usable", &GitIdentity::usable));
};

struct GitPushPreview {
  std::string local_branch;
  std::string remote_branch;
  bool remote_ref_exists = false;
  std::vector<GitCommit> commits;
  std::vector<GitFileChange> files;
  static constexpr auto fields = std::make_tuple(
      field("local_branch", &GitPushPreview::local_branch), field("remote_branch", &GitPushPreview::remote_branch),
      field("remote_ref_exists", &GitPushPreview::remote_ref_exists), field("commits", &GitPushPreview::commits),
      field("files", &GitPushPreview::files));
};

// The log format every commit list is read in (hash, subject, author, relative date).
inline constexpr const char* kLogFormat = "--format=%h%x00%s%x00%an%x00%ar";
// The object id git gives every empty tree: the base of a branch never pushed.
inline constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Commits listed for a branch the remote does not have yet.
inline constexpr int kPreviewCommitLimit = 200;
// A file's patch text grows past this only by the hunk that crossed it.
inline constexpr std::size_t kMaxFileDiffBytes = 819200;
inline constexpr std::string_view kDiffTruncatedMarker =
    "\n... [diff 过大，余下 hunk 已截断；如需查看完整改动请用外部工具]\n";

// A name git accepts for a branch ("git check-ref-format --branch": any
// characters but controls, blanks and "~^:?*[\\", no "..", "@{" or "//", no
// part starting with "." or ending with ".lock", no "/" or "." at the end),
// never a leading "-" nor "HEAD".
bool is_valid_branch_name(std::string_view name);
// A branch name, ref, revision or range that may stand on a git command line:
// a valid branch name, or 1 to 200 bytes of ASCII letters, digits and
// "-./^_~" ("HEAD~2", "origin/main..main"); never a leading "-".
bool is_safe_git_ref(std::string_view text);
// A remote as the interface names it (a name, a path or a URL): never a
// leading "-" (git would read "--upload-pack=..." as an option), no control
// characters, at most 1024 bytes. The empty text passes; git refuses it itself.
bool is_safe_remote_name(std::string_view text);
// The push refspec rule: "src[:dst]" with a safe source and, when not empty, a safe destination.
bool is_safe_refspec(std::string_view refspec);

// Decodes a path git printed in C-style quotes; any other text comes back unchanged.
std::string unquote_git_path(std::string_view text);
// One line of the log format; nothing for an empty line or fewer than four fields.
std::optional<GitCommit> parse_log_line(std::string_view line);
// Lines split at "\n", one "\r" dropped before each end; no empty last line for a final "\n".
std::vector<std::string_view> output_lines(std::string_view text);
std::vector<GitCommit> parse_commit_lines(std::string_view text);

// The status of "status --porcelain=v1 -b" output (is_repo true).
GitStatus parse_status_output(std::string_view text);
// The status word of one porcelain entry's two columns.
std::string status_word(char x, char y);
// Where the per-file sections of a patch go as they are read: each file's
// path, then its kept text in pieces (valid UTF-8), then its counts.
class DiffSink {
 public:
  virtual ~DiffSink() = default;
  virtual void begin_file(std::string_view path) = 0;
  virtual void append(std::string_view text) = 0;
  virtual void end_file(std::uint32_t additions, std::uint32_t deletions) = 0;
};

// Reads git's patch output in pieces of any size, as git writes it, into
// per-file sections: each file from its "diff --git" line, invalid UTF-8
// replaced, a "\r" before a line end dropped, its text cut at the first hunk
// header after kMaxFileDiffBytes. Lines before the first file (a diffstat)
// are left out. Any split of the same output gives the same sections.
class DiffReader {
 public:
  explicit DiffReader(DiffSink& sink) : sink_(sink) {}
  void feed(std::string_view piece);
  // After the last piece: the line without an end, then the open file.
  void finish();

 private:
  void line(std::string_view raw);
  void open_file();
  void close_file();
  DiffSink& sink_;
  std::string partial_;  // the start of a line whose end has not come yet
  std::string decoded_;  // a line with invalid UTF-8, replaced
  bool in_file_ = false;
  bool header_ = false;   // between a file's "diff --git" line and its patch
  bool in_hunk_ = false;  // past the file's first "@@"
  std::string path_;      // the file's name as far as read
  std::string held_;      // the file's lines before its name was certain
  bool cut_ = false;
  std::size_t kept_ = 0;
  std::uint32_t additions_ = 0;
  std::uint32_t deletions_ = 0;
};

// The JSON text of the sections as a list of GitFileDiff (the text
// Json(list).dump() gives), written as they are read: a diff of tens of
// megabytes is encoded while git still writes it, without a list or a tree.
class DiffJsonWriter final : public DiffSink {
 public:
  void begin_file(std::string_view path) override;
  void append(std::string_view text) override;
  void end_file(std::uint32_t additions, std::uint32_t deletions) override;
  // The closed list; the writer is left empty.
  std::string take();
  // The bytes written and not yet drained.
  std::size_t pending() const { return out_.size(); }
  // Hands the text written so far to `out` and forgets it, the list left
  // open (take gives the rest): a reply written while git runs. False when
  // `out` is gone.
  bool drain_to(const TextOut& out);

 private:
  std::string out_ = "[";
  bool any_ = false;
};

// The per-file sections of a whole patch.
std::vector<GitFileDiff> parse_diff_output(std::string_view text);
// Their JSON text (DiffJsonWriter).
std::string diff_output_json(std::string_view text);
// "--name-status" lines: the new path of each, with its status word, staged false.
std::vector<GitFileChange> parse_name_status(std::string_view text);
// Where `path` came from in the same listing ("-M"), when it was renamed there.
std::optional<std::string> renamed_from(std::string_view text, std::string_view path);
// The fetch lines of "remote -v", once per remote in git's order.
std::vector<GitRemote> parse_remote_lines(std::string_view text);
// The lines of "for-each-ref --format=%(HEAD)%00%(refname)%00%(contents:subject)%00%(upstream:short)%00%(upstream:track,nobracket)".
std::vector<GitBranch> parse_branch_refs(std::string_view text);

// The JSON text of long lists, encoded item by item without a JSON tree
// (the same text Json(list).dump() gives): a history of tens of thousands of
// commits or a diff of tens of megabytes goes out without building one.
std::string commits_json(const std::vector<GitCommit>& commits);

}  // namespace brinvel::git
