/*
 * Presents the local machine and the stored SSH hosts as one kind of record, addressed by the text
 * form of a WorkspaceRef. Records are built afresh from the database on each call.
 */
#include "workspace/workspaces.h"

#include "platform/workspace.h"
#include "ssh/hosts.h"

namespace brinvel::workspace {
namespace {

Workspace local_workspace() {
  return {platform::WorkspaceRef::local().to_string(), "Local", "local", std::nullopt, "local"};
}

// The status is a fixed starting value; no connection is checked here.
Workspace host_workspace(const ssh::RemoteHost& h) {
  return {platform::WorkspaceRef::remote(h.id).to_string(), h.alias, "remote", h.id, "idle"};
}

}  // namespace

Json to_json(const Workspace& w) {
  return Json{{"id", w.id},
              {"display_name", w.display_name},
              {"kind", w.kind},
              {"remote_host_id", w.remote_host_id ? Json(*w.remote_host_id) : Json(nullptr)},
              {"status", w.status}};
}

Result<std::vector<Workspace>> list_workspaces(const db::Database& db) {
  TRY_ASSIGN(auto hosts, ssh::db_list_remote_hosts(db));
  // The local entry comes first, even with no hosts stored.
  std::vector<Workspace> out = {local_workspace()};
  for (const auto& h : hosts) out.push_back(host_workspace(h));
  return out;
}

Result<std::optional<Workspace>> get_workspace(const db::Database& db, const std::string& id) {
  if (id == platform::WorkspaceRef::local().to_string()) return std::optional<Workspace>(local_workspace());
  auto ref = platform::WorkspaceRef::parse(id);
  // An id that does not parse as remote, like an unknown host, gives an empty optional; errors are
  // left for failed database reads.
  if (!ref.is_remote()) return std::optional<Workspace>();
  TRY_ASSIGN(auto host, ssh::db_get_remote_host(db, ref.host()));
  if (!host) return std::optional<Workspace>();
  return std::optional<Workspace>(host_workspace(*host));
}

}  // namespace brinvel::workspace
