// The phone gateway's rows: start, stop and status of the server, the
// machine's addresses, the audit log, pairing and the paired devices, the
// main window's answers to the chat bridge and the security self-check.
#include "base/path_arg.h"
#include "gateway/module.h"
#include "gateway/addresses.h"
#include "gateway/server.h"
#include "platform/app_state.h"

namespace brinvel::commands {

// Each entry in params lines up by position with one parameter of the row's handler, so the two
// lists must change together. The quoted names are separate from the C++ ones: "basePath" arrives
// as base.
void register_gateway_commands(CommandTable& t) {
  using gateway::Gateway;
  using gateway::PairCoordinator;
  using platform::AppState;
  using OptText = std::optional<std::string>;

  t.add("start_remote_server", Kind::Task,
        params(State<Gateway>{"state"}, Arg<std::uint16_t>{"port"}, Arg<std::optional<UrlPath>>{"basePath"}, Arg<OptText>{"token"},
               Arg<OptText>{"host"}),
        [](Gateway& g, std::uint16_t port, std::optional<UrlPath> base, OptText token, OptText host) {
          // Unwraps the typed path to plain text. An absent base path, token or host is passed on
          // as an empty optional, with no default chosen here.
          OptText base_path = base ? OptText(std::move(base->value)) : std::nullopt;
          return g.start(gateway::StartArgs{port, std::move(base_path), std::move(token), std::move(host)});
        });
  t.add("stop_remote_server", Kind::Task, params(State<Gateway>{"state"}), [](Gateway& g) { return g.stop(); });
  t.add("get_remote_status", Kind::Inline, params(State<Gateway>{"state"}), [](Gateway& g) { return g.status(); });
  // Needs no state: the interfaces are read anew on each call, so a changed network shows in the
  // next answer.
  t.add("list_local_addresses", Kind::Inline, params(), [] { return gateway::list_local_addresses(); });

  t.add("list_remote_audit_log", Kind::Inline, params(State<AppState>{"state"}, Arg<std::optional<std::int64_t>>{"limit"}),
        [](AppState& s, std::optional<std::int64_t> limit) {
          // Without a limit the row asks for 100 entries; a given number is passed on as it is,
          // zero and negative ones included.
          return gateway::db_list_remote_audit_log(s.db, limit.value_or(100));
        });
  t.add("clear_remote_audit_log", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return gateway::clear_remote_audit_log(s.db); });

  t.add("start_pair_session", Kind::Inline,
        params(State<PairCoordinator>{"coord"}, State<AppState>{"state"}, Arg<OptText>{"publicUrl"}),
        [](PairCoordinator& coord, AppState& s, OptText public_url) {
          return gateway::start_pair_session(s.db, coord, public_url);
        });
  t.add("cancel_pair_sessions", Kind::Inline, params(State<PairCoordinator>{"coord"}), [](PairCoordinator& coord) {
    coord.cancel();
    // The cancel call's result is not used, so the row answers with an explicit JSON null.
    return Json(nullptr);
  });
  t.add("list_paired_devices", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return gateway::db_list_paired_devices(s.db); });
  t.add("revoke_paired_device", Kind::Inline,
        params(State<AppState>{"state"}, State<Gateway>{"gateway"}, Arg<std::string>{"deviceId"}),
        [](AppState& s, Gateway& g, std::string device_id) -> Result<bool> {
          // A failed revocation returns its error here, before the gateway is told, so open
          // streams are ended only after the database call has succeeded.
          TRY_ASSIGN(bool revoked, gateway::revoke_paired_device(s.db, device_id));
          // Its open terminal streams end now, not at their next request.
          g.device_revoked(device_id);
          return revoked;
        });
  t.add("delete_paired_device", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"deviceId"}),
        [](AppState& s, std::string device_id) { return gateway::delete_paired_device(s.db, device_id); });
  t.add("rename_paired_device", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"deviceId"}, Arg<std::string>{"newName"}),
        [](AppState& s, std::string device_id, std::string new_name) {
          return gateway::rename_paired_device(s.db, device_id, new_name);
        });

  // Only the main window's own page answers for its chats: any other page
  // (a browser tab, another window) could otherwise report a prompt as sent.
  t.add("remote_chat_bridge_result", Kind::Inline,
        params(State<Gateway>{"gateway"}, CallerCtx{}, Arg<std::string>{"reqId"}, Arg<bool>{"ok"},
               Arg<OptText>{"detail"}),
        [](Gateway& g, const Caller& caller, std::string req_id, bool ok, OptText detail) -> Result<bool> {
          // Both conditions must hold: the label names the window, the flag its own page. The
          // check has to come before the answer is offered, since the first answer fills the slot:
          // a refused caller leaves the request waiting, and the real answer still counts.
          if (caller.window_label != "main" || !caller.own_webview)
            return err(std::string("只有主窗口可以回执移动端请求"));
          // False is a normal result, meaning no request took this answer. When ok is false and
          // detail is absent, the bridge puts in its own refusal text; when ok is true, detail is
          // ignored.
          return g.deps().bridge->answer(gateway::ChatBridgeAck{std::move(req_id), ok, std::move(detail)});
        });
  t.add("run_security_audit", Kind::Blocking,
        params(State<AppState>{"appState"}, State<Gateway>{"remoteState"}, Arg<OptText>{"publicUrl"}),
        [](AppState& s, Gateway& g, OptText public_url) {
          // The exposure is taken from the gateway at the time of the call, so the check works on
          // its present state together with the database and the optional public URL.
          return gateway::run_security_audit(s.db, g.exposure(), public_url);
        });
}

}  // namespace brinvel::commands
