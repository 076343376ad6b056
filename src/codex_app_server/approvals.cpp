/*
 * Settles the requests that the app-server sends to this side: a stored rule answers at once, or
 * the request waits in pending_ until a reply or the timeout sweep removes it.
 * handle_server_request files the entry, approval_decide turns a decision into a payload for
 * approval_reply, and respond_approval takes a raw result or an error. rule_create reads the same
 * entry, so it has to run while the request still waits. pending_ and pending_order_ change
 * together under state_mu_, which is released before an answer goes out to the child.
 */
#include <algorithm>

#include "base/log.h"
#include "codex_app_server/connection.h"

namespace brinvel::codex_app_server {

// The event must carry an id. No database, unreadable rules, no matching rule, no connection or a
// failed answer all end in request_item, which leaves the choice to the user. A request answered
// by a rule does not enter pending_.
Json AppServerService::handle_server_request(const json_rpc::PeerEvent& e) {
  auto request_item = [&] {
    {
      std::lock_guard lk(state_mu_);
      pending_[*e.id] = PendingEntry{e.method, e.params, now()};
      // A repeated id overwrites its map entry, so its old place in the order is dropped first;
      // otherwise the id would stand in the list twice.
      pending_order_.erase(std::remove(pending_order_.begin(), pending_order_.end(), *e.id), pending_order_.end());
      pending_order_.push_back(*e.id);
    }
    auto kind = approval_kind(e.method);
    return Json{{"type", "request"},
                {"id", e.id->to_json()},
                {"method", e.method},
                {"params", e.params},
                {"approvalKind", kind ? Json(*kind) : Json()}};
  };
  // first is the command text and second its directory; a rule is selected on both.
  auto cmd = approval_command_text(e.method, e.params);
  if (!cmd || !db_) return request_item();
  auto rules = load_rules(*db_);
  if (!rules.ok()) {
    log::warn(kTarget, "[codex-appserver] 读审批规则失败，本次改为询问用户: " + rules.error().text());
    return request_item();
  }
  auto rule = select_rule(*rules, cmd->first, cmd->second);
  if (!rule) return request_item();
  auto decision = parse_rule_decision(rule->decision);
  auto payload = approval_response_payload(e.method, *decision, e.params, std::nullopt);
  if (!payload) return request_item();
  auto client = connected_client();
  if (!client.ok()) return request_item();
  if (auto s = (*client)->dispatcher_answer_server_request(*e.id, *payload); !s.ok()) {
    log::warn(kTarget, "[codex-appserver] 规则命中但应答失败，退回人工: " + s.error().text());
    return request_item();
  }
  // The child has its answer by now, so a failed count is only logged. Falling back to
  // request_item here would ask the user about a settled request.
  if (auto h = record_rule_hit(*db_, rule->id); !h.ok())
    log::warn(kTarget, "[codex-appserver] 审批规则命中计数写入失败（不影响应答）: " + h.error().text());
  log::info(kTarget, "[codex-appserver] 审批被规则 #" + std::to_string(rule->id) + " 自动处理（" + rule->commandPrefix +
                         " / " + (rule->cwd.empty() ? std::string("任意目录") : rule->cwd) + "）：" + cmd->first);
  return Json{{"type", "autoDecision"},
              {"ruleId", rule->id},
              {"commandPrefix", rule->commandPrefix},
              {"cwd", rule->cwd},
              {"decision", rule->decision}};
}

// The entry is erased only after the answer went out. When there is no connection or the send
// fails it stays in the table, so the reply can be tried again or the sweep can settle it.
Status<> AppServerService::approval_reply(const json_rpc::RequestId& id, const Json& result) {
  {
    std::lock_guard lk(state_mu_);
    if (!pending_.count(id))
      return err("反向请求 " + id.text() + " 不在待应答表里（可能已超时被自动应答，或连接已重启）");
  }
  TRY_ASSIGN(auto client, connected_client());
  if (auto s = client->dispatcher_answer_server_request(id, result); !s.ok())
    return err("应答反向请求失败: " + s.error().text());
  std::lock_guard lk(state_mu_);
  pending_.erase(id);
  pending_order_.erase(std::remove(pending_order_.begin(), pending_order_.end(), id), pending_order_.end());
  return ok_unit();
}

// A result wins when both it and an error message are given; an error code without a message is
// refused. The code defaults to -32000, which JSON-RPC leaves to implementations for server
// errors.
Status<> AppServerService::respond_approval(const json_rpc::RequestId& id, const std::optional<Json>& result,
                                            std::optional<std::int64_t> error_code,
                                            const std::optional<std::string>& error_message) {
  if (result) return approval_reply(id, *result);
  if (!error_message) return err("必须提供 result 或 errorMessage 之一");
  json_rpc::RpcError e{error_code.value_or(-32000), *error_message, std::nullopt};
  {
    std::lock_guard lk(state_mu_);
    if (!pending_.count(id)) return err("反向请求 " + id.text() + " 不在待应答表里");
  }
  TRY_ASSIGN(auto client, connected_client());
  if (auto s = client->client_answer_server_request(id, e); !s.ok()) return err("应答反向请求失败: " + s.error().text());
  std::lock_guard lk(state_mu_);
  pending_.erase(id);
  pending_order_.erase(std::remove(pending_order_.begin(), pending_order_.end(), id), pending_order_.end());
  return ok_unit();
}

// A request that is no longer waiting is a normal outcome here, reported as "gone" and not as an
// error. The entry is copied out so that the lock is free again when approval_reply takes it.
Result<Json> AppServerService::approval_decide(const json_rpc::RequestId& id, RuleDecision d,
                                               const std::optional<std::string>& rejection) {
  PendingEntry entry;
  {
    std::lock_guard lk(state_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return Json{{"status", "gone"}, {"method", nullptr}};
    entry = it->second;
  }
  auto payload = approval_response_payload(entry.method, d, entry.params, rejection);
  if (!payload) return err(entry.method + " 不是审批类反向请求，没有可用的决定应答体");
  TRY(approval_reply(id, *payload));
  return Json{{"status", "sent"}, {"method", entry.method}};
}

// Only stores a rule: the request itself stays unanswered in pending_ and still needs a decision.
Result<CodexApprovalRule> AppServerService::rule_create(const json_rpc::RequestId& id, RuleDecision d,
                                                        const std::optional<std::string>& prefix_arg,
                                                        bool any_directory) {
  PendingEntry entry;
  {
    std::lock_guard lk(state_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return err("这条审批已不在待应答表里（可能已超时），无法据此建规则");
    entry = it->second;
  }
  auto cmd = approval_command_text(entry.method, entry.params);
  if (!cmd) return err(entry.method + " 这类审批不支持跨会话规则（params 里没有可做匹配键的命令）");
  std::string prefix = prefix_arg ? shell_join_words(*prefix_arg) : std::string();
  // Without a usable prefix the first two words are taken: "git push origin" has spaces at 3 and
  // 8, so the rule gets "git push". With fewer than two spaces second is npos and the whole
  // command is used.
  if (prefix.empty()) {
    auto first_space = cmd->first.find(' ');
    auto second = first_space == std::string::npos ? std::string::npos : cmd->first.find(' ', first_space + 1);
    prefix = cmd->first.substr(0, second);
  }
  if (prefix.empty()) return err("命令前缀不能为空（那等于放行任意命令）");
  if (!cmd->first.starts_with(prefix)) return err("前缀「" + prefix + "」不是这条命令的开头，请改一下");
  // A shell wrapper as the prefix would let the rule admit any script.
  if (is_shell_wrapper_prefix(prefix))
    return err("前缀「" + prefix + "」只是 shell 包装，会放行任意脚本，不能作为规则");
  if (!db_) return err("数据库未就绪");
  // An empty cwd stands for any directory, as the log text in handle_server_request also shows.
  std::string cwd = any_directory ? std::string() : normalize_rule_path(cmd->second);
  return upsert_rule(*db_, prefix, cwd, rule_decision_name(d), cmd->first);
}

// Expired entries leave both tables under the lock and are answered after it is released, so a
// slow send does not hold up other users of the tables.
void AppServerService::sweep_pending() {
  std::vector<std::pair<json_rpc::RequestId, PendingEntry>> expired;
  {
    std::lock_guard lk(state_mu_);
    auto t = now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (t - it->second.received >= deps_.pending_timeout) {
        expired.emplace_back(it->first, it->second);
        pending_order_.erase(std::remove(pending_order_.begin(), pending_order_.end(), it->first), pending_order_.end());
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (expired.empty()) return;
  auto client = connected_client();
  if (!client.ok()) return;
  for (const auto& [id, e] : expired) {
    auto kind = approval_kind(e.method);
    Status<json_rpc::PeerError> s = ok_unit();
    // Each approval kind gets a refusal in its own answer shape; a permissions request is granted
    // an empty set. A method without an approval kind matches none of the comparisons and gets an
    // error instead.
    if (kind == "reviewDecision") s = (*client)->dispatcher_answer_server_request(id, Json{{"decision", "timed_out"}});
    else if (kind == "commandExecutionDecision" || kind == "fileChangeDecision")
      s = (*client)->dispatcher_answer_server_request(id, Json{{"decision", "cancel"}});
    else if (kind == "permissionsGrant")
      s = (*client)->dispatcher_answer_server_request(id, Json{{"permissions", Json::object()}, {"scope", "turn"}});
    else
      s = (*client)->client_answer_server_request(
          id, json_rpc::RpcError{-32001,
                       "客户端在 " + std::to_string(deps_.pending_timeout.count() / 1000) + " 秒内未应答 " + e.method,
                       std::nullopt});
    if (s.ok()) log::info(kTarget, "[codex-appserver] 反向请求 " + id.text() + " (" + e.method + ") 超时，已自动应答");
    else log::warn(kTarget, "[codex-appserver] 反向请求 " + id.text() + " 超时应答失败: " + s.error().text());
  }
  emit_status();
}

}  // namespace brinvel::codex_app_server
