/*
 * Turns chat records into JSON and raw input into checked values for the chat service: status
 * objects, control lines, settings, permission modes, the proxy fingerprint and image blocks. The
 * functions share no state, so their order of calls is free. JSON members are added in ascending
 * key order throughout, and a new member should keep to that.
 */
#include <sys/stat.h>

#include <fstream>

#include "base/encoding.h"
#include "base/hash.h"
#include "claude_chat/session.h"
#include "database/settings.h"

namespace brinvel::claude_chat {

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
  // Reached only for a value that none of the cases names.
  return "failed";
}

Json status_json(const ClaudeStreamStatus& s) {
  // Built member by member: key order, as every JSON value this chat emits.
  Json v = Json::object();
  // A missing value is sent as null rather than left out, so readers find the same keys in each
  // status.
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

// Only these two spellings pass, after trimming and with case kept: " default " gives "default",
// while "Default" gives nullopt.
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
  // A repeated field name keeps its last value, and a field called "subtype" is replaced by the
  // argument. For set_permission_mode with mode "default", the inner object is
  // {"mode":"default","subtype":"set_permission_mode"}.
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

std::optional<std::uint64_t> parse_max_live_sessions(std::optional<std::int64_t> stored) {
  // Nothing stored, 0 and negative numbers all mean no limit; 3 gives 3.
  if (!stored || *stored < 1) return std::nullopt;
  return static_cast<std::uint64_t>(*stored);
}

std::optional<std::uint64_t> parse_idle_hibernate_minutes(std::optional<std::int64_t> stored) {
  const auto fallback = db::setting_value_of<std::int64_t>(std::nullopt, kIdleHibernateMinutes.decl());
  // Unlike the session limit, a missing or negative value falls back to the declared default, and
  // only 0 turns hibernation off: -5 gives the default, 30 gives 30.
  if (!stored || *stored < 0) stored = fallback;
  if (!stored || *stored == 0) return std::nullopt;
  return static_cast<std::uint64_t>(*stored);
}

// Names stay readable while values go only into the hash, so the fingerprint can be logged without
// showing proxy addresses or passwords. A=1 and B=2 hash "A=1;B=2" and give "A,B#sha256:" plus the
// digest. An empty map gives an empty string.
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
  // Checked before reading, so a huge file is not loaded. A file of exactly kMaxImageBytes passes.
  // In the message, 6291456 bytes show as 6.0 MB.
  if (size > kMaxImageBytes) {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
    return err("图片 " + path + " 有 " + mb + " MB，超过单图上限 5 MB");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return err("读不到图片 " + path + "：" + AppError::io_message(std::error_code(errno, std::generic_category())));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err("读不到图片 " + path + "：读取中断");
  // The type comes from the leading bytes, not the file extension. RIFF also opens other formats,
  // so WebP needs "WEBP" at offset 8 as well, hence at least 12 bytes. An empty file matches
  // nothing and is refused below.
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

}  // namespace brinvel::claude_chat
