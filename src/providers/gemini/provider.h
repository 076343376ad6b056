#pragma once
#include <ctime>
#include <functional>

#include "providers/agent_facts.h"
#include "providers/provider.h"
#include "providers/utils.h"

namespace brinvel::providers {

Result<std::filesystem::path> gemini_tmp_dir();
// The names of the chat files in a project's "chats" folder: the older
// layout's JSON documents and Gemini CLI 0.61's JSON lines (shell patterns,
// which a host's scripts use as they stand).
inline constexpr const char* kGeminiChatFilePatterns[] = {"*.json", "session-*.jsonl"};
// SHA-256 of the trimmed project path without trailing "/" ("/" stays "/").
std::string gemini_project_hash(std::string_view project_path);
std::vector<std::filesystem::path> all_gemini_session_files();
// The chat files of the project folders under `tmp`, a folder laid out as Gemini's "tmp".
std::vector<std::filesystem::path> gemini_session_files_in(const std::filesystem::path& tmp);
// The content search of the chats under `tmp` (this machine's store, or private copies of a host's chats);
// a hit's session is dated as the listing dates it, by `times_of` where the chat names no start.
Result<std::vector<SearchHit>> search_gemini_chats(
    const std::filesystem::path& tmp, const std::string& query, std::size_t max_results, HitForm form,
    const std::function<FileTimes(const std::filesystem::path&)>& times_of = file_times);
// The folders of tmp/ under the Gemini home `home` holding a project's chats:
// the older layout's SHA-256 of its path, and the short name projects.json
// gives it (Gemini CLI 0.61 and later) when it names one.
std::vector<std::string> gemini_project_folders(const std::filesystem::path& home, const std::string& project_path);
std::optional<Json> read_gemini_session_file(const std::filesystem::path& file);
// The user's and the model's messages of a chat file's JSON (a reply with
// the tools it called and its tokens), the agent's failures, a separator
// where the chat was compressed, and a last note naming the records the
// reader did not know.
std::vector<CliMessage> gemini_messages_of(const Json& chat);
// The role of a failure the agent recorded, and what stands where the chat
// was compressed (its summary is the agent's, not the user's words).
inline constexpr std::string_view kGeminiFailureRole = "error";
inline constexpr std::string_view kGeminiCompressionSeparator = "── 对话已压缩 /compress ──";
// The tokens of a chat: the sum of its replies' own, else what the older
// layout kept for the whole chat; none when it names none.
std::optional<TokenUsage> gemini_chat_usage(const Json& chat);
std::string gemini_session_id(const Json& value, const std::filesystem::path& file);
// A session's chat file in a folder laid out as Gemini's home (this machine's,
// or a private copy of a host's).
std::optional<std::filesystem::path> find_gemini_session_file_in(const std::filesystem::path& home,
                                                                 const std::string& session_id);
// The user's and the model's messages the reader shows.
std::uint32_t gemini_message_count(const Json& value);

// Gemini: one chat file per session under "tmp/<project folder>/chats" of its
// home, in either layout. Launching is refused from the agent's retirement
// date on (local date); the clock is injectable so the date rule can be tested.
class GeminiProvider final : public CliProvider {
 public:
  using Clock = std::function<std::time_t()>;
  explicit GeminiProvider(Clock clock = {}) : CliProvider(gemini_facts()), clock_(std::move(clock)) {}
  // The sessions of a folder laid out as Gemini's home instead of this
  // machine's (a private copy of a host's files), read the same way.
  // `times_of` gives a file's times where its own are not the chat's (a
  // copy's are the copy's: the host's come with it).
  using TimesOf = std::function<FileTimes(const std::filesystem::path&)>;
  static GeminiProvider in_home(std::filesystem::path home, TimesOf times_of = {}) {
    GeminiProvider p;
    p.home_ = std::move(home);
    p.times_of_ = std::move(times_of);
    return p;
  }

  Result<SpawnConfig> launch(const SpawnOptions& options, agents::Argv& argv) const override;
  Result<std::optional<std::filesystem::path>> sessions_dir() const override;
  Result<bool> session_exists(const std::string& session_id, const std::string& project_path) const override;
  Result<SessionState> session_state(const std::string& session_id, const std::string& project_path) const override;
  Result<std::optional<std::string>> clone_session(const std::string&, const std::string&) const override {
    return defaults::no_clone();
  }
  Result<std::optional<std::string>> detect_latest_session(const std::string& project_path) const override;
  Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const override;
  Result<std::vector<CliSession>> list_all_sessions_with_hints(const std::vector<std::string>& hints) const override;
  Result<std::vector<CliMessage>> read_messages(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::uint64_t> count_messages(const std::string& session_id, const std::string& project_path) const override;
  Result<std::optional<std::string>> session_title(const std::string& session_id,
                                                   const std::string& project_path) const override;
  Result<std::string> export_markdown(const std::string& session_id, const std::string& project_path) const override;
  Result<std::vector<SearchHit>> search_hits(const std::string& query, std::size_t max_results,
                                             HitForm form) const override;
  Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                const std::string& project_path) const override;
  Result<std::optional<std::filesystem::path>> session_file_path(const std::string&,
                                                                 const std::string&) const override {
    return defaults::no_session_file();
  }

 private:
  Result<std::filesystem::path> home() const;
  std::optional<std::filesystem::path> session_file(const std::string& session_id) const;
  FileTimes times_of(const std::filesystem::path& file) const { return times_of_ ? times_of_(file) : file_times(file); }
  Clock clock_;
  std::optional<std::filesystem::path> home_;
  TimesOf times_of_;
};

}  // namespace brinvel::providers
