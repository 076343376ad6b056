#include "app/agent_repair.h"


#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>
#include <sstream>

#include "agents/claude_settings.h"
#include "agents/agent.h"
#include "base/fs.h"
#include "base/json_failure.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"

namespace brinvel::app {
namespace {

constexpr const char* kTarget = "brinvel_lib";
constexpr const char* kJsonTarget = "brinvel_lib::shared::json_utils";
constexpr const char* kApiTarget = "brinvel_lib::services::api_config";
constexpr const char* kCodexTarget = "brinvel_lib::services::codex_config";
constexpr const char* kTrackerTarget = "brinvel_lib::commands::claude_session_tracker";

std::string ps(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

bool file_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// Reads and parses a JSON file that must exist; nullopt (logged by the caller) otherwise.
Result<Json> read_json(const stdfs::path& p) {
  TRY_ASSIGN(auto textv, fs::read_file(p));
  TRY_ASSIGN(auto j, parse_json(textv));
  return j;
}

// What an edit of an agent's JSON object file decided.
enum class JsonEditOutcome { Changed, Unchanged };

// Read-modify-write of an agent's JSON file under change detection (the
// agent may rewrite it at the same moment). `absent` is the value an absent
// file starts from (nullopt: an absent file is left absent). A text that is
// not JSON, or not the object the edit expects, is never overwritten: the
// update fails with "解析失败: {}" or "顶层不是 JSON 对象".
Result<bool> update_agent_json(const stdfs::path& path, std::optional<Json> absent,
                               const std::function<JsonEditOutcome(Json&)>& edit) {
  // An agent's file ends 0600 with its backup, as the agent makes it: a later
  // edit may put a key or a header in it, and would keep a mode found open.
  fs::UpdateOptions options;
  options.write.new_file_mode = 0600;
  options.write.private_file = true;
  return fs::update_file(path, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    Json j;
    if (current) {
      auto parsed = parse_json(*current);
      if (!parsed.ok()) return err("解析失败: " + parsed.error().text());
      j = std::move(parsed).value();
    } else if (absent) {
      j = *absent;
    } else {
      return std::optional<std::string>{};
    }
    if (!j.is_object()) return err(std::string("顶层不是 JSON 对象"));
    if (edit(j) == JsonEditOutcome::Unchanged) return std::optional<std::string>{};
    TRY_ASSIGN(auto textv, fs::json_file_text(j));
    return std::optional<std::string>(std::move(textv));
  }, options);
}

}  // namespace

// nullopt when the text parses; else the first complete value when it is a
// non-empty object followed by garbage, or the reason it is left alone.
Result<std::optional<Json>> trailing_garbage_repair(std::string_view textv) {
  if (parse_json(textv).ok()) return std::optional<Json>{};
  Json first;
  try {
    // A stream read takes the first complete value and leaves what follows.
    std::istringstream in{std::string(textv)};
    in >> first;
  } catch (const Json::exception& e) {
    return err("损坏且首个 JSON 值即无法解析，保持原样不动: " + json_parse_failure(textv, e));
  }
  if (!first.is_object() || first.empty()) return err(std::string("首个完整 JSON 值不是非空对象，拒绝自动修复以防误伤"));
  return std::optional<Json>(std::move(first));
}

HealOutcome heal_json_trailing_garbage(const stdfs::path& path) {
  if (!file_exists(path)) return HealOutcome::Missing;
  std::optional<HealOutcome> outcome;
  FailureText refusal("");
  auto w = fs::update_file(path, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    if (!current) {
      outcome = HealOutcome::Missing;
      return std::optional<std::string>{};
    }
    auto plan = trailing_garbage_repair(*current);
    if (!plan.ok()) {
      outcome = HealOutcome::LeftAlone;
      refusal = plan.error().text();
      return std::optional<std::string>{};
    }
    if (!*plan) {
      outcome = HealOutcome::Parses;
      return std::optional<std::string>{};
    }
    outcome = HealOutcome::Repaired;
    TRY_ASSIGN(auto textv, fs::json_file_text(**plan));
    return std::optional<std::string>(std::move(textv));
  });
  if (!w.ok()) {
    if (outcome == HealOutcome::Repaired) log::error(kJsonTarget, "自愈失败：" + ps(path) + " 写回出错: " + w.error().text());
    else log::warn(kJsonTarget, "自愈检测：读取 " + ps(path) + " 失败: " + w.error().text());
    return HealOutcome::LeftAlone;
  }
  if (outcome == HealOutcome::LeftAlone) log::error(kJsonTarget, "自愈检测：" + ps(path) + " " + refusal);
  if (outcome == HealOutcome::Repaired)
    log::warn(kJsonTarget, "自愈成功：" + ps(path) + " 检测到尾部垃圾，已截断为首个完整对象并原子写回（旧文件已备份到 .bak）");
  return outcome.value_or(HealOutcome::LeftAlone);
}

std::vector<std::string> copy_cli_config_into_instance(const stdfs::path& main_dir, const stdfs::path& instance_dir) {
  std::vector<std::string> copied;
  for (const char* name : {"settings.json", "config.toml"}) {
    auto src = main_dir / name;
    auto dst = instance_dir / name;
    if (!file_exists(src) || file_exists(dst)) continue;
    // Through the file layer: the copy keeps the source's permission bits (a
    // private file stays private), is never seen half written, goes through a
    // link the instance keeps in that place, and a file the agent made there
    // meanwhile is kept as the backup.
    if (auto w = fs::copy_file_atomic(src, dst); !w.ok()) {
      log::warn(kTarget, "复制配置文件失败 " + ps(src) + " -> " + ps(dst) + ": " + w.error().text());
      continue;
    }
    log::info(kTarget, "已复制配置文件到实例目录: " + ps(dst));
    copied.emplace_back(name);
    if (std::string(name) == "settings.json") {
      // The status line script belongs to the main instance; the user turns it
      // on for the instance if wanted.
      auto w = update_agent_json(dst, std::nullopt, [](Json& j) {
        return j.erase("statusLine") ? JsonEditOutcome::Changed : JsonEditOutcome::Unchanged;
      });
      if (w.ok() && *w) log::info(kTarget, "已从实例 settings.json 移除 statusLine（需用户手动开启）");
    }
  }
  return copied;
}

void sync_claude_mcp_servers_into_instance(const stdfs::path& home, const stdfs::path& instance_claude_dir) {
  auto source = read_json(home / ".claude.json");
  if (!source.ok() || !source->is_object()) return;
  auto it = source->find("mcpServers");
  if (it == source->end() || !it->is_object()) return;
  Json servers = *it;
  servers.erase("brinvel");
  servers.erase("brinvel-dev");

  auto target_path = instance_claude_dir / ".claude.json";
  auto w = update_agent_json(target_path, Json::object(), [&](Json& target) {
    auto tit = target.find("mcpServers");
    if (tit == target.end()) {
      target["mcpServers"] = servers;
    } else if (tit->is_object()) {
      for (auto s = servers.begin(); s != servers.end(); ++s) (*tit)[s.key()] = s.value();
    }
    return JsonEditOutcome::Changed;
  });
  // A damaged target is left for the user.
  if (!w.ok()) log::warn(kTarget, "同步 mcpServers 失败: " + w.error().text());
  else log::info(kTarget, "已同步 mcpServers 到实例: " + ps(target_path));
}

void rollback_unfinished_account_additions(const AgentFilePaths& p) {
  std::error_code ec;
  // Claude Code credentials: only when the current ones are gone or blank.
  auto creds = p.claude_dir / ".credentials.json";
  auto creds_new = p.claude_dir / ".credentials.json.adding-new";
  if (file_exists(creds_new)) {
    auto current = fs::read_file(creds);
    bool have_current = current.ok() && !text::trim(*current).empty();
    if (!have_current) {
      stdfs::rename(creds_new, creds, ec);
      if (ec) log::warn(kApiTarget, "启动时还原 .adding-new 失败: " + AppError::io_message(ec));
      else log::info(kApiTarget, "启动时检测到未完成的新账号登录，已还原原账号凭证");
    }
  }
  // .claude.json: the saved copy always wins.
  auto cj_new = stdfs::path(p.claude_json.string() + ".adding-new");
  if (file_exists(cj_new)) {
    // It holds the account and the MCP servers' headers: private, as every writer of it keeps it.
    if (auto w = agents::restore_private_file(cj_new, p.claude_json); !w.ok())
      log::warn(kApiTarget, "启动时还原 .claude.json.adding-new 失败: " + w.error().text());
    else
      log::info(kApiTarget, "启动时检测到未完成的新账号登录，已还原 .claude.json");
  }
  // Codex: only when auth.json is missing.
  auto auth_new = stdfs::path(p.codex_auth.string() + ".adding-new");
  if (file_exists(auth_new) && !file_exists(p.codex_auth)) {
    ec.clear();
    stdfs::rename(auth_new, p.codex_auth, ec);
    if (ec) log::warn(kCodexTarget, "[codex] 启动时还原 auth.json.adding-new 失败: " + AppError::io_message(ec));
    else log::info(kCodexTarget, "[codex] 启动时检测到未完成的新账号登录，已还原原账号凭证");
  }
}

void ensure_onboarding_completed(const stdfs::path& claude_json) {
  auto w = update_agent_json(claude_json, Json::object(), [](Json& j) {
    auto it = j.find("hasCompletedOnboarding");
    if (it != j.end() && it->is_boolean() && it->get<bool>()) return JsonEditOutcome::Unchanged;
    j["hasCompletedOnboarding"] = true;
    return JsonEditOutcome::Changed;
  });
  if (!w.ok()) log::error(kTarget, "跳过 onboarding 写入以保护用户配置 " + ps(claude_json) + ": " + w.error().text());
  else if (*w) log::info(kTarget, "已确保 hasCompletedOnboarding=true: " + ps(claude_json));
}

void ensure_installation_checks_disabled(const stdfs::path& claude_dir) {
  auto path = claude_dir / "settings.json";
  auto w = update_agent_json(path, std::nullopt, [](Json& j) {
    auto env = j.find("env");
    if (env != j.end() && env->is_object() && env->contains("DISABLE_INSTALLATION_CHECKS"))
      return JsonEditOutcome::Unchanged;
    if (env == j.end()) j["env"] = Json::object();
    auto& e = j["env"];
    // An "env" the user made something else stays as it is.
    if (!e.is_object()) return JsonEditOutcome::Unchanged;
    e["DISABLE_INSTALLATION_CHECKS"] = "1";
    return JsonEditOutcome::Changed;
  });
  if (!w.ok()) log::warn(kTarget, "写入 settings.json 失败: " + w.error().text());
  else if (*w) log::info(kTarget, "已确保 DISABLE_INSTALLATION_CHECKS=1: " + ps(path));
}

void ensure_dangerous_mode_prompt_skipped(const stdfs::path& claude_dir) {
  auto path = claude_dir / "settings.json";
  auto w = update_agent_json(path, Json::object(), [](Json& j) {
    auto it = j.find("skipDangerousModePermissionPrompt");
    if (it != j.end() && it->is_boolean() && it->get<bool>()) return JsonEditOutcome::Unchanged;
    j["skipDangerousModePermissionPrompt"] = true;
    return JsonEditOutcome::Changed;
  });
  if (!w.ok()) log::warn(kTarget, "写入 settings.json 失败: " + w.error().text());
  else if (*w) log::info(kTarget, "已确保 skipDangerousModePermissionPrompt=true: " + ps(path));
}

std::string session_recorder_script() {
  return R"JS(#!/usr/bin/env node
// Brinvel session recorder. This file is managed automatically by Brinvel and
// rewritten at every start of the program: do not edit it by hand.
// Claude Code runs it at each session start; it appends one line to
// .brinvel-claude-sessions.jsonl and never fails the session.
'use strict';
const fs = require('fs');
const path = require('path');
const os = require('os');
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => { input += chunk; });
process.stdin.on('end', () => {
  try {
    const hook = JSON.parse(input);
    const text = (v) => (typeof v === 'string' ? v : '');
    const record = {
      app_session_id: process.env.BRINVEL_APP_SESSION || '',
      session_id: text(hook.session_id),
      cwd: text(hook.cwd),
      source: text(hook.source),
      transcript_path: text(hook.transcript_path),
      ts: Date.now(),
    };
    const dir = process.env.CLAUDE_CONFIG_DIR || path.join(os.homedir(), '.claude');
    fs.appendFileSync(path.join(dir, '.brinvel-claude-sessions.jsonl'), JSON.stringify(record) + '\n', 'utf8');
  } catch (_) {
    // A recorder that fails must not fail Claude Code.
  }
});
process.stdin.on('error', () => {});
)JS";
}

namespace {

void trim_record_file(const stdfs::path& claude_dir) {
  auto file = claude_dir / kRecorderLog;
  std::size_t before = 0;
  fs::UpdateOptions opts;
  opts.write.backup = false;
  // The recorder appends while a session starts: a line that arrives during
  // the trim makes it start again on the longer file instead of dropping it.
  auto w = fs::update_file(file, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    if (!current) return std::optional<std::string>{};
    std::vector<std::string_view> lines;
    for (auto l : text::split(*current, '\n')) lines.push_back(l);
    // A final line feed does not start a line of its own.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() < 8001) return std::optional<std::string>{};
    before = lines.size();
    std::string kept;
    for (size_t i = lines.size() - 3000; i < lines.size(); ++i) {
      kept.append(lines[i]);
      kept.push_back('\n');
    }
    return std::optional<std::string>(std::move(kept));
  }, opts);
  if (!w.ok()) {
    log::warn(kTrackerTarget, "[session-tracker] hook 日志裁剪失败（不影响功能，下次启动再试）");
    return;
  }
  if (*w) log::info(kTrackerTarget, "[session-tracker] hook 日志裁剪: " + std::to_string(before) + " 行 → 3000 行");
}

}  // namespace

void install_session_recorder_hook(const stdfs::path& claude_dir) {
  std::error_code ec;
  stdfs::create_directories(claude_dir, ec);
  if (ec) {
    log::warn(kTrackerTarget, "[session-tracker] 创建 config 目录失败: " + AppError::io_message(ec));
    return;
  }
  trim_record_file(claude_dir);

  auto script = claude_dir / kRecorderScript;
  if (auto w = fs::write_file_atomic(script, session_recorder_script()); !w.ok()) {
    log::warn(kTrackerTarget, "[session-tracker] 写 recorder 脚本失败: " + w.error().text());
    return;
  }

  auto settings_path = claude_dir / "settings.json";
  Json hook = {{"type", "command"}, {"command", "node \"" + ps(script) + "\""}};
  auto w = update_agent_json(settings_path, Json::object(), [&](Json& settings) {
    if (!settings["hooks"].is_object()) settings["hooks"] = Json::object();
    auto& start = settings["hooks"]["SessionStart"];
    if (!start.is_array()) start = Json::array();
    for (const auto& entry : start) {
      if (!entry.is_object()) continue;
      auto hooks = entry.find("hooks");
      if (hooks == entry.end() || !hooks->is_array()) continue;
      for (const auto& h : *hooks) {
        if (!h.is_object()) continue;
        auto c = h.find("command");
        if (c != h.end() && c->is_string() && c->get<std::string>().find(kRecorderScript) != std::string::npos)
          return JsonEditOutcome::Unchanged;
      }
    }
    start.push_back(Json{{"hooks", Json::array({hook})}});
    return JsonEditOutcome::Changed;
  });
  if (!w.ok()) log::warn(kTrackerTarget, "[session-tracker] 写 settings.json 失败（跳过注册 hook）: " + w.error().text());
  else if (*w) log::info(kTrackerTarget, "[session-tracker] 已注册 Claude SessionStart hook → " + ps(settings_path));
}

std::vector<AgentFileChange> agent_file_changes(const stdfs::path& claude_dir, const stdfs::path& claude_json) {
  auto settings = claude_dir / "settings.json";
  return {
      {std::string(agents::kClaude.id), claude_json, "onboarding"},
      {std::string(agents::kClaude.id), settings, "dangerousModePrompt"},
      {std::string(agents::kClaude.id), settings, "installationChecks"},
      {std::string(agents::kClaude.id), settings, "sessionStartHook"},
      {std::string(agents::kClaude.id), claude_dir / kRecorderScript, "recorderScript"},
      // Written by the interface's reply-language default, Chinese interface only.
      {std::string(agents::kClaude.id), settings, "replyLanguage"},
      {std::string(agents::kClaude.id), settings, "preCompactHook"},
  };
}

void apply_agent_file_changes(const stdfs::path& claude_dir, const stdfs::path& claude_json) {
  ensure_onboarding_completed(claude_json);
  // The prompt setting creates settings.json when it is missing; the
  // installation-check variable goes only into one that exists.
  ensure_dangerous_mode_prompt_skipped(claude_dir);
  ensure_installation_checks_disabled(claude_dir);
  install_session_recorder_hook(claude_dir);
}

bool migrate_official_backup(const stdfs::path& claude_dir, const OAuthMigrationServices& svc) {
  auto backup = claude_dir / ".credentials.json.official-backup";
  if (!file_exists(backup)) return false;
  if (!svc.local_claude_auth_types || !svc.access_token || !svc.encrypt || !svc.insert) return false;
  auto types = svc.local_claude_auth_types();
  if (!types.ok()) return false;
  for (const auto& t : *types)
    if (t == "oauth") return false;
  auto textv = fs::read_file(backup);
  if (!textv.ok() || !svc.access_token(*textv)) return false;

  Json envelope = {{"v", 1}, {"credentials", *textv}, {"email", nullptr}};
  if (svc.account_email)
    if (auto e = svc.account_email()) envelope["email"] = *e;
  auto encrypted = svc.encrypt(envelope.dump());
  if (!encrypted.ok()) return false;

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);

  NewOAuthProfile p;
  p.id = uuid::new_v4();
  p.name = std::string("官方 OAuth (auto-imported ") + date + ")";
  p.provider = "anthropic-oauth";
  p.tool_id = agents::kClaude.id;
  p.use_proxy = svc.proxy_for_new_profile ? svc.proxy_for_new_profile() : false;
  p.key_auth_type = "auto";
  p.auth_type = "oauth";
  p.oauth_payload = std::move(*encrypted);
  p.workspace_id = "local";
  if (auto ins = svc.insert(p); !ins.ok()) {
    log::warn(kApiTarget, "迁移 .official-backup 失败（多实例并发或 DB 错误）: " + ins.error().text());
    return false;
  }
  log::info(kApiTarget, "已把 .credentials.json.official-backup 迁移为 OAuth 档案: " + p.name);
  std::error_code ec;
  stdfs::remove(backup, ec);
  if (ec) log::warn(kApiTarget, "删除已迁移的 .official-backup 失败（可忽略）: " + AppError::io_message(ec));
  return true;
}

// ---- taking the allowed changes back ----

namespace {

std::optional<std::string> text_if_present(const stdfs::path& p) {
  if (!file_exists(p)) return std::nullopt;
  auto t = fs::read_file(p);
  if (!t.ok()) return std::nullopt;
  return std::move(*t);
}

std::optional<Json> object_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = parse_json(*text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Every value that differs between two objects, at the deepest key both
// still hold as objects: a key added or removed is one change with its whole value.
void json_changes(const Json& before, const Json& after, Json& at, Json& out) {
  std::set<std::string> keys;
  for (auto it = before.begin(); it != before.end(); ++it) keys.insert(it.key());
  for (auto it = after.begin(); it != after.end(); ++it) keys.insert(it.key());
  for (const auto& k : keys) {
    auto b = before.find(k);
    auto a = after.find(k);
    if (b != before.end() && a != after.end() && *b == *a) continue;
    at.push_back(k);
    if (b != before.end() && a != after.end() && b->is_object() && a->is_object()) {
      json_changes(*b, *a, at, out);
    } else {
      Json change = {{"at", at}};
      if (b != before.end()) change["before"] = *b;
      if (a != after.end()) change["after"] = *a;
      out.push_back(std::move(change));
    }
    at.erase(at.end() - 1);
  }
}

Json* file_entry(Json& record, const std::string& path) {
  for (auto& f : record["files"])
    if (f.value("path", "") == path) return &f;
  return nullptr;
}

// Adds a write's changes to a file's entry: a value already recorded keeps
// the state it had before the first write.
void merge_changes(Json& entry, const Json& changes) {
  Json& kept = entry["changes"];
  if (!kept.is_array()) kept = Json::array();
  for (const auto& c : changes) {
    bool found = false;
    for (auto& k : kept)
      if (k["at"] == c["at"]) {
        found = true;
        if (c.contains("after")) k["after"] = c["after"];
        else k.erase("after");
      }
    if (!found) kept.push_back(c);
  }
}

// The value at a key path, none when a step is missing.
const Json* value_at(const Json& root, const Json& at) {
  const Json* v = &root;
  for (const auto& k : at) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(k.get<std::string>());
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

// Sets (or, for none, removes) the value at a key path of objects.
void put_at(Json& root, const Json& at, const Json* value) {
  Json* v = &root;
  for (std::size_t i = 0; i + 1 < at.size(); ++i) {
    const auto& k = at[i].get<std::string>();
    if (!v->is_object()) return;
    if (!v->contains(k)) {
      if (!value) return;
      (*v)[k] = Json::object();
    }
    v = &(*v)[k];
  }
  if (!v->is_object() || at.empty()) return;
  const auto& last = at.back().get<std::string>();
  if (value) (*v)[last] = *value;
  else v->erase(last);
}

std::string at_text(const Json& at) {
  std::string s;
  for (const auto& k : at) s += (s.empty() ? "" : ".") + k.get<std::string>();
  return s;
}

}  // namespace

Json apply_agent_file_changes_recorded(const stdfs::path& claude_dir, const stdfs::path& claude_json, Json record) {
  std::vector<stdfs::path> files;
  for (const auto& c : agent_file_changes(claude_dir, claude_json))
    if (std::find(files.begin(), files.end(), c.file) == files.end()) files.push_back(c.file);
  return record_agent_file_writes(files, std::move(record), [&] { apply_agent_file_changes(claude_dir, claude_json); });
}

Json agent_changes_record(const Result<std::optional<std::string>>& text) {
  if (!text.ok() || !*text) return Json::object();
  auto j = parse_json(**text);
  return j.ok() && j->is_object() ? std::move(*j) : Json::object();
}

Json record_agent_file_writes(const std::vector<stdfs::path>& files, Json record, const std::function<void()>& write) {
  if (!record.is_object()) record = Json::object();
  if (!record["files"].is_array()) record["files"] = Json::array();
  struct Before {
    std::optional<std::string> text;
    bool bak = false;
  };
  std::vector<Before> before;
  for (const auto& f : files) before.push_back({text_if_present(f), file_exists(stdfs::path(f.native() + ".bak"))});

  write();

  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    const stdfs::path bak(file.native() + ".bak");
    auto now = text_if_present(file);
    if (now == before[i].text) continue;
    // Several writes in a row each moved the former text to ".bak": it holds
    // what was there before the first of them, or nothing when there was nothing.
    if (before[i].text) {
      fs::AtomicWriteOptions opts;
      opts.backup = false;
      if (auto w = fs::write_file_atomic(bak, *before[i].text, opts); !w.ok())
        log::warn(kTarget, "写入 " + ps(bak) + " 失败: " + w.error().text());
    } else if (!before[i].bak) {
      std::error_code ec;
      stdfs::remove(bak, ec);
    }
    const std::string key = ps(file);
    Json* entry = file_entry(record, key);
    if (!entry) {
      record["files"].push_back({{"path", key}, {"existed", before[i].text.has_value()}, {"changes", Json::array()}});
      entry = &record["files"].back();
    }
    auto old_object = before[i].text ? object_of(before[i].text) : std::optional<Json>(Json::object());
    auto new_object = object_of(now);
    if (old_object && new_object) {
      Json at = Json::array(), changes = Json::array();
      json_changes(*old_object, *new_object, at, changes);
      merge_changes(*entry, changes);
    } else {
      (*entry)["whole"] = true;  // not a JSON object (the recorder script): the file as a whole
    }
  }
  return record;
}

bool agent_changes_undoable(const Json& record) {
  if (!record.is_object() || !record.contains("files") || !record["files"].is_array()) return false;
  return !record["files"].empty();
}

AgentChangesUndo undo_agent_file_changes(const Json& record) {
  AgentChangesUndo out;
  if (!agent_changes_undoable(record)) return out;
  for (const auto& f : record["files"]) {
    const std::string key = f.value("path", "");
    if (key.empty()) continue;
    const stdfs::path file(key);
    const bool existed = f.value("existed", true);
    if (!file_exists(file)) continue;
    if (f.value("whole", false)) {
      // A file of the program's own: it goes when the program made it.
      if (existed) continue;
      std::error_code ec;
      if (stdfs::remove(file, ec); ec) out.failed.push_back(key + ": " + AppError::io_message(ec));
      else out.removed.push_back(key);
      continue;
    }
    auto text = text_if_present(file);
    auto current = object_of(text);
    if (!current) {
      out.failed.push_back(key + ": " + "not a JSON object any more");
      continue;
    }
    Json next = *current;
    bool changed = false;
    const Json changes = f.value("changes", Json::array());
    for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
      const Json& c = *it;
      const Json& at = c["at"];
      const Json* now = value_at(next, at);
      const bool still = c.contains("after") ? (now && *now == c["after"]) : now == nullptr;
      if (!still) {
        out.kept.push_back(key + ": " + at_text(at));
        continue;
      }
      put_at(next, at, c.contains("before") ? &c["before"] : nullptr);
      changed = true;
    }
    if (!existed && next.empty()) {
      std::error_code ec;
      if (stdfs::remove(file, ec); ec) out.failed.push_back(key + ": " + AppError::io_message(ec));
      else out.removed.push_back(key);
      continue;
    }
    if (!changed) continue;
    auto body = fs::json_file_text(next);
    if (!body.ok()) {
      out.failed.push_back(key + ": " + body.error().text());
      continue;
    }
    if (auto w = fs::write_file_atomic(file, *body); !w.ok()) out.failed.push_back(key + ": " + w.error().text());
    else out.restored.push_back(key);
  }
  return out;
}

Json to_json(const AgentChangesUndo& u) {
  return Json{{"restored", u.restored}, {"removed", u.removed}, {"kept", u.kept}, {"failed", u.failed}};
}


}  // namespace brinvel::app
