#include "codex_app_server/service.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "base/casefold.h"
#include "base/log.h"
#include "base/process.h"
#include "base/hash.h"
#include "base/text.h"
#include "codex_app_server/pump.h"
#include "codex_app_server/version.h"

namespace brinvel::codex_app_server {

namespace stdfs = std::filesystem;

namespace {
constexpr const char* kServiceLog = "brinvel_lib::services::codex_app_server";
constexpr std::size_t kThreadCap = 64;

std::string join_words(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}
std::string exit_code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}
std::string secs_text(Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::ostringstream o;
  o.setf(std::ios::fixed);
  o.precision(1);
  o << static_cast<double>(ms) / 1000.0 << "s";
  return o.str();
}
const char* level_name(int l) { return l == 0 ? "foreground" : (l == 1 ? "backgroundTab" : "minimized"); }

Json toml_to_json(const toml::node& n) {
  if (auto t = n.as_table()) {
    Json o = Json::object();
    for (auto&& [k, v] : *t) o[std::string(k.str())] = toml_to_json(v);
    return o;
  }
  if (auto a = n.as_array()) {
    Json arr = Json::array();
    for (auto&& v : *a) arr.push_back(toml_to_json(v));
    return arr;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  // Dates and times carry nothing the entry readers look at.
  return Json();
}

std::optional<toml::table> read_toml(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return toml::parse(ss.str());
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

}  // namespace

// ---- small shared operations ------------------------------------------------------

std::string visibility_name(ThreadVisibility v) {
  switch (v) {
    case ThreadVisibility::Foreground: return "foreground";
    case ThreadVisibility::BackgroundTab: return "backgroundTab";
    case ThreadVisibility::Minimized: return "minimized";
    case ThreadVisibility::Detached: return "detached";
  }
  return "foreground";
}

Result<ThreadVisibility> parse_visibility(const std::string& t) {
  if (t == "foreground") return ThreadVisibility::Foreground;
  if (t == "backgroundTab") return ThreadVisibility::BackgroundTab;
  if (t == "minimized") return ThreadVisibility::Minimized;
  if (t == "detached") return ThreadVisibility::Detached;
  return err("unknown variant `" + t + "`, expected one of `foreground`, `backgroundTab`, `minimized`, `detached`");
}

Status<> require_nonempty_arg(const char* key, const std::string& value) {
  if (text::trim(value).empty()) return err(std::string("参数 ") + key + " 不能为空");
  return ok_unit();
}

Json params_or_empty(const std::optional<Json>& params) {
  if (!params || params->is_null()) return Json::object();
  return *params;
}

void set_params_field(Json& params, const std::string& key, Json value) {
  if (!params.is_object()) params = Json::object();
  params[key] = std::move(value);
}

// ---- identity override ---------------------------------------------------------------

McpEntryInfo parse_mcp_server_entry(const Json& j) {
  McpEntryInfo info;
  auto text_of = [](const Json& o, const char* k) -> std::optional<std::string> {
    if (!o.is_object()) return std::nullopt;
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto type = text_of(j, "type");
  auto url = text_of(j, "url");
  if ((type && (*type == "http" || *type == "sse" || *type == "remote")) || url) {
    info.transport = "http";
    info.url = url;
    if (j.is_object() && j.contains("headers")) {
      const auto& h = j["headers"];
      auto t = text_of(h, "Authorization");
      if (!t) t = text_of(h, "authorization");
      if (t && t->starts_with("Bearer ")) t = t->substr(7);
      info.token = t;
    }
    return info;
  }
  if (j.is_object() && j.contains("command")) {
    const auto& c = j["command"];
    if (c.is_string()) info.command = c.get<std::string>();
    else if (c.is_array() && !c.empty() && c[0].is_string()) info.command = c[0].get<std::string>();
    else if (c.is_object()) info.command = text_of(c, "path");
  }
  Json env;
  if (j.is_object()) {
    if (j.contains("env")) env = j["env"];
    else if (j.contains("environment")) env = j["environment"];
    else if (j.contains("command") && j["command"].is_object() && j["command"].contains("env")) env = j["command"]["env"];
  }
  info.transport = info.command ? "stdio" : "unknown";
  auto nonblank = [&](const char* k) -> std::optional<std::string> {
    auto v = text_of(env, k);
    if (v && text::trim(*v).empty()) return std::nullopt;
    return v;
  };
  info.token = nonblank("BRINVEL_TOKEN");
  info.rpcEndpoint = nonblank("BRINVEL_RPC_ENDPOINT");
  return info;
}

std::optional<McpEntryInfo> read_codex_mcp_servers_for_injection(const stdfs::path& codex_home,
                                                                 const std::string& entry_name) {
  auto t = read_toml(codex_home / "config.toml");
  if (!t) return std::nullopt;
  auto servers = (*t)["mcp_servers"].as_table();
  if (!servers) return std::nullopt;
  auto entry = servers->get(entry_name);
  if (!entry) return std::nullopt;
  return parse_mcp_server_entry(toml_to_json(*entry));
}

std::string mcp_entry_name(const std::string& identifier) {
  return identifier.ends_with(".dev") ? "brinvel-dev" : "brinvel";
}

std::optional<IdentityOverride> mcp_entry_to_codex_override(const stdfs::path& codex_home,
                                                            const std::string& identifier,
                                                            const std::optional<std::string>& session_id) {
  if (!session_id) return std::nullopt;
  std::string s(text::trim(*session_id));
  if (s.empty() || s.size() > 64) return std::nullopt;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return std::nullopt;
  auto name = mcp_entry_name(identifier);
  auto e = read_codex_mcp_servers_for_injection(codex_home, name);
  if (!e || e->transport != "stdio" || !e->command) return std::nullopt;
  return IdentityOverride{"mcp_servers." + name + ".env.BRINVEL_SESSION_ID", s};
}

std::optional<Json> apply_identity_override(const Json& params, const IdentityOverride& o) {
  if (!params.is_object()) return std::nullopt;
  Json copy = params;
  if (!copy.contains("config")) copy["config"] = Json::object();
  auto& cfg = copy["config"];
  if (!cfg.is_object() || cfg.contains(o.key)) return std::nullopt;
  cfg[o.key] = o.value;
  return copy;
}

// ---- the service ----------------------------------------------------------------------

struct AppServerService::Connection {
  std::string program;
  std::vector<std::string> args;
  std::string user_agent, version_note, codex_home_effective, fingerprint;
  Clock::time_point connected_at;
  std::shared_ptr<AppServerClient> client;
  std::shared_ptr<PumpShared> pump;
  int pid = 0;
  bool version_alert = false;
};

AppServerService::AppServerService(shell::AppHandle& app, std::optional<db::Database> db, stdfs::path codex_home,
                                   ServiceDeps deps)
    : app_(app), db_(std::move(db)), codex_home_(std::move(codex_home)), deps_(std::move(deps)) {}

AppServerService::~AppServerService() {
  {
    std::lock_guard lk(sup_mu_);
    sup_stop_ = true;
  }
  sup_cv_.notify_all();
  if (supervisor_.joinable()) {
    if (supervisor_.get_id() == std::this_thread::get_id()) supervisor_.detach();
    else supervisor_.join();
  }
}

void AppServerService::start() {
  std::weak_ptr<AppServerService> weak = shared_from_this();
  supervisor_ = std::thread([weak] {
    // The thread holds the service only while it handles a notice.
    for (;;) {
      auto self = weak.lock();
      if (!self) return;
      std::unique_lock lk(self->sup_mu_);
      self->sup_cv_.wait_for(lk, std::chrono::milliseconds(200), [&] { return self->sup_stop_ || !self->notices_.empty(); });
      if (self->sup_stop_) return;
      if (self->notices_.empty()) continue;
      lk.unlock();
      self->supervisor_loop();
    }
  });
}

std::string AppServerService::fingerprint(const std::map<std::string, std::string>& env) const {
  // Names and a digest of each value: the status shows that the environment
  // changed without ever carrying a proxy password or key.
  std::string out;
  for (const auto& [k, v] : env) {
    if (!out.empty()) out += ";";
    out += k + "=" + hash::sha256_hex(v).substr(0, 12);
  }
  return out;
}

std::uint64_t AppServerService::current_generation() {
  std::lock_guard lk(state_mu_);
  return generation_;
}

Result<std::shared_ptr<AppServerClient>> AppServerService::connected_client() {
  std::lock_guard lk(conn_mu_);
  if (!conn_) return err("codex app-server 未连接");
  return conn_->client;
}

Status<> AppServerService::ensure_connected() {
  auto alive = [&] {
    std::shared_ptr<AppServerClient> c;
    {
      std::lock_guard lk(conn_mu_);
      if (conn_) c = conn_->client;
    }
    return c && c->is_alive();
  };
  if (alive()) return ok_unit();
  {
    std::lock_guard lk(state_mu_);
    if (degraded_reason_) return err("codex app-server 已停止重试（" + *degraded_reason_ + "）。修好后点「重启」再试。");
  }
  std::lock_guard start(start_mu_);
  if (alive()) return ok_unit();
  return spawn_appserver();
}

std::string AppServerService::record_spawn_failure(const std::string& text) {
  bool became = false;
  {
    std::lock_guard lk(state_mu_);
    if (consecutive_failures_ < UINT32_MAX) consecutive_failures_++;
    last_error_ = text;
    if (consecutive_failures_ >= 3 && !degraded_reason_) {
      degraded_reason_ = "连续 " + std::to_string(consecutive_failures_) + " 次启动失败：" + text;
      became = true;
    }
  }
  log::error(kServiceLog, "[codex-appserver] 启动失败: " + text);
  emit_status();
  return became ? "codex app-server 连续启动失败，已停止重试：" + text : "codex app-server 启动失败：" + text;
}

Status<> AppServerService::spawn_appserver() {
  auto located = deps_.locate_codex ? deps_.locate_codex() : Result<std::string>(err("内部错误：tool_install 不认识 codex"));
  if (!located.ok()) return err(record_spawn_failure(located.error().text()));
  std::string exe = *located;
  std::error_code ec;
  stdfs::create_directories(codex_home_, ec);
  if (ec)
    log::warn(kServiceLog, "[codex-appserver] 创建 CODEX_HOME 失败（" + codex_home_.string() + "）：" + ec.message() +
                               " —— 继续启动，由 codex 自己报错");
  ClientOptions o;
  auto ext = text::fold_ascii(stdfs::path(exe).extension().string());
  if (ext == ".cmd" || ext == ".bat") {
    auto comspec = process::effective_env("ComSpec");
    o.program = comspec.value_or("cmd.exe");
    o.args = {"/C", exe, "app-server", "--stdio"};
  } else {
    o.program = exe;
    o.args = {"app-server", "--stdio"};
  }
  o.env.emplace_back("CODEX_HOME", codex_home_.string());
  if (deps_.search_path) o.env.emplace_back("PATH", deps_.search_path());
  auto agent_env = deps_.agent_env ? deps_.agent_env() : std::map<std::string, std::string>{};
  for (const auto& [k, v] : agent_env) o.env.emplace_back(k, v);
  auto fp = fingerprint(agent_env);
  log::info(kServiceLog, "[codex-appserver] 代理注入：" +
                             (agent_env.empty() ? std::string("直连（判定为不走代理）")
                                                : std::to_string(agent_env.size()) + " 个键，指纹=" + fp));
  if (stdfs::is_directory(codex_home_, ec))
    o.cwd = codex_home_.string();
  else if (auto home = process::effective_env("HOME"); home && stdfs::is_directory(*home, ec))
    o.cwd = *home;
  if (o.cwd)
    log::info(kServiceLog, "[codex-appserver] 工作目录：" + *o.cwd);
  else
    log::warn(kServiceLog, "[codex-appserver] 定不出工作目录，只能继承父进程的");
  o.client_name = "brinvel";
  o.client_title = "Brinvel";
  o.client_version = "6.0.3";
  o.request_timeout = deps_.request_timeout;
  o.reverse_timeout = deps_.reverse_timeout;
  o.clock = deps_.clock;
  auto spawned = AppServerClient::spawn(o);
  if (!spawned.ok()) return err(record_spawn_failure(spawned.error().text()));
  auto [client, events] = std::move(spawned).value();
  Json init = {{"clientInfo", {{"name", o.client_name}, {"title", *o.client_title}, {"version", o.client_version}}},
               {"capabilities", {{"experimentalApi", true}, {"requestAttestation", false}}}};
  auto handshake = client->request("initialize", init);
  if (handshake.ok()) {
    if (auto n = client->notify("initialized"); !n.ok()) handshake = std::move(n).error();
  }
  if (!handshake.ok()) {
    (void)client->shutdown(std::chrono::milliseconds(2000));
    auto tail = client->stderr_tail();
    auto text = handshake.error().text();
    if (!tail.empty()) text += "；stderr: " + join_words(tail, " | ");
    return err(record_spawn_failure(text));
  }
  const Json& r = *handshake;
  auto str = [&](const char* k) { return r.is_object() && r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : ""; };
  auto conn = std::make_shared<Connection>();
  conn->program = o.program;
  conn->args = o.args;
  conn->user_agent = str("userAgent");
  auto check = check_codex_version(conn->user_agent);
  conn->version_note = version_note(check);
  conn->version_alert = check.outcome == VersionOutcome::Older;
  conn->codex_home_effective = str("codexHome");
  if (conn->codex_home_effective != codex_home_.string())
    log::warn(kServiceLog, "[codex-appserver] CODEX_HOME 注入值与服务端生效值不一致：注入=" + codex_home_.string() +
                               " 生效=" + conn->codex_home_effective);
  conn->fingerprint = fp;
  conn->client = client;
  conn->pid = client->pid();
  conn->pump = std::make_shared<PumpShared>();
  std::uint64_t generation;
  {
    std::lock_guard lk(state_mu_);
    generation = ++generation_;
    last_error_.reset();
    degraded_reason_.reset();
    conn->pump->set_shared_flag(aggregate_visibility_locked());
  }
  conn->connected_at = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(conn_mu_);
    conn_ = conn;
  }
  {
    std::lock_guard lk(state_mu_);
    turning_threads_.clear();
  }
  log::info(kServiceLog, "[codex-appserver] 已连接：pid=" + std::to_string(conn->pid) + " program=" + conn->program +
                             " codexHome=" + codex_home_.string() + " proxy=" + (fp.empty() ? "直连" : "已注入"));
  std::weak_ptr<AppServerService> weak = weak_from_this();
  auto batches = std::make_shared<BatchChannel>(PumpConfig{}.batch_slots);
  std::thread([events, pump = conn->pump, batches] { run_pump(events, pump, batches); }).detach();
  std::thread([weak, batches, generation] {
    std::optional<std::optional<int>> exited;
    while (auto batch = batches->recv()) {
      auto self = weak.lock();
      if (!self) {
        batches->close_receiver();
        return;
      }
      // A batch of a connection that was replaced meanwhile means nothing to
      // the interface any more.
      if (self->current_generation() != generation) continue;
      std::vector<Json> out;
      for (auto& it : batch->items) {
        if (it.chunk) {
          out.push_back(Json{{"type", "delta"}, {"chunk", std::move(*it.chunk)}});
          continue;
        }
        auto& e = *it.event;
        switch (e.kind) {
          case AppServerEvent::Kind::Notification:
            self->note_turn(e.method, e.params);
            out.push_back(Json{{"type", "notification"}, {"method", e.method}, {"params", e.params}});
            break;
          case AppServerEvent::Kind::ServerRequest: out.push_back(self->handle_server_request(e)); break;
          case AppServerEvent::Kind::ReverseTimedOut: {
            std::lock_guard lk(self->state_mu_);
            self->pending_.erase(*e.id);
            out.push_back(Json{{"type", "reverseTimedOut"}, {"id", e.id->to_json()}, {"method", e.method}});
            break;
          }
          case AppServerEvent::Kind::Stderr: out.push_back(Json{{"type", "stderr"}, {"line", e.line}}); break;
          case AppServerEvent::Kind::Unrecognized: out.push_back(Json{{"type", "unrecognized"}, {"raw", e.line}}); break;
          case AppServerEvent::Kind::Exited: {
            // A child that ended finishes no turn: nothing of it works any more.
            std::lock_guard lk(self->state_mu_);
            self->turning_threads_.clear();
          }
            out.push_back(Json{{"type", "exited"}, {"code", e.code ? Json(*e.code) : Json()}});
            exited = e.code;
            break;
        }
      }
      auto emitted = self->app_.emit("codex-appserver:batch",
                                     Json{{"generation", generation}, {"seq", batch->seq}, {"items", std::move(out)}});
      if (!emitted.ok()) log::warn(kServiceLog, "[codex-appserver] 推送批次事件失败: " + emitted.error());
    }
    if (auto self = weak.lock(); self && self->current_generation() == generation)
      self->notify_supervisor_exit(generation, exited ? *exited : std::nullopt);
  }).detach();
  emit_status();
  return ok_unit();
}

void AppServerService::note_turn(const std::string& method, const Json& params) {
  if (method != "turn/started" && method != "turn/completed") return;
  auto thread = params.find("threadId");
  if (thread == params.end() || !thread->is_string()) return;
  std::lock_guard lk(state_mu_);
  if (method == "turn/started") turning_threads_.insert(thread->get<std::string>());
  else turning_threads_.erase(thread->get<std::string>());
}

std::size_t AppServerService::turns_in_progress() const {
  std::lock_guard lk(state_mu_);
  return turning_threads_.size();
}

Json AppServerService::handle_server_request(const AppServerEvent& e) {
  auto request_item = [&] {
    {
      std::lock_guard lk(state_mu_);
      pending_[*e.id] = PendingEntry{e.method, e.params, now()};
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
  auto cmd = approval_command_text(e.method, e.params);
  if (!cmd || !db_) return request_item();
  auto rules = load_rules(*db_);
  if (!rules.ok()) {
    log::warn(kServiceLog, "[codex-appserver] 读审批规则失败，本次改为询问用户: " + rules.error().text());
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
    log::warn(kServiceLog, "[codex-appserver] 规则命中但应答失败，退回人工: " + s.error().text());
    return request_item();
  }
  if (auto h = record_rule_hit(*db_, rule->id); !h.ok())
    log::warn(kServiceLog, "[codex-appserver] 审批规则命中计数写入失败（不影响应答）: " + h.error().text());
  log::info(kServiceLog, "[codex-appserver] 审批被规则 #" + std::to_string(rule->id) + " 自动处理（" +
                             rule->commandPrefix + " / " + (rule->cwd.empty() ? std::string("任意目录") : rule->cwd) +
                             "）：" + cmd->first);
  return Json{{"type", "autoDecision"},
              {"ruleId", rule->id},
              {"commandPrefix", rule->commandPrefix},
              {"cwd", rule->cwd},
              {"decision", rule->decision}};
}

void AppServerService::notify_supervisor_exit(std::uint64_t generation, std::optional<int> code) {
  {
    std::lock_guard lk(sup_mu_);
    if (sup_stop_) {
      log::warn(kServiceLog,
                "[codex-appserver] supervisor 已停止，无法自动恢复（generation=" + std::to_string(generation) + "）");
      return;
    }
    notices_.emplace_back(generation, code);
  }
  sup_cv_.notify_all();
}

void AppServerService::supervisor_loop() {
  std::pair<std::uint64_t, std::optional<int>> notice;
  {
    std::lock_guard lk(sup_mu_);
    if (notices_.empty()) return;
    notice = notices_.front();
    notices_.erase(notices_.begin());
  }
  std::lock_guard start(start_mu_);
  if (notice.first != current_generation()) return;
  std::shared_ptr<Connection> taken;
  {
    std::lock_guard lk(conn_mu_);
    taken = std::move(conn_);
  }
  std::vector<std::string> tail;
  Clock::duration uptime{};
  if (taken) {
    tail = taken->client->stderr_tail();
    uptime = std::chrono::steady_clock::now() - taken->connected_at;
  }
  bool early = uptime < deps_.early_death;
  log::warn(kServiceLog, "[codex-appserver] 子进程退出（code=" + exit_code_text(notice.second) + "，存活 " +
                             secs_text(uptime) + (early ? "，判定为起来就死" : "") + "）" +
                             (tail.empty() ? std::string() : "，最近 stderr: " + join_words(tail, " | ")));
  {
    std::lock_guard lk(state_mu_);
    pending_.clear();
    pending_order_.clear();
    last_error_ = "app-server 退出（code=" + exit_code_text(notice.second) + "）";
    if (!early) consecutive_failures_ = 0;
    else if (consecutive_failures_ < UINT32_MAX) consecutive_failures_++;
  }
  emit_status();
  for (;;) {
    std::uint32_t n;
    {
      std::lock_guard lk(state_mu_);
      n = consecutive_failures_;
    }
    if (n >= 3) {
      log::error(kServiceLog, "[codex-appserver] 连续 " + std::to_string(n) + " 次启动失败/起来就死，停止重试");
      {
        std::lock_guard lk(state_mu_);
        if (!degraded_reason_)
          degraded_reason_ = "连续 " + std::to_string(n) + " 次启动后未能稳定运行：" + last_error_.value_or("无更多信息");
      }
      emit_status();
      return;
    }
    {
      std::unique_lock lk(sup_mu_);
      if (sup_cv_.wait_for(lk, deps_.backoff_unit * (n + 1), [&] { return sup_stop_; })) return;
    }
    auto s = spawn_appserver();
    if (!s.ok()) {
      log::warn(kServiceLog, "[codex-appserver] 自动重启失败: " + s.error().text());
      continue;
    }
    {
      std::lock_guard lk(state_mu_);
      if (restarts_ < UINT32_MAX) restarts_++;
    }
    resume_known_threads();
    emit_status();
    return;
  }
}

Result<Json> AppServerService::restart() {
  std::unique_lock start(start_mu_);
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lk(conn_mu_);
    old = std::move(conn_);
  }
  if (old) {
    auto s = old->client->shutdown(std::chrono::milliseconds(3000));
    if (!s.ok()) log::warn(kServiceLog, "[codex-appserver] 关闭旧连接时出错（忽略）: " + s.error().text());
  }
  {
    std::lock_guard lk(state_mu_);
    degraded_reason_.reset();
    consecutive_failures_ = 0;
    last_error_.reset();
    pending_.clear();
    pending_order_.clear();
  }
  TRY(spawn_appserver());
  resume_known_threads();
  start.unlock();
  return status();
}

Result<Json> AppServerService::request(const std::string& method, const Json& params) {
  return request_with_timeout(method, params, deps_.request_timeout);
}

Result<Json> AppServerService::request_with_timeout(const std::string& method, const Json& params,
                                                    std::chrono::milliseconds t) {
  TRY(ensure_connected());
  TRY_ASSIGN(auto client, connected_client());
  auto r = client->request_with_timeout(method, params, t);
  if (!r.ok()) return err(r.error().text());
  return std::move(r).value();
}

Result<std::pair<Json, bool>> AppServerService::request_with_identity(const std::string& method, const Json& params,
                                                                      std::chrono::milliseconds t,
                                                                      const std::optional<IdentityOverride>& o) {
  std::optional<Json> with;
  if (o) with = apply_identity_override(params, *o);
  if (!with) {
    TRY_ASSIGN(auto r, request_with_timeout(method, params, t));
    return std::make_pair(std::move(r), false);
  }
  TRY(ensure_connected());
  TRY_ASSIGN(auto client, connected_client());
  auto r = client->request_with_timeout(method, *with, t);
  if (r.ok()) return std::make_pair(std::move(r).value(), true);
  if (r.error().kind != AppServerError::Kind::Rpc) return err(r.error().text());
  log::warn(kServiceLog, "[codex-appserver] " + method + " 带身份覆盖被拒，去掉身份原样重试: " + r.error().text());
  TRY_ASSIGN(auto again, request_with_timeout(method, params, t));
  return std::make_pair(std::move(again), false);
}

// ---- thread table ----------------------------------------------------------------------

int AppServerService::aggregate_visibility_locked() const {
  int best = 3;
  for (const auto& [id, e] : threads_) {
    int rank = e.visibility == ThreadVisibility::Foreground      ? 0
               : e.visibility == ThreadVisibility::BackgroundTab ? 1
               : e.visibility == ThreadVisibility::Minimized     ? 2
                                                                 : 3;
    best = std::min(best, rank);
  }
  if (threads_.empty() || best == 0) return 0;
  if (best == 1 || best == 3) return 1;
  return 2;
}

void AppServerService::push_visibility(int level) {
  std::lock_guard lk(conn_mu_);
  if (conn_) conn_->pump->set_shared_flag(level);
}

void AppServerService::touch_thread(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(state_mu_);
  auto t = now();
  auto [it, fresh] = threads_.try_emplace(id);
  it->second.touched = t;
  while (threads_.size() > kThreadCap) {
    auto victim = threads_.begin();
    for (auto i = threads_.begin(); i != threads_.end(); ++i) {
      auto key = [](const ThreadEntry& e) {
        return std::make_pair(e.visibility == ThreadVisibility::Detached ? 0 : 1, e.touched);
      };
      if (key(i->second) < key(victim->second)) victim = i;
    }
    log::info(kServiceLog, "[codex-appserver] 线程表超过 " + std::to_string(kThreadCap) + " 条，淘汰 " + victim->first);
    threads_.erase(victim);
  }
}

std::optional<std::string> AppServerService::register_result_thread(const Json& result) {
  if (!result.is_object() || !result.contains("thread") || !result["thread"].is_object()) return std::nullopt;
  const auto& th = result["thread"];
  if (!th.contains("id") || !th["id"].is_string()) return std::nullopt;
  auto id = th["id"].get<std::string>();
  touch_thread(id);
  return id;
}

void AppServerService::bind_thread_identity(const std::string& id, std::optional<IdentityOverride> o) {
  std::lock_guard lk(state_mu_);
  if (auto it = threads_.find(id); it != threads_.end()) it->second.identity = std::move(o);
}

std::optional<IdentityOverride> AppServerService::thread_override(const std::string& id) {
  std::lock_guard lk(state_mu_);
  auto it = threads_.find(id);
  return it == threads_.end() ? std::nullopt : it->second.identity;
}

Status<> AppServerService::set_visibility(const std::string& id, ThreadVisibility v) {
  TRY(require_nonempty_arg("threadId", id));
  int level;
  {
    std::lock_guard lk(state_mu_);
    auto it = threads_.find(id);
    if (it == threads_.end()) return err("线程 " + id + " 不在活跃表里（尚未 start/resume，或已被 forget）");
    it->second.visibility = v;
    it->second.touched = now();
    level = aggregate_visibility_locked();
  }
  push_visibility(level);
  return ok_unit();
}

bool AppServerService::forget_thread(const std::string& id) {
  int level;
  bool removed;
  {
    std::lock_guard lk(state_mu_);
    removed = threads_.erase(id) > 0;
    level = aggregate_visibility_locked();
  }
  if (removed) push_visibility(level);
  return removed;
}

void AppServerService::resume_known_threads() {
  std::vector<std::pair<std::string, std::optional<IdentityOverride>>> copy;
  {
    std::lock_guard lk(state_mu_);
    for (const auto& [id, e] : threads_) copy.emplace_back(id, e.identity);
  }
  if (copy.empty()) return;
  auto client = connected_client();
  if (!client.ok()) return;
  for (const auto& [id, o] : copy) {
    Json p = {{"threadId", id}};
    ClientResult<Json> r = AppServerError{};
    std::optional<Json> with;
    if (o) with = apply_identity_override(p, *o);
    if (with) {
      r = (*client)->request("thread/resume", *with);
      if (!r.ok() && r.error().kind == AppServerError::Kind::Rpc) {
        bind_thread_identity(id, std::nullopt);
        r = (*client)->request("thread/resume", p);
      }
    } else {
      r = (*client)->request("thread/resume", p);
    }
    if (r.ok()) {
      log::info(kServiceLog, "[codex-appserver] 重启后已恢复线程 " + id);
    } else {
      log::warn(kServiceLog, "[codex-appserver] 重启后恢复线程 " + id + " 失败: " + r.error().text());
      std::lock_guard lk(state_mu_);
      threads_.erase(id);
    }
  }
}

// ---- approvals ---------------------------------------------------------------------------

Status<> AppServerService::approval_reply(const RequestId& id, const Json& result) {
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

Status<> AppServerService::respond_approval(const RequestId& id, const std::optional<Json>& result,
                                            std::optional<std::int64_t> error_code,
                                            const std::optional<std::string>& error_message) {
  if (result) return approval_reply(id, *result);
  if (!error_message) return err("必须提供 result 或 errorMessage 之一");
  RpcError e{error_code.value_or(-32000), *error_message, std::nullopt};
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

Result<Json> AppServerService::approval_decide(const RequestId& id, RuleDecision d,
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

Result<CodexApprovalRule> AppServerService::rule_create(const RequestId& id, RuleDecision d,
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
  std::string cwd = any_directory ? std::string() : normalize_rule_path(cmd->second);
  return upsert_rule(*db_, prefix, cwd, rule_decision_name(d), cmd->first);
}

void AppServerService::sweep_pending() {
  std::vector<std::pair<RequestId, PendingEntry>> expired;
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
    Status<AppServerError> s = ok_unit();
    if (kind == "reviewDecision") s = (*client)->dispatcher_answer_server_request(id, Json{{"decision", "timed_out"}});
    else if (kind == "commandExecutionDecision" || kind == "fileChangeDecision")
      s = (*client)->dispatcher_answer_server_request(id, Json{{"decision", "cancel"}});
    else if (kind == "permissionsGrant")
      s = (*client)->dispatcher_answer_server_request(id, Json{{"permissions", Json::object()}, {"scope", "turn"}});
    else
      s = (*client)->client_answer_server_request(
          id, RpcError{-32001,
                       "客户端在 " + std::to_string(deps_.pending_timeout.count() / 1000) + " 秒内未应答 " + e.method,
                       std::nullopt});
    if (s.ok())
      log::info(kServiceLog, "[codex-appserver] 反向请求 " + id.text() + " (" + e.method + ") 超时，已自动应答");
    else
      log::warn(kServiceLog, "[codex-appserver] 反向请求 " + id.text() + " 超时应答失败: " + s.error().text());
  }
  emit_status();
}

// ---- status and exit -------------------------------------------------------------------------

Json AppServerService::status() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(conn_mu_);
    c = conn_;
  }
  Json s = Json::object();
  bool running = c && c->client->is_alive();
  std::optional<std::string> degraded, last_error;
  std::uint64_t generation;
  std::uint32_t restarts, failures;
  Json threads = Json::array(), pending = Json::array();
  int level;
  {
    std::lock_guard lk(state_mu_);
    auto t = now();
    degraded = degraded_reason_;
    last_error = last_error_;
    generation = generation_;
    restarts = restarts_;
    failures = consecutive_failures_;
    for (const auto& [id, e] : threads_) threads.push_back(Json{{"threadId", id}, {"visibility", visibility_name(e.visibility)}});
    for (const auto& id : pending_order_) {
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;
      const auto& p = it->second;
      Json thread_id;
      if (p.params.is_object())
        for (const char* k : {"threadId", "conversationId"})
          if (p.params.contains(k) && p.params[k].is_string()) {
            thread_id = p.params[k];
            break;
          }
      auto kind = approval_kind(p.method);
      pending.push_back(Json{{"id", id.to_json()},
                             {"method", p.method},
                             {"threadId", thread_id},
                             {"ageMs", std::chrono::duration_cast<std::chrono::milliseconds>(t - p.received).count()},
                             {"approvalKind", kind ? Json(*kind) : Json()},
                             {"params", p.params}});
    }
    level = aggregate_visibility_locked();
  }
  auto current = fingerprint(deps_.agent_env ? deps_.agent_env() : std::map<std::string, std::string>{});
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  s["running"] = running;
  s["degraded"] = degraded.has_value();
  s["degradedReason"] = opt(degraded);
  s["pid"] = c ? Json(c->pid) : Json();
  s["program"] = c ? Json(c->program) : Json();
  s["args"] = c ? Json(c->args) : Json::array();
  s["codexHomeRequested"] = codex_home_.string();
  s["proxyFingerprint"] = c ? Json(c->fingerprint) : Json();
  s["proxyFingerprintCurrent"] = current;
  s["proxyStale"] = running && c && !c->fingerprint.empty() && c->fingerprint != current;
  s["codexHomeEffective"] = c ? Json(c->codex_home_effective) : Json();
  s["userAgent"] = c ? Json(c->user_agent) : Json();
  s["versionNote"] = c ? Json(c->version_note) : Json();
  s["versionAlert"] = c && c->version_alert;
  s["generation"] = generation;
  s["restarts"] = restarts;
  s["consecutiveFailures"] = failures;
  s["lastError"] = opt(last_error);
  s["threads"] = threads;
  s["pendingReverse"] = pending;
  s["reverseTimeoutMs"] = static_cast<std::uint64_t>(deps_.pending_timeout.count());
  s["visibility"] = level_name(level);
  if (c) {
    std::lock_guard lk(c->pump->mu);
    const auto& p = c->pump->stats;
    s["stats"] = Json{{"deltasIn", p.deltas_in},         {"passthroughIn", p.passthrough_in},
                      {"chunksOut", p.chunks_out},       {"batchesOut", p.batches_out},
                      {"droppedChars", p.dropped_chars}, {"droppedLines", p.dropped_lines},
                      {"droppedChunks", p.dropped_chunks}, {"droppedPassthrough", p.dropped_passthrough}};
  } else {
    s["stats"] = nullptr;
  }
  s["stderrTail"] = c ? Json(c->client->stderr_tail()) : Json::array();
  return s;
}

void AppServerService::emit_status() {
  auto r = app_.emit("codex-appserver:status", status());
  if (!r.ok()) log::warn(kServiceLog, "[codex-appserver] 推送状态事件失败: " + r.error());
}

void AppServerService::stop_at_exit() {
  {
    std::lock_guard lk(sup_mu_);
    sup_stop_ = true;
  }
  sup_cv_.notify_all();
  std::shared_ptr<Connection> taken;
  {
    std::lock_guard lk(conn_mu_);
    taken = std::move(conn_);
  }
  if (!taken) return;
  log::info(kServiceLog, "[codex-appserver] 应用退出，收掉 app-server（pid=" + std::to_string(taken->pid) + "）");
  (void)taken->client->kill();
}

}  // namespace brinvel::codex_app_server
