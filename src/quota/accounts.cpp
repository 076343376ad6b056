/*
 * Builds a tool's list of quota accounts from its login files, the keyring, the environment and
 * the stored profiles. discover_quota_accounts finds the tool's discovery function in a table and
 * runs it. Where a current login can be joined by accounts known only from profiles, the login
 * goes in first, so that merge finds it by key and adds profile ids to it. A profile whose payload
 * can't be decrypted or parsed is passed over without failing the rest. The login readers at
 * namespace level turn missing or unreadable sources into an empty optional.
 */
#include "quota/accounts.h"

#include <cstdlib>

#include "agent_config/antigravity_accounts.h"
#include "agent_config/antigravity_keyring.h"
#include "agent_config/grok_accounts.h"
#include "agent_config/kimi_accounts.h"
#include "agents/agent.h"
#include "agents/paths.h"
#include "api_profiles/claude_login.h"
#include "base/casefold.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "codex_config/config.h"
#include "database/api_profiles.h"
#include "database/secrets.h"
#include "proxies/codex_login.h"
#include "quota/meters.h"

namespace brinvel::quota {
namespace {

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

// Adds the profile to the entry with the same account key, or starts a new entry that is not live.
// On a match only the profile id is added: the e-mail and the live flag of the first entry stand,
// so a live entry pushed earlier stays live.
void merge(std::vector<QuotaAccount>& list, const std::string& tool, const std::optional<std::string>& email,
           const std::string& profile_id) {
  std::string key = quota_account_key(tool, email, profile_id);
  for (auto& a : list)
    if (a.account_key == key) {
      a.profile_ids.push_back(profile_id);
      return;
    }
  list.push_back({key, tool, {profile_id}, email, profile_id, false});
}

QuotaAccount live_entry(const std::string& tool, const std::optional<std::string>& email) {
  return {quota_account_key(tool, email, std::nullopt), tool, {}, email, std::nullopt, true};
}

// A missing payload and a failed decryption look the same to callers, which treat both as no
// usable login.
std::optional<std::string> decrypt_payload(const db::ApiProfile& p) {
  if (!p.oauth_payload) return std::nullopt;
  auto plain = db::decrypt_secret(*p.oauth_payload);
  if (!plain.ok()) return std::nullopt;
  return std::move(*plain);
}

Result<std::vector<db::ApiProfile>> profiles(const db::Database& db) { return db::list_all_api_profiles(db.conn); }

// Tools whose only account is the current login; profiles of the same login are merged into it.
template <class SameAccount>
Discovery live_only(const db::Database& db, const std::string& tool, const std::optional<std::string>& live,
                    const char* warn_tag, SameAccount same) {
  Discovery d;
  // Without a login the result is empty but not incomplete: there is no account to list, whatever
  // the profiles hold.
  if (blank(live)) return d;
  auto entry = live_entry(tool, live);
  auto list = profiles(db);
  // Profiles can only add ids to the live entry here, never accounts, so the account list is whole
  // even when this read fails.
  if (!list.ok()) {
    log::warn(kLog, std::string(warn_tag) + " 读取档案列表失败，跳过账号归并: " + list.error().text());
  } else {
    for (const auto& p : *list) {
      if (p.tool_id != tool || p.auth_type != "oauth") continue;
      auto plain = decrypt_payload(p);
      if (plain && same(*plain)) entry.profile_ids.push_back(p.id);
    }
  }
  d.accounts.push_back(std::move(entry));
  return d;
}

Discovery discover_claude(const db::Database& db) {
  Discovery d;
  std::optional<std::string> live_email;
  // The e-mail only labels the entry. Whether there is a live entry at all depends on a non-blank
  // access token in the credentials text.
  if (auto info = current_claude_oauth()) live_email = info->email;
  if (auto text = api_profiles::read_claude_credentials_text()) {
    if (auto t = api_profiles::claude_oauth_access_token(*text); t.ok() && !text::trim(*t).empty())
      d.accounts.push_back(live_entry(std::string(agents::kClaude.id), live_email));
  }
  auto list = profiles(db);
  if (!list.ok()) {
    log::warn(kLog, std::string(kTag) + "读取档案列表失败，本次枚举视为不完整: " + list.error().text());
    // The live entry found above is still returned; the flag says that accounts known only from
    // profiles may be missing.
    d.incomplete = true;
    return d;
  }
  for (const auto& p : *list) {
    if (p.tool_id != agents::kClaude.id || p.auth_type != "oauth") continue;
    auto env = profile_oauth_envelope(p);
    if (!env) continue;
    merge(d.accounts, std::string(agents::kClaude.id), env->second, p.id);
  }
  return d;
}

Discovery discover_codex(const db::Database& db) {
  Discovery d;
  auto live = codex_login_identity();
  if (!live) return d;
  auto entry = live_entry(std::string(agents::kCodex.id), live);
  // A second read, since codex_login_identity gives only the e-mail while same_account compares
  // whole parsed identities. If this read fails, the live entry is still listed, without profile
  // ids.
  auto current = proxies::read_codex_auth_json();
  if (current.ok() && *current) {
    auto list = profiles(db);
    if (!list.ok()) {
      log::warn(kLog, "[Codex] 读取档案列表失败，跳过账号归并: " + list.error().text());
    } else {
      for (const auto& p : *list) {
        if (p.tool_id != agents::kCodex.id || p.auth_type != "oauth") continue;
        auto plain = decrypt_payload(p);
        if (!plain) continue;
        auto id = codex_config::parse_codex_id_token(*plain);
        if (id && codex_config::same_account(**current, *id)) entry.profile_ids.push_back(p.id);
      }
    }
  }
  d.accounts.push_back(std::move(entry));
  return d;
}

Discovery discover_kimi(const db::Database& db) {
  Discovery d;
  // A readable credential is enough for a live entry, even if no user can be parsed from it.
  if (auto payload = agent_config::read_kimi_credential(); payload.ok())
    d.accounts.push_back(live_entry(std::string(agents::kKimiCode.id), agent_config::parse_kimi_user_info(*payload)));
  auto list = profiles(db);
  if (!list.ok()) {
    log::warn(kLog, std::string(kTag) + "读取档案列表失败，本次 Kimi 枚举视为不完整: " + list.error().text());
    d.incomplete = true;
    return d;
  }
  for (const auto& p : *list) {
    // The auth type is not checked, because both OAuth and API key profiles count for this tool.
    if (p.tool_id != agents::kKimiCode.id) continue;
    std::optional<std::string> user;
    if (auto plain = decrypt_payload(p)) user = agent_config::parse_kimi_user_info(*plain);
    // A user found in the payload wins over the API key. A profile with only a key is merged
    // without an e-mail, and one with neither is left out.
    if (user)
      merge(d.accounts, std::string(agents::kKimiCode.id), user, p.id);
    else if (!text::trim(p.api_key).empty())
      merge(d.accounts, std::string(agents::kKimiCode.id), std::nullopt, p.id);
  }
  return d;
}

Discovery discover_minimax(const db::Database& db) {
  Discovery d;
  auto list = profiles(db);
  if (!list.ok()) {
    log::warn(kLog, std::string(kTag) + "读取档案列表失败，本次 MiniMax 枚举视为不完整: " + list.error().text());
    d.incomplete = true;
    return d;
  }
  for (const auto& p : *list) {
    // Matched by provider and not by tool id, so a MiniMax key counts whichever tool its profile
    // belongs to.
    if (p.provider != "minimax" || text::trim(p.api_key).empty()) continue;
    // Pushed without merging: each profile is its own account, and none is marked as a live login.
    d.accounts.push_back(
        {quota_account_key("minimax", std::nullopt, p.id), "minimax", {p.id}, std::nullopt, p.id, false});
  }
  return d;
}

bool same_mail(const std::optional<std::string>& a, const std::string& live) {
  return a && text::fold_case(text::trim(*a)) == text::fold_case(text::trim(live));
}

}  // namespace

std::optional<ClaudeLoginInfo> current_claude_oauth() {
  auto text = api_profiles::read_claude_credentials_text();
  ClaudeLoginInfo info;
  if (text) {
    if (auto s = api_profiles::parse_claude_oauth_credentials(*text)) {
      info.subscription_type = s->subscription_type;
      info.expires_at = s->expires_at;
    }
  }
  info.email = api_profiles::read_claude_account_email();
  // One known field is enough. The e-mail is read apart from the credentials text, so it may be
  // there when the text is not.
  if (!info.email && !info.subscription_type && !info.expires_at) return std::nullopt;
  return info;
}

std::optional<std::pair<std::string, std::optional<std::string>>> profile_oauth_envelope(
    const api_profiles::ApiProfile& p) {
  if (p.auth_type != "oauth") return std::nullopt;
  auto plain = decrypt_payload(p);
  if (!plain) return std::nullopt;
  auto env = api_profiles::parse_envelope(*plain);
  if (!env.ok()) return std::nullopt;
  auto resolved = api_profiles::resolve_envelope_credentials(*env, p.tool_id);
  return std::make_pair(resolved.credentials, env->email);
}

std::optional<std::string> codex_login_identity() {
  auto r = proxies::read_codex_auth_json();
  // A failed read and an absent login both count as not logged in.
  if (!r.ok() || !*r) return std::nullopt;
  return (*r)->email;
}

std::optional<std::string> grok_login_identity() {
  auto text = agent_config::load_grok_auth_json();
  if (!text.ok()) return std::nullopt;
  auto auth = agent_config::parse_grok_auth(*text);
  if (!auth || text::trim(auth->email).empty()) return std::nullopt;
  return auth->email;
}

std::optional<std::string> antigravity_login_identity() {
  auto secret = agent_config::antigravity_keyring_get_secret(agent_config::AgyEntry::Current);
  // Two checks: the keyring read may fail, or it may succeed and find no secret.
  if (!secret.ok() || !*secret) return std::nullopt;
  auto info = agent_config::parse_antigravity_credential(**secret);
  if (!info || info->email.empty()) return std::nullopt;
  return info->email;
}

std::optional<std::string> credential_stored_email(const std::string& text) {
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  auto v = Json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("_brinvel_email");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  auto t = trimmed(it->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> opencode_go_api_key() {
  if (auto env = process::effective_env("OPENCODE_GO_API_KEY")) {
    auto t = trimmed(*env);
    // A blank variable does not count as a key; the search goes on to the auth file.
    if (!t.empty()) return t;
  }
  auto path = agents::opencode_auth_json_path();
  if (!path.ok()) return std::nullopt;
  auto text = fs::read_file(*path);
  if (!text.ok()) return std::nullopt;
  auto v = Json::parse(*text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto it = v.find("opencode-go");
  if (it == v.end() || !it->is_object()) return std::nullopt;
  auto type = it->find("type");
  auto key = it->find("key");
  // An entry of another type is refused even when it has a "key" string.
  if (type == it->end() || !type->is_string() || type->get<std::string>() != "api") return std::nullopt;
  if (key == it->end() || !key->is_string()) return std::nullopt;
  auto t = trimmed(key->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

namespace {

Discovery discover_grok(const db::Database& db) {
  auto live = grok_login_identity();
  // The lambda may dereference `live` because live_only returns before calling it when the login
  // is blank.
  return live_only(db, std::string(agents::kGrok.id), live, "[Grok]", [&](const std::string& plain) {
    auto a = agent_config::parse_grok_auth(plain);
    return a && same_mail(a->email, *live);
  });
}

Discovery discover_antigravity(const db::Database& db) {
  auto live = antigravity_login_identity();
  // The stored side is compared by its "_brinvel_email" field, while the live e-mail is parsed
  // from the keyring secret.
  return live_only(db, std::string(agents::kAntigravity.id), live, "[Antigravity]",
                   [&](const std::string& plain) { return same_mail(credential_stored_email(plain), *live); });
}

// One key for the whole service, when it is set.
Discovery discover_opencode(const db::Database&) {
  Discovery d;
  const std::string tool(agents::kOpenCodeData.id);
  // The fixed "zen/go" takes the place of an e-mail, so the account key stays the same when the
  // API key changes.
  if (opencode_go_api_key())
    d.accounts.push_back(
        {quota_account_key(tool, std::string("zen/go"), std::nullopt), tool, {}, std::string("zen/go"), std::nullopt, true});
  return d;
}

// Each watched tool's discovery of its accounts.
struct ToolDiscovery {
  std::string_view tool;
  Discovery (*discover)(const db::Database&);
};
constexpr ToolDiscovery kToolDiscoveries[] = {
    {agents::kClaude.id, discover_claude},         {agents::kCodex.id, discover_codex},
    {agents::kGrok.id, discover_grok},             {agents::kAntigravity.id, discover_antigravity},
    {agents::kKimiCode.id, discover_kimi},         {kMiniMaxTool, discover_minimax},
    {agents::kOpenCodeData.id, discover_opencode},
};
// Checked at compile time, so a change to the table that breaks the expected match with the quota
// tools does not build.
static_assert(follows_quota_tools(kToolDiscoveries));

}  // namespace

Discovery discover_quota_accounts(const db::Database& db, const std::string& tool_id) {
  for (const auto& d : kToolDiscoveries)
    if (d.tool == tool_id) return d.discover(db);
  // An unknown tool id gives an empty result that is not marked incomplete.
  return {};
}

}  // namespace brinvel::quota
