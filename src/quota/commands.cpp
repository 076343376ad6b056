// The quota monitor's rows: the Claude quota of the current login, the
// account list, a round now, a refresh of every account, the report that an
// agent hit its limit, and the switches of tools and accounts.
#include "quota/module.h"
#include "quota/monitor.h"

namespace brinvel::commands {

void register_quota_commands(CommandTable& t) {
  using Q = State<quota::QuotaService>;
  using quota::QuotaService;
  t.add("get_claude_quota", Kind::Task, params(Q{"state"}, Arg<std::optional<bool>>{"force"}),
        [](QuotaService& q, std::optional<bool> force) { return q.get_claude_quota(force.value_or(false)); });
  // Off the window's thread: finding the accounts may wait on the desktop's
  // keyring, and every other call of the page would wait behind it.
  t.add("list_quota_accounts", Kind::Blocking, params(Q{"state"}), [](QuotaService& q) { return q.list_accounts(); });
  t.add("run_quota_check_now", Kind::Task, params(Q{"state"}), [](QuotaService& q) { return q.run_round(); });
  t.add("refresh_all_quota_accounts", Kind::Task, params(Q{"state"}), [](QuotaService& q) { return q.refresh_all(); });
  t.add(
      "quota_mark_exhausted", Kind::Inline,
      params(Q{"state"}, Arg<std::string>{"toolId"}, Arg<std::optional<std::string>>{"resetHint"}),
      [](QuotaService& q, std::string tool, std::optional<std::string> hint) { return q.mark_exhausted(tool, hint); });
  t.add("list_quota_tool_capabilities", Kind::Inline, params(Q{"state"}),
        [](QuotaService& q) { return q.tool_capabilities(); });
  t.add("set_quota_tool_enabled", Kind::Inline, params(Q{"state"}, Arg<std::string>{"toolId"}, Arg<bool>{"enabled"}),
        [](QuotaService& q, std::string tool, bool enabled) { return q.set_tool_enabled(tool, enabled); });
  t.add("set_quota_account_enrolled", Kind::Inline,
        params(Q{"state"}, Arg<std::vector<std::string>>{"profileIds"}, Arg<bool>{"enrolled"}),
        [](QuotaService& q, std::vector<std::string> ids, bool enrolled) {
          return q.set_account_enrolled(ids, enrolled);
        });
}

}  // namespace brinvel::commands
