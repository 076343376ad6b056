/*
 * Runs one operation on an agent's session store, either through the local provider or over a
 * host's connection. Local calls go through `with_provider`, or `with_session` when they name a
 * session, which turn an unknown provider, an unsafe id or an exception into an error result. The
 * functions that take a workspace first ask whether it names a host; if so, the call goes to
 * `remote` and the local registry is not consulted. The caller gets `remote` from
 * `remote_sessions_of` and must keep it alive during the call.
 */
#include "providers/session_commands.h"

#include "base/text.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "platform/workspace.h"

namespace brinvel::providers {

namespace {

// Looks the provider up and runs one operation.
template <class Op>
auto with_provider(const ProviderRegistry& registry, const std::string& provider_id, Op&& op)
    -> Result<typename decltype(op(std::declval<const CliProvider&>()))::value_type> {
  // The shared pointer is held until the operation returns, so the provider stays alive
  // throughout.
  auto p = registry.get(provider_id);
  if (!p) return err("未知的 Provider: " + provider_id);
  // An error the operation returns passes through unchanged; only a thrown `std::exception` is
  // turned into one here.
  try {
    return op(*p);
  } catch (const std::exception& e) {
    return err(std::string("阻塞任务执行失败: ") + e.what());
  }
}

// Like `with_provider` for an operation on one session: an id that could
// name something outside the agent's store is refused before the provider
// sees it.
template <class Op>
auto with_session(const ProviderRegistry& registry, const std::string& provider_id, const std::string& ref, Op&& op)
    -> Result<typename decltype(op(std::declval<const CliProvider&>()))::value_type> {
  // Checked before the id, so that an unknown provider is reported as such even when the id is
  // unsafe too. `with_provider` looks the provider up again for the operation itself.
  if (!registry.get(provider_id)) return err("未知的 Provider: " + provider_id);
  if (!is_safe_session_id(ref)) return unsafe_session_id_error(ref);
  return with_provider(registry, provider_id, std::forward<Op>(op));
}

}  // namespace

// The one wording for a workspace that names a host while `remote` is null, shared by the
// functions here that can reach a host.
std::string remote_unavailable_text(const std::string& host_id) {
  return "远程主机 " + host_id + " 的会话读取尚未启用";
}

// Reads the local store only; `read_provider_messages_in` puts the choice of a host in front of
// it.
Result<std::vector<CliMessage>> read_provider_messages(const ProviderRegistry& registry,
                                                                    const std::string& provider_id,
                                                                    const std::string& ref,
                                                                    const std::string& project) {
  return with_session(registry, provider_id, ref, [&](const CliProvider& p) { return p.read_messages(ref, project); });
}

Result<std::uint64_t> count_provider_messages(const ProviderRegistry& registry,
                                                           const std::string& provider_id, const std::string& ref,
                                                           const std::string& project) {
  return with_session(registry, provider_id, ref, [&](const CliProvider& p) { return p.count_messages(ref, project); });
}

Result<std::vector<ProviderSearchResult>> search_provider_sessions(
    const ProviderRegistry& registry, const std::string& provider_id, const std::string& query,
    std::optional<std::uint64_t> max_results) {
  // Only a missing limit becomes the default: none gives 50, while 0 stays 0 and 200 stays 200. No
  // upper bound is set here.
  auto limit = static_cast<std::size_t>(max_results.value_or(kDefaultSearchLimit));
  return with_provider(registry, provider_id, [&](const CliProvider& p) { return p.search_sessions(query, limit); });
}

// Differs from `search_provider_sessions` only in the provider method it calls: the limit and the
// errors are worked out the same way, so a change to either belongs in both.
Result<std::string> search_provider_sessions_json(const ProviderRegistry& registry, const std::string& provider_id,
                                                  const std::string& query, std::optional<std::uint64_t> max_results) {
  auto limit = static_cast<std::size_t>(max_results.value_or(kDefaultSearchLimit));
  return with_provider(registry, provider_id,
                       [&](const CliProvider& p) { return p.search_sessions_json(query, limit); });
}

Result<std::string> search_provider_sessions_on_host(RemoteProviderSessions* remote, const std::string& provider_id,
                                                     const std::string& query,
                                                     std::optional<std::uint64_t> max_results,
                                                     const std::optional<std::string>& workspace_id) {
  // The host is read from the workspace only to check it and to name it in the error; the search
  // itself goes to whatever `remote` was passed, so the two must belong together.
  auto host = platform::WorkspaceRef::parse(workspace_id).named_host();
  // Comes before the test of `remote`: a local workspace also arrives with a null one and would
  // otherwise be reported as a host that is not available.
  if (!host) return err(std::string("not a host: ") + workspace_id.value_or(""));
  if (!remote) return err(remote_unavailable_text(*host));
  return remote->search_sessions_json(provider_id, query,
                                      static_cast<std::size_t>(max_results.value_or(kDefaultSearchLimit)));
}

// An exception in the middle of the search comes back as an error after part of the text may have
// reached `out`, so an error does not mean that nothing was written.
Status<> write_provider_search_json(const ProviderRegistry& registry, const std::string& provider_id,
                                    const std::string& query, std::optional<std::uint64_t> max_results,
                                    const TextOut& out) {
  auto limit = static_cast<std::size_t>(max_results.value_or(kDefaultSearchLimit));
  return with_provider(registry, provider_id,
                       [&](const CliProvider& p) { return p.write_search_json(query, limit, out); });
}

// An empty optional from the provider is a successful answer and is passed on as such; callers
// must test both the result and the optional.
Result<std::optional<std::string>> clone_provider_session(const ProviderRegistry& registry,
                                                                       const std::string& provider_id,
                                                                       const std::string& ref,
                                                                       const std::string& project) {
  return with_session(registry, provider_id, ref, [&](const CliProvider& p) { return p.clone_session(ref, project); });
}

// An unsafe id is answered with the word for a missing session, where reading or cloning with the
// same id gives an error. An unknown provider is an error here as well.
Result<std::string> check_provider_session_state(const ProviderRegistry& registry,
                                                              const std::string& provider_id, const std::string& ref,
                                                              const std::string& project) {
  if (!registry.get(provider_id)) return err("未知的 Provider: " + provider_id);
  // An id that cannot name a session of the store names none.
  if (!is_safe_session_id(ref)) return std::string(session_state_word(SessionState::Missing));
  // `with_provider` is enough, as the id was checked above; `with_session` would turn an unsafe id
  // into an error instead of a state.
  auto r = with_provider(registry, provider_id, [&](const CliProvider& p) { return p.session_state(ref, project); });
  // The state's result and the returned one have different value types, so the error is moved out
  // and wrapped anew.
  if (!r.ok()) return std::move(r).error();
  return std::string(session_state_word(*r));
}

Result<bool> check_provider_session_exists(const ProviderRegistry& registry,
                                                        RemoteProviderSessions* remote,
                                                        const std::string& provider_id, const std::string& ref,
                                                        const std::string& project,
                                                        const std::optional<std::string>& workspace_id) {
  // Decided before the registry and the id check, which serve the local store only: `remote` gets
  // the provider id and the session id as they came and has to judge them itself.
  if (auto host = platform::WorkspaceRef::parse(workspace_id).named_host()) {
    if (!remote) return err(remote_unavailable_text(*host));
    return remote->session_exists(provider_id, ref, project);
  }
  if (!registry.get(provider_id)) return err("未知的 Provider: " + provider_id);
  // Such an id cannot name a session of the store, so the answer is a plain no, in line with the
  // state check above.
  if (!is_safe_session_id(ref)) return false;
  return with_provider(registry, provider_id, [&](const CliProvider& p) { return p.session_exists(ref, project); });
}

// Takes no session id, so there is none to check and `with_provider` suffices.
Result<std::optional<std::string>> detect_latest_provider_session(const ProviderRegistry& registry,
                                                                               const std::string& provider_id,
                                                                               const std::string& project) {
  return with_provider(registry, provider_id, [&](const CliProvider& p) { return p.detect_latest_session(project); });
}

Result<std::vector<CliSession>> list_provider_sessions(const ProviderRegistry& registry,
                                                                    RemoteProviderSessions* remote,
                                                                    const std::string& provider_id,
                                                                    const std::string& project,
                                                                    const std::optional<std::string>& workspace_id) {
  // A null `remote` is an error, not an empty list: the caller can tell a host that cannot be
  // reached from one without sessions.
  if (auto host = platform::WorkspaceRef::parse(workspace_id).named_host()) {
    if (!remote) return err(remote_unavailable_text(*host));
    return remote->list_sessions(provider_id, project);
  }
  return with_provider(registry, provider_id, [&](const CliProvider& p) { return p.list_sessions(project); });
}

Result<std::vector<CliMessage>> read_provider_messages_in(const ProviderRegistry& registry,
                                                          RemoteProviderSessions* remote,
                                                          const std::string& provider_id, const std::string& ref,
                                                          const std::string& project,
                                                          const std::optional<std::string>& workspace_id) {
  if (auto host = platform::WorkspaceRef::parse(workspace_id).named_host()) {
    if (!remote) return err(remote_unavailable_text(*host));
    return remote->read_messages(provider_id, ref, project);
  }
  // Goes through the local function rather than straight to the provider, which keeps its check of
  // the id.
  return read_provider_messages(registry, provider_id, ref, project);
}

Result<std::optional<std::string>> get_provider_session_title(
    const ProviderRegistry& registry, RemoteProviderSessions* remote, const std::string& provider_id,
    const std::string& ref, const std::string& project, const std::optional<std::string>& workspace_id) {
  // The id check sits in the local path below, so a host's session id is not held to the local
  // rule.
  if (auto host = platform::WorkspaceRef::parse(workspace_id).named_host()) {
    if (!remote) return err(remote_unavailable_text(*host));
    return remote->session_title(provider_id, ref, project);
  }
  return with_session(registry, provider_id, ref, [&](const CliProvider& p) { return p.session_title(ref, project); });
}

// Has no workspace parameter, so it exports from the local store only, with the same checks as
// reading messages.
Result<std::string> export_provider_markdown(const ProviderRegistry& registry,
                                                          const std::string& provider_id, const std::string& ref,
                                                          const std::string& project) {
  return with_session(registry, provider_id, ref, [&](const CliProvider& p) { return p.export_markdown(ref, project); });
}

// Null stands for a local workspace, a program without the `HostSessions` service or a host that
// is not connected. It is no error by itself: the functions above turn it into one once the
// workspace names a host. They take a raw pointer, so the caller must hold the returned shared
// pointer until they return.
std::shared_ptr<RemoteProviderSessions> remote_sessions_of(shell::AppHandle& app, const platform::WorkspaceRef& ws) {
  // The service is looked up only for a remote workspace, so `ws.host()` below is not asked of a
  // local one.
  auto hosts = ws.is_remote() ? app.state().try_get<HostSessions>() : nullptr;
  return hosts ? hosts->provider_sessions(ws.host()) : nullptr;
}

}  // namespace brinvel::providers
