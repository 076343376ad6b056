#pragma once
// Approval rules: standing answers to the app-server's command approvals,
// kept in sessions.db, and the payloads each kind of approval is answered with.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::codex_app_server {

enum class RuleDecision { Allow, AllowForSession, Deny, Cancel };
std::string rule_decision_name(RuleDecision d);
Result<RuleDecision> parse_rule_decision(const std::string& text);
// A text, or an object with exactly one key that is a decision name.
Result<RuleDecision> decode_rule_decision(const Json& v);

struct CodexApprovalRule {
  std::int64_t id = 0;
  std::string commandPrefix;
  std::string cwd;
  std::string decision;
  std::string sample;
  bool enabled = true;
  std::int64_t hitCount = 0;
  std::optional<std::string> lastHitAt;
  std::string createdAt;
  std::string updatedAt;
  static constexpr auto fields = std::make_tuple(
      field("id", &CodexApprovalRule::id),
      field("commandPrefix", &CodexApprovalRule::commandPrefix).column("command_prefix"),
      field("cwd", &CodexApprovalRule::cwd), field("decision", &CodexApprovalRule::decision),
      field("sample", &CodexApprovalRule::sample), field("enabled", &CodexApprovalRule::enabled),
      field("hitCount", &CodexApprovalRule::hitCount).column("hit_count"),
      field("lastHitAt", &CodexApprovalRule::lastHitAt).column("last_hit_at"),
      field("createdAt", &CodexApprovalRule::createdAt).column("created_at").null_default(),
      field("updatedAt", &CodexApprovalRule::updatedAt).column("updated_at").null_default());
};

// The words of a command joined by one space; a line break (which ends a
// command in the shell) is kept as one, so a prefix never spans it.
std::string shell_join_words(const std::string& text);
std::string normalize_rule_path(const std::string& text);

// The words of the command. A rule answers a command automatically only when
// the rest after its prefix chains, pipes, substitutes or redirects nothing.
bool rule_matches(const std::string& command, const std::string& cwd, const CodexApprovalRule& rule);
// Characters after which a command is no longer the one a prefix describes.
bool has_shell_chaining(const std::string& command);
// A prefix made only of a shell wrapper ("bash -lc") would admit any script.
bool is_shell_wrapper_prefix(const std::string& prefix);

// The deciding rule among loaded rules: longest prefix, then longest
// directory, then the later one.
std::optional<CodexApprovalRule> select_rule(const std::vector<CodexApprovalRule>& rules, const std::string& command,
                                             const std::string& cwd);

Result<std::vector<CodexApprovalRule>> load_rules(const db::Database& db);
Status<> record_rule_hit(const db::Database& db, std::int64_t id);
Result<bool> delete_rule(const db::Database& db, std::int64_t id);
Result<bool> set_rule_enabled(const db::Database& db, std::int64_t id, bool enabled);
// Inserts or, for the same prefix and directory, overwrites and re-enables.
Result<CodexApprovalRule> upsert_rule(const db::Database& db, const std::string& prefix, const std::string& cwd,
                                      const std::string& decision, const std::string& sample);

// "reviewDecision", "commandExecutionDecision", "fileChangeDecision",
// "permissionsGrant", or nullopt for other methods.
std::optional<std::string> approval_kind(const std::string& method);
// The normalized command text and directory of a command approval.
std::optional<std::pair<std::string, std::string>> approval_command_text(const std::string& method,
                                                                         const Json& params);
std::optional<Json> approval_response_payload(const std::string& method, RuleDecision decision, const Json& params,
                                              const std::optional<std::string>& rejection);

}  // namespace brinvel::codex_app_server
