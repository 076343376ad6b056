#pragma once
// One provider per agent: who the agent is, how to find and launch it, and how
// to read its own session store. Providers hold no state; every operation
// reads the agent's files afresh, so any operation may run on any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent.h"
#include "agents/argv.h"
#include "base/result.h"
#include "base/text_out.h"
#include "providers/search_hits.h"
#include "providers/types.h"

namespace brinvel::providers {

// What an agent is, apart from its store: constant for the life of the
// program, one record per agent (see agent_facts.h), read by its provider.
struct AgentFacts {
  // Who the agent is, its program (looked up on the enhanced PATH) and its
  // install hint: the agent's one descriptor.
  agents::Agent agent;
  std::vector<SpawnMode> modes;
  std::string default_model;
  std::optional<std::string> project_config_filename;
  ProviderCapabilities capabilities;
  std::vector<ModelInfo> models;
  // Where the agent's own installer puts the program when it is not on the
  // PATH; none for agents installed only through a package manager.
  std::optional<std::filesystem::path> (*installed_program)() = nullptr;
  // Its transcripts are JSON lines with a time on each record, so a
  // conversation is dated by its records rather than by its file (which a
  // copy, a sync or a touch changes).
  bool records_carry_time = false;
};

// What a version probe found: the version ("installed" when the program is
// there but told none; none when no program was found), and whether the
// program ran out of time before it told its version.
struct VersionProbe {
  std::optional<std::string> version;
  bool timed_out = false;
};
inline constexpr std::chrono::seconds kVersionProbeLimit{30};

class CliProvider {
 public:
  // The facts must outlive the provider (the agents' records are static).
  explicit CliProvider(const AgentFacts& facts) : facts_(facts) {}
  virtual ~CliProvider() = default;

  const AgentFacts& facts() const { return facts_; }

  // The operations in their fixed order.
  std::string id() const { return std::string(facts_.agent.id); }
  std::string display_name() const { return std::string(facts_.agent.display_name); }
  std::string executable() const { return std::string(facts_.agent.executable); }
  // "<executable> --version" on the enhanced PATH, else the program `which`
  // finds, else the installer's own copy ("installed" when it prints no version).
  // Each `--version` may take `limit`: an agent on Node answers in about a
  // second on a quiet machine and in many on a busy one, and a program that
  // started but did not answer in time is there, only unchecked.
  virtual VersionProbe probe_version(std::chrono::seconds limit = kVersionProbeLimit) const;
  Result<std::optional<std::string>> detect_version() const { return probe_version().version; }
  std::string install_hint() const { return std::string(facts_.agent.install_hint); }
  // The launch of the agent: its program, variables and folder from the
  // provider, its arguments only from the words the provider puts through the
  // argument builder, which refuses a value that could read as an option.
  Result<SpawnConfig> spawn_config(const SpawnOptions& options) const {
    agents::Argv argv(facts_.agent);
    TRY_ASSIGN(SpawnConfig config, launch(options, argv));
    TRY_ASSIGN(config.args, std::move(argv).finish());
    return config;
  }
  std::vector<SpawnMode> spawn_modes() const { return facts_.modes; }

 protected:
  // What spawn_config needs of the agent: the configuration without its
  // arguments (any set here are replaced), the arguments written to `argv`.
  virtual Result<SpawnConfig> launch(const SpawnOptions& options, agents::Argv& argv) const = 0;

 public:
  virtual Result<std::optional<std::filesystem::path>> sessions_dir() const = 0;
  virtual Result<bool> session_exists(const std::string& session_id, const std::string& project_path) const = 0;
  virtual Result<SessionState> session_state(const std::string& session_id, const std::string& project_path) const = 0;
  virtual Result<std::optional<std::string>> clone_session(const std::string& session_id,
                                                           const std::string& project_path) const = 0;
  virtual Result<std::optional<std::string>> detect_latest_session(const std::string& project_path) const = 0;
  virtual Result<std::vector<CliSession>> list_sessions(const std::string& project_path) const = 0;
  virtual Result<std::vector<CliSession>> list_all_sessions() const { return list_all_sessions_with_hints({}); }
  virtual Result<std::vector<CliSession>> list_all_sessions_with_hints(const std::vector<std::string>& hints) const = 0;
  virtual Result<std::vector<CliMessage>> read_messages(const std::string& session_id,
                                                        const std::string& project_path) const = 0;
  virtual Result<std::uint64_t> count_messages(const std::string& session_id, const std::string& project_path) const = 0;
  virtual Result<std::optional<std::string>> session_title(const std::string& session_id,
                                                           const std::string& project_path) const = 0;
  virtual Result<std::string> export_markdown(const std::string& session_id, const std::string& project_path) const = 0;
  // The sessions' text holding `query` (case folded), at most `max_results`
  // hits, each in the asked form.
  virtual Result<std::vector<SearchHit>> search_hits(const std::string& query, std::size_t max_results,
                                                     HitForm form) const = 0;
  Result<std::vector<ProviderSearchResult>> search_sessions(const std::string& query, std::size_t max_results) const {
    TRY_ASSIGN(auto hits, search_hits(query, max_results, HitForm::Record));
    return search_records(std::move(hits));
  }
  // The same hits as the reply's JSON text, each hit encoded as it is found.
  Result<std::string> search_sessions_json(const std::string& query, std::size_t max_results) const {
    TRY_ASSIGN(auto hits, search_hits(query, max_results, HitForm::Json));
    return search_reply(hits);
  }
  // The same hits in the reply form handed to `emit` in order (one, or a
  // batch of several: SearchHit::ends); emit returning false ends the search. A provider whose search can hand hits
  // over while it runs does so; by default they are handed over at its end.
  virtual Status<> emit_search_hits(const std::string& query, std::size_t max_results,
                                    const std::function<bool(SearchHit&)>& emit) const {
    TRY_ASSIGN(auto hits, search_hits(query, max_results, HitForm::Json));
    for (auto& h : hits)
      if (!emit(h)) break;
    return ok_unit();
  }
  // The text search_sessions_json gives, written to `out` as the hits come.
  Status<> write_search_json(const std::string& query, std::size_t max_results, const TextOut& out) const {
    return write_search_reply(out, [&](const std::function<bool(SearchHit&)>& emit) {
      return emit_search_hits(query, max_results, emit);
    });
  }
  virtual Result<std::optional<TokenUsage>> token_usage(const std::string& session_id,
                                                        const std::string& project_path) const = 0;
  virtual Result<std::optional<std::filesystem::path>> session_file_path(const std::string& session_id,
                                                                         const std::string& project_path) const = 0;
  std::vector<ModelInfo> models() const { return facts_.models; }
  std::string default_model() const { return facts_.default_model; }
  std::optional<std::string> project_config_filename() const { return facts_.project_config_filename; }
  ProviderCapabilities capabilities() const { return facts_.capabilities; }

 private:
  const AgentFacts& facts_;
};

// Behaviours several providers share.
namespace defaults {
inline Result<std::optional<std::string>> no_clone() { return std::optional<std::string>{}; }
inline Result<std::optional<std::filesystem::path>> no_session_file() { return std::optional<std::filesystem::path>{}; }
}  // namespace defaults

// The version of an executable found by `which` on the enhanced PATH:
// "installed" when it is there but prints no version, none when absent.
VersionProbe probe_version_via_which(const std::string& executable, std::chrono::seconds limit = kVersionProbeLimit);

}  // namespace brinvel::providers
