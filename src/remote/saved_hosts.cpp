#include "remote/saved_hosts.h"

#include "base/excerpt.h"

namespace brinvel::remote {

Status<> HostId::resolve(const HostId& id, const shell::StateRegistry& state) {
  auto hosts = state.try_get<SavedHosts>();
  // Without the hosts' keeper no id can be told apart: refused, never let through.
  if (!hosts) return err(AppError::other("远程主机列表尚未就绪，无法确认主机: " + text::excerpt(id.value)));
  TRY_ASSIGN(bool saved, hosts->saved(id.value));
  if (!saved) return err(AppError::not_found("没有这个远程主机: " + text::excerpt(id.value)));
  return ok_unit();
}

}  // namespace brinvel::remote
