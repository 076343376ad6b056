#pragma once
// The agents' own session stores through their providers: read, count,
// search, clone, state, existence, newest session, listing, title, Markdown.
// Everything runs on the caller's (blocking) thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"
#include "providers/registry.h"
#include "shell/app_handle.h"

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
  // The content search of one agent's sessions on the host, answered as the
  // local search answers (the reply's JSON text).
  virtual Result<std::string> search_sessions_json(const std::string& provider_id, const std::string& query,
                                                   std::size_t max_results) = 0;
};

// The agents' sessions of every connected host, by host: a service the
// session library provides (sessions::RemoteHosts, which keeps the hosts),
// so that the providers' rows reach a host without knowing the library.
class HostSessions {
 public:
  virtual ~HostSessions() = default;
  // Null when the host is not connected. The object stays alive for the
  // caller even when the host disconnects meanwhile.
  virtual std::shared_ptr<RemoteProviderSessions> provider_sessions(const std::string& host_id) const = 0;
};

// The sessions of the host a workspace names, when the program keeps hosts
// and that one is connected; null otherwise.
std::shared_ptr<RemoteProviderSessions> remote_sessions_of(shell::AppHandle& app, const platform::WorkspaceRef& ws);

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
// The search's JSON reply for a host's sessions, searched over its connection
// (`remote` is null when the host is not connected).
Result<std::string> search_provider_sessions_on_host(RemoteProviderSessions* remote, const std::string& provider_id,
                                                     const std::string& query,
                                                     std::optional<std::uint64_t> max_results,
                                                     const std::optional<std::string>& workspace_id);
// The same hits as the reply's JSON text, each hit encoded as it is found (no list
// of records, no JSON tree).
Result<std::string> search_provider_sessions_json(const ProviderRegistry& registry, const std::string& provider_id,
                                                  const std::string& query, std::optional<std::uint64_t> max_results);
// The same text written to `out` as the hits are found; an unknown provider
// fails before anything is written.
Status<> write_provider_search_json(const ProviderRegistry& registry, const std::string& provider_id,
                                    const std::string& query, std::optional<std::uint64_t> max_results,
                                    const TextOut& out);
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
