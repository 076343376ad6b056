#pragma once
// The agents' own session stores through their providers: read, count,
// search, clone, state, existence, newest session, listing, title, Markdown.
// Everything runs on the caller's (blocking) thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "providers/registry.h"

namespace brinvel::providers {

// The agents' sessions on one SSH host, read over the host's connection
// (sessions::RemoteHosts hands out one per connected host); without one a
// remote workspace is refused with a clear text.
class RemoteProviderSessions {
 public:
  virtual ~RemoteProviderSessions() = default;
  virtual Result<bool> session_exists(const std::string& provider_id,
                                                   const std::string& session_ref,
                                                   const std::string& project_path) = 0;
  virtual Result<std::vector<CliSession>> list_sessions(const std::string& provider_id,
                                                                     const std::string& project_path) = 0;
  virtual Result<std::optional<std::string>> session_title(const std::string& provider_id,
                                                                        const std::string& session_ref,
                                                                        const std::string& project_path) = 0;
  // The session's messages, read by the agent's own reader.
  virtual Result<std::vector<CliMessage>> read_messages(const std::string& provider_id,
                                                        const std::string& session_ref,
                                                        const std::string& project_path) = 0;
};

std::string remote_unavailable_text(const std::string& host_id);

inline constexpr std::size_t kDefaultSearchLimit = 50;

Result<std::vector<CliMessage>> read_provider_messages(const ProviderRegistry& registry,
                                                                    const std::string& provider_id,
                                                                    const std::string& session_ref,
                                                                    const std::string& project_path);
// The same in a workspace: a host's session is read over its connection.
Result<std::vector<CliMessage>> read_provider_messages_in(const ProviderRegistry& registry,
                                                          RemoteProviderSessions* remote,
                                                          const std::string& provider_id,
                                                          const std::string& session_ref,
                                                          const std::string& project_path,
                                                          const std::optional<std::string>& workspace_id);
Result<std::uint64_t> count_provider_messages(const ProviderRegistry& registry,
                                                           const std::string& provider_id,
                                                           const std::string& session_ref,
                                                           const std::string& project_path);
Result<std::vector<ProviderSearchResult>> search_provider_sessions(
    const ProviderRegistry& registry, const std::string& provider_id, const std::string& query,
    std::optional<std::uint64_t> max_results);
// The same hits as the reply's JSON text, each hit encoded as it is found (no list
// of records, no JSON tree).
Result<std::string> search_provider_sessions_json(const ProviderRegistry& registry, const std::string& provider_id,
                                                  const std::string& query, std::optional<std::uint64_t> max_results);
Result<std::optional<std::string>> clone_provider_session(const ProviderRegistry& registry,
                                                                       const std::string& provider_id,
                                                                       const std::string& session_ref,
                                                                       const std::string& project_path);
Result<std::string> check_provider_session_state(const ProviderRegistry& registry,
                                                              const std::string& provider_id,
                                                              const std::string& session_ref,
                                                              const std::string& project_path);
Result<bool> check_provider_session_exists(const ProviderRegistry& registry,
                                                        RemoteProviderSessions* remote,
                                                        const std::string& provider_id,
                                                        const std::string& session_ref,
                                                        const std::string& project_path,
                                                        const std::optional<std::string>& workspace_id);
Result<std::optional<std::string>> detect_latest_provider_session(const ProviderRegistry& registry,
                                                                               const std::string& provider_id,
                                                                               const std::string& project_path);
Result<std::vector<CliSession>> list_provider_sessions(const ProviderRegistry& registry,
                                                                    RemoteProviderSessions* remote,
                                                                    const std::string& provider_id,
                                                                    const std::string& project_path,
                                                                    const std::optional<std::string>& workspace_id);
Result<std::optional<std::string>> get_provider_session_title(
    const ProviderRegistry& registry, RemoteProviderSessions* remote, const std::string& provider_id,
    const std::string& session_ref, const std::string& project_path, const std::optional<std::string>& workspace_id);
Result<std::string> export_provider_markdown(const ProviderRegistry& registry,
                                                          const std::string& provider_id,
                                                          const std::string& session_ref,
                                                          const std::string& project_path);

}  // namespace brinvel::providers
