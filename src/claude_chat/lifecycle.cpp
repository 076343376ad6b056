/*
 * Runs the life of a chat's claude process: start() finds or makes the session, spawn_process()
 * launches the program and its four tasks, send_user_content() writes a turn and relaunches a
 * missing process, and close() and kill_all() end it. Output flows from the two pipe readers
 * through a channel to the batcher and on to the sink, which hears of the exit last. A session's
 * slot_mu guards its process pointer and is held for a whole launch; state_mu is taken inside it
 * for short updates. table_mu_ is released before a slot is locked.
 */
#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include "agents/argv.h"
#include "agents/paths.h"
#include "base/casefold.h"
#include "base/error.h"
#include "claude_chat/session.h"
#include "base/task_owner.h"

extern char** environ;

namespace brinvel::claude_chat {

// The line must already end in a newline, as both callers' lines do. A write refused after the
// open check gives the same kStdinClosed error, so callers see one text whether stdin was closed
// before the call or during it.
Status<> write_stdin_line(ChatProcess& p, const std::string& line) {
  if (!p.child->stdin_open()) return err(kStdinClosed);
  auto r = p.child->write_stdin(line);
  if (!r.ok()) {
    if (r.error().kind() == AppError::Kind::Refused) return err(kStdinClosed);
    return err("写入 claude stdin 失败: " + r.error().text());
  }
  return ok_unit();
}

// Closing stdin gives claude an end of input, on which it can finish by itself; the kill follows
// after the delay. The call returns at once, and the lambda's shared pointer keeps the process
// object alive until then, even if the session has been erased.
void stop_chat_process(const std::shared_ptr<ChatProcess>& p, std::chrono::milliseconds delay) {
  p->child->close_stdin();
  Runtime::global().spawn_after(delay, [p] { p->fire_kill(); });
}

// True only for effective user 0 without IS_SANDBOX set to exactly "1"; an unset variable compares
// unequal and so counts as refused. User 1000 gives false, and so does root with IS_SANDBOX=1.
bool skipping_refused_here() {
  return ::geteuid() == 0 && process::effective_env("IS_SANDBOX") != std::optional<std::string>("1");
}

// A chat that already has a process just gets its current status back, and the request's model,
// cwd and other settings are not applied. Otherwise the request replaces the stored launch
// settings before the spawn.
Result<Json> ClaudeStreamService::start(const StartRequest& req) {
  TRY(require_nonblank_arg("sessionKey", req.session_key));
  TRY(require_nonblank_arg("cwd", req.cwd));
  auto key = trimmed(req.session_key);
  auto cwd = trimmed(req.cwd);
  std::error_code ec;
  if (!stdfs::is_directory(cwd, ec)) return err("工作目录不存在或不是目录: " + cwd);

  ChatLaunchConfig cfg;
  cfg.extra_args = req.extra_args.value_or(std::vector<std::string>{});
  // Refused before a chat is made for a launch the builder would refuse.
  agents::Argv extra(agents::kClaude);
  if (auto words = std::move(extra.options(cfg.extra_args)).finish(); !words.ok()) return words.error();
  cfg.resume_session_id = req.resume_session_id;
  cfg.model = req.model;
  // An unknown mode becomes nullopt, the same as none given, so the chat's earlier mode is kept
  // below.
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
      // No cap means no limit. With a cap of 3, a new chat is refused when 3 are live and allowed
      // when 2 are. A key already in the table does not pass through this check.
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
      // Lookup and insert share one hold of table_mu_, so two starts with the same key end up with
      // the same session.
      sessions_.emplace(key, s);
    }
  }
  // A second start for this chat waits here until the first launch is over, then finds the process
  // and returns its status instead of launching twice.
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
  // On failure the session stays in the table as Failed with its launch settings, so a later start
  // or message can try again.
  TRY(spawn_process(s, cfg));
  slot.unlock();
  return status_json(snapshot(*s));
}

// The caller must hold slot_mu and have found no process; both callers do. That keeps two launches
// of one chat from overlapping.
Status<> ClaudeStreamService::spawn_process(const std::shared_ptr<ChatSession>& s, ChatLaunchConfig cfg) {
  stdfs::path cwd;
  {
    std::lock_guard lk(s->state_mu);
    // Clears a Close or Hibernate mark left from an earlier process, so it is not applied to this
    // one.
    s->state.exit_intent = ExitIntent::None;
    s->state.phase = ChatPhase::Starting;
    s->state.last_error.reset();
    cwd = s->state.cwd;
  }
  emit_status(*s);

  // Used only before a child exists, so there is nothing to stop: it records the failure,
  // publishes it and hands the same text back to the caller.
  auto fail = [&](const FailureText& text) -> Status<> {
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

  // The same path serves the search for claude and, further down, the child's PATH, so the child
  // looks up its tools where claude was looked for.
  const std::string enhanced = deps_.enhanced_path ? deps_.enhanced_path() : std::string();
  auto custom = deps_.custom_path ? deps_.custom_path() : std::nullopt;
  const auto lookup = agents::find_program(agents::kClaude, custom, enhanced);
  if (lookup.custom_missing) warn("自定义 claude 路径不存在，回退到 PATH 探测: " + *custom);
  if (!lookup.program)
    return fail("找不到 claude。请在「智能体」视图里用安装按钮安装 Claude Code，或在设置里指定它的绝对路径。");
  std::string program = lookup.program->string();

  agents::Argv argv(agents::kClaude);
  for (agents::Flag f : std::initializer_list<agents::Flag>{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"}) argv.flag(f);
  if (cfg.include_partial_messages) argv.flag("--include-partial-messages");
  if (cfg.prompt_suggestions) argv.flag("--prompt-suggestions").flag("true");
  if (cfg.model) argv.value(agents::ValueKind::Model, "--model", *cfg.model);
  if (cfg.resume_session_id) argv.value(agents::ValueKind::Session, "--resume", *cfg.resume_session_id);
  argv.options(cfg.extra_args);
  auto built = std::move(argv).finish();
  if (!built.ok()) return fail(built.error().text());
  std::vector<std::string> args = std::move(built).value();
  // The descriptor's flags: skipping from the start, or else leave to switch
  // to skipping later (without it the mode picker's choice could never be
  // taken). Where the agent refuses skipping, the later flag would only stop the start.
  if (cfg.skip_permissions) args.emplace_back(agents::kClaude.approval_bypass_flag);
  else if (!skipping_refused_here()) args.emplace_back(agents::kClaude.approval_bypass_later_flag);
  const auto ext = text::fold_ascii(stdfs::path(program).extension().string());
  // Batch files need the command interpreter: "claude.cmd" with "-p ..." becomes ComSpec with "/C
  // claude.cmd -p ...". The extension is folded first, so ".CMD" matches too.
  if (ext == ".cmd" || ext == ".bat") {
    auto comspec = process::effective_env("ComSpec").value_or("cmd.exe");
    args.insert(args.begin(), {"/C", program});
    program = comspec;
  }

  std::map<std::string, std::string> env_map;
  // The guard script reads this variable and puts it in its request, which ties a dangerous
  // command to its chat.
  env_map["BRINVEL_SESSION_ID"] = s->key;
  env_map["PATH"] = enhanced;
  if (deps_.pass_config_dir) env_map["CLAUDE_CONFIG_DIR"] = deps_.claude_config_dir.string();
  auto agent_env = deps_.agent_env ? deps_.agent_env() : std::map<std::string, std::string>{};
  // Applied last, so an agent variable wins over an entry of the same name set above.
  for (const auto& [k, v] : agent_env) env_map[k] = v;
  auto fingerprint = proxy_fingerprint(agent_env);
  info(s->key + " 代理注入：" + (fingerprint.empty() ? std::string("直连（判定为不走代理）") : "指纹=" + fingerprint));

  std::uint64_t generation;
  {
    std::lock_guard lk(s->state_mu);
    // Raised before the spawn, so an attempt that fails there still uses up a number. The sink
    // gets this value, which ties its output to this launch.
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
  // Covers variables that the overlay adds and environ does not show.
  for (const auto& [k, v] : process::inherited_overlay())
    if (k.rfind("BRINVEL_", 0) == 0) cmd.env[k] = std::nullopt;
  // Must come after both removal loops: BRINVEL_SESSION_ID has the removed prefix and would
  // otherwise be lost.
  for (const auto& [k, v] : env_map) cmd.env[k] = v;

  auto spawned = process::spawn_piped(cmd, {.own_process_group = true});
  if (!spawned.ok()) {
    auto msg = "启动 claude 失败（" + program + "）: " + spawned.error().text();
    // This chat is left out of the count, and the hint about resources is added only from two
    // others upwards. Three others give "3" and three times kApproxMbEach.
    auto others = live_count(s.get());
    if (others >= 2)
      msg += "。这不是数量限制（本应用出厂不限制会话数），是系统层面没起来；         当前已有 " +
             std::to_string(others) + " 个 Claude 聊天进程在跑、约 " + std::to_string(others * kApproxMbEach) +
             " MB，若判断是本机资源不足，可自行关掉几个再试。";
    return fail(msg);
  }
  std::shared_ptr<process::PipedChild> child = std::move(spawned).value();

  // The 2 is the number of senders: the stdout and stderr readers each call sender_done() once.
  // Change it together with the readers.
  auto channel = std::make_shared<ItemChannel>(kChannelCapacity, 2);
  auto tail = std::make_shared<StderrTail>();
  // The sink owns the session and the child but holds the service weakly, so running tasks do not
  // keep the service alive.
  auto sink = std::make_shared<ChatSink>(ChatSink{s, weak_from_this(), deps_.app, generation, child});
  auto batcher_done = std::make_shared<std::promise<void>>();
  auto batcher_finished = batcher_done->get_future().share();

  tasks::spawn("chat stdout reader", tasks::kNoWait, [channel, fd = child->take_stdout()] {
    auto failure = read_lines(
        fd, kMaxStdoutLine,
        [&](std::string_view line) {
          // A line that classifies to nothing counts as success; otherwise the result says whether
          // the channel took the item.
          auto item = classify_stdout_line(line);
          return !item || channel->send(std::move(*item));
        },
        [&](std::uint64_t bytes) { return channel->send(oversized_item(bytes)); });
    // Sent before sender_done(), so a read error still reaches the batcher, after the lines that
    // came before it.
    if (failure) channel->send(io_error_item(*failure));
    ::close(fd);
    channel->sender_done();
  });
  tasks::spawn("chat stderr reader", tasks::kNoWait, [channel, tail, fd = child->take_stderr()] {
    read_lines(
        fd, kMaxStderrLine,
        [&](std::string_view raw) {
          std::string line(raw);
          // The order matters for CRLF: "warn\r\n" loses its newline first and then the carriage
          // return, leaving "warn".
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
  });
  tasks::spawn("chat batcher", tasks::kNoWait, [channel, sink, batcher_done] {
    run_batcher(*channel, [&](Batch b) { sink->batch(std::move(b)); });
    channel->receiver_gone();
    batcher_done->set_value();
  });
  tasks::spawn("chat exit wait", tasks::kNoWait, [child, sink, tail, batcher_finished] {
    auto st = child->wait();
    // The process can end while its last output is still in the channel. Waiting for the batcher
    // makes the exit arrive after that output; its promise is set only once run_batcher() has
    // returned.
    batcher_finished.wait();
    // Stays empty when the process did not exit normally, so no exit code is made up.
    std::optional<int> code;
    if (st.exited) code = st.code;
    sink->exit(code, tail->lines());
  });

  auto proc = std::make_shared<ChatProcess>();
  proc->pid = static_cast<std::uint32_t>(child->pid());
  proc->child = child;

  // Skipped only when the launch flag already gives the bypass. With skip_permissions on, mode
  // "default" is still sent and "bypassPermissions" is not. It is written before the process is
  // published, so it goes ahead of any user message. A failed write only warns, and the launch
  // goes on.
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
  // Published last, under the caller's slot lock, so others who take the slot find either no
  // process or one that is fully set up.
  s->process = proc;
  emit_status(*s);
  info(s->key + " 已启动 pid=" + std::to_string(*proc->pid) + " gen=" + std::to_string(generation) +
       " cwd=" + cwd.string());
  return ok_unit();
}

// The whole message is built and checked before the chat is touched, so an unreadable image or
// unknown part starts no process and changes no state.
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
  // Empty text parts were dropped above, so a message of one empty text part ends here.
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
        // Uses the chat's current session id, not the one from the original launch, so the
        // conversation goes on from where it is now.
        cfg.resume_session_id = s->state.claude_session_id;
      }
      info(s->key + " 进程不在，按 resume=" + cfg.resume_session_id.value_or("None") + " 重新拉起");
      TRY(spawn_process(s, cfg));
      if (!s->process) return err("进程未就绪");
    }
    // This own reference keeps the process object valid after the slot is released, even if
    // close() takes it from the session before the write.
    proc = s->process;
  }
  {
    std::lock_guard lk(s->state_mu);
    // Set before the write, so idle hibernation passes this chat over and a quick reply cannot
    // have its own phase change overwritten here.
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

// An unknown key is a success, so closing twice with forget does no harm.
Status<> ClaudeStreamService::close(std::string_view key, bool forget) {
  TRY(require_nonblank_arg("sessionKey", key));
  auto s = lookup(key);
  if (!s) return ok_unit();
  std::shared_ptr<ChatProcess> proc;
  {
    std::lock_guard slot(s->slot_mu);
    {
      std::lock_guard lk(s->state_mu);
      // Marked before the process is stopped, so the intent is already in place when the exit is
      // handled.
      s->state.exit_intent = ExitIntent::Close;
    }
    proc = std::move(s->process);
    s->process.reset();
  }
  if (proc) {
    stop_chat_process(proc, deps_.forced_kill_delay);
  } else {
    // With no process there is no exit to wait for, so the final phase is set here.
    std::lock_guard lk(s->state_mu);
    s->state.exit_intent = ExitIntent::None;
    s->state.phase = ChatPhase::Exited;
  }
  if (forget) {
    std::lock_guard lk(table_mu_);
    // Only the table lets go of the session; the sink of a process still ending holds its own
    // reference.
    sessions_.erase(s->key);
  } else {
    emit_status(*s);
  }
  return ok_unit();
}

void ClaudeStreamService::kill_all() {
  std::vector<std::shared_ptr<ChatSession>> all;
  {
    std::lock_guard lk(table_mu_);
    for (auto& [k, s] : sessions_) all.push_back(s);
  }
  // Works on copies, so table_mu_ is not held here. A slot in use is passed over rather than
  // waited for, so a launch in progress cannot hold up the exit. The kill is immediate, with no
  // delay for a clean end.
  for (auto& s : all) {
    std::unique_lock slot(s->slot_mu, std::try_to_lock);
    if (!slot.owns_lock() || !s->process) continue;
    log::info(kLog, "[claude-stream] 应用退出，收掉 " + s->key + "（pid=" +
                        std::to_string(s->process->pid.value_or(0)) + "）");
    s->process->fire_kill();
  }
}

}  // namespace brinvel::claude_chat
