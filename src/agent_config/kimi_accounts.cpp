/*
 * Captures Kimi logins as snapshots, stores them encrypted as account profiles and looks up the
 * account behind a token. Adding an account starts with prepare_kimi_new_login, which saves the
 * current login and moves its directory aside; the user then logs in in a terminal, and either
 * finalize_kimi_new_login stores the result or abort_kimi_new_login moves the old directory back.
 * The state between these calls lives on disk, in the credentials directory and its moved-aside
 * copy, so an interrupted attempt can be picked up by the next prepare. Profiles are matched by
 * the account id inside the token.
 */
#include "agent_config/kimi_accounts.h"
#include "agents/proxy_env.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "agent_config/kimi_config.h"
#include "agents/agent.h"
#include "agents/paths.h"
#include "api_profiles/network_proxy.h"
#include "api_profiles/store.h"
#include "base/encoding.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/secrets.h"
#include "database/settings.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace ap = api_profiles;

namespace {

bool kimi_account_present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// All three steps of the login flow take the path from here, so they agree on where the previous
// login waits.
Result<stdfs::path> adding_new_dir() {
  TRY_ASSIGN(auto home, agents::kimi_code_home_dir());
  return home / "credentials.adding-new";
}

// Compares account ids and not snapshots, so a login whose token has changed still finds its
// profile. Rows that cannot be decrypted are skipped. None makes save_kimi_account_profile insert
// a new row.
std::optional<std::string> find_kimi_profile(const db::Database& db, const std::string& snapshot) {
  auto id = parse_kimi_user_info(snapshot);
  if (!id) return std::nullopt;
  auto rows = db::list_local_api_profiles(db.conn, std::string(agents::kKimiCode.id));
  if (!rows.ok()) return std::nullopt;
  for (const auto& p : *rows) {
    if (p.auth_type != "oauth" || !p.oauth_payload) continue;
    auto plain = db::decrypt_secret(*p.oauth_payload);
    if (!plain.ok()) continue;
    if (parse_kimi_user_info(*plain) == id) return p.id;
  }
  return std::nullopt;
}

// May send a request to the account service, so it can take as long as that request's timeout.
// Without a token, an answer or a nickname the name is built from the local time; nickname "dev"
// with phone "123" gives "dev（123）".
std::string suggested_name(const KimiAccountService& svc, const std::string& snapshot) {
  std::string fallback = "Kimi 账号 " + time_text::local_now("%m-%d %H:%M");
  auto token = parse_kimi_token(snapshot);
  if (!token) return fallback;
  auto info = fetch_kimi_account_info(svc, "", *token);
  if (!info.ok() || !*info) return fallback;
  std::string nick = trimmed((*info)->nickname);
  if (nick.empty()) return fallback;
  std::string phone = trimmed((*info)->phone);
  return phone.empty() ? nick : nick + "（" + phone + "）";
}

std::string kimi_text_at(const Json& o, const char* key) {
  return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string{};
}

}  // namespace

// A directory that cannot be opened sets ec at once, the loop never runs and the list is empty.
// Sorting by name makes the order independent of the file system, which decides whose token
// kimi_read_any_credential finds first.
std::vector<std::pair<std::string, stdfs::path>> kimi_list_credential_files_in(const stdfs::path& dir) {
  std::vector<std::pair<std::string, stdfs::path>> out;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json" && it->is_regular_file(ec))
      out.emplace_back(it->path().filename().string(), it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, stdfs::path>> kimi_list_credential_files() {
  auto dir = agents::kimi_credentials_dir();
  if (!dir.ok()) return {};
  return kimi_list_credential_files_in(*dir);
}

Result<std::string> read_kimi_credential_in(const stdfs::path& dir) {
  auto files = kimi_list_credential_files_in(dir);
  if (files.empty()) return err("当前没有 Kimi 登录态（credentials 目录为空），请先在终端登录");
  Json snap = Json::object();
  for (auto& [name, path] : files) {
    auto text = fs::read_settings_file(path);
    // One unreadable file fails the whole snapshot, so a partial login is not stored as if it were
    // complete.
    if (!text.ok()) return err("读取凭据文件 " + name + " 失败: " + text.error().text());
    // The file's text is stored as a string, not as nested JSON, for example {"a.json":
    // "{\"access_token\": \"t\"}"}. This keeps its exact text, and it is why parse_kimi_token has
    // to parse twice.
    snap[name] = *text;
  }
  // dump() throws when a string is not valid UTF-8, which a file's raw text may turn out to be.
  try {
    return snap.dump();
  } catch (const std::exception& e) {
    return err(std::string("序列化登录态失败: ") + e.what());
  }
}

Result<std::string> read_kimi_credential() {
  TRY_ASSIGN(auto dir, agents::kimi_credentials_dir());
  return read_kimi_credential_in(dir);
}

// Parses the snapshot, then each file's text inside it, and returns the first non-blank
// access_token. Entries that are not JSON objects are passed over, so other files in the directory
// do no harm.
std::optional<std::string> parse_kimi_token(const std::string& snapshot) {
  auto doc = Json::parse(snapshot, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it.value().is_string()) continue;
    auto inner = Json::parse(it.value().get<std::string>(), nullptr, false);
    if (inner.is_discarded() || !inner.is_object()) continue;
    std::string tok = trimmed(kimi_text_at(inner, "access_token"));
    if (!tok.empty()) return tok;
  }
  return std::nullopt;
}

// Reads the account id from the token's own claims, without a request. The token is taken as a
// JWT: "h.p.s" splits into three parts and the middle one is base64url JSON. user_id wins over
// sub. A token of another shape gives none, and saving such a login always creates a new profile.
std::optional<std::string> parse_kimi_user_info(const std::string& snapshot) {
  auto token = parse_kimi_token(snapshot);
  if (!token) return std::nullopt;
  auto parts = text::split(*token, '.');
  if (parts.size() < 2) return std::nullopt;
  auto payload = encoding::base64url_decode(parts[1]);
  if (!payload) return std::nullopt;
  auto claims = Json::parse(*payload, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  std::string id = trimmed(kimi_text_at(claims, "user_id"));
  if (id.empty()) id = trimmed(kimi_text_at(claims, "sub"));
  if (id.empty()) return std::nullopt;
  return id;
}

// Reads the live directory, where each file is parsed directly and not through a snapshot. Unlike
// read_kimi_credential_in, it skips a file it cannot read and tries the next.
std::optional<std::string> kimi_read_any_credential() {
  for (auto& [name, path] : kimi_list_credential_files()) {
    auto text = fs::read_file(path);
    if (!text.ok()) continue;
    auto doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    std::string tok = trimmed(kimi_text_at(doc, "access_token"));
    if (!tok.empty()) return tok;
  }
  return std::nullopt;
}

// Starts from the struct's defaults, so unreadable settings still give a usable service: the
// default URL and no proxy.
KimiAccountService kimi_account_service(const db::Database& db) {
  KimiAccountService svc;
  auto settings = db::load_all_settings(db.read_conn);
  if (!settings.ok()) return svc;
  if (auto base = db::read_setting(*settings, kKimiAccountBaseUrlSetting); base && !trimmed(*base).empty())
    svc.default_base_url = trimmed(*base);
  if (agents::get_proxy_setting(*settings, std::string(agents::kKimiCode.id)))
    svc.proxy_url = agents::build_proxy_url(agents::load_network_proxy_settings(*settings));
  return svc;
}

// Only a refused URL is an error. A network failure, a status outside 2xx and a malformed body all
// give none, so callers cannot tell them apart. An empty base_url selects the service's default.
Result<std::optional<KimiAccountInfo>> fetch_kimi_account_info(const KimiAccountService& svc,
                                                               const std::string& base_url, const std::string& token) {
  // Trailing slashes go first so that "/me" joins cleanly: "x/v1/" becomes "x/v1" and then
  // "x/v1/me".
  std::string base = trim_base_url(base_url);
  if (base.empty()) base = trim_base_url(svc.default_base_url);
  http::Request req;
  req.url = base + "/me";
  req.timeout = std::chrono::seconds(15);
  req.proxy = svc.proxy_url;
  req.headers = {{"Authorization", "Bearer " + trimmed(token)}};
  // Has to come before the send, since the request already carries the token.
  if (auto refused = http::refuse_credential_url(req.url)) return err(*refused);
  auto r = http::send(req);
  if (!r.ok() || r->status < 200 || r->status > 299) return std::optional<KimiAccountInfo>{};
  auto body = Json::parse(r->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::optional<KimiAccountInfo>{};
  KimiAccountInfo info;
  info.userId = kimi_text_at(body, "user_id");
  info.nickname = kimi_text_at(body, "nickname");
  // The phone is nested, as in {"phone": {"number": "123"}}; if either level is missing the lookup
  // gives null and the field stays empty.
  auto phone = body.value(Json::json_pointer("/phone/number"), Json());
  if (phone.is_string()) info.phone = phone.get<std::string>();
  info.levelName = kimi_text_at(body, "user_level_name");
  info.region = kimi_text_at(body, "region");
  return std::optional<KimiAccountInfo>{std::move(info)};
}

// Inserts or updates depending on whether the snapshot's account already has a profile. Saving the
// same account again therefore keeps its id and adds no second row, as long as the token yields an
// account id.
Result<db::ApiProfile> save_kimi_account_profile(const db::Database& db, const std::string& name,
                                                 const std::string& snapshot) {
  std::string n = trimmed(name);
  if (n.empty()) return err("账号名称不能为空");
  // Sealing comes before any database write, so a failed encryption leaves the rows as they were.
  TRY_ASSIGN(auto sealed, db::encrypt_secret(snapshot));
  db::ApiProfile p;
  p.name = n;
  p.provider = "kimi-oauth";
  p.tool_id = agents::kKimiCode.id;
  p.auth_type = "oauth";
  p.oauth_payload = sealed;
  p.workspace_id = "local";
  if (auto existing = find_kimi_profile(db, snapshot)) {
    p.id = *existing;
    TRY(db::update_api_profile_row(db, p));
    // The row is read back so that the caller gets what the database holds, not the partly filled
    // p.
    TRY_ASSIGN(auto back, ap::get_api_profile_by_id(db, p.id));
    if (!back) return err("更新账号档案后读取失败");
    return std::move(*back);
  }
  p.id = uuid::new_v4();
  TRY(db::insert_api_profile_row(db, p));
  TRY_ASSIGN(auto back, ap::get_api_profile_by_id(db, p.id));
  if (!back) return err("创建账号档案后读取失败");
  return std::move(*back);
}

// First settles what an earlier attempt left in the aside directory, then saves the current login,
// then moves it aside. The order matters: the last rename needs the aside name to be free, and the
// leftover there may be the only copy of a login.
Result<KimiPrepareLogin> prepare_kimi_new_login(const db::Database& db) {
  KimiPrepareLogin out;
  auto svc = kimi_account_service(db);
  TRY_ASSIGN(auto creds, agents::kimi_credentials_dir());
  TRY_ASSIGN(auto aside, adding_new_dir());
  std::error_code ec;
  if (kimi_account_present(aside)) {
    if (kimi_list_credential_files_in(creds).empty()) {
      // An interrupted attempt: its login is the current one again.
      stdfs::remove_all(creds, ec);
      // The credentials directory was removed first because it may hold files other than .json,
      // and a rename cannot replace a non-empty directory. This call overwrites ec, so only the
      // rename decides success.
      stdfs::rename(aside, creds, ec);
      if (ec) return err("还原登录态失败: " + AppError::io_message(ec));
    } else if (auto older = read_kimi_credential_in(aside); older.ok()) {
      // The older moved-aside login goes only once it is stored as a profile.
      auto kept = save_kimi_account_profile(db, suggested_name(svc, *older), *older);
      // Returning here moves nothing, so both logins stay where they are and the call can be
      // repeated.
      if (!kept.ok()) return err("上次挪走的登录态无法保存为档案，已保留 credentials.adding-new: " + kept.error().text());
      stdfs::remove_all(aside, ec);
    } else {
      stdfs::remove_all(aside, ec);  // holds no login at all
    }
  }
  if (auto current = read_kimi_credential(); current.ok()) {
    // Looked up before the save, because afterwards the account would be found in either case.
    // silentImported thus means that a profile was newly created.
    bool known = find_kimi_profile(db, *current).has_value();
    // A failed save does not stop the flow: the login is still moved aside below and can be
    // brought back by abort_kimi_new_login.
    auto saved = save_kimi_account_profile(db, suggested_name(svc, *current), *current);
    out.silentImported = saved.ok() && !known;
  }
  // With no .json file there is nothing to keep, so the directory stays in place and hadPrevious
  // remains false.
  if (kimi_account_present(creds) && !kimi_list_credential_files_in(creds).empty()) {
    stdfs::rename(creds, aside, ec);
    if (ec) return err("挪走当前登录态失败: " + AppError::io_message(ec));
    out.hadPrevious = true;
  }
  return out;
}

// Whatever the credentials directory holds now is taken as the new login. After a prepare that
// moved the old one away, an empty directory means that the terminal login has not finished; the
// error then leaves the old login aside for another try.
Result<db::ApiProfile> finalize_kimi_new_login(const db::Database& db, const std::optional<std::string>& name) {
  auto snapshot = read_kimi_credential();
  if (!snapshot.ok()) return err("没有检测到新的登录态，请确认已在终端里完成 kimi login");
  TRY_ASSIGN(auto aside, adding_new_dir());
  // Runs once a login is known to be there but before the save, so it happens even if the save
  // then fails.
  kimi_autofill_default_model_local();
  std::string n = name ? trimmed(*name) : std::string{};
  // The account service is asked only when no name was given.
  if (n.empty()) n = suggested_name(kimi_account_service(db), *snapshot);
  TRY_ASSIGN(auto saved, save_kimi_account_profile(db, n, *snapshot));
  // Only now that the new login is stored may the previous one's copy go.
  std::error_code ec;
  if (kimi_account_present(aside)) stdfs::remove_all(aside, ec);
  return saved;
}

Status<> abort_kimi_new_login() {
  TRY_ASSIGN(auto creds, agents::kimi_credentials_dir());
  TRY_ASSIGN(auto aside, adding_new_dir());
  // Without a moved-aside login there is nothing to restore, and the credentials directory is left
  // alone, including a login made in the meantime.
  if (!kimi_account_present(aside)) return ok_unit();
  std::error_code ec;
  if (kimi_account_present(creds)) stdfs::remove_all(creds, ec);
  // A failed removal is not reported by itself; if files remain, the rename below fails and the
  // old login stays aside.
  ec.clear();
  stdfs::rename(aside, creds, ec);
  if (ec) return err("还原登录态失败: " + AppError::io_message(ec));
  return ok_unit();
}

// Stores the current login without moving or changing its files, so it can be called outside the
// new-login flow.
Result<db::ApiProfile> import_kimi_oauth_as_profile(const db::Database& db, const std::string& name) {
  TRY_ASSIGN(auto snapshot, read_kimi_credential());
  std::string n = trimmed(name);
  if (n.empty()) n = suggested_name(kimi_account_service(db), snapshot);
  return save_kimi_account_profile(db, n, snapshot);
}

// Picks a token and the base URL that belongs to it, then asks the account service. With a profile
// id only that profile is used; without one, the managed block of the Kimi config comes first and
// the credential files second. Finding no token gives none, not an error.
Result<std::optional<KimiAccountInfo>> get_kimi_account_info(const db::Database& db,
                                                             const std::optional<std::string>& profile_id) {
  auto svc = kimi_account_service(db);
  std::string token, base;
  if (profile_id) {
    TRY_ASSIGN(auto p, ap::get_api_profile_by_id(db, *profile_id));
    if (!p) return std::optional<KimiAccountInfo>{};
    if (p->auth_type == "oauth") {
      if (!p->oauth_payload) return std::optional<KimiAccountInfo>{};
      auto plain = db::decrypt_secret(*p->oauth_payload);
      if (!plain.ok()) return std::optional<KimiAccountInfo>{};
      auto tok = parse_kimi_token(*plain);
      if (!tok) return std::optional<KimiAccountInfo>{};
      token = *tok;
    } else {
      if (trimmed(p->api_key).empty()) return std::optional<KimiAccountInfo>{};
      // A key profile brings its own base URL, while an OAuth profile leaves base empty and so
      // uses the service's default.
      token = p->api_key;
      base = p->base_url;
    }
  } else {
    auto text = read_kimi_config_text();
    if (text.ok()) {
      // Only text from the begin marker on is searched, so a key the user wrote above the block is
      // not picked up.
      auto begin = text->find(kKimiBlockBegin);
      if (begin != std::string::npos) {
        auto end = text->find(kKimiBlockEnd, begin);
        // With the markers at 10 and 50 this takes 40 characters from 10; without an end marker it
        // takes the rest of the text.
        std::string block = text->substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // Returns the value of the first matching line with its outer quotes removed, so api_key =
        // "k1" gives k1. No match gives an empty string, which counts as no key below.
        auto value_of = [&](const char* key) {
          for (const auto& l : split_text_lines(block)) {
            auto t = text::trim(l.body);
            auto eq = t.find('=');
            if (!text::starts_with(t, key) || eq == std::string_view::npos) continue;
            auto v = text::trim(t.substr(eq + 1));
            while (!v.empty() && v.front() == '"') v.remove_prefix(1);
            while (!v.empty() && v.back() == '"') v.remove_suffix(1);
            return std::string(v);
          }
          return std::string{};
        };
        token = value_of("api_key");
        // The block's URL is used only together with the block's key. If the token comes from a
        // credential file instead, base stays empty, so the login token goes to the default
        // service and not to this URL.
        if (!token.empty()) base = value_of("base_url");
      }
    }
    if (token.empty()) {
      auto tok = kimi_read_any_credential();
      if (!tok) return std::optional<KimiAccountInfo>{};
      token = *tok;
    }
  }
  return fetch_kimi_account_info(svc, base, token);
}

}  // namespace brinvel::agent_config
