/*
 * Lists the API profiles and live agent logins of another instance, then copies the chosen ones
 * into this one. Preview and import both start at resolve_source, which finds the source's
 * directories and loads its profiles; the preview hands out import ids, and the import resolves
 * those ids against a fresh load. OAuth logins are matched by tool and account, so a match has its
 * credentials replaced and the rest are inserted. Storage, encryption, quota and vault work goes
 * through ProfileImportServices, whose database-backed version closes the file.
 */
#include "app/instance_import.h"


#include <algorithm>
#include <chrono>

#include "agents/agent.h"
#include "app/agent_repair.h"
#include "base/casefold.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "database/api_profiles.h"
#include "database/record_row.h"
#include "database/secrets.h"
#include "database/settings.h"
#include "database/vault.h"
#include "base/uuid.h"
#include "agents/proxy_env.h"

namespace brinvel::app {
namespace {

constexpr const char* kInstanceImportTarget = "brinvel_lib::commands::instance";

// Account names are compared and keyed in this form, so both sides of a comparison must pass
// through it.
std::string lower_trim(std::string_view s) {
  return text::fold_ascii(text::trim(s));
}

// Turns an empty string into none, so callers need a single test for "nothing there".
std::optional<std::string> non_empty(std::optional<std::string> s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// Walks nested objects key by key. A missing key, a non-object on the way or a final value that is
// not a string all give none, so a null Json from parse_or_null can be passed without a check.
std::optional<std::string> string_at(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(k);
    if (it == cur->end()) return std::nullopt;
    // The cursor points into the caller's document; nothing is copied until the final string.
    cur = &*it;
  }
  if (!cur->is_string()) return std::nullopt;
  return cur->get<std::string>();
}

// Same walk as string_at for a number; a number stored as text gives none.
std::optional<std::int64_t> int_at(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object()) return std::nullopt;
    auto it = cur->find(k);
    if (it == cur->end()) return std::nullopt;
    cur = &*it;
  }
  if (!cur->is_number()) return std::nullopt;
  return cur->get<std::int64_t>();
}

// Folds a parse failure into a null value, for callers that treat broken JSON and absent fields
// alike. Where the error text or the difference matters, parse_json is used directly.
Json parse_or_null(const std::string& t) {
  auto j = parse_json(t);
  return j.ok() ? *j : Json();
}

}  // namespace

std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The id token is a JWT, dot-separated parts with the claims as base64url JSON in the second. The
// e-mail is taken from those claims, and a failure at any step gives none instead of an error.
std::optional<std::string> codex_identity_email(const std::string& auth_json) {
  auto j = parse_json(auth_json);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  auto token = string_at(*j, {"tokens", "id_token"});
  if (!token) return std::nullopt;
  auto parts = text::split(*token, '.');
  if (parts.size() < 2) return std::nullopt;
  auto payload = encoding::base64url_decode(parts[1]);
  if (!payload) return std::nullopt;
  auto claims = parse_json(*payload);
  if (!claims.ok() || !claims->is_object()) return std::nullopt;
  return string_at(*claims, {"email"});
}

// This is what decides whether two credentials belong to the same account. For Claude the text
// must be the profile envelope with a top-level "email", not the bare credentials file; for Codex
// it is the whole auth.json. Other tools have no identity and so never match an existing profile.
std::optional<std::string> credential_account_identity(const std::string& tool_id, const std::string& t) {
  std::optional<std::string> raw;
  if (tool_id == agents::kClaude.id) {
    auto j = parse_json(t);
    if (j.ok() && j->is_object()) raw = string_at(*j, {"email"});
  } else if (tool_id == agents::kCodex.id) {
    raw = codex_identity_email(t);
  }
  if (!raw) return std::nullopt;
  auto v = lower_trim(*raw);
  if (v.empty()) return std::nullopt;
  return v;
}

// Builds the key that the preview uses to spot duplicates: tool "x" with identity " Ann " gives
// "x:ann". A blank identity gives none instead of a key ending in a colon, which would make
// unrelated logins look equal.
std::optional<std::string> account_key(const std::string& tool_id, const std::optional<std::string>& identity) {
  if (!identity) return std::nullopt;
  auto v = lower_trim(*identity);
  if (v.empty()) return std::nullopt;
  return tool_id + ":" + v;
}

// Works in whole minutes. An expiry up to a minute past still reads as 0 minutes left: -59999 ms
// divides to 0. At 90 minutes left the text says 1 hour, since hours are rounded down.
std::string token_expiry_hint(std::int64_t expiry_ms, std::int64_t now_ms) {
  std::int64_t d = expiry_ms - now_ms;
  std::int64_t m = d / 60000;  // toward zero
  if (d <= -60000) {
    std::int64_t a = -m;
    // 43200 minutes are 30 days. Below that the text says the token refreshes at start; from there
    // on it gives the age in days, so 64800 minutes show as 45 days.
    if (a < 43200) return "access token 已过期（启动时自动刷新）";
    return "⚠️ 长时间未使用（" + std::to_string(a / 1440) + " 天前），可能需要重新登录";
  }
  if (d >= 3600000) return "剩余 " + std::to_string(m / 60) + " 小时";
  return "剩余 " + std::to_string(m) + " 分钟";
}

// Appends the source's label after removing the labels of earlier imports, so repeated imports do
// not pile up suffixes. "Work（来自实例 2）" imported from the default instance becomes "Work（来自默认实例）".
std::string imported_profile_name(const std::string& name, const std::string& source_label) {
  static const std::string open = "（来自", close = "）";
  auto rtrim = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    return s;
  };
  std::string base = rtrim(name);
  // Each round peels one suffix off the end, so a name with several stacked labels loses them all.
  // The loop stops at the first ending that is not an instance label.
  for (;;) {
    if (!text::ends_with(base, close)) break;
    std::string before = base.substr(0, base.size() - close.size());
    // The last opening is searched for, so the innermost suffix at the end is taken and earlier
    // text stays in the name.
    auto pos = before.rfind(open);
    if (pos == std::string::npos) break;
    std::string label = before.substr(pos + open.size());
    if (text::starts_with(label, "[生产] ")) label = label.substr(std::string("[生产] ").size());
    else if (text::starts_with(label, "[开发] ")) label = label.substr(std::string("[开发] ").size());
    // The label must be the prefix followed by at least one digit and nothing else.
    bool numbered = text::starts_with(label, "实例 ") && label.size() > std::string("实例 ").size() &&
                    std::all_of(label.begin() + static_cast<long>(std::string("实例 ").size()), label.end(),
                                [](char c) { return c >= '0' && c <= '9'; });
    // A bracket the user wrote, such as "（来自朋友）", is not an instance label and stays part of the
    // name.
    if (label != "默认实例" && !numbered) break;
    base = rtrim(before.substr(0, pos));
  }
  return base + open + source_label + close;
}

// Returns the rows with API keys already in plain text, while oauth_payload stays encrypted with
// the source's key until an item needs it.
Result<std::vector<ImportProfile>> read_instance_api_profiles(const InstanceDirs& source,
                                                                            ProfileImportServices& services) {
  std::vector<ImportProfile> out;
  std::error_code ec;
  // An instance without a database simply has no profiles; its live logins can still be offered.
  if (!stdfs::exists(source.db_path, ec)) return out;
  auto opened = db::Connection::open(source.db_path.string(), db::kOpenReadOnly);
  if (!opened.ok()) return err("打开源实例数据库失败: " + opened.error().message());
  const db::Connection& db = *opened;
  auto fail = [](const AppError& e) { return err("读取源实例 api_profiles 失败: " + e.message()); };
  // The column names decide whether the query reads a column or a literal in its place. If the
  // table description can't be read, the list stays empty and the literals are used.
  std::vector<std::string> columns;
  if (auto info = db.prepare("PRAGMA table_info(api_profiles)"); info.ok()) {
    for (;;) {
      auto row = info->step();
      if (!row.ok() || !*row) break;
      if (auto name = db::column_value<std::string>(*info, "name"); name.ok()) columns.push_back(std::move(*name));
    }
  }
  auto has = [&](const char* c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
  // Older databases lack the two later columns.
  std::string sql = std::string("SELECT id, name, provider, api_key, base_url, is_active, tool_id, model, use_proxy, ") +
                    (has("key_auth_type") ? "key_auth_type" : "'auto' AS key_auth_type") + ", auth_type, oauth_payload, " +
                    (has("workspace_id") ? "workspace_id" : "'local' AS workspace_id") +
                    ", created_at, updated_at\n         FROM api_profiles ORDER BY created_at ASC";
  // The literals carry the real column names as aliases, so the result has the names that
  // ImportProfile::fields lists for either table layout.
  auto st = db.prepare(sql);
  if (!st.ok()) return fail(st.error());
  auto rows = db::read_records<ImportProfile>(*st);
  if (!rows.ok()) return fail(rows.error());
  out = std::move(*rows);
  for (auto& p : out) {
    // Only values with this prefix are encrypted; a key stored without it is taken as it is.
    if (!text::starts_with(p.api_key, "enc:v1:")) continue;
    auto plain = services.decrypt_with_key_of(source.data_dir, p.api_key);
    if (plain.ok()) {
      p.api_key = *plain;
    } else {
      log::warn(kInstanceImportTarget,
                "源实例档案 " + p.id + " 的 api_key 解密失败，置空待重填: " + plain.error().text());
      // The profile is kept with a blank key, so the rest of its settings can still be imported
      // and the key entered again.
      p.api_key.clear();
    }
  }
  return out;
}

namespace {

// Snapshot of the source for one preview or import call. API keys in it are plain or blank; OAuth
// payloads are still encrypted.
struct Source {
  InstanceDirs dirs;
  std::vector<ImportProfile> profiles;
};

Result<Source> resolve_source(const InstanceState& state, ProfileImportServices& services,
                                           std::optional<std::uint32_t> instance, bool cross_env) {
  // The same number is refused only within the same environment. With cross_env set, the directory
  // is looked up in the other environment, so an equal number is another instance.
  if (!cross_env && instance == state.instance) return err(std::string("不能从当前实例导入"));
  TRY_ASSIGN(auto dirs, instance_data_dir(state.data_dir, instance, cross_env));
  TRY_ASSIGN(auto profiles, read_instance_api_profiles(dirs, services));
  return Source{std::move(dirs), std::move(profiles)};
}

// The e-mail the source's Claude Code account file names.
std::optional<std::string> source_claude_email(const InstanceDirs& d) {
  // An unreadable file becomes empty text and then a null Json, so the lookups below give none.
  auto j = parse_or_null(fs::read_file(d.claude_account_file).value_or(""));
  if (auto e = string_at(j, {"oauthAccount", "emailAddress"})) return e;
  return string_at(j, {"email"});
}

// The source's live Claude Code credentials when they hold an OAuth access token.
std::optional<std::string> source_claude_live(const InstanceDirs& d) {
  auto t = fs::read_file(d.claude_dir / ".credentials.json");
  if (!t.ok() || text::trim(*t).empty()) return std::nullopt;
  auto token = string_at(parse_or_null(*t), {"claudeAiOauth", "accessToken"});
  if (!token || token->empty()) return std::nullopt;
  // The whole file text is returned, not just the token, because it is what gets stored in the
  // envelope.
  return *t;
}

// One non-empty token of the three is enough to count as an OAuth login. An auth.json without them
// is not offered or imported as one.
bool codex_has_token(const Json& j) {
  for (const char* k : {"id_token", "access_token", "refresh_token"}) {
    auto v = string_at(j, {"tokens", k});
    if (v && !v->empty()) return true;
  }
  return false;
}

// Finds this instance's OAuth profile for the account named in the plain credentials. Stored
// payloads are encrypted, so each candidate is decrypted until one matches; those that fail to
// decrypt are passed over. None also comes back when the credentials name no account or the list
// can't be read.
std::optional<ImportProfile> find_local_account_profile(ProfileImportServices& s, const std::string& tool_id,
                                                        const std::string& credential_text) {
  auto identity = credential_account_identity(tool_id, credential_text);
  if (!identity) return std::nullopt;
  auto local = s.list_local_profiles(tool_id);
  if (!local.ok()) return std::nullopt;
  for (auto& p : *local) {
    if (p.auth_type != "oauth" || !p.oauth_payload) continue;
    auto plain = s.decrypt(*p.oauth_payload);
    if (!plain.ok()) continue;
    if (credential_account_identity(tool_id, *plain) == identity) return p;
  }
  return std::nullopt;
}

// No parts gives none rather than an empty string, so the item's detail stays unset.
std::optional<std::string> join_parts(const std::vector<std::string>& parts) {
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
  return out;
}

}  // namespace

// Builds the list to choose from and writes nothing. Items that can't be imported stay in the list
// with a reason; only a source that can't be resolved or read fails the whole call.
Result<InstanceProfilePreview> preview_importable_instance_profiles(
    const InstanceState& state, ProfileImportServices& services, std::optional<std::uint32_t> source_instance,
    bool cross_env, std::int64_t now_ms) {
  TRY_ASSIGN(auto src, resolve_source(state, services, source_instance, cross_env));
  InstanceProfilePreview preview;
  preview.source = importable_info(src.dirs);
  std::error_code ec;
  bool has_key = stdfs::exists(src.dirs.data_dir / ".secret_key", ec);
  // The live login and its e-mail are read once, for the expiry hints of the profiles and for the
  // separate current-login item.
  auto live = source_claude_live(src.dirs);
  auto account_email = source_claude_email(src.dirs);

  for (const auto& p : src.profiles) {
    ImportableProfileItem item{"profile:" + p.id, p.name, p.tool_id, p.provider, p.auth_type, "profile"};
    if (p.provider == "_claude_reuse") {
      item.reason = "复用 Claude 认证是虚拟档案，不能作为独立凭证导入";
    } else if (p.auth_type == "oauth") {
      // The checks run from the missing key file to the missing payload to the failed decryption,
      // so the reason names the first obstacle. The last branch uses the text decrypted in the
      // condition before it.
      if (!has_key) item.reason = "源实例缺少 .secret_key，无法解密 OAuth 档案";
      else if (!p.oauth_payload) item.reason = "OAuth 档案缺少凭证数据";
      else if (auto plain = services.decrypt_with_key_of(src.dirs.data_dir, *p.oauth_payload); !plain.ok())
        item.reason = "OAuth 档案解密失败: " + plain.error().text();
      else {
        item.can_import = true;
        item.already_exists = find_local_account_profile(services, p.tool_id, *plain).has_value();
        item.account_key = account_key(p.tool_id, credential_account_identity(p.tool_id, *plain));
        std::vector<std::string> parts;
        if (p.tool_id == agents::kClaude.id) {
          auto envelope = parse_or_null(*plain);
          auto email = non_empty(string_at(envelope, {"email"}));
          if (email) parts.push_back("OAuth: " + *email);
          std::optional<std::int64_t> live_expiry;
          // The live expiry is shown only when the live login belongs to the profile's own
          // account, the same condition under which import_profile swaps in the live credentials.
          if (email && live && account_email == email)
            live_expiry = int_at(parse_or_null(*live), {"claudeAiOauth", "expiresAt"});
          if (live_expiry) {
            parts.push_back(token_expiry_hint(*live_expiry, now_ms));
            parts.push_back("将自动同步源最新凭证");
          } else if (auto creds = string_at(envelope, {"credentials"})) {
            // The envelope holds the credentials file as a JSON string, so reaching its expiry
            // takes a second parse.
            if (auto exp = int_at(parse_or_null(*creds), {"claudeAiOauth", "expiresAt"}))
              parts.push_back(token_expiry_hint(*exp, now_ms));
          }
        } else if (p.tool_id == agents::kCodex.id) {
          if (auto e = codex_identity_email(*plain)) parts.push_back("OAuth: " + *e);
        } else {
          parts.push_back("OAuth 档案");
        }
        item.detail = join_parts(parts);
      }
    } else {
      item.can_import = true;
      // API-key profiles have no account, so already_exists stays false and there is no
      // account_key. The detail is the base URL, or the model when the URL is blank.
      item.detail = !p.base_url.empty() ? std::optional(p.base_url) : non_empty(p.model);
    }
    preview.items.push_back(std::move(item));
  }

  // Live logins are collected apart from the profiles so that they can be checked against the full
  // profile list before being added.
  std::vector<ImportableProfileItem> current;
  if (live) {
    auto email = account_email;
    ImportableProfileItem item{"current:claude-code:oauth", email.value_or("Claude 官方 OAuth"),
                               std::string(agents::kClaude.id), "anthropic-oauth", "oauth", "current_oauth"};
    std::vector<std::string> parts{email ? "当前官方 OAuth: " + *email : std::string("当前官方 OAuth")};
    if (auto exp = int_at(parse_or_null(*live), {"claudeAiOauth", "expiresAt"})) parts.push_back(token_expiry_hint(*exp, now_ms));
    item.detail = join_parts(parts);
    item.can_import = true;
    // A minimal envelope with just the e-mail is enough for the account lookup. A null e-mail
    // yields no identity, hence no match.
    Json synthetic{{"email", email ? Json(*email) : Json()}};
    item.already_exists =
        find_local_account_profile(services, std::string(agents::kClaude.id), synthetic.dump()).has_value();
    item.account_key = account_key(std::string(agents::kClaude.id), email);
    current.push_back(std::move(item));
  }
  if (auto auth = fs::read_file(src.dirs.codex_home / "auth.json"); auth.ok() && codex_has_token(parse_or_null(*auth))) {
    auto email = codex_identity_email(*auth);
    ImportableProfileItem item{"current:codex:oauth", email.value_or("Codex 官方 OAuth"),
                               std::string(agents::kCodex.id), "openai-oauth", "oauth", "current_oauth"};
    if (email) item.detail = "当前官方 OAuth: " + *email;
    item.can_import = true;
    item.already_exists = find_local_account_profile(services, std::string(agents::kCodex.id), *auth).has_value();
    item.account_key = account_key(std::string(agents::kCodex.id), email);
    current.push_back(std::move(item));
  }
  // A live login is left out when an importable profile of the same account is already listed. A
  // profile that can't be imported does not hide it, and a login without an account key is listed
  // regardless.
  for (auto& c : current) {
    bool duplicate = c.account_key && std::any_of(preview.items.begin(), preview.items.end(), [&](const auto& i) {
                       return i.can_import && i.account_key == c.account_key;
                     });
    if (!duplicate) preview.items.push_back(std::move(c));
  }
  return preview;
}

namespace {

// Carries out one import call and gathers its counts, names and errors. An item that fails is
// recorded and the next one still runs. It holds references, so the services and the source must
// outlive it.
struct Importer {
  ProfileImportServices& s;
  const Source& src;
  std::string label;
  InstanceProfileImportResult result;

  // Records the failure of one item; returning void lets callers write "return skipped(...)" as an
  // early exit.
  void skipped(FailureText message) {
    ++result.skipped_count;
    result.errors.push_back(std::move(message));
  }

  // New credentials make the old failure state of the account stale. A failed reset is only
  // logged, since the profile itself is already handled on its own.
  void reset_quota(const std::string& tool_id, const std::string& credentials) {
    auto identity = credential_account_identity(tool_id, credentials);
    if (!identity) return;
    if (auto r = s.reset_quota_state(tool_id, *identity); !r.ok())
      log::warn(kInstanceImportTarget, "[实例导入] 复位账号 " + *identity + " 的额度失败态失败: " + r.error().text());
  }

  // Replaces the credentials of this instance's profile of the same account; false when there is none.
  bool replace_existing(const std::string& tool_id, const std::string& plain, const std::string& encrypted, bool log_line) {
    auto existing = find_local_account_profile(s, tool_id, plain);
    if (!existing) return false;
    // Only the payload and the auth type change; the profile keeps its id, name and other
    // settings.
    existing->oauth_payload = encrypted;
    existing->auth_type = "oauth";
    if (auto u = s.update_profile(*existing); !u.ok()) {
      skipped(u.error().text());
      // True means the item is dealt with, even though the update failed. With false the caller
      // would go on to insert a second profile for the same account.
      return true;
    }
    reset_quota(tool_id, plain);
    if (log_line)
      log::info(kInstanceImportTarget,
                "[实例导入] 本机已有同账号 OAuth 档案，改为替换凭据: id=" + existing->id + ", name=" + existing->name);
    ++result.replaced_count;
    result.replaced_names.push_back(existing->name);
    return true;
  }

  // Stores a copy as a new profile of this instance. OAuth callers pass the payload encrypted with
  // this instance's key; API-key profiles pass none, their key being plain since the source was
  // read.
  void insert(ImportProfile p, const std::optional<std::string>& encrypted) {
    // A new id keeps the copy independent of the source row and lets the same profile be imported
    // twice.
    p.id = uuid::new_v4();
    p.name = imported_profile_name(p.name, label);
    p.oauth_payload = encrypted;
    // The account lookup covers the "local" workspace, so an imported login must land there to be
    // found by the next import.
    p.workspace_id = "local";
    if (p.auth_type == "oauth") {
      // OAuth profiles follow this instance's proxy switch for the tool; API-key profiles keep the
      // flag of the source. If the switch can't be read, the proxy is off.
      auto proxy = s.proxy_enabled_for(p.tool_id);
      if (!proxy.ok())
        log::warn(kInstanceImportTarget, "读取全局代理设置失败，导入档案按不使用代理处理: " + proxy.error().text());
      p.use_proxy = proxy.ok() && *proxy;
    }
    if (auto r = s.insert_profile(p); !r.ok()) {
      skipped(r.error().text());
      return;
    }
    ++result.imported_count;
    result.imported_names.push_back(p.name);
  }

  // Shared path of both live logins, taking the payload in its final plain form: the envelope for
  // Claude, auth.json for Codex.
  void import_oauth_login(const std::string& tool_id, const std::string& plain, const std::string& display_name,
                          const std::string& provider) {
    // Encryption comes first, so a failure here skips the item before the vault or the profile
    // store is touched.
    auto encrypted = s.encrypt(plain);
    if (!encrypted.ok()) return skipped(encrypted.error().text());
    s.vault_refresh(tool_id, plain);
    if (replace_existing(tool_id, plain, *encrypted, false)) return;
    // replace_existing resets the quota itself after an update, so this line serves only the
    // accounts that are new here.
    reset_quota(tool_id, plain);
    ImportProfile p;
    p.name = display_name;
    p.provider = provider;
    p.tool_id = tool_id;
    p.key_auth_type = "auto";
    p.auth_type = "oauth";
    insert(std::move(p), *encrypted);
  }

  // Imports one saved profile by its source id. An API-key row is inserted directly; an OAuth row
  // is decrypted with the source's key, checked, encrypted with this instance's key and then
  // replaced or inserted.
  void import_profile(const std::string& id) {
    auto it = std::find_if(src.profiles.begin(), src.profiles.end(), [&](auto& p) { return p.id == id; });
    if (it == src.profiles.end()) return skipped("源档案不存在: " + id);
    const auto& p = *it;
    if (p.provider == "_claude_reuse") return skipped("复用 Claude 认证是虚拟档案，不能作为独立凭证导入");
    if (p.auth_type != "oauth") return insert(p, std::nullopt);
    if (!p.oauth_payload) return skipped("OAuth 档案缺少凭证数据");
    auto decrypted = s.decrypt_with_key_of(src.dirs.data_dir, *p.oauth_payload);
    if (!decrypted.ok()) return skipped("解密源 OAuth 档案失败: " + decrypted.error().text());
    std::string plain = *decrypted;
    if (p.tool_id == agents::kClaude.id) {
      // The source's live login of the same account is fresher than the saved snapshot.
      auto live = source_claude_live(src.dirs);
      auto envelope = parse_json(plain);
      auto email = envelope.ok() ? non_empty(string_at(*envelope, {"email"})) : std::nullopt;
      // The live credentials are used only if both e-mails are present and equal; otherwise
      // another account's login would end up under this profile.
      if (live && email && source_claude_email(src.dirs) == email) {
        if (!envelope.ok()) {
          log::warn(kInstanceImportTarget,
                    "用 live creds 重建 envelope 失败，回退到冻结快照: 解析 envelope 失败: " + envelope.error().text());
        } else {
          // Only the credentials member is swapped, as text; the e-mail and the other members of
          // the envelope stay.
          if (envelope->is_object()) (*envelope)["credentials"] = *live;
          plain = envelope->dump();
          auto exp = int_at(parse_or_null(*live), {"claudeAiOauth", "expiresAt"});
          log::info(kInstanceImportTarget,
                    "导入 OAuth 档案 '" + p.name + "' 时用源实例当前凭证替换冻结快照（email=" + *email + ", " +
                        (exp ? token_expiry_hint(*exp, unix_now_ms()) : std::string("未知")) + "）");
        }
      }
      // Checked after the swap, so an envelope that had no credentials of its own passes once the
      // live ones are in it. The test is a text search for the member name.
      if (plain.find("\"credentials\"") == std::string::npos) return skipped("Claude OAuth 档案格式不正确");
    } else if (p.tool_id == agents::kCodex.id) {
      if (!codex_has_token(parse_or_null(plain))) return skipped("Codex OAuth 档案格式不正确");
    }
    auto encrypted = s.encrypt(plain);
    if (!encrypted.ok()) return skipped(encrypted.error().text());
    s.vault_refresh(p.tool_id, plain);
    if (replace_existing(p.tool_id, plain, *encrypted, true)) return;
    reset_quota(p.tool_id, plain);
    insert(p, *encrypted);
  }

  // Reads the file itself instead of calling source_claude_live, so that "not logged in" and "not
  // an OAuth login" can be reported as different errors.
  void import_current_claude() {
    auto t = fs::read_file(src.dirs.claude_dir / ".credentials.json");
    if (!t.ok() || text::trim(*t).empty()) return skipped("读取源 Claude OAuth 凭证失败：源实例未登录 OAuth 账号");
    auto token = string_at(parse_or_null(*t), {"claudeAiOauth", "accessToken"});
    if (!token || token->empty()) return skipped("源 Claude 当前凭证不是 OAuth 模式");
    auto email = source_claude_email(src.dirs);
    // The same envelope shape that saved profiles use and vault_offer reads: credentials as text,
    // e-mail as text or null.
    Json envelope{{"v", 1}, {"credentials", *t}, {"email", email ? Json(*email) : Json()}};
    import_oauth_login(std::string(agents::kClaude.id), envelope.dump(), email.value_or("Claude 官方 OAuth"),
                       "anthropic-oauth");
  }

  // Codex needs no envelope: auth.json is stored unchanged, because the account can be read from
  // its id token.
  void import_current_codex() {
    auto t = fs::read_file(src.dirs.codex_home / "auth.json");
    if (!t.ok()) return skipped("读取源 Codex auth.json 失败: " + t.error().text());
    if (!codex_has_token(parse_or_null(*t))) return skipped("源 Codex 当前凭证不是 OAuth 模式");
    auto email = codex_identity_email(*t);
    import_oauth_login(std::string(agents::kCodex.id), *t, email.value_or("Codex 官方 OAuth"), "openai-oauth");
  }
};

}  // namespace

// Handles the ids in the order given. Once the source is resolved the call succeeds, and failures
// of single items, unknown ids included, are found in the result's errors and skipped_count.
Result<InstanceProfileImportResult> import_profiles_from_instance(
    const InstanceState& state, ProfileImportServices& services, std::optional<std::uint32_t> source_instance,
    const std::vector<std::string>& import_ids, bool cross_env, std::int64_t) {
  TRY_ASSIGN(auto src, resolve_source(state, services, source_instance, cross_env));
  Importer im{services, src, instance_label(src.dirs.instance, src.dirs.dev), {}};
  for (const auto& id : import_ids) {
    // 8 is the length of "profile:", so "profile:ab12" looks up the id "ab12".
    if (text::starts_with(id, "profile:")) im.import_profile(id.substr(8));
    else if (id == "current:claude-code:oauth") im.import_current_claude();
    else if (id == "current:codex:oauth") im.import_current_codex();
    else im.skipped("未知导入项: " + id);
  }
  return im.result;
}

// ---- the services over the running instance -------------------------------------

namespace {

// Takes the row by value to move its strings out. A column added to the profile must be carried
// here, in to_row and in ImportProfile::fields, or its value is lost on the way.
ImportProfile from_row(db::ApiProfile r) {
  ImportProfile p;
  p.id = std::move(r.id);
  p.name = std::move(r.name);
  p.provider = std::move(r.provider);
  p.api_key = std::move(r.api_key);
  p.base_url = std::move(r.base_url);
  p.is_active = r.is_active;
  p.tool_id = std::move(r.tool_id);
  p.model = std::move(r.model);
  p.use_proxy = r.use_proxy;
  p.key_auth_type = std::move(r.key_auth_type);
  p.auth_type = std::move(r.auth_type);
  p.oauth_payload = std::move(r.oauth_payload);
  p.workspace_id = std::move(r.workspace_id);
  p.created_at = std::move(r.created_at);
  p.updated_at = std::move(r.updated_at);
  return p;
}

// Copies instead of moving, since the caller still needs the profile afterwards, for instance its
// name for the result.
db::ApiProfile to_row(const ImportProfile& p) {
  db::ApiProfile r;
  r.id = p.id;
  r.name = p.name;
  r.provider = p.provider;
  r.api_key = p.api_key;
  r.base_url = p.base_url;
  r.is_active = p.is_active;
  r.tool_id = p.tool_id;
  r.model = p.model;
  r.use_proxy = p.use_proxy;
  r.key_auth_type = p.key_auth_type;
  r.auth_type = p.auth_type;
  r.oauth_payload = p.oauth_payload;
  r.workspace_id = p.workspace_id;
  r.created_at = p.created_at;
  r.updated_at = p.updated_at;
  return r;
}

// What the vault keeps of a login: Claude Code's credentials file text (the
// profile holds it inside its envelope) or Codex's auth.json, with the account.
struct VaultOffer {
  std::string credentials;
  std::optional<std::string> account;
  // Used only to compare with the stored copy's expiry; none means that the age of the login is
  // unknown.
  std::optional<std::int64_t> expiry;
};

// Splits a profile payload into what the vault stores, or gives none when the payload is no login
// of these two tools.
std::optional<VaultOffer> vault_offer(const std::string& tool_id, const std::string& text) {
  if (tool_id == agents::kClaude.id) {
    auto j = parse_or_null(text);
    auto creds = string_at(j, {"credentials"});
    if (!creds) return std::nullopt;
    // An envelope's e-mail is a text or null; anything else is not an envelope.
    if (auto e = j.find("email"); e != j.end() && !e->is_null() && !e->is_string()) return std::nullopt;
    return VaultOffer{*creds, string_at(j, {"email"}), db::claude_oauth_summary(*creds)};
  }
  if (tool_id == agents::kCodex.id) return VaultOffer{text, codex_identity_email(text), db::codex_token_summary(text)};
  return std::nullopt;
}

}  // namespace

// True means the payload was recognised as a login, not that the vault was written; it is also
// returned when the stored copy wins or the write fails.
bool offer_profile_login_to_vault(const std::string& tool_id, const std::string& text) {
  auto offer = vault_offer(tool_id, text);
  if (!offer) return false;
  // Without an account there is no key to store the login under, so nothing is written.
  if (!offer->account) return true;
  std::string account(text::trim(*offer->account));
  if (account.empty()) return true;
  const std::string key = tool_id + ":" + account;
  // Taken before the file is loaded and held through the save, so that no other holder of the lock
  // can change the file between the comparison and the write.
  auto lock = db::acquire_vault_lock();
  auto fail = [&](const FailureText& e) {
    log::warn(db::kVaultTarget, "[凭据共享库] 写入 " + key + " 失败（退回本地快照）: " + e);
  };
  if (!lock.ok()) {
    fail(lock.error().text());
    return true;
  }
  auto accounts = db::load_vault_file();
  if (auto it = accounts.find(key); it != accounts.end()) {
    auto stored = tool_id == agents::kClaude.id ? db::claude_oauth_summary(it->second.credentials)
                                           : db::codex_token_summary(it->second.credentials);
    // A stored copy gives way only to a later known expiry. Stored 1000 against offered 2000 is
    // replaced; equal values, or an offer without expiry, leave it alone. A stored copy whose
    // expiry can't be read loses to any offer that has one.
    bool fresher = offer->expiry && (!stored || *stored < *offer->expiry);
    if (!fresher) return true;
  }
  if (auto s = db::save_vault_file(*lock, key, offer->credentials, account); !s.ok()) fail(s.error().text());
  else log::info(db::kVaultTarget, "[凭据共享库] 已用更新鲜的凭据更新 " + key);
  return true;
}

Result<bool> proxy_enabled_for(const db::Database& db, const std::string& tool_id) {
  TRY_ASSIGN(auto settings, db::load_all_settings(db.read_conn));
  return db::read_setting(settings, agents::kProxyForAgent.at(tool_id));
}

namespace {

// Connects the import to the running instance. Most methods only forward to the database layer and
// translate between ImportProfile and its row type.
class DatabaseImportServices final : public ProfileImportServices {
 public:
  explicit DatabaseImportServices(db::Database db) : db_(std::move(db)) {}

  Result<std::string> decrypt_with_key_of(const stdfs::path& data_dir, const std::string& value) override {
    // The argument order is reversed here: the database function takes the value first, then the
    // directory.
    return db::decrypt_with_key_at(value, data_dir);
  }
  Result<std::string> encrypt(const std::string& plain) override { return db::encrypt_secret(plain); }
  Result<std::string> decrypt(const std::string& value) override { return db::decrypt_secret(value); }
  void vault_refresh(const std::string& tool_id, const std::string& credentials) override {
    // The result is dropped because the import goes on the same way whether or not the vault took
    // the login.
    offer_profile_login_to_vault(tool_id, credentials);
  }
  Result<std::vector<ImportProfile>> list_local_profiles(const std::string& tool_id) override {
    TRY_ASSIGN(auto rows, db::list_local_api_profiles(db_.conn, tool_id));
    std::vector<ImportProfile> out;
    for (auto& r : rows) out.push_back(from_row(std::move(r)));
    return out;
  }
  Status<> insert_profile(const ImportProfile& profile) override {
    return db::insert_api_profile_row(db_, to_row(profile));
  }
  Status<> update_profile(const ImportProfile& profile) override {
    return db::update_api_profile_row(db_, to_row(profile));
  }
  Result<bool> proxy_enabled_for(const std::string& tool_id) override {
    // The qualifier is needed: inside the class the plain name finds this member, not the free
    // function.
    return app::proxy_enabled_for(db_, tool_id);
  }
  // Clears the account's failure state and meters so that the monitor probes it afresh.
  Status<> reset_quota_state(const std::string& tool_id, const std::string& identity) override {
    // Must have the same form as the table's account_key column, which the WHERE clause compares
    // exactly; an account without a row is left as it is.
    const std::string key = tool_id + ":" + lower_trim(identity);
    // The guard holds the connection for the duration of the statement.
    TRY_ASSIGN(auto guard, db::lock_conn(db_.conn));
    // Setting next_probe_at to the current local time makes the account due at once.
    TRY(guard->execute(
        "UPDATE quota_account_state SET status_code = 0, last_error = NULL, error_kind = NULL, "
        "consecutive_errors = 0, meters = NULL, last_success_at = NULL, short_percent = NULL, "
        "short_resets_at = NULL, long_percent = NULL, long_resets_at = NULL, extra_percent = NULL, "
        "extra_resets_at = NULL, extra2_percent = NULL, extra2_resets_at = NULL, "
        "next_probe_at = datetime('now','localtime'), updated_at = datetime('now','localtime') "
        "WHERE account_key = ?1",
        key));
    return ok_unit();
  }

 private:
  db::Database db_;
};

}  // namespace

std::shared_ptr<ProfileImportServices> make_profile_import_services(db::Database db) {
  return std::make_shared<DatabaseImportServices>(std::move(db));
}

// Registered under the interface type, so users of the managed state depend on
// ProfileImportServices and not on the database class.
void register_profile_import(shell::AppHandle& app, const db::Database& db) {
  app.state().manage<ProfileImportServices>(make_profile_import_services(db));
}

}  // namespace brinvel::app
