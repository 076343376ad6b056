/*
 * Points settings.json at the local proxy and later puts the former values back. Enabling starts
 * the proxy, saves the displaced env values and a client token in a marker file, then rewrites the
 * settings and switches the local profile; disabling stops the proxy and works back from the
 * marker. The marker's existence is the on-state, from which the status, the restart of the proxy
 * and the token lookup all derive. It is therefore written before the settings change and removed
 * after they are restored. A cache spares reading the marker again while its file stamp stays the
 * same.
 */
#include "proxies/takeover.h"
#include "agents/paths.h"

#include <openssl/rand.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "agents/claude_settings.h"
#include "api_profiles/store.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "codex_config/config.h"
#include "codex_config/files.h"
#include "proxies/anthropic_common.h"

namespace brinvel::proxies {

namespace {

constexpr const char* kLog = "brinvel_lib::services::claude_proxy::takeover";
constexpr const char* kEnvKeys[] = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"};
// These match kEnvKeys index by index; disabling walks both arrays together, so their order must
// stay the same.
constexpr const char* kPrevKeys[] = {"prevBaseUrl", "prevAuthToken", "prevApiKey"};

// The error_code overload does not throw on a file system error; a path that cannot be examined
// counts as absent.
bool present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// Null keeps a missing value apart from an empty string.
Json string_or_null(const Json& obj, const char* key) {
  auto s = string_member(obj, key);
  return s ? Json(*s) : Json(nullptr);
}

// The marker carries credentials: private, and no backup copy lying beside it.
Status<> write_marker(const stdfs::path& path, const Json& marker) {
  fs::AtomicWriteOptions options;
  options.backup = false;
  options.new_file_mode = 0600;
  TRY(fs::write_file_atomic(path, fs::pretty_json(marker), options));
  std::error_code ec;
  // Narrows a marker that already existed with wider permissions; a failure here is not reported.
  stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write, stdfs::perm_options::replace, ec);
  return ok_unit();
}

Result<Json> read_marker(const stdfs::path& path) {
  TRY_ASSIGN(std::string text, fs::read_file(path));
  return parse_json(text);
}

// Gives "brv-" and 64 hex digits from 32 random bytes, or an empty string when the generator
// fails, which the caller has to check for.
std::string new_client_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return "brv-" + encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Json env_key_order(const Json& env) {
  Json keys = Json::array();
  if (env.is_object())
    for (auto it = env.begin(); it != env.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Puts the keys back in the order they had before the take-over; keys added
// since keep their place after them.
void reorder_env(Json& env, const Json& order) {
  if (!order.is_array()) return;
  // With the order [C, B, A] and an env of {D, A, C} the result is {C, A, D}: the first loop skips
  // recorded keys that are gone, the second adds what was not copied yet.
  Json out = Json::object();
  for (const auto& k : order)
    if (k.is_string())
      if (auto it = env.find(k.get<std::string>()); it != env.end()) out[it.key()] = *it;
  for (auto it = env.begin(); it != env.end(); ++it)
    if (!out.contains(it.key())) out[it.key()] = *it;
  env = std::move(out);
}

Result<Json> parse_settings_text(const std::optional<std::string>& text) {
  // A missing or blank file counts as an empty object, but text that does not parse is an error:
  // taking it for empty would let the next write wipe the user's settings.
  if (!text) return Json::object();
  std::string_view body = *text;
  // Drops a UTF-8 byte order mark, so that a file holding nothing else counts as blank too.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (trim_ws(body).empty()) return Json::object();
  auto parsed = parse_json(body);
  if (!parsed.ok()) return err("解析 settings.json 失败（拒绝覆盖以保护配置）: " + parsed.error().text());
  return std::move(parsed).value();
}

// Claude Code rewrites settings.json itself, so every change is a
// read-modify-write that starts over when the file moved underneath.
Status<> edit_settings(const std::function<Status<>(Json&)>& change) {
  TRY_ASSIGN(auto path, agents::claude_settings_json_path());
  fs::UpdateOptions options;
  options.write.new_file_mode = 0600;
  TRY(fs::update_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        TRY_ASSIGN(Json settings, parse_settings_text(current));
        // May run again on fresh contents, so the change has to work on the Json it is handed and
        // not carry results over from an earlier run.
        TRY(change(settings));
        TRY_ASSIGN(std::string text, fs::json_file_text(settings));
        return std::optional<std::string>(std::move(text));
      },
      options));
  return ok_unit();
}

std::string model_or_default(const std::optional<std::string>& model) {
  std::string m = trim_ws(model.value_or(""));
  return m.empty() ? kDefaultClaudeProxyModel : m;
}

}  // namespace

Result<stdfs::path> claude_reuse_marker_path() {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  return dir / kClaudeReuseMarkerName;
}

Result<Json> read_local_claude_settings_json() {
  TRY_ASSIGN(auto path, agents::claude_settings_json_path());
  if (!present(path)) return Json::object();
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读取 settings.json 失败: " + text.error().text());
  return parse_settings_text(std::move(text).value());
}

void takeover_restore_env_key(Json& env, const std::string& key, const std::optional<std::string>& previous) {
  // An empty previous string is still a value and is set back; only nullopt erases the key.
  if (previous) env[key] = *previous;
  else env.erase(key);
}

// A missing path, a missing or unreadable marker and an empty token all come out as nullopt, so
// callers need a single test.
std::optional<std::string> takeover_client_token() {
  auto path = claude_reuse_marker_path();
  if (!path.ok() || !present(*path)) return std::nullopt;
  auto marker = read_marker(*path);
  if (!marker.ok()) return std::nullopt;
  auto token = string_member(*marker, "clientToken");
  if (!token || token->empty()) return std::nullopt;
  return token;
}

bool TakeoverTokenCache::Stamp::operator==(const Stamp& o) const {
  auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
  // An atomic replacement shows in the inode and the times, a write in place in the times and
  // often the size. The path is compared too, so a marker elsewhere is not taken for the same
  // entry.
  return path == o.path && present == o.present && device == o.device && inode == o.inode && size == o.size &&
         same(modified, o.modified) && same(changed, o.changed);
}

TakeoverTokenCache::Stamp TakeoverTokenCache::stamp_now() {
  Stamp s;
  auto path = claude_reuse_marker_path();
  if (!path.ok()) return s;
  s.path = path->string();
  struct stat st {};
  // Any failure of stat, not only a missing file, leaves the stamp marked as absent.
  if (::stat(s.path.c_str(), &st) != 0) return s;
  s.present = true;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

std::optional<std::string> TakeoverTokenCache::current() {
  // The time of the read, taken before the entry is looked at: a change
  // after it has times from then on.
  timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  // Taken before the token is read: if the marker is replaced in between, the older stamp is
  // stored with the token and the next call reads again.
  Stamp now = stamp_now();
  std::lock_guard lock(mu_);
  if (stamp_ && settled_ && *stamp_ == now) return token_;
  // The marker is replaced whole (an atomic write), so an unchanged entry is
  // an unchanged token; a write in place still moves its times, unless it
  // falls in the tick of the last read, which an unsettled entry covers.
  token_ = now.present ? takeover_client_token() : std::nullopt;
  if (now.present) ++reads_;
  auto nanos = [](const timespec& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  // The later of the two times counts, since a modification time can be set back by hand. Were
  // settle_ two seconds, a marker changed at 100.0 and read at 101.5 would stay unsettled and be
  // read again until a read came after 102.0. An absent marker is settled at once, so its absence
  // is cached as well.
  settled_ = !now.present || std::max(nanos(now.modified), nanos(now.changed)) + settle_ < nanos(read_at);
  stamp_ = std::move(now);
  return token_;
}

std::size_t TakeoverTokenCache::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::optional<std::string> active_tools_http_proxy(const agents::LaunchEnvironment* launch) {
  if (!launch) return std::nullopt;
  // The two agents whose traffic the proxies take over, Codex's first.
  for (const agents::Agent* agent : {&agents::kCodex, &agents::kClaude}) {
    auto env = launch->for_agent(*agent);
    auto it = env.find("HTTP_PROXY");
    // The first agent with the variable decides, even when its value is empty.
    if (it != env.end()) return it->second;
  }
  return std::nullopt;
}

ReuseStatus claude_codex_reuse_status(const ClaudeProxyControl& proxy) {
  ReuseStatus status;
  auto path = claude_reuse_marker_path();
  // Goes by the marker alone, independent of proxyRunning: a take-over can be in place while the
  // proxy is stopped.
  status.active = path.ok() && present(*path);
  ClaudeProxyStatus p = proxy.status();
  status.proxyRunning = p.running;
  status.port = p.port;
  status.model = p.model;
  // The login is optional here: a missing or unreadable file leaves email and plan unset and does
  // not fail the status.
  if (auto auth = codex_config::codex_auth_json_path(); auth.ok()) {
    if (auto text = codex_config::read_if_exists(*auth); text.ok() && text->has_value()) {
      if (auto identity = codex_config::parse_codex_id_token(**text)) {
        status.email = identity->email;
        status.plan = identity->plan;
      }
    }
  }
  return status;
}

// The order of the steps matters: the proxy starts first because the settings need the port it
// answers, the marker must hold the old values before the settings lose them, and the profile is
// switched last.
Result<ReuseStatus> enable_claude_codex_reuse(const db::Database& db, ClaudeProxyControl& proxy,
                                              const std::optional<std::string>& model,
                                              const agents::LaunchEnvironment* launch) {
  const std::string chosen = model_or_default(model);
  TRY_ASSIGN(auto marker_path, claude_reuse_marker_path());
  // One token per installation: a take-over already in place keeps its own.
  std::optional<std::string> token = takeover_client_token();
  if (!token) token = new_client_token();
  if (token->empty()) return err(std::string("生成代理令牌失败"));

  TRY_ASSIGN(std::uint16_t port, proxy.start(model.value_or(""), active_tools_http_proxy(launch), token));
  // Read before a new marker is written, so settings that cannot be parsed or are not an object
  // stop the take-over before the marker claims it is active.
  TRY_ASSIGN(Json settings, read_local_claude_settings_json());
  if (!settings.is_object()) return err(std::string("settings.json 顶层不是 JSON 对象，拒绝写入"));

  // An existing marker gets only a new model and token. The settings may already point at the
  // proxy, and saving them again would record the proxy's own address as the value to restore.
  if (present(marker_path)) {
    auto marker = read_marker(marker_path);
    if (marker.ok() && marker->is_object()) {
      (*marker)["model"] = chosen;
      (*marker)["clientToken"] = *token;
      (void)write_marker(marker_path, *marker);
    }
  } else {
    std::optional<std::string> active_id;
    if (auto active = api_profiles::active_claude_code_profile(db); active.ok() && active->has_value())
      active_id = (*active)->id;
    const Json* env = member(settings, "env");
    // Lets the lookups below work when there is no env; prevEnvAbsent still goes by the null
    // pointer.
    Json none = Json::object();
    const Json& e = env ? *env : none;
    Json marker = {{"active", true},
                   {"prevBaseUrl", string_or_null(e, "ANTHROPIC_BASE_URL")},
                   {"prevAuthToken", string_or_null(e, "ANTHROPIC_AUTH_TOKEN")},
                   {"prevApiKey", string_or_null(e, "ANTHROPIC_API_KEY")},
                   {"prevActiveProfileId", active_id ? Json(*active_id) : Json(nullptr)},
                   {"model", chosen},
                   {"clientToken", *token},
                   {"prevEnvAbsent", env == nullptr},
                   {"prevEnvKeys", env_key_order(e)}};
    // Unlike the update above, a failure here ends the call, because the settings must not change
    // without a saved copy of the old values.
    TRY(write_marker(marker_path, marker));
  }

  const std::string base_url = "http://127.0.0.1:" + std::to_string(port);
  TRY(edit_settings([&](Json& s) -> Status<> {
    // Tested again inside the edit, since the file may have changed after the read above.
    if (!s.is_object()) return err(std::string("settings.json 顶层不是 JSON 对象，拒绝写入"));
    if (!s.contains("env")) s["env"] = Json::object();
    Json& env = s["env"];
    // An env of another type is refused, not replaced, so whatever the user had there is kept.
    if (!env.is_object()) return err(std::string("settings.json 的 env 不是对象，拒绝写入"));
    env["ANTHROPIC_BASE_URL"] = base_url;
    env["ANTHROPIC_AUTH_TOKEN"] = *token;
    // The former key is already in the marker, from which disabling puts it back.
    env.erase("ANTHROPIC_API_KEY");
    return ok_unit();
  }));
  TRY(api_profiles::activate_claude_code_profile_local(db, std::nullopt));
  return claude_codex_reuse_status(proxy);
}

Result<ReuseStatus> disable_claude_codex_reuse(const db::Database& db, ClaudeProxyControl& proxy) {
  (void)proxy.stop();
  TRY_ASSIGN(auto marker_path, claude_reuse_marker_path());
  // Without a marker there is nothing to undo, so the settings and the profile are left alone.
  if (!present(marker_path)) return claude_codex_reuse_status(proxy);
  auto read = read_marker(marker_path);
  // An unreadable marker is treated as an empty one: the three keys are then erased and no profile
  // id is handed on.
  Json marker = read.ok() && read->is_object() ? std::move(read).value() : Json::object();
  std::optional<std::string> previous[3];
  for (int i = 0; i < 3; ++i) previous[i] = string_member(marker, kPrevKeys[i]);
  std::optional<std::string> prev_profile = string_member(marker, "prevActiveProfileId");
  const Json* env_absent = member(marker, "prevEnvAbsent");
  // The type is tested before get<bool>. A marker without the flag counts as false, which keeps an
  // empty env in place.
  const bool drop_empty_env = env_absent && env_absent->is_boolean() && env_absent->get<bool>();

  TRY_ASSIGN(Json settings, read_local_claude_settings_json());
  if (settings.is_object()) {
    TRY(edit_settings([&](Json& s) -> Status<> {
      if (!s.is_object()) return err(std::string("settings.json 顶层不是 JSON 对象，拒绝写入"));
      // If env has been removed since, there is nothing to restore and it is not created again.
      if (auto it = s.find("env"); it != s.end() && it->is_object()) {
        for (int i = 0; i < 3; ++i) takeover_restore_env_key(*it, kEnvKeys[i], previous[i]);
        // Has to follow the restoring loop: a key put back by it lands after the existing ones and
        // is only then moved to its old place.
        if (const Json* order = member(marker, "prevEnvKeys")) reorder_env(*it, *order);
        // The take-over created "env": an empty one goes again, as it was.
        if (drop_empty_env && it->empty()) s.erase(it);
      }
      return ok_unit();
    }));
  }
  TRY(api_profiles::activate_claude_code_profile_local(db, prev_profile));
  // The marker goes last: if a step above fails, it still holds the old values for another
  // attempt.
  std::error_code ec;
  stdfs::remove(marker_path, ec);
  return claude_codex_reuse_status(proxy);
}

void restore_claude_codex_reuse(ClaudeProxyControl& proxy, const agents::LaunchEnvironment* launch) {
  // Only starts the proxy again; the settings and the marker are left as they are.
  auto path = claude_reuse_marker_path();
  if (!path.ok() || !present(*path)) return;
  std::string model = kDefaultClaudeProxyModel;
  std::optional<std::string> token;
  if (auto marker = read_marker(*path); marker.ok()) {
    if (auto m = string_member(*marker, "model")) model = *m;
    // The proxy needs the marker's token because enabling wrote that same one into settings.json.
    // If the marker cannot be read, the proxy starts with the default model and no token.
    token = string_member(*marker, "clientToken");
  }
  auto port = proxy.start(model, active_tools_http_proxy(launch), token);
  if (port.ok())
    log::info(kLog, "[claude-proxy] 启动检测到复用已启用，自动拉起代理 127.0.0.1:" + std::to_string(*port) +
                        "（model=" + model + "）");
  else
    log::warn(kLog, "[claude-proxy] 启动自动恢复复用代理失败: " + port.error().text());
}

}  // namespace brinvel::proxies
