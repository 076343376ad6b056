// Rows of the local translation proxies: start, stop and status of each, and
// the failures they answered lately.
#include "proxies/module.h"
#include "proxies/codex_proxy.h"

namespace brinvel::commands {

void register_proxies_commands(CommandTable& t) {
  using proxies::CodexProxy;
  t.add("get_codex_proxy_status", Kind::Inline, params(State<CodexProxy>{"codexProxy"}),
        [](CodexProxy& p) { return p.status(); });
  t.add("start_codex_proxy", Kind::Inline, params(State<CodexProxy>{"codexProxy"}),
        [](CodexProxy& p) { return p.start(); });
  t.add("stop_codex_proxy", Kind::Inline, params(State<CodexProxy>{"codexProxy"}), [](CodexProxy& p) { p.stop(); });
  // Per proxy, its latest failed requests ("<status> <text>"), oldest first.
  t.add("get_proxy_errors", Kind::Inline, params(State<CodexProxy>{"codexProxy"}),
        [](CodexProxy& p) { return Json{{"codex", p.last_errors()}}; });
}

}  // namespace brinvel::commands
