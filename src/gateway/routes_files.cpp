// Folders on this machine and on connected hosts, a phone's uploads and its
// speech to transcribe: each answered by its owner in phone_routes.
#include "gateway/running.h"

namespace brinvel::gateway {

namespace hs = http_server;

// Serves the phone's folder listings, new folders, uploads and speech to transcribe. Apart from
// the workspace list, which reads no members, each route first decodes the query or body by its
// declared members, stops if that fails, and passes the values to a free function whose outcome
// goes to answer.
void serve_transcribe(Exchange& x) { x.run.transcribe_route(x.r, x.w, x.headers); }
void serve_upload(Exchange& x) { x.run.upload_route(x.r, x.w, x.headers); }
void serve_fs_workspaces(Exchange& x) {
  Gateway::Running::answer(x.w, x.headers, fs_workspaces(x.run.call(x.r), x.run.shells().get()));
}
namespace {

// A member of a decoded query, none when absent.
std::optional<std::string> query_value(const QueryMembers& in, std::string_view name) {
  // The map's std::less<> lets it be searched by a string_view without building a string. The
  // value is copied out, so it does not depend on the map afterwards.
  auto it = in.find(name);
  return it == in.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace

void serve_fs_list(Exchange& x) {
  auto in = Gateway::Running::queried(x.r, x.w, x.headers, RouteId::FsList);
  if (!in) return;
  // A missing path becomes an empty one, so fs_list sees both alike; a missing workspace stays
  // absent.
  Gateway::Running::answer(x.w, x.headers,
                           fs_list(x.run.call(x.r), x.run.shells().get(), query_value(*in, "workspace"),
                                   query_value(*in, "path").value_or("")));
}
void serve_fs_recent(Exchange& x) {
  auto in = Gateway::Running::queried(x.r, x.w, x.headers, RouteId::FsRecent);
  if (!in) return;
  Gateway::Running::answer(x.w, x.headers, fs_recent(x.run.call(x.r), query_value(*in, "workspace")));
}
void serve_fs_mkdir(Exchange& x) { x.run.fs_mkdir_route(x.r, x.w, x.headers); }

void Gateway::Running::fs_mkdir_route(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
  auto in = members(r, w, headers, RouteId::FsMkdir);
  if (!in) return;
  // The texts follow the route list's order, parent and then name, and the option is the
  // workspace.
  answer(w, headers, fs_mkdir(call(r), shells().get(), in->texts[0], in->texts[1], in->option));
}

void Gateway::Running::upload_route(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
  auto in = members(r, w, headers, RouteId::Upload);
  if (!in) return;
  // All three are plain strings (filename, mime, content_base64), so reordering the Upload fields
  // in the route list would swap them here without a compile error.
  answer(w, headers, upload(call(r), deps.storage->data_dir, in->texts[0], in->texts[1], in->texts[2]));
}

void Gateway::Running::transcribe_route(const hs::Request& r, hs::Responder& w, const hs::Headers& headers) {
  auto in = members(r, w, headers, RouteId::Transcribe);
  if (!in) return;
  answer(w, headers, transcribe(call(r), in->texts[0], in->texts[1], in->option));
}

}  // namespace brinvel::gateway
