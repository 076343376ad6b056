#include "claude_chat/service.h"
#include "agents/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/error.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "claude_chat/stream.h"

extern char** environ;

namespace brinvel::claude_chat {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kLog = "claude_chat";
constexpr const char* kStdinClosed = "stdin 已关闭（会话已回收或已结束）";
constexpr const char* kNoProcess = "会话进程不在（还没启动或已空闲回收），发一条消息即可把它拉回来";
constexpr std::uint64_t kMaxImageBytes = 5 * 1024 * 1024;

void info(const std::string& m) { log::info(kLog, "[claude-stream] " + m); }
void warn(const std::string& m) { log::warn(kLog, "[claude-stream] " + m); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }
bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

std::uint64_t whole_ms(Clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::int64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

std::string new_id(const char* prefix) { return prefix + uuid::new_v4(); }

}  // namespace

// ---- records ------------------------------------------------------------------

const char* phase_name(ChatPhase p) {
  switch (p) {
    case ChatPhase::Starting: return "starting";
    case ChatPhase::Ready: return "ready";
    case ChatPhase::Responding: return "responding";
    case ChatPhase::Hibernated: return "hibernated";
    case ChatPhase::Exited: return "exited";
    case ChatPhase::Failed: return "failed";
  }
  return "failed";
}

Json status_json(const ClaudeStreamStatus& s) {
  // Built member by member: key order, as every JSON value this chat emits.
  Json v = Json::object();
  v["claudeSessionId"] = s.claude_session_id ? Json(*s.claude_session_id) : Json(nullptr);
  v["cwd"] = s.cwd;
  v["generation"] = s.generation;
  v["idleMs"] = s.idle_ms;
  v["includePartialMessages"] = s.include_partial_messages;
  if (s.last_error) v["lastError"] = *s.last_error;
  else v["lastError"] = nullptr;
  if (s.last_exit) {
    Json e = Json::object();
    e["atMs"] = s.last_exit->at_ms;
    e["code"] = s.last_exit->code ? Json(*s.last_exit->code) : Json(nullptr);
    e["expected"] = s.last_exit->expected;
    e["stderrTail"] = s.last_exit->stderr_tail;
    v["lastExit"] = std::move(e);
  } else {
    v["lastExit"] = nullptr;
  }
  v["model"] = s.model ? Json(*s.model) : Json(nullptr);
  v["permissionMode"] = s.permission_mode ? Json(*s.permission_mode) : Json(nullptr);
  v["phase"] = s.phase;
  v["pid"] = s.pid ? Json(*s.pid) : Json(nullptr);
  v["proxyFingerprint"] = s.proxy_fingerprint;
  v["sessionKey"] = s.session_key;
  v["uptimeMs"] = s.uptime_ms ? Json(*s.uptime_ms) : Json(nullptr);
  return v;
}

std::optional<std::string> normalize_permission_mode(std::string_view mode) {
  auto m = text::trim(mode);
  if (m == "bypassPermissions" || m == "default") return std::string(m);
  return std::nullopt;
}

Status<> require_nonblank_arg(std::string_view name, std::string_view value) {
  if (text::trim(value).empty()) return err("参数 " + std::string(name) + " 不能为空");
  return ok_unit();
}

std::string build_control_request_line(const std::string& id, const std::string& subtype,
                                       const std::vector<std::pair<std::string, Json>>& fields) {
  std::map<std::string, Json> req;  // key order
  for (const auto& [k, v] : fields) req[k] = v;
  req["subtype"] = subtype;
  Json r = Json::object();
  for (auto& [k, v] : req) r[k] = std::move(v);
  Json line = Json::object();
  line["request"] = std::move(r);
  line["request_id"] = id;
  line["type"] = "control_request";
  return line.dump() + "\n";
}

std::optional<std::uint64_t> parse_max_live_sessions(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  auto t = text::trim(*raw);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> parse_idle_hibernate_minutes(const std::optional<std::string>& raw) {
  constexpr std::uint64_t kDefault = 10;
  if (!raw) return kDefault;
  auto t = text::trim(*raw);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) return kDefault;
  if (t.size() > 12) return kDefault;
  auto v = std::stoull(std::string(t));
  if (v == 0) return std::nullopt;
  return v;
}

std::string proxy_fingerprint(const std::map<std::string, std::string>& env) {
  if (env.empty()) return "";
  std::string names, joined;
  for (const auto& [k, v] : env) {  // std::map: ascending byte order
    if (!names.empty()) {
      names += ",";
      joined += ";";
    }
    names += k;
    joined += k + "=" + v;
  }
  return names + "#sha256:" + hash::sha256_hex(joined);
}

Result<Json> image_block(const std::string& path) {
  std::error_code ec;
  auto size = stdfs::file_size(path, ec);
  if (ec) return err("读不到图片 " + path + "：" + AppError::io_message(ec));
  if (size > kMaxImageBytes) {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
    return err("图片 " + path + " 有 " + mb + " MB，超过单图上限 5 MB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("读不到图片 " + path + "：" + AppError::io_message(std::error_code(errno, std::generic_category())));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err("读不到图片 " + path + "：读取中断");
  const char* media = nullptr;
  auto starts = [&](std::string_view sig) { return bytes.size() >= sig.size() && bytes.compare(0, sig.size(), sig) == 0; };
  if (starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) media = "image/png";
  else if (starts("\xFF\xD8\xFF")) media = "image/jpeg";
  else if (starts("GIF8")) media = "image/gif";
  else if (bytes.size() >= 12 && starts("RIFF") && bytes.compare(8, 4, "WEBP") == 0) media = "image/webp";
  if (!media) return err(path + " 不是 Claude 认的图片格式（只支持 png / jpeg / gif / webp）");
  Json source = Json::object();
  source["data"] = encoding::base64_encode(bytes);
  source["media_type"] = media;
  source["type"] = "base64";
  Json block = Json::object();
  block["source"] = std::move(source);
  block["type"] = "image";
  return block;
}

// ---- sessions and processes ----------------------------------------------------

struct ChatSessionState {
  stdfs::path cwd;
  std::string proxy_fingerprint;
  ChatLaunchConfig launch;
  std::optional<std::string> claude_session_id;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::optional<ExitInfo> last_exit;
  std::optional<std::string> last_error;
  std::optional<std::uint32_t> pid;
  Clock::time_point last_activity;
  std::optional<Clock::time_point> started_at;
  std::uint64_t generation = 0;
  bool include_partial_messages = true;
  ExitIntent exit_intent = ExitIntent::None;
  ChatPhase phase = ChatPhase::Starting;
};

struct ControlWaiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ControlReply> reply;
  bool dropped = false;
  void deliver(ControlReply r) {
    std::lock_guard lk(mu);
    reply = std::move(r);
    cv.notify_all();
  }
  void drop() {
    std::lock_guard lk(mu);
    dropped = true;
    cv.notify_all();
  }
};

struct ChatProcess {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<process::PipedChild> child;
  std::mutex kill_mu;
  bool kill_fired = false;

  // Firing makes the child end; a released handle counts as fired.
  void fire_kill() {
    std::lock_guard lk(kill_mu);
    if (kill_fired) return;
    kill_fired = true;
    (void)child->kill();
  }
  ~ChatProcess() { fire_kill(); }
};

struct ChatSession {
  std::string key;
  std::mutex slot_mu;
  std::shared_ptr<ChatProcess> process;
  std::mutex state_mu;
  ChatSessionState state;
  std::mutex pending_mu;
  std::map<std::string, std::shared_ptr<ControlWaiter>> pending;

  std::shared_ptr<ControlWaiter> take_pending(const std::string& id) {
    std::lock_guard lk(pending_mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto w = it->second;
    pending.erase(it);
    return w;
  }
};

namespace {

Status<> write_stdin_line(ChatProcess& p, const std::string& line) {
  if (!p.child->stdin_open()) return err(kStdinClosed);
  auto r = p.child->write_stdin(line);
  if (!r.ok()) {
    if (r.error().kind() == AppError::Kind::Refused) return err(kStdinClosed);
    return err("写入 claude stdin 失败: " + r.error().text());
  }
  return ok_unit();
}

// Closes the input (asking Claude Code to finish) and kills the child if it
// is still there after the delay.
void stop_chat_process(const std::shared_ptr<ChatProcess>& p, std::chrono::milliseconds delay) {
  p->child->close_stdin();
  Runtime::global().spawn_after(delay, [p] { p->fire_kill(); });
}

}  // namespace

// What one launch's batcher and exit waiter report to.
struct ChatSink {
  std::shared_ptr<ChatSession> session;
  std::weak_ptr<ClaudeStreamService> service;
  shell::AppHandle* app = nullptr;
  std::uint64_t generation = 0;
  std::shared_ptr<process::PipedChild> child;

  bool current() {
    std::lock_guard lk(session->state_mu);
    return session->state.generation == generation;
  }

  void batch(Batch b) {
    if (!current()) return;
    bool changed = false;
    for (const auto& item : b.items) {
      auto ev = item.find("event");
      if (ev == item.end() || !ev->is_object()) continue;
      const Json& e = *ev;
      auto type = e.value("type", std::string());
      if (type == "control_response") on_control_response(e);
      if ((type == "system" && e.value("subtype", std::string()) == "init") || type == "result") {
        auto sid = e.find("session_id");
        if (sid != e.end() && sid->is_string()) {
          std::lock_guard lk(session->state_mu);
          auto& cur = session->state.claude_session_id;
          if (cur != sid->get<std::string>()) {
            if (cur) info(session->key + " session_id 变更: " + *cur + " -> " + sid->get<std::string>());
            cur = sid->get<std::string>();
            changed = true;
          }
        }
      }
      if (type == "system" && e.value("subtype", std::string()) == "init") {
        auto pm = e.find("permissionMode");
        if (pm != e.end() && pm->is_string()) {
          auto norm = normalize_permission_mode(pm->get<std::string>());
          std::lock_guard lk(session->state_mu);
          auto prev = session->state.permission_mode.value_or("");
          if (!norm) {
            warn(session->key + " init 报了一个不认识的权限档位 " + pm->get<std::string>() + "，保留原值 " + prev);
          } else if (session->state.permission_mode != norm) {
            session->state.permission_mode = norm;
            info(session->key + " 权限档位回执: " + prev + " -> " + *norm);
            changed = true;
          }
        }
      }
      if (type == "result") {
        std::lock_guard lk(session->state_mu);
        session->state.phase = ChatPhase::Ready;
        session->state.last_activity = now();
        changed = true;
      }
    }
    Json payload = Json::object();
    payload["generation"] = generation;
    payload["items"] = std::move(b.items);
    payload["seq"] = b.seq;
    payload["sessionKey"] = session->key;
    auto r = app->emit("claude-stream:batch", payload);
    if (!r.ok()) warn("推送批次事件失败: " + r.error());
    if (changed) {
      if (auto svc = service.lock()) svc->emit_status(*session);
    }
  }

  Clock::time_point now() {
    if (auto svc = service.lock()) return svc->deps().now();
    return Clock::now();
  }

  void on_control_response(const Json& e) {
    auto resp = e.find("response");
    if (resp == e.end() || !resp->is_object()) return;
    auto rid = resp->find("request_id");
    if (rid == resp->end() || !rid->is_string()) return;
    auto id = rid->get<std::string>();
    ControlReply reply;
    reply.ok = resp->value("subtype", std::string()) == "success";
    auto payload = resp->find("response");
    reply.response = payload == resp->end() ? Json(nullptr) : *payload;
    auto er = resp->find("error");
    if (er != resp->end() && er->is_string()) reply.error = er->get<std::string>();
    auto waiter = session->take_pending(id);
    if (!reply.ok && id.rfind("pm-", 0) == 0)
      warn(session->key + " 补发的权限档位被 CLI 拒绝: " + reply.error.value_or("(没给原因)") +
           " —— 当前进程仍是启动时那一档");
    if (waiter) waiter->deliver(std::move(reply));
  }

  void exit(std::optional<int> code, std::vector<std::string> tail) {
    if (!current()) return;
    {
      std::map<std::string, std::shared_ptr<ControlWaiter>> waiting;
      {
        std::lock_guard lk(session->pending_mu);
        waiting.swap(session->pending);
      }
      for (auto& [id, w] : waiting) w->drop();
    }
    ChatPhase phase;
    bool expected;
    {
      std::lock_guard lk(session->state_mu);
      auto& st = session->state;
      expected = st.exit_intent != ExitIntent::None;
      phase = st.exit_intent == ExitIntent::Hibernate ? ChatPhase::Hibernated : ChatPhase::Exited;
      st.phase = phase;
      st.pid.reset();
      st.started_at.reset();
      st.exit_intent = ExitIntent::None;
      st.last_exit = ExitInfo{code, expected, tail, unix_ms_now()};
    }
    std::string code_text = code ? std::to_string(*code) : "null";
    if (expected) {
      info(session->key + " 进程已收（" + phase_name(phase) + "）code=" + code_text);
    } else {
      std::string t;
      for (const auto& l : tail) t += (t.empty() ? "" : " | ") + l;
      warn(session->key + " 进程意外退出 code=" + code_text + " stderr尾=[" + t + "]");
    }
    auto svc = service.lock();
    if (!svc) return;
    // The slot is held across waits by others, so it is emptied from a thread of its own.
    std::thread([s = session, c = child] {
      std::lock_guard lk(s->slot_mu);
      if (s->process && s->process->child == c) s->process.reset();
    }).detach();
    svc->emit_status(*session);
  }
};

ClaudeStreamService::ClaudeStreamService(ChatDeps deps) : deps_(std::move(deps)) {}
ClaudeStreamService::~ClaudeStreamService() = default;

std::shared_ptr<ChatSession> ClaudeStreamService::lookup(std::string_view key) {
  // Keys are stored trimmed, so every command trims before it looks.
  auto k = trimmed(key);
  std::lock_guard lk(table_mu_);
  auto it = sessions_.find(k);
  return it == sessions_.end() ? nullptr : it->second;
}

ClaudeStreamStatus ClaudeStreamService::snapshot(ChatSession& s) {
  std::lock_guard lk(s.state_mu);
  auto now = deps_.now();
  const auto& st = s.state;
  ClaudeStreamStatus r;
  r.session_key = s.key;
  r.phase = phase_name(st.phase);
  r.generation = st.generation;
  r.claude_session_id = st.claude_session_id;
  r.pid = st.pid;
  r.cwd = text::lossy_utf8(st.cwd.native());
  r.model = st.model;
  r.permission_mode = st.permission_mode;
  r.include_partial_messages = st.include_partial_messages;
  r.proxy_fingerprint = st.proxy_fingerprint;
  if (st.started_at) r.uptime_ms = whole_ms(now - *st.started_at);
  r.idle_ms = whole_ms(now - st.last_activity);
  r.last_exit = st.last_exit;
  r.last_error = st.last_error;
  return r;
}

void ClaudeStreamService::emit_status(ChatSession& s) {
  if (!deps_.app) return;
  auto r = deps_.app->emit("claude-stream:status", status_json(snapshot(s)));
  if (!r.ok()) warn("推送状态事件失败: " + r.error());
}

std::optional<std::uint64_t> ClaudeStreamService::max_live_sessions() {
  return parse_max_live_sessions(deps_.setting ? deps_.setting("claude.chat.maxLiveSessions") : std::nullopt);
}
std::optional<std::uint64_t> ClaudeStreamService::idle_minutes() {
  return parse_idle_hibernate_minutes(deps_.setting ? deps_.setting("claude.chat.idleHibernateMinutes")
                                                    : std::nullopt);
}

namespace {
bool is_live(ChatSession& s) {
  std::lock_guard lk(s.state_mu);
  return static_cast<int>(s.state.phase) < 3;
}
}  // namespace

std::size_t ClaudeStreamService::live_count(const ChatSession* except) {
  std::lock_guard lk(table_mu_);
  std::size_t n = 0;
  for (auto& [k, s] : sessions_)
    if (s.get() != except && is_live(*s)) ++n;
  return n;
}

std::vector<ClaudeStreamStatus> ClaudeStreamService::status(const std::optional<std::string>& key) {
  if (!blank(key)) {
    auto s = lookup(*key);
    if (!s) return {};
    return {snapshot(*s)};
  }
  std::lock_guard lk(table_mu_);
  std::vector<ClaudeStreamStatus> out;
  for (auto& [k, s] : sessions_) out.push_back(snapshot(*s));  // ordered by key
  return out;
}

ClaudeChatProcessUsage ClaudeStreamService::process_usage() {
  ClaudeChatProcessUsage u;
  u.live_count = live_count(nullptr);
  u.approx_mb_total = u.live_count * kApproxMbEach;
  u.limit = max_live_sessions();
  u.idle_hibernate_minutes = idle_minutes();
  return u;
}

Result<Json> ClaudeStreamService::start(const StartRequest& req) {
  TRY(require_nonblank_arg("sessionKey", req.session_key));
  TRY(require_nonblank_arg("cwd", req.cwd));
  auto key = trimmed(req.session_key);
  auto cwd = trimmed(req.cwd);
  std::error_code ec;
  if (!stdfs::is_directory(cwd, ec)) return err("工作目录不存在或不是目录: " + cwd);

  ChatLaunchConfig cfg;
  cfg.extra_args = req.extra_args.value_or(std::vector<std::string>{});
  cfg.resume_session_id = req.resume_session_id;
  cfg.model = req.model;
  cfg.permission_mode = req.permission_mode ? normalize_permission_mode(*req.permission_mode) : std::nullopt;
  cfg.include_partial_messages = req.include_partial_messages.value_or(true);
  cfg.skip_permissions = req.skip_permissions.value_or(true);
  cfg.prompt_suggestions = true;
  auto cap = max_live_sessions();

  std::shared_ptr<ChatSession> s;
  {
    std::lock_guard lk(table_mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) {
      s = it->second;
    } else {
      if (cap) {
        std::size_t live = 0;
        for (auto& [k, other] : sessions_)
          if (is_live(*other)) ++live;
        if (live >= *cap)
          return err("同时在跑的 Claude 聊天会话已达 " + std::to_string(*cap) +
                     "，这是你在「设置 · 通用 · Claude 聊天进程」里自己设的上限。         "
                     "改大或填 0（不限制）即可继续开新的；已经在跑的会话不会被动过。");
      }
      s = std::make_shared<ChatSession>();
      s->key = key;
      auto& st = s->state;
      st.claude_session_id = req.resume_session_id;
      st.cwd = cwd;
      st.model = req.model;
      st.permission_mode = cfg.permission_mode;
      st.include_partial_messages = cfg.include_partial_messages;
      st.launch = cfg;
      st.last_activity = deps_.now();
      sessions_.emplace(key, s);
    }
  }
  std::unique_lock slot(s->slot_mu);
  if (s->process) {
    slot.unlock();
    return status_json(snapshot(*s));
  }
  {
    std::lock_guard lk(s->state_mu);
    auto& st = s->state;
    st.cwd = cwd;
    st.model = req.model;
    if (cfg.permission_mode) st.permission_mode = cfg.permission_mode;
    else cfg.permission_mode = st.permission_mode;
    st.include_partial_messages = cfg.include_partial_messages;
    st.launch = cfg;
  }
  TRY(spawn_process(s, cfg));
  slot.unlock();
  return status_json(snapshot(*s));
}

Status<> ClaudeStreamService::spawn_process(const std::shared_ptr<ChatSession>& s, ChatLaunchConfig cfg) {
  stdfs::path cwd;
  {
    std::lock_guard lk(s->state_mu);
    s->state.exit_intent = ExitIntent::None;
    s->state.phase = ChatPhase::Starting;
    s->state.last_error.reset();
    cwd = s->state.cwd;
  }
  emit_status(*s);

  auto fail = [&](const std::string& text) -> Status<> {
    {
      std::lock_guard lk(s->state_mu);
      s->state.phase = ChatPhase::Failed;
      s->state.pid.reset();
      s->state.started_at.reset();
      s->state.last_error = text;
    }
    emit_status(*s);
    log::error(kLog, "[claude-stream] " + s->key + " 启动失败: " + text);
    return err(text);
  };

  const std::string enhanced = deps_.enhanced_path ? deps_.enhanced_path() : std::string();
  auto custom = deps_.custom_path ? deps_.custom_path() : std::nullopt;
  const auto lookup = agents::find_program(agents::kClaude, custom, enhanced);
  if (lookup.custom_missing) warn("自定义 claude 路径不存在，回退到 PATH 探测: " + *custom);
  if (!lookup.program)
    return fail("找不到 claude。请先安装 Claude Code（npm i -g @anthropic-ai/claude-code），或在设置里指定它的绝对路径。");
  std::string program = lookup.program->string();

  std::vector<std::string> args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                   "--verbose"};
  if (cfg.include_partial_messages) args.push_back("--include-partial-messages");
  if (cfg.skip_permissions) args.push_back("--dangerously-skip-permissions");
  if (cfg.prompt_suggestions) {
    args.push_back("--prompt-suggestions");
    args.push_back("true");
  }
  if (!blank(cfg.model)) {
    args.push_back("--model");
    args.push_back(*cfg.model);
  }
  if (!blank(cfg.resume_session_id)) {
    args.push_back("--resume");
    args.push_back(*cfg.resume_session_id);
  }
  args.insert(args.end(), cfg.extra_args.begin(), cfg.extra_args.end());
  auto ext = stdfs::path(program).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".cmd" || ext == ".bat") {
    auto comspec = process::effective_env("ComSpec").value_or("cmd.exe");
    args.insert(args.begin(), {"/C", program});
    program = comspec;
  }

  std::map<std::string, std::string> env_map;
  env_map["BRINVEL_SESSION_ID"] = s->key;
  env_map["PATH"] = enhanced;
  if (deps_.pass_config_dir) env_map["CLAUDE_CONFIG_DIR"] = deps_.claude_config_dir.string();
  auto agent_env = deps_.agent_env ? deps_.agent_env() : std::map<std::string, std::string>{};
  for (const auto& [k, v] : agent_env) env_map[k] = v;
  auto fingerprint = proxy_fingerprint(agent_env);
  info(s->key + " 代理注入：" + (fingerprint.empty() ? std::string("直连（判定为不走代理）") : "指纹=" + fingerprint));

  std::uint64_t generation;
  {
    std::lock_guard lk(s->state_mu);
    generation = ++s->state.generation;
    s->state.proxy_fingerprint = fingerprint;
  }

  process::Command cmd(program, args);
  cmd.cwd = cwd;
  // The workbench's own variables are not the agent's business (tokens among them).
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.rfind("BRINVEL_", 0) == 0) cmd.env[std::string(kv.substr(0, kv.find('=')))] = std::nullopt;
  }
  for (const auto& [k, v] : process::inherited_overlay())
    if (k.rfind("BRINVEL_", 0) == 0) cmd.env[k] = std::nullopt;
  for (const auto& [k, v] : env_map) cmd.env[k] = v;

  auto spawned = process::spawn_piped(cmd, {.own_process_group = true});
  if (!spawned.ok()) {
    auto msg = "启动 claude 失败（" + program + "）: " + spawned.error().text();
    auto others = live_count(s.get());
    if (others >= 2)
      msg += "。这不是数量限制（本应用出厂不限制会话数），是系统层面没起来；         当前已有 " +
             std::to_string(others) + " 个 Claude 聊天进程在跑、约 " + std::to_string(others * kApproxMbEach) +
             " MB，若判断是本机资源不足，可自行关掉几个再试。";
    return fail(msg);
  }
  std::shared_ptr<process::PipedChild> child = std::move(spawned).value();

  auto channel = std::make_shared<ItemChannel>(kChannelCapacity, 2);
  auto tail = std::make_shared<StderrTail>();
  auto sink = std::make_shared<ChatSink>(ChatSink{s, weak_from_this(), deps_.app, generation, child});
  auto batcher_done = std::make_shared<std::promise<void>>();
  auto batcher_finished = batcher_done->get_future().share();

  std::thread([channel, fd = child->take_stdout()] {
    auto failure = read_lines(
        fd, kMaxStdoutLine,
        [&](std::string_view line) {
          auto item = classify_stdout_line(line);
          return !item || channel->send(std::move(*item));
        },
        [&](std::uint64_t bytes) { return channel->send(oversized_item(bytes)); });
    if (failure) channel->send(io_error_item(*failure));
    ::close(fd);
    channel->sender_done();
  }).detach();
  std::thread([channel, tail, fd = child->take_stderr()] {
    read_lines(
        fd, kMaxStderrLine,
        [&](std::string_view raw) {
          std::string line(raw);
          if (!line.empty() && line.back() == '\n') line.pop_back();
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (!text::is_valid_utf8(line)) return false;
          if (text::trim(line).empty()) return true;
          tail->add(line);
          auto size = line.size();
          return channel->send(ChatItem{stderr_item(line).value, size});
        },
        [&](std::uint64_t bytes) {
          // The content is not kept, but the interface learns that there was some.
          auto line = "（stderr 行过长，已丢弃 " + std::to_string(bytes) + " 字节）";
          tail->add(line);
          return channel->send(stderr_item(line));
        });
    ::close(fd);
    channel->sender_done();
  }).detach();
  std::thread([channel, sink, batcher_done] {
    run_batcher(*channel, [&](Batch b) { sink->batch(std::move(b)); });
    channel->receiver_gone();
    batcher_done->set_value();
  }).detach();
  std::thread([child, sink, tail, batcher_finished] {
    auto st = child->wait();
    batcher_finished.wait();
    std::optional<int> code;
    if (st.exited) code = st.code;
    sink->exit(code, tail->lines());
  }).detach();

  auto proc = std::make_shared<ChatProcess>();
  proc->pid = static_cast<std::uint32_t>(child->pid());
  proc->child = child;

  if (cfg.permission_mode && !(*cfg.permission_mode == "bypassPermissions" && cfg.skip_permissions)) {
    auto line = build_control_request_line(new_id("pm-"), "set_permission_mode", {{"mode", *cfg.permission_mode}});
    auto w = write_stdin_line(*proc, line);
    if (w.ok()) info(s->key + " 权限档位 " + *cfg.permission_mode + " 已写入 stdin（不等响应；被拒会另有一条 warn）");
    else warn(s->key + " 补发权限档位 " + *cfg.permission_mode + " 失败: " + w.error().text());
  }
  {
    std::lock_guard lk(s->state_mu);
    auto& st = s->state;
    st.phase = ChatPhase::Ready;
    st.pid = proc->pid;
    st.started_at = deps_.now();
    st.last_activity = deps_.now();
    st.launch = cfg;
  }
  s->process = proc;
  emit_status(*s);
  info(s->key + " 已启动 pid=" + std::to_string(*proc->pid) + " gen=" + std::to_string(generation) +
       " cwd=" + cwd.string());
  return ok_unit();
}

Status<> ClaudeStreamService::send_user_content(std::string_view key, const std::vector<UserContentPart>& parts) {
  Json blocks = Json::array();
  for (const auto& p : parts) {
    if (p.kind == "text") {
      auto t = p.text.value_or("");
      if (t.empty()) continue;
      Json b = Json::object();
      b["text"] = t;
      b["type"] = "text";
      blocks.push_back(std::move(b));
    } else if (p.kind == "imagePath") {
      TRY_ASSIGN(auto block, image_block(p.path.value_or("")));
      blocks.push_back(std::move(block));
    } else {
      return err("未知的内容类型: " + p.kind);
    }
  }
  if (blocks.empty()) return err("消息内容不能为空");
  Json message = Json::object();
  message["content"] = std::move(blocks);
  message["role"] = "user";
  Json line = Json::object();
  line["message"] = std::move(message);
  line["type"] = "user";
  auto text_line = line.dump() + "\n";

  auto s = lookup(key);
  if (!s) return err("会话 " + std::string(key) + " 不存在，请先 start");
  std::shared_ptr<ChatProcess> proc;
  {
    std::lock_guard slot(s->slot_mu);
    if (!s->process) {
      ChatLaunchConfig cfg;
      {
        std::lock_guard lk(s->state_mu);
        cfg = s->state.launch;
        cfg.resume_session_id = s->state.claude_session_id;
      }
      info(s->key + " 进程不在，按 resume=" + cfg.resume_session_id.value_or("None") + " 重新拉起");
      TRY(spawn_process(s, cfg));
      if (!s->process) return err("进程未就绪");
    }
    proc = s->process;
  }
  {
    std::lock_guard lk(s->state_mu);
    s->state.phase = ChatPhase::Responding;
    s->state.last_activity = deps_.now();
    s->state.last_error.reset();
  }
  emit_status(*s);
  auto w = write_stdin_line(*proc, text_line);
  if (!w.ok()) {
    {
      std::lock_guard lk(s->state_mu);
      s->state.last_error = w.error().text();
      s->state.phase = ChatPhase::Ready;
    }
    emit_status(*s);
    return w;
  }
  return ok_unit();
}

Status<> ClaudeStreamService::close(std::string_view key, bool forget) {
  TRY(require_nonblank_arg("sessionKey", key));
  auto s = lookup(key);
  if (!s) return ok_unit();
  std::shared_ptr<ChatProcess> proc;
  {
    std::lock_guard slot(s->slot_mu);
    {
      std::lock_guard lk(s->state_mu);
      s->state.exit_intent = ExitIntent::Close;
    }
    proc = std::move(s->process);
    s->process.reset();
  }
  if (proc) {
    stop_chat_process(proc, deps_.forced_kill_delay);
  } else {
    std::lock_guard lk(s->state_mu);
    s->state.exit_intent = ExitIntent::None;
    s->state.phase = ChatPhase::Exited;
  }
  if (forget) {
    std::lock_guard lk(table_mu_);
    sessions_.erase(s->key);
  } else {
    emit_status(*s);
  }
  return ok_unit();
}

void ClaudeStreamService::hibernate_idle() {
  auto minutes = idle_minutes();
  if (!minutes) return;
  auto threshold = std::chrono::minutes(*minutes);
  std::vector<std::shared_ptr<ChatSession>> candidates;
  auto idle_enough = [&](ChatSession& s) {
    return s.state.phase == ChatPhase::Ready && deps_.now() - s.state.last_activity >= threshold;
  };
  {
    std::lock_guard lk(table_mu_);
    for (auto& [k, s] : sessions_) {
      std::lock_guard st(s->state_mu);
      if (idle_enough(*s) && s->state.claude_session_id) candidates.push_back(s);
    }
  }
  for (auto& s : candidates) {
    std::shared_ptr<ChatProcess> proc;
    std::string sid;
    {
      std::lock_guard slot(s->slot_mu);
      std::lock_guard st(s->state_mu);
      if (!idle_enough(*s)) continue;
      if (s->process) {
        s->state.exit_intent = ExitIntent::Hibernate;
        proc = std::move(s->process);
        s->process.reset();
        sid = s->state.claude_session_id.value_or("");
      } else {
        s->state.exit_intent = ExitIntent::None;
      }
    }
    if (proc) {
      info(s->key + " 空闲 " + std::to_string(*minutes) + "min 超阈值，回收进程（下次进来 --resume " + sid + " 拉回）");
      stop_chat_process(proc, deps_.forced_kill_delay);
    }
  }
}

void ClaudeStreamService::kill_all() {
  std::vector<std::shared_ptr<ChatSession>> all;
  {
    std::lock_guard lk(table_mu_);
    for (auto& [k, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) {
    std::unique_lock slot(s->slot_mu, std::try_to_lock);
    if (!slot.owns_lock() || !s->process) continue;
    log::info(kLog, "[claude-stream] 应用退出，收掉 " + s->key + "（pid=" +
                        std::to_string(s->process->pid.value_or(0)) + "）");
    s->process->fire_kill();
  }
}

std::size_t ClaudeStreamService::pending_controls(std::string_view key) {
  auto s = lookup(key);
  if (!s) return 0;
  std::lock_guard lk(s->pending_mu);
  return s->pending.size();
}

// ---- control requests -------------------------------------------------------------

Result<std::pair<ClaudeStreamService::Outcome, Json>> ClaudeStreamService::send_control(
    std::string_view key, const std::string& subtype, const std::vector<std::pair<std::string, Json>>& fields,
    std::chrono::milliseconds timeout) {
  auto s = lookup(key);
  if (!s) return err("会话 " + std::string(key) + " 不存在");
  std::shared_ptr<ChatProcess> proc;
  {
    std::lock_guard slot(s->slot_mu);
    proc = s->process;
  }
  if (!proc) return err(kNoProcess);
  auto id = new_id("ctl-");
  auto waiter = std::make_shared<ControlWaiter>();
  {
    std::lock_guard lk(s->pending_mu);
    s->pending[id] = waiter;
  }
  auto w = write_stdin_line(*proc, build_control_request_line(id, subtype, fields));
  if (!w.ok()) {
    s->take_pending(id);
    return err(w.error());
  }
  {
    std::lock_guard lk(s->state_mu);
    s->state.last_activity = deps_.now();
  }
  auto sent = Clock::now();
  info(s->key + " control 发出 subtype=" + subtype + " id=" + id);
  std::unique_lock lk(waiter->mu);
  waiter->cv.wait_until(lk, sent + timeout, [&] { return waiter->reply.has_value() || waiter->dropped; });
  auto waited = std::to_string(whole_ms(Clock::now() - sent));
  if (waiter->reply) {
    auto reply = std::move(*waiter->reply);
    lk.unlock();
    info(s->key + " control 回值 subtype=" + subtype + " ok=" + (reply.ok ? "true" : "false") + " 用时=" + waited +
         "ms");
    if (reply.ok) return std::make_pair(Outcome::Answer, std::move(reply.response));
    return err(reply.error.value_or("控制请求被拒绝"));
  }
  if (waiter->dropped) return err("会话进程在等待响应时退出了");
  lk.unlock();
  bool still = s->take_pending(id) != nullptr;
  warn(s->key + " control 超时 subtype=" + subtype + " id=" + id + " 等待=" + waited + "ms 仍在表中=" +
       (still ? "true" : "false"));
  return std::make_pair(Outcome::NoAnswer, Json(nullptr));
}

Result<Json> ClaudeStreamService::control_strict(std::string_view key, const std::string& subtype,
                                                 const std::vector<std::pair<std::string, Json>>& fields) {
  TRY_ASSIGN(auto r, send_control(key, subtype, fields, deps_.strict_timeout));
  if (r.first == Outcome::NoAnswer) return err("控制请求 " + subtype + " 超时未响应");
  return std::move(r.second);
}

Result<Json> ClaudeStreamService::control_soft(std::string_view key, const std::string& subtype,
                                               const std::vector<std::pair<std::string, Json>>& fields) {
  TRY_ASSIGN(auto r, send_control(key, subtype, fields, deps_.soft_timeout));
  Json ack = Json::object();
  ack["acknowledged"] = r.first == Outcome::Answer;
  if (r.first == Outcome::Answer) ack["response"] = std::move(r.second);
  return ack;
}

Status<> ClaudeStreamService::interrupt(std::string_view key) {
  TRY(require_nonblank_arg("sessionKey", key));
  auto s = lookup(key);
  if (!s) return err("会话 " + std::string(key) + " 不存在");
  std::shared_ptr<ChatProcess> proc;
  {
    std::lock_guard slot(s->slot_mu);
    proc = s->process;
  }
  if (!proc) return err("会话没有在跑的进程，无需中断");
  TRY(write_stdin_line(*proc, build_control_request_line(new_id("int-"), "interrupt", {})));
  std::lock_guard lk(s->state_mu);
  s->state.last_activity = deps_.now();
  return ok_unit();
}

Status<> ClaudeStreamService::set_model(std::string_view key, const std::optional<std::string>& model) {
  TRY(require_nonblank_arg("sessionKey", key));
  auto s = lookup(key);
  if (!s) return err("会话 " + std::string(key) + " 不存在");
  std::optional<std::string> value;
  if (!blank(model)) value = trimmed(*model);
  {
    std::lock_guard lk(s->state_mu);
    s->state.launch.model = value;
    s->state.model = value;
  }
  std::shared_ptr<ChatProcess> proc;
  {
    std::lock_guard slot(s->slot_mu);
    proc = s->process;
  }
  if (!proc) {
    info(s->key + " 进程不在，模型记为 " + value.value_or("None") + "，下次拉起时生效");
  } else {
    TRY(write_stdin_line(*proc, build_control_request_line(new_id("mdl-"), "set_model",
                                                           {{"model", value ? Json(*value) : Json(nullptr)}})));
    std::lock_guard lk(s->state_mu);
    s->state.last_activity = deps_.now();
  }
  emit_status(*s);
  return ok_unit();
}

Status<> ClaudeStreamService::set_permission_mode(std::string_view key, std::string_view mode) {
  TRY(require_nonblank_arg("sessionKey", key));
  TRY(require_nonblank_arg("mode", mode));
  auto norm = normalize_permission_mode(mode);
  if (!norm) return err("不支持的权限档位 " + std::string(mode) + "（只有 bypassPermissions 与 default 两档）");
  auto s = lookup(key);
  if (!s) return err("会话 " + std::string(key) + " 不存在");
  bool running;
  {
    std::lock_guard slot(s->slot_mu);
    running = s->process != nullptr;
  }
  if (!running) {
    info(s->key + " 进程不在，权限档位记为 " + *norm + "，下次拉起时补发");
  } else {
    auto r = control_strict(key, "set_permission_mode", {{"mode", *norm}});
    if (!r.ok()) {
      bool still;
      {
        std::lock_guard slot(s->slot_mu);
        still = s->process != nullptr;
      }
      if (still) return err(r.error());
      info(s->key + " 发档位请求时进程正好被回收（" + r.error().text() + "），改为记账，下次拉起时补发");
    }
  }
  {
    std::lock_guard lk(s->state_mu);
    s->state.launch.permission_mode = norm;
    s->state.permission_mode = norm;
  }
  emit_status(*s);
  return ok_unit();
}

}  // namespace brinvel::claude_chat
