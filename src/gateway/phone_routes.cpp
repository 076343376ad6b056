/*
 * Answers the phone's requests: activating, prompting and interrupting sessions, switching API
 * profiles, listing providers, workspaces and folders, making folders, storing uploads and
 * transcribing speech. Each route is a free function that takes a PhoneCall (database, peer, event
 * sender) and the services it needs, and returns an Answer of HTTP status and JSON; no state is
 * kept here between calls. Prompts and interrupts wait for the main window through the ChatBridge,
 * while activation only sends its event. The folder routes choose between a remote host and this
 * machine by the workspace text. Every success leaves an audit row.
 */
#include "gateway/phone_routes.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <map>

#include "gateway/event_decls.h"
#include "api_profiles/store.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/env.h"
#include "base/log.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "gateway/log_target.h"
#include "providers/registry.h"
#include "providers/tool_store.h"
#include "remote/shell.h"
#include "sessions/records.h"
#include "ssh/hosts.h"
#include "voice/asr.h"
#include "platform/workspace.h"
#include "workspace/files.h"
#include "workspace/remote_files.h"

namespace brinvel::gateway {

namespace {

// Shared by fail and by the folder routes, which add a workspace key before they answer.
Json error_json(const FailureText& text) {
  Json j = Json::object();
  j["error"] = text;
  return j;
}

Answer fail(int status, const FailureText& text) { return Answer{status, error_json(text)}; }

// A listing's reply, {"count", <key>}, audited with its count.
Answer counted(const PhoneCall& call, const char* action, const char* key, Json list) {
  call.audit(action, std::nullopt, "ok", "count=" + std::to_string(list.size()));
  Json out = Json::object();
  // Read before the move on the next line takes the rows out of list.
  out["count"] = list.size();
  out[key] = std::move(list);
  return Answer{200, out};
}

// The session of a bridge request: none with the reply already made.
std::optional<Answer> session_missing(const PhoneCall& call, const char* action, const std::string& id) {
  // A failed read answers 500 without an audit row; a session that does not exist answers 404 and
  // is audited under the caller's action. Callers return the answer as it is and go on only when
  // there is none.
  auto row = sessions::db_get_session(call.db, id);
  if (!row.ok()) return fail(500, row.error().text());
  if (!row.value()) {
    call.audit(action, id, "error", "session not found");
    return fail(404, "session not found");
  }
  return std::nullopt;
}

// Sends the event and waits for the main window's answer to it.
Answer bridged(const PhoneCall& call, ChatBridge& bridge, const char* action, const std::string& id,
               const std::function<shell::SentEvent(const std::string& req_id)>& request,
               std::chrono::milliseconds timeout, const char* reply_key) {
  // Made before the event goes out, because the event carries its req_id and the window answers to
  // that id.
  ChatBridge::Pending pending(bridge, uuid::new_v4());
  if (call.emit) call.emit(request(pending.req_id()));
  auto outcome = pending.wait(timeout);
  // The outcome's error text goes unchanged to the audit row and to the phone. The 502 tells a
  // window that did not take the request apart from a bad request or an unknown session.
  if (!outcome.delivered) {
    call.audit(action, id, "error", outcome.error);
    return fail(502, outcome.error);
  }
  call.audit(action, id, "ok", std::nullopt);
  Json j = Json::object();
  j[reply_key] = true;
  j["session_id"] = id;
  return Answer{200, j};
}

// Absent and blank both mean this machine: none, "" and "  " all give "local", so the later
// comparison with "local" holds for them too.
std::string workspace_of(const std::optional<std::string>& given) {
  std::string ws(given ? text::trim(*given) : std::string_view{});
  return ws.empty() ? std::string("local") : ws;
}

// The host of a remote workspace identifier with something after the colon.
std::optional<std::string> host_of(const std::string& ws) {
  // A result of none is what sends the folder routes down their local branch.
  return platform::WorkspaceRef::parse(ws).named_host();
}

// A null shells counts as not connected, so callers may dereference shells once this has returned
// true.
bool connected(const remote::RemoteShells* shells, const std::string& host) {
  return shells && shells->find(host) != nullptr;
}

// `name_not_utf8`: the name on disk is not UTF-8 and is shown with U+FFFD,
// which names no file: the phone is told the entry cannot be acted on.
Json dir_entry(const std::string& name, const std::string& path, bool is_dir, bool name_not_utf8 = false) {
  Json j = Json::object();
  j["isDir"] = is_dir;
  j["name"] = name;
  j["path"] = path;
  if (name_not_utf8) j["nameNotUtf8"] = true;
  return j;
}

// The parent of a path as text: none for "/" and for a single relative name.
std::optional<std::string> text_parent(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/a/b/" has become "/a/b" here and gives "/a"; "/a" has its only slash at 0 and gives "/"; "a"
  // has no slash and gives none.
  auto slash = p.rfind('/');
  if (p == "/" || slash == std::string::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return p.substr(0, slash);
}

}  // namespace

void PhoneCall::audit(const std::string& action, std::optional<std::string> target, const std::string& status,
                      std::optional<FailureText> detail) const {
  // The peer and the event sender come from the call, so a route names only the action, its
  // target, the status and a detail.
  remote_audit_write(db, emit, AuditEntry{peer, action, std::move(target), status, std::move(detail), std::nullopt});
}

// ---- session actions and the chat bridge ----------------------------------

Answer session_activate(const PhoneCall& call, const std::string& id) {
  if (auto missing = session_missing(call, "activate_session", id)) return *missing;
  // Sent only for a session that has a row; the check above has already answered for the rest.
  if (call.emit) call.emit({kActivateSession, id});
  log::info(kLogTarget, "[remote] 已请求激活会话 " + id);
  call.audit("activate_session", id, "ok", std::nullopt);
  Json j = Json::object();
  // Only the request is confirmed: nothing here waits for the window, unlike session_prompt.
  j["action"] = "activate-requested";
  j["session_id"] = id;
  return Answer{200, j};
}

Answer session_prompt(const PhoneCall& call, ChatBridge& bridge, const std::string& id, const std::string& text_in,
                      bool submit, std::chrono::milliseconds timeout) {
  // Tested before the session is looked up, so blank text is refused with 400 even when the id is
  // unknown, and costs no database read.
  if (text::trim(text_in).empty()) {
    call.audit("session_prompt", id, "error", "empty text");
    return fail(400, "text 不能为空");
  }
  if (auto missing = session_missing(call, "session_prompt", id)) return *missing;
  // The text as typed, spaces included.
  auto request = [&](const std::string& req_id) {
    return shell::SentEvent(kChatBridgeSend, {req_id, id, submit, text_in});
  };
  // The request lambda captures by reference, which holds because bridged calls it before it
  // returns.
  return bridged(call, bridge, "session_prompt", id, request, timeout, "delivered");
}

Answer session_interrupt(const PhoneCall& call, ChatBridge& bridge, const std::string& id,
                         std::chrono::milliseconds timeout) {
  if (auto missing = session_missing(call, "session_interrupt", id)) return *missing;
  auto request = [&](const std::string& req_id) { return shell::SentEvent(kChatBridgeInterrupt, {req_id, id}); };
  // The same path as a prompt with another event and reply key: success answers "interrupted":
  // true beside the session's id.
  return bridged(call, bridge, "session_interrupt", id, request, timeout, "interrupted");
}

// ---- API profiles and agents ------------------------------------------------

const PhoneProfileAgent* phone_profile_agent(std::string_view tool) {
  // The loop variable must stay a reference: the returned pointer points into the table, and one
  // to a copy would dangle.
  for (const auto& row : kPhoneProfileAgents)
    if (row.agent->id == tool) return &row;
  return nullptr;
}

Answer switch_api_profile(const PhoneCall& call, const ProfileSwitch& apply, const std::string& tool,
                          const std::optional<std::string>& id) {
  // Records one text and answers with another, so the log can keep a short reason where the phone
  // gets a full sentence.
  auto refuse = [&](int status, const FailureText& detail, const FailureText& text) {
    call.audit("switch_api_profile", tool, "error", detail);
    return fail(status, text);
  };
  const PhoneProfileAgent* agent = phone_profile_agent(tool);
  // An unknown tool and one that is listed but not switchable get the same refusal.
  if (!agent || !agent->switchable)
    return refuse(400, "invalid tool", "tool 必须是 claude-code / codex / gemini / opencode");
  // The name reported when no id is given, which asks for the agent's default; a profile found
  // below replaces it.
  std::string name = "(默认)";
  if (id) {
    auto found = api_profiles::get_api_profile_by_id(call.db, *id);
    if (!found.ok()) return fail(500, found.error().text());
    if (!found.value()) return fail(400, "档案不存在");
    const auto& p = *found.value();
    // Without this check a profile made for one agent could be handed to apply under another
    // agent's name.
    if (p.tool_id != tool) return refuse(400, "tool_id mismatch", "档案与 tool 不匹配");
    // Restoring a login means rewriting whole credential files: the desktop's to do.
    if (p.auth_type == "oauth") {
      // Written out instead of going through refuse, because this body carries a code beside the
      // error text, by which the phone can tell this case from other failures.
      call.audit("switch_api_profile", tool, "error", "oauth profile not allowed remotely");
      Json j = Json::object();
      j["code"] = "OAUTH_REMOTE_FORBIDDEN";
      j["error"] = "OAuth 档案的切换需在桌面端进行（涉及凭证文件整段还原）";
      return Answer{403, j};
    }
    name = p.name;
  } else if (agent->default_is_desktops) {
    // Reached only without an id. For such an agent default_is_desktops is itself the reason, used
    // for both the audit row and the reply.
    return refuse(500, agent->default_is_desktops, agent->default_is_desktops);
  }
  // An empty apply cannot be called. It is tested after the profile checks, so a wrong id is still
  // reported as a wrong id.
  if (!apply) return refuse(500, "档案切换不可用", "档案切换不可用");
  if (auto s = apply(tool, id); !s.ok()) return refuse(500, s.error().text(), s.error().text());
  call.audit("switch_api_profile", tool, "ok", "active=" + name);
  Json j = Json::object();
  // After a switch to the default, active_id is null and active_name is "(默认)".
  j["active_id"] = id ? Json(*id) : Json(nullptr);
  j["active_name"] = name;
  j["tool"] = tool;
  return Answer{200, j};
}

Answer list_providers(const PhoneCall& call, const providers::ProviderRegistry* registry,
                      providers::ToolStore* store) {
  // Recorded versions by tool id. Empty ones are left out, so they look like tools with no record;
  // a null store or a failed read leaves the map empty and the listing still goes ahead.
  std::map<std::string, std::string> versions;
  if (store)
    if (auto rows = store->db_list_cli_tools(); rows.ok())
      for (const auto& r : rows.value())
        if (r.version && !r.version->empty()) versions[r.id] = *r.version;
  Json list = Json::array();
  // A null registry gives an empty list and a count of 0, not an error.
  if (registry)
    for (const auto& p : registry->list()) {
      auto v = versions.find(p->id());
      // From the recorded versions only: a phone's read never starts the agents.
      auto d = providers::ProviderRegistry::to_detection_result(
          *p, v == versions.end() ? std::nullopt : std::optional<std::string>(v->second));
      // A provider shows as enabled unless the store says otherwise; a null store or a failed read
      // does not turn it off.
      bool enabled = true;
      if (store)
        if (auto e = store->db_cli_tool_enabled(d.id); e.ok()) enabled = e.value();
      Json j = Json::object();
      j["defaultModel"] = d.default_model;
      j["displayName"] = d.display_name;
      j["id"] = d.id;
      j["isEnabled"] = enabled;
      j["isInstalled"] = d.is_installed;
      j["version"] = d.version ? Json(*d.version) : Json(nullptr);
      list.push_back(j);
    }
  return counted(call, "list_providers", "providers", std::move(list));
}

// ---- folders ------------------------------------------------------------------

Answer fs_recent(const PhoneCall& call, const std::optional<std::string>& workspace) {
  const std::string ws = workspace_of(workspace);
  auto rows = sessions::db_list_recent_projects(call.db, ws);
  if (!rows.ok()) return fail(500, rows.error().text());
  Json list = Json::array();
  for (const auto& p : rows.value()) {
    Json j = Json::object();
    j["last_used"] = p.last_used;
    j["path"] = p.path;
    j["use_count"] = p.use_count;
    list.push_back(j);
  }
  // Audited here and not through counted, because both the audit row and the reply also carry the
  // workspace.
  call.audit("fs_list_recent", std::nullopt, "ok", "ws=" + ws + " n=" + std::to_string(list.size()));
  Json out = Json::object();
  out["count"] = list.size();
  out["projects"] = list;
  out["workspace"] = ws;
  return Answer{200, out};
}

Answer fs_workspaces(const PhoneCall& call, const remote::RemoteShells* shells) {
  Json list = Json::array();
  // This machine comes first and needs no database, so the reply has at least this row even when
  // the hosts cannot be read.
  Json local = Json::object();
  local["connected"] = true;
  local["detail"] = nullptr;
  local["id"] = "local";
  local["kind"] = "local";
  local["name"] = "本机";
  list.push_back(local);
  auto hosts = ssh::db_list_remote_hosts(call.db);
  if (!hosts.ok()) {
    log::warn("remote-fs", "[remote-fs] 读取远程主机列表失败，仅返回本机: " + hosts.error().text());
  } else {
    for (const auto& h : hosts.value()) {
      Json j = Json::object();
      j["connected"] = connected(shells, h.id);
      j["detail"] = h.username + "@" + h.hostname + ":" + std::to_string(h.port);
      // This is the text form that fs_list and fs_mkdir take back as their workspace and parse in
      // host_of, while the shells are looked up by the bare h.id. Changing one side alone would
      // break the round trip.
      j["id"] = platform::WorkspaceRef::remote(h.id).to_string();
      j["kind"] = "remote";
      j["name"] = h.alias;
      list.push_back(j);
    }
  }
  return counted(call, "fs_list_workspaces", "workspaces", std::move(list));
}

Answer fs_list(const PhoneCall& call, const remote::RemoteShells* shells, const std::optional<std::string>& workspace,
               const std::string& path) {
  const std::string ws = workspace_of(workspace);
  // Each failure below goes through here: a 400 that names the workspace. The audit row holds the
  // path as the phone gave it, where a success records the folder actually listed.
  auto failed = [&](const FailureText& why) {
    call.audit("fs_list_dir", path, "error", why + " | ws=" + ws);
    Json j = error_json(why);
    j["workspace"] = ws;
    return Answer{400, j};
  };
  std::string cwd;
  Json parent = nullptr, entries = Json::array(), roots = Json::array();
  if (auto host = host_of(ws)) {
    // Must come before the listing, which dereferences shells.
    if (!connected(shells, *host)) return failed("远程主机未连接");
    auto listing = workspace::list_remote_directory(*shells, *host, path);
    if (!listing.ok()) return failed(listing.error().text());
    cwd = listing.value().cwd;
    // Otherwise parent stays JSON null, telling the phone there is nothing above this folder to
    // open.
    if (listing.value().parent) parent = *listing.value().parent;
    for (const auto& e : listing.value().entries) entries.push_back(dir_entry(e.name, e.path, e.is_dir));
  } else {
    const auto home = env::home_dir();
    std::string p(text::trim(path));
    if (p.empty()) {
      // Only an empty path needs the home folder; a path that was given is listed even when home
      // is unknown.
      if (!home) return failed("无法定位用户主目录");
      p = home->string();
    }
    // The request's path is a folder of this machine: its `~` expanded, a FIFO or file refused.
    auto checked = check_local_path(p, PathKind::folder, true);
    if (!checked.ok()) return failed(checked.error().text());
    // From here on only the checked path is used, so cwd, parent and entries all speak of the same
    // folder.
    p = std::move(checked.value());
    auto listed = workspace::list_local_directory(p);
    if (!listed.ok()) return failed(listed.error().text());
    for (const auto& e : listed.value()) entries.push_back(dir_entry(e.name, e.path, e.is_dir, e.name_not_utf8));
    cwd = p;
    if (auto up = text_parent(p)) parent = *up;
    // The shortcuts to "/" and home are offered for "local" alone; any other workspace gets an
    // empty roots array.
    if (ws == "local") {
      roots.push_back(dir_entry("/", "/", true));
      if (home) roots.push_back(dir_entry("主目录", home->string(), true));
    }
  }
  call.audit("fs_list_dir", cwd, "ok", "ws=" + ws + " n=" + std::to_string(entries.size()));
  Json out = Json::object();
  out["cwd"] = cwd;
  out["entries"] = entries;
  out["parent"] = parent;
  out["roots"] = roots;
  out["workspace"] = ws;
  return Answer{200, out};
}

namespace {

Result<std::string> remote_mkdir(const remote::RemoteShells* shells, const std::string& host, const std::string& parent,
                                 const std::string& name) {
  // The connection and the name are both checked before any command is sent to the host; TRY
  // returns a bad name's error to fs_mkdir.
  if (!connected(shells, host)) return err(std::string("远程主机未连接"));
  TRY(workspace::validate_entry_name(name));
  auto shell = shells->find(host);
  // "--" before every name, and the new one as "./name": a name like "-rf"
  // is a folder, never an option, and "-" is not cd's previous directory.
  const std::string word = "./" + text::shell_single_quote(text::trim(name));
  // With set -e the first failing step ends the command, so the path is printed only once the
  // folder has been made and entered. The second cd is what makes $PWD the new folder's own path.
  // The run is bounded to 15 seconds and 64 KiB of output.
  TRY_ASSIGN(auto run, shell->exec_bounded("set -e; cd -- " + workspace::quote_remote_path(parent) + "; mkdir -- " +
                                               word + "; cd -- " + word + "; printf '\\nbrinvel-path:%s\\0' \"$PWD\"",
                                           std::chrono::seconds(15), 64 * 1024));
  // The host's own message is preferred; the exit status is reported only when stderr is blank.
  if (run.status != 0) {
    std::string e(text::trim(run.err));
    if (!e.empty()) return err(e);
    return err("远端创建目录失败（exit=" + std::to_string(run.status) + "）");
  }
  // The path runs from its mark to its NUL: a newline is a character of a
  // name like any other, and whatever a login script printed comes before.
  constexpr std::string_view kMark = "\nbrinvel-path:";
  // Searched from the back. For "hello\nbrinvel-path:/srv/new\0", end is the NUL, mark is the
  // newline before the marker, and the text between them is "/srv/new". No NUL, no marker or
  // nothing between them is an error.
  auto end = run.out.rfind('\0');
  auto mark = end == std::string::npos ? std::string::npos : run.out.rfind(kMark, end);
  if (mark == std::string::npos || mark + kMark.size() == end) return err(std::string("远端未返回新目录路径"));
  return run.out.substr(mark + kMark.size(), end - mark - kMark.size());
}

}  // namespace

Answer fs_mkdir(const PhoneCall& call, const remote::RemoteShells* shells, const std::string& parent,
                const std::string& name, const std::optional<std::string>& workspace) {
  const std::string ws = workspace_of(workspace);
  // Remote and local creation end in one Result, so the failure and success replies below are each
  // written once for both.
  auto made = [&]() -> Result<std::string> {
    if (auto host = host_of(ws)) return remote_mkdir(shells, *host, parent, name);
    // The parent passes the same check as a folder listed by fs_list, and the new folder is made
    // under the path that check returns.
    TRY_ASSIGN(auto folder, check_local_path(parent, PathKind::folder, true));
    return workspace::create_local_directory(folder, name);
  }();
  if (!made.ok()) {
    const FailureText why = made.error().text();
    // No folder exists to name, so the row's target is the parent that was asked for; a success
    // records the new path.
    call.audit("fs_mkdir", parent, "error", why + " | name=" + name + " ws=" + ws);
    Json j = error_json(why);
    j["workspace"] = ws;
    return Answer{400, j};
  }
  log::info("remote-fs", "[remote-fs] 新建目录 ws=" + ws + " path=" + made.value());
  call.audit("fs_mkdir", made.value(), "ok", ws);
  Json out = Json::object();
  out["path"] = made.value();
  out["workspace"] = ws;
  return Answer{200, out};
}

// ---- uploads and speech -------------------------------------------------------------

Answer upload(const PhoneCall& call, const std::filesystem::path& data_dir, const std::string& filename,
              const std::string& mime, const std::string& content_base64) {
  namespace fs = std::filesystem;
  if (content_base64.empty()) return fail(400, "content_base64 不能为空");
  auto bytes = encoding::base64_decode(content_base64);
  if (!bytes.ok()) return fail(400, "base64 解码失败: " + bytes.error().text());
  // The limit applies to the decoded bytes, not to the text, which is about a third longer: base64
  // spends 4 characters on 3 bytes.
  if (bytes.value().size() > kUploadLimit)
    return fail(413, "文件超过 " + std::to_string(kUploadLimit / (1024 * 1024)) + " MB 上限");
  // With an empty data_dir the path below would be relative and land in the process's working
  // directory.
  if (data_dir.empty()) return fail(500, "无法解析 app_data_dir: 数据目录未知");
  const std::time_t now = std::time(nullptr);  // one reading for the folder and the name
  const fs::path dir = data_dir / "mobile-uploads" / time_text::local(now, "%Y%m%d");
  std::error_code ec;
  // A folder that already exists sets no error, so later uploads of the same day pass.
  fs::create_directories(dir, ec);
  if (ec) return fail(500, "创建目录失败: " + AppError::io_message(ec));
  // The cleaned name holds no separator: the file always lands in the day's
  // folder, under a name the file system takes (NAME_MAX, 255 bytes).
  const std::string prefix = time_text::local(now, "%H%M%S") + "-" + uuid::new_v4().substr(0, 8) + "-";
  // The prefix takes 6 + 1 + 8 + 1 = 16 bytes, as in "142305-1a2b3c4d-", which leaves 239 for the
  // cleaned name. Its uuid part keeps apart two files of the same name that arrive within one
  // second.
  const std::string stored = prefix + clean_upload_file_name(filename, 255 - prefix.size());
  const fs::path target = dir / stored;
  // What the phone sends is the user's: 0600 in a 0700 folder.
  for (auto d = dir; d != data_dir && d.has_parent_path(); d = d.parent_path()) ::chmod(d.c_str(), 0700);
  if (auto s = ::brinvel::fs::create_private_file(target, bytes.value()); !s.ok())
    return fail(500, "写入文件失败: " + s.error().message());
  const auto size = bytes.value().size();
  // A path on disk may not be valid UTF-8, which JSON text must be. It is converted once, so the
  // log, the event and the reply show the same text.
  const std::string path_text = text::lossy_utf8(target.string());
  call.audit("upload", stored, "ok", std::to_string(size) + " bytes \u00b7 " + mime);
  log::info(kLogTarget, "[remote-upload] 收到 " + filename + " (" + std::to_string(size) + " bytes) → " + path_text);
  // The file is already written at this point, so without an event sender the upload still
  // succeeds and only the notice to the pages is left out.
  if (call.emit)
    call.emit({kAttachmentReceived, {stored, mime, filename, path_text, size, time_text::rfc3339_local_now()}});
  Json out = Json::object();
  out["path"] = path_text;
  out["filename"] = stored;
  out["size"] = size;
  return Answer{200, out};
}

Answer transcribe(const PhoneCall& call, const std::string& audio_base64, const std::string& mime,
                  const std::optional<std::string>& language) {
  if (audio_base64.empty()) return fail(400, "audio_base64 不能为空");
  if (mime.empty()) return fail(400, "mime 不能为空");
  auto heard = voice::asr_transcribe(call.db, audio_base64, mime, language);
  if (!heard.ok()) {
    const FailureText why = heard.error().text();
    log::warn(kLogTarget, "[remote-asr] 转写失败: " + why);
    call.audit("asr_transcribe", std::nullopt, "error", why);
    return fail(500, why);
  }
  // Counts characters, not bytes. UTF-8 continuation bytes have the form 10xxxxxx and are skipped,
  // so "é" (2 bytes) adds 1 and "你好" (6 bytes) adds 2. The audit row gets this number and not the
  // recognised text.
  size_t chars = 0;
  for (unsigned char c : heard.value())
    if ((c & 0xC0) != 0x80) ++chars;
  call.audit("asr_transcribe", std::nullopt, "ok", "识别 " + std::to_string(chars) + " 字符");
  Json out = Json::object();
  out["text"] = heard.value();
  return Answer{200, out};
}

}  // namespace brinvel::gateway
