/*
 * Translates between the workbench's provider profiles or logins and the two files Codex reads,
 * config.toml and auth.json. Entries written to config.toml carry a marker, and later passes use
 * it to tell their own provider tables from the user's. Edits to single settings go through
 * update_codex_config_toml, which parses the text, runs a callback on the table and writes only a
 * result that parses again. Where both files change, the step that can refuse comes before
 * auth.json is replaced, and the old auth.json is copied aside first. The remaining code reads
 * both files back, decodes login tokens for comparing accounts, and mends files at start-up.
 */
#include "codex_config/config.h"
#include "agents/paths.h"

#include <algorithm>
#include <cctype>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "codex_config/files.h"

namespace brinvel::codex_config {

namespace {

constexpr const char* kAuthNamespace = "https://api.openai.com/auth";


bool starts(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The first source whose key is present decides; a present value of the wrong type gives nothing.
std::optional<std::string> string_claim(const Json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Gives nothing when the wrapper is unusable: blank text, bad JSON, no tokens.id_token, or an
// undecodable payload. Once the payload is a JSON object the result is always present, and a
// missing or mistyped claim just leaves its own field empty.
std::optional<CodexIdTokenClaims> parse_codex_id_token(const std::string& auth_json) {
  auto trimmed = text::trim(auth_json);
  if (trimmed.empty()) return std::nullopt;
  Json j = Json::parse(trimmed, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto tokens = j.find("tokens");
  if (tokens == j.end() || !tokens->is_object()) return std::nullopt;
  auto id = tokens->find("id_token");
  if (id == tokens->end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  auto parts = text::split(id->get_ref<const std::string&>(), '.');
  // The claims are the second dot-separated segment, as in header.payload.signature. JWT segments
  // are base64url without padding, so an '=' marks text that is not such a token.
  if (parts.size() < 2 || parts[1].find('=') != std::string_view::npos) return std::nullopt;
  auto payload = encoding::base64url_decode(parts[1]);
  if (!payload) return std::nullopt;
  Json claims = Json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  CodexIdTokenClaims c;
  // A fractional or quoted exp is not an integer and leaves the expiry unset.
  if (auto e = claims.find("exp"); e != claims.end() && e->is_number_integer()) c.exp = e->get<std::int64_t>();
  c.email = string_claim(claims, "email");
  c.name = string_claim(claims, "name");
  const Json* ns = nullptr;
  // Points into claims, so it may be used only while claims lives and is not modified.
  if (auto n = claims.find(kAuthNamespace); n != claims.end() && n->is_object()) ns = &*n;
  // Presence of the key decides, not whether its value is usable: a top-level null plan hides a
  // plan in the nested object.
  if (claims.contains("chatgpt_plan_type")) c.plan = string_claim(claims, "chatgpt_plan_type");
  else if (ns) c.plan = string_claim(*ns, "chatgpt_plan_type");
  std::optional<std::string> account;
  // Order of precedence: tokens.account_id, then the top-level claim, then the nested one. The
  // search ends at the first key that exists, so an account_id of null beside the token yields no
  // account even if the claims name one.
  if (tokens->contains("account_id")) {
    if ((*tokens)["account_id"].is_string()) account = (*tokens)["account_id"].get<std::string>();
  } else if (claims.contains("chatgpt_account_id")) {
    account = string_claim(claims, "chatgpt_account_id");
  } else if (ns) {
    account = string_claim(*ns, "chatgpt_account_id");
  }
  // An empty id counts as none, which lets same_account fall back to the e-mails instead of
  // matching two empty ids.
  if (account && !account->empty()) c.account_id = account;
  return c;
}

bool same_account(const CodexIdTokenClaims& a, const CodexIdTokenClaims& b) {
  if (a.account_id && b.account_id) return *a.account_id == *b.account_id;
  if (a.account_id || b.account_id) return false;
  // Both e-mails must be present, so two logins without id and e-mail never count as the same
  // account.
  return a.email && b.email && text::fold_ascii(*a.email) == text::fold_ascii(*b.email);
}

// Gives the table key under model_providers. The three reserved names are recognised in any ASCII
// case, but the caller's spelling is kept: "OpenAI" becomes "OpenAI-custom", " foo " becomes
// "foo", and blank becomes "custom".
std::string codex_provider_id(const std::string& model_provider) {
  std::string t(text::trim(model_provider));
  if (t.empty()) return "custom";
  auto l = text::fold_ascii(t);
  if (l == "openai" || l == "ollama" || l == "lmstudio") return t + "-custom";
  return t;
}

// An explicit size in brackets wins over the table of known models; an unknown model gives
// nothing, and apply_profile_to_codex_config then removes the setting.
std::optional<std::int64_t> codex_context_window_for_model(const std::string& model) {
  std::string m = text::fold_ascii(std::string(text::trim(model)));
  if (m.empty()) return std::nullopt;
  // Only the part after the last slash is matched, so "vendor/glm-4.6" is looked up as "glm-4.6".
  auto slash = m.rfind('/');
  std::string key = slash == std::string::npos ? m : m.substr(slash + 1);
  // A suffix such as "[200k]" gives 200 * 1000 = 200000 and "[1m]" gives 1048576. An unusable
  // suffix falls through with the brackets still in the key: "glm-4.6[x]" still matches its prefix
  // and gives 200000, while "k3[x]" fails the exact comparison and gives nothing.
  if (auto open = key.find('['); open != std::string::npos) {
    if (auto close = key.find(']', open + 1); close != std::string::npos) {
      std::string inner(text::trim(std::string_view(key).substr(open + 1, close - open - 1)));
      std::int64_t mult = 0;
      if (!inner.empty() && inner.back() == 'm') mult = 1048576;
      if (!inner.empty() && inner.back() == 'k') mult = 1000;
      if (mult) {
        std::string num(text::trim(std::string_view(inner).substr(0, inner.size() - 1)));
        // At most 11 digits keeps stoll from throwing and the product within 64 bits: 99999999999
        // * 1048576 is about 1.05e17.
        bool digits = !num.empty() && num.size() < 12 &&
                      std::all_of(num.begin(), num.end(), [](unsigned char c) { return std::isdigit(c); });
        if (digits && std::stoll(num) > 0) return std::stoll(num) * mult;
      }
    }
  }
  if (starts(key, "mimo-v2.5")) return 1048576;
  if (key == "mimo-v2-pro" || key == "mimo-v2-omni") return 1048576;
  if (key == "mimo-v2-flash") return 256000;
  if (starts(key, "glm-4.5")) return 131072;
  // Must stay ahead of the "glm-5" prefix below, which would also match "glm-5.3" and answer
  // 200000.
  if (starts(key, "glm-5.3")) return 1000000;
  if (starts(key, "glm-4.6") || starts(key, "glm-4.7") || starts(key, "glm-5")) return 200000;
  if (key == "k3") return 1048576;
  if (key == "kimi-for-coding" || key == "kimi-for-coding-highspeed") return 262144;
  if (key == "deepseek-flash") return 1048576;
  if (key == "deepseek-chat" || key == "deepseek-reasoner") return 131072;
  if (starts(key, "deepseek-v3") || starts(key, "deepseek-v2.5") || starts(key, "deepseek-r1")) return 131072;
  return std::nullopt;
}

// True when requests must pass through the local proxy. Matching is by substring on the trimmed,
// ASCII-folded URL, so scheme and path do not matter; an empty URL never needs the proxy.
bool classify_provider_base_url(const std::string& base_url, const std::string& provider, std::uint16_t proxy_port) {
  std::string u = text::fold_ascii(std::string(text::trim(base_url)));
  if (u.empty()) return false;
  const std::string port = std::to_string(proxy_port);
  // A URL that already points at the proxy is excluded before the other tests, even for the
  // provider "ollama"; otherwise the proxy would be given itself as upstream.
  if (u.find("127.0.0.1:" + port) != std::string::npos || u.find("localhost:" + port) != std::string::npos)
    return false;
  if (text::fold_ascii(provider) == "ollama") return true;
  return u.find(":11434") != std::string::npos || u.find("api.kimi.com/coding") != std::string::npos ||
         u.find("api.siliconflow.cn") != std::string::npos || u.find("api.siliconflow.com") != std::string::npos;
}

// Deletes marked provider tables whose id is not in keep and tells whether one went. Unmarked
// tables are the user's and stay.
bool prune_managed_codex_providers(toml::table& t, const std::vector<std::string>& keep) {
  auto* mp = t["model_providers"].as_table();
  if (!mp) return false;
  // Ids are collected first because erasing an entry during the loop would invalidate the iterator
  // standing on it.
  std::vector<std::string> drop;
  for (auto&& [k, v] : *mp) {
    auto* e = v.as_table();
    if (!e) continue;
    auto marker = (*e)["x_brinvel_managed"].value<bool>();
    std::string id(k.str());
    // is_boolean insists on a real TOML boolean, so a marker written as 1 does not make an entry
    // ours.
    if (marker && *marker && (*e)["x_brinvel_managed"].is_boolean() &&
        std::find(keep.begin(), keep.end(), id) == keep.end())
      drop.push_back(id);
  }
  for (auto& id : drop) mp->erase(id);
  // An empty parent table goes too, but if it was empty from the start the result is still false.
  // The pointer mp is dead after this erase.
  if (mp->empty()) t.erase("model_providers");
  return !drop.empty();
}

bool strip_model_override(toml::table& t) {
  bool changed = false;
  for (const char* k : {"model_provider", "model", "model_context_window"})
    if (t.erase(k)) changed = true;
  if (prune_managed_codex_providers(t, {})) changed = true;
  return changed;
}

Status<> apply_profile_to_codex_config(const CodexApiConfig& in, const CodexProxyPort* proxy) {
  TRY(ensure_codex_home_dir());
  TRY(backup_codex_auth_json());
  CodexApiConfig cfg = in;
  // This port serves only to recognise a URL that already names the proxy; the address written
  // below uses the port route_to answers.
  std::uint16_t port = proxy && proxy->port ? proxy->port() : kDefaultCodexProxyPort;
  if (classify_provider_base_url(cfg.base_url, cfg.model_provider, port)) {
    if (!proxy || !proxy->route_to)
      return err("该服务商需要经本地 Codex 代理（Responses 转 Chat）访问，但代理当前不可用");
    std::string upstream(text::trim(cfg.base_url));
    while (!upstream.empty() && upstream.back() == '/') upstream.pop_back();
    TRY_ASSIGN(auto p, proxy->route_to(upstream));
    cfg.base_url = "http://127.0.0.1:" + std::to_string(p) + "/v1";
  }
  const std::string id = codex_provider_id(cfg.model_provider);
  TRY(update_codex_config_toml([&](toml::table& t) -> Status<> {
    // Tables under the reserved names go whether marked or not. The entry written below cannot be
    // among them, since codex_provider_id renames those ids.
    if (auto* mp = t["model_providers"].as_table())
      for (const char* builtin : {"openai", "ollama", "lmstudio"}) mp->erase(builtin);
    if (!cfg.base_url.empty())
      t.insert_or_assign("model_provider", id);
    else
      t.erase("model_provider");
    // An empty model leaves the model already in the file, but its context window is still removed
    // below, as it is for a model of unknown size.
    if (!cfg.model.empty()) t.insert_or_assign("model", cfg.model);
    if (auto w = cfg.model.empty() ? std::nullopt : codex_context_window_for_model(cfg.model))
      t.insert_or_assign("model_context_window", *w);
    else
      t.erase("model_context_window");
    if (!cfg.base_url.empty()) {
      if (!t.contains("model_providers")) t.insert("model_providers", toml::table{});
      auto* mp = t["model_providers"].as_table();
      // Returning an error from the callback makes update_codex_config_toml give up without
      // writing, so the edits made above never reach the file.
      if (!mp) return err("model_providers 格式错误");
      // An existing table with this id is updated in place and keeps its other keys. It also gets
      // the marker, so a later switch to another provider removes it whole.
      if (!mp->contains(id)) mp->insert(id, toml::table{});
      auto* e = (*mp)[id].as_table();
      if (!e) return err("model_providers section 格式错误");
      e->insert_or_assign("x_brinvel_managed", true);
      e->insert_or_assign("name", id);
      e->insert_or_assign("wire_api", "responses");
      e->insert_or_assign("base_url", cfg.base_url);
      if (!text::trim(cfg.api_key).empty())
        e->insert_or_assign("requires_openai_auth", true);
      else
        e->erase("requires_openai_auth");
    }
    // Runs after the entry is in place, so at most one marked provider remains: the one with the
    // current id.
    prune_managed_codex_providers(t, {id});
    return ok_unit();
  }));
  // The new object replaces the whole auth.json, including any login tokens, which then survive in
  // the copy made at the start. With an empty key the file is left alone.
  if (!cfg.api_key.empty()) {
    Json auth = Json::object();
    auth["OPENAI_API_KEY"] = cfg.api_key;
    TRY(write_codex_auth_json(fs::pretty_json(auth)));
  }
  return ok_unit();
}

namespace {

// Removes the workbench's model override from the local config.toml, writing only when it changed.
Status<> strip_local_override() {
  TRY_ASSIGN(auto path, codex_config_toml_path());
  std::error_code ec;
  // Without this check the update would create the directory and a new config.toml just to remove
  // settings from it.
  if (!stdfs::exists(path, ec)) return ok_unit();
  // The callback need not report whether it changed something: update_codex_config_toml compares
  // the serialised table before and after.
  TRY(update_codex_config_toml([](toml::table& t) -> Status<> {
    strip_model_override(t);
    return ok_unit();
  }));
  return ok_unit();
}

}  // namespace

// Parsing is just a test; the trimmed original is returned, so key order and unfamiliar fields
// stay as the login had them.
Result<std::string> checked_login_text(const std::string& credentials) {
  std::string trimmed(text::trim(credentials));
  if (auto parsed = parse_json(trimmed); !parsed.ok())
    return AppError::invalid_input("OAuth 凭证格式错误，" + parsed.error().message());
  return trimmed;
}

Status<> apply_oauth_payload_to_codex(const std::string& credentials) {
  TRY(ensure_codex_home_dir());
  TRY_ASSIGN(std::string trimmed, checked_login_text(credentials));
  // The config is checked before anything is written, so a refusal leaves both files as they were.
  TRY_ASSIGN(auto cfg_path, codex_config_toml_path());
  std::error_code ec;
  if (stdfs::exists(cfg_path, ec)) {
    // The loaded table is dropped; the call is made for its refusal of an unparsable file, which
    // would otherwise surface in strip_local_override after auth.json had been replaced.
    TRY(load_config_for_write());
  }
  TRY(backup_codex_auth_json());
  TRY(write_codex_auth_json(trimmed));
  return strip_local_override();
}

// The config goes first: if it cannot be parsed, the function returns before the login is emptied.
// A missing auth.json is not created.
Status<> reset_codex_to_defaults() {
  TRY(strip_local_override());
  TRY_ASSIGN(auto auth, codex_auth_json_path());
  std::error_code ec;
  if (stdfs::exists(auth, ec)) {
    // The login that goes is kept in a stamped copy before the file is emptied.
    TRY(backup_codex_auth_json());
    TRY(write_codex_auth_json("{}"));
  }
  return ok_unit();
}

// Unlike reset_codex_to_defaults, this leaves auth.json and the login in it untouched.
Status<> clear_codex_model_override() {
  TRY_ASSIGN(auto path, codex_config_toml_path());
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return ok_unit();
  auto written = update_codex_config_toml([](toml::table& t) -> Status<> {
    strip_model_override(t);
    return ok_unit();
  });
  if (!written.ok()) return written.error();
  return ok_unit();
}

// Missing files leave their fields empty, while an unreadable or unparsable one is an error. For a
// provider routed through the proxy, base_url comes back as the local address, not the upstream.
Result<CodexApiConfig> get_codex_api_config() {
  CodexApiConfig out;
  TRY_ASSIGN(auto cfg_path, codex_config_toml_path());
  auto cfg_text = read_if_exists(cfg_path);
  if (!cfg_text.ok()) return err("读取 config.toml 失败: " + cfg_text.error().text());
  if (*cfg_text) {
    auto t = parse_config_text(**cfg_text);
    if (!t.ok()) return err("解析 config.toml 失败: " + t.error().text());
    if (auto v = (*t)["model_provider"].value<std::string>()) out.model_provider = *v;
    if (auto v = (*t)["model"].value<std::string>()) out.model = *v;
    // Mirrors codex_provider_id, which files a nameless provider under "custom"; the returned
    // model_provider still stays empty.
    std::string key = out.model_provider.empty() ? "custom" : out.model_provider;
    if (auto v = (*t)["model_providers"][key]["base_url"].value<std::string>()) out.base_url = *v;
  }
  TRY_ASSIGN(auto auth_path, codex_auth_json_path());
  auto auth_text = read_if_exists(auth_path);
  if (!auth_text.ok()) return err("读取 auth.json 失败: " + auth_text.error().text());
  if (*auth_text && !text::trim(**auth_text).empty()) {
    auto parsed = parse_json(**auth_text);
    if (!parsed.ok()) return err("解析 auth.json 失败: " + parsed.error().message());
    Json j = std::move(*parsed);
    // The first of these keys that exists ends the search even if its value is no string, so a
    // null OPENAI_API_KEY gives an empty api_key although "openai" holds one.
    if (j.is_object())
      for (const char* k : {"OPENAI_API_KEY", "openai", "custom"})
        if (auto it = j.find(k); it != j.end()) {
          if (it->is_string()) out.api_key = it->get<std::string>();
          break;
        }
  }
  return out;
}

void repair_codex_provider_auth() {
  // The lambda lets TRY return early while failures end up in the one log call below.
  auto run = [&]() -> Status<> {
    TRY_ASSIGN(auto cfg_path, codex_config_toml_path());
    TRY_ASSIGN(auto auth_path, codex_auth_json_path());
    std::error_code ec;
    if (!stdfs::exists(cfg_path, ec)) return ok_unit();
    auto auth = read_if_exists(auth_path);
    if (!auth.ok() || !*auth) return ok_unit();
    Json j = Json::parse(**auth, nullptr, false);
    // A login without a non-blank API key, such as one holding tokens alone, leaves config.toml as
    // it is.
    if (j.is_discarded() || !j.is_object() || !j.contains("OPENAI_API_KEY") || !j["OPENAI_API_KEY"].is_string() ||
        text::trim(j["OPENAI_API_KEY"].get<std::string>()).empty())
      return ok_unit();
    // A file that does not parse is left to the user.
    auto text = read_if_exists(cfg_path);
    if (!text.ok()) return err("读取 config.toml 失败: " + text.error().text());
    if (!*text || !parse_config_text(**text).ok()) return ok_unit();
    auto written = update_codex_config_toml([](toml::table& t) -> Status<> {
      auto* mp = t["model_providers"].as_table();
      if (!mp) return ok_unit();
      for (auto&& [k, v] : *mp) {
        auto* e = v.as_table();
        if (!e) continue;
        bool managed =
            (*e)["x_brinvel_managed"].value<bool>().value_or(false) && (*e)["x_brinvel_managed"].is_boolean();
        // An unmarked entry qualifies when it has no keys beyond these four and its name equals
        // its table key: [model_providers.foo] with name "foo" and a base_url does, but one extra
        // key rules it out. The marker is itself an extra key, hence the separate managed test.
        bool shaped = true;
        for (auto&& [ek, ev] : *e) {
          auto n = ek.str();
          if (n != "name" && n != "wire_api" && n != "base_url" && n != "requires_openai_auth") shaped = false;
        }
        auto name = (*e)["name"].value<std::string>();
        shaped = shaped && name && *name == k.str();
        if (!managed && !shaped) continue;
        auto req = (*e)["requires_openai_auth"];
        // An explicit false is turned into true as well. The value is dereferenced only after
        // is_boolean holds. If no entry needs the change, the serialised text is equal and nothing
        // is written.
        if (!(req.is_boolean() && *req.value<bool>())) e->insert_or_assign("requires_openai_auth", true);
      }
      return ok_unit();
    });
    if (!written.ok()) return written.error();
    return ok_unit();
  };
  if (auto s = run(); !s.ok())
    log::warn(kLogTarget, "修复 Codex config.toml 认证声明失败（不影响启动）: " + s.error().text());
}

void restore_interrupted_login() {
  auto auth = codex_auth_json_path();
  if (!auth.ok()) return;
  auto aside = *auth;
  aside += ".adding-new";
  std::error_code ec;
  // The set-aside file returns only when auth.json is absent, so a login completed in the meantime
  // is not overwritten; if both exist, both stay.
  if (stdfs::exists(aside, ec) && !stdfs::exists(*auth, ec)) {
    stdfs::rename(aside, *auth, ec);
    if (ec) log::warn(kLogTarget, "[codex] 还原上次中断的登录凭据失败: " + AppError::io_message(ec));
    else log::info(kLogTarget, "[codex] 已还原上次中断的登录凭据");
  }
}

Result<std::string> read_codex_file(const char* name) {
  TRY_ASSIGN(auto home, agents::codex_home_dir());
  // The whole path: the same file names are in every agent's folder.
  auto text = read_if_exists(home / name);
  if (!text.ok()) return err("读取 " + (home / name).string() + " 失败: " + text.error().text());
  return text->value_or("");
}

// Blank text passes, since parse_config_text reads it as an empty table.
Status<> check_codex_config_text(const std::string& text) {
  if (auto t = parse_config_text(text); !t.ok())
    return err("config.toml 内容不是合法的 TOML，未写入: " + t.error().text());
  return ok_unit();
}

Status<> check_codex_auth_text(const std::string& text) {
  if (!text::trim(text).empty()) {
    if (auto j = parse_json(text); !j.ok())
      return AppError::invalid_input("auth.json 的内容" + j.error().message() + "，未写入");
  }
  return ok_unit();
}

Status<> write_codex_config_text(const std::string& text) {
  TRY(check_codex_config_text(text));
  return write_codex_config_toml(text);
}

// The check precedes the backup, so refused text does not push an older copy out of the three that
// are kept. Here a failed backup stops the write, whereas for config.toml it is merely logged.
Status<> write_codex_auth_text(const std::string& text) {
  TRY(check_codex_auth_text(text));
  TRY(backup_codex_auth_json());
  return write_codex_auth_json(text);
}

}  // namespace brinvel::codex_config
