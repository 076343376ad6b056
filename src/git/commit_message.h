#pragma once
// Commit messages drafted by an agent from a diff: the instructions, the
// agent's one-shot call (agents/one_shot.h: read-only, no approvals or sandbox
// are bypassed), the patch file the agent reads (a 0600 file created exclusively
// in a per-user 0700 folder, deleted on every path), the reading of the
// agent's streamed answer and the suggestions cut from it.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/one_shot.h"
#include "base/json.h"
#include "base/piped_child.h"
#include "git/records.h"
#include "providers/project_framework.h"
#include "base/result.h"
#include "database/interface_language.h"

namespace brinvel::git {

struct CommitSuggestionItem {
  std::vector<std::string> files;
  std::string message;
  static constexpr auto fields = std::make_tuple(field("files", &CommitSuggestionItem::files),
                                                 field("message", &CommitSuggestionItem::message));
};

struct CommitSuggestion {
  std::vector<CommitSuggestionItem> commits;
  std::string raw;
  bool parsed = false;
  static constexpr auto fields = std::make_tuple(field("commits", &CommitSuggestion::commits),
                                                 field("raw", &CommitSuggestion::raw),
                                                 field("parsed", &CommitSuggestion::parsed));
};

inline constexpr std::size_t kGeminiDiffLimit = 6000;

// The project's framework, read where the workspace reads it too.
using providers::detect_tarvo_project;

std::string strip_code_fence(std::string_view text);
std::optional<std::string> commit_header_key(std::string_view message);
// The instructions with the user's beginning and the framework's rules, in
// the language of the person who reads the drafted messages: the model
// answers in the language it is asked in.
std::string commit_instructions(const std::optional<std::string>& user_prefix,
                                const std::optional<std::pair<std::string, std::string>>& framework,
                                db::Language language = db::Language::Chinese);
std::string commit_prompt(const std::string& provider, const std::string& patch_path, const std::string& diff,
                          const std::string& instructions, db::Language language = db::Language::Chinese);
// Suggestions from the agent's trimmed answer: a JSON object when there is
// one, else the conventional-commit headers cut out of plain text.
CommitSuggestion read_commit_answer(const std::string& answer);


// The patch the agent reads: "diff-<uuid>.patch" in the per-user folder,
// removed when this goes away.
class PatchFile {
 public:
  // `folder` defaults to "brinvel-commit-<uid>" in the temporary directory.
  static Result<std::unique_ptr<PatchFile>> create(const std::string& diff,
                                                   std::optional<std::filesystem::path> folder = std::nullopt);
  ~PatchFile();
  PatchFile(const PatchFile&) = delete;
  PatchFile& operator=(const PatchFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PatchFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Removes the patches of processes that no longer run (ended by a signal
// before they could remove them); `folder` as for PatchFile. The count removed.
std::size_t sweep_stale_patches(const std::optional<std::filesystem::path>& folder = std::nullopt);

// The agents drafting right now, by request id: a request the interface
// drops (or the program's exit) kills its agent.
class CommitDrafts {
 public:
  void add(const std::string& request_id, const std::shared_ptr<process::PipedChild>& child);
  void remove(const std::string& request_id);
  // True when a running draft was found and its agent killed.
  bool cancel(const std::string& request_id);
  bool was_cancelled(const std::string& request_id);
  void cancel_all();

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<process::PipedChild>> running_;
  std::set<std::string> cancelled_;
};

struct DraftRequest {
  std::string provider;
  std::string project_path;
  std::string diff;
  std::optional<std::string> user_prefix;
  std::string program;                         // the agent's executable (registry, custom path)
  std::map<std::string, std::string> env;      // profile or proxy variables
  std::optional<std::string> path;             // PATH of the agent, when it gets the enhanced one
  std::optional<std::filesystem::path> patch_folder;
  std::string request_id;                      // empty: not cancellable
  db::Language language = db::Language::Chinese;  // the interface's: the messages are asked for in it
};

// Runs the agent once and reads its answer; `on_chunk` gets the whole answer
// so far after each line that changed it.
Result<CommitSuggestion> generate_commit_message(const DraftRequest& req, CommitDrafts* drafts,
                                                 const std::function<void(const std::string&)>& on_chunk);

}  // namespace brinvel::git
