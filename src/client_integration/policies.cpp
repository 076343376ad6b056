/*
 * Turns keys of Claude Code's user settings.json into policy values and writes them back. The
 * readers start from the defaults of the policy structs and switch a feature off only when a key
 * holds the exact boolean for it. The setters share one read-modify-write helper and then answer
 * with a fresh read, so the caller gets what the file and the environment say after the edit. The
 * notice combines both readers with the danger guard check and the stored dismissed version, and
 * stays quiet when either policy cannot be read.
 */
#include "client_integration/policies.h"
#include "agents/paths.h"

#include <cstdlib>
#include <functional>
#include <system_error>

#include "agents/claude_settings.h"
#include "base/casefold.h"
#include "base/fs.h"
#include "base/text.h"
#include "claude_chat/danger_guard.h"
#include "database/settings.h"

namespace brinvel::client_integration {

namespace {

namespace stdfs = std::filesystem;

Result<Json> parse_settings(std::string_view text) { return parse_settings_document(text, "解析 JSON 失败: "); }

// A missing file reads as {}, so the policies keep their defaults, while a failed read or parse is
// an error.
Result<Json> read_settings(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return Json::object();
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读取文件失败: " + text.error().text());
  return parse_settings(*text);
}

// Claude Code rewrites settings.json itself, so the edit is a
// read-modify-write that runs again when the file changed underneath.
Status<> edit_settings(const stdfs::path& path, const std::function<void(Json&)>& change) {
  auto written = fs::update_file(path, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    Json doc = Json::object();
    if (current) {
      TRY_ASSIGN(auto parsed, parse_settings(*current));
      doc = std::move(parsed);
    }
    // Valid JSON such as [] also gets this far, and the change callbacks use string keys, which
    // need an object.
    if (!doc.is_object())
      return err(path.string() + " 的顶层不是 JSON 对象，拒绝自动修改（请先手工检查该文件）");
    // May run more than once, each time on a newly parsed document, so a change has to set or
    // erase keys outright and not build on an earlier run.
    change(doc);
    return std::optional<std::string>(fs::pretty_json(doc));
  });
  if (!written.ok()) return written.error();
  return ok_unit();
}

// A missing key or another type, such as the string "false", is neither false nor true here, so
// both helpers can answer no for the same key.
bool is_false(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && !it->get<bool>();
}
bool is_true(const Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool artifact_env_override() {
  const char* raw = std::getenv("CLAUDE_CODE_DISABLE_ARTIFACT");
  if (!raw) return false;
  // Trimming and folding come before the comparison: " False " does not override, while "1" and
  // "no" do.
  const auto v = text::fold_ascii(text::trim(raw));
  return !v.empty() && v != "0" && v != "false";
}

Result<ArtifactPolicy> read_claude_artifact_policy() {
  TRY_ASSIGN(auto path, agents::claude_settings_json_path());
  ArtifactPolicy p;
  p.settingsPath = path.string();
  // The environment wins over the file and is checked before it is read, so under an override a
  // broken settings file does not make this call fail.
  if (artifact_env_override()) {
    p.enabled = false;
    p.source = "envVar";
    p.writable = false;
    return p;
  }
  TRY_ASSIGN(auto doc, read_settings(path));
  // The two keys are tested separately: with enableArtifact true and disableArtifact true, the
  // first test fails and the second still reports artifacts as off.
  if (doc.is_object() && is_false(doc, "enableArtifact")) {
    p.enabled = false;
    p.source = "userSettings";
  } else if (doc.is_object() && is_true(doc, "disableArtifact")) {
    p.enabled = false;
    p.source = "legacyUserSettings";
  }
  return p;
}

Result<ConnectorsPolicy> read_claude_connectors_policy() {
  TRY_ASSIGN(auto path, agents::claude_settings_json_path());
  ConnectorsPolicy p;
  p.settingsPath = path.string();
  // Only presence counts, even with an empty value; it is reported beside the policy and does not
  // change `enabled`.
  p.envGatePresent = std::getenv("ENABLE_CLAUDEAI_MCP_SERVERS") != nullptr;
  TRY_ASSIGN(auto doc, read_settings(path));
  if (doc.is_object() && is_true(doc, "disableClaudeAiConnectors")) {
    p.enabled = false;
    p.source = "userSettings";
  }
  return p;
}

Result<ArtifactPolicy> set_claude_artifact_policy(bool allow) {
  TRY_ASSIGN(auto path, agents::claude_settings_json_path());
  TRY(edit_settings(path, [&](Json& doc) {
    // The older key goes in both cases: left at true, it would make the reader answer "off" even
    // after the user allowed artifacts. Allowing is stored as the absence of both keys, which
    // brings the source back to "default".
    doc.erase("disableArtifact");
    if (allow) doc.erase("enableArtifact");
    else doc["enableArtifact"] = false;
  }));
  return read_claude_artifact_policy();
}

Result<ConnectorsPolicy> set_claude_connectors_policy(bool allow) {
  TRY_ASSIGN(auto path, agents::claude_settings_json_path());
  TRY(edit_settings(path, [&](Json& doc) {
    // Allowing removes the key instead of writing false, so the reader falls back to its defaults.
    if (allow) doc.erase("disableClaudeAiConnectors");
    else doc["disableClaudeAiConnectors"] = true;
  }));
  return read_claude_connectors_policy();
}

BehaviorNotice get_claude_behavior_notice(const db::Database& db) {
  BehaviorNotice n;
  auto artifact = read_claude_artifact_policy();
  auto connectors = read_claude_connectors_policy();
  if (!artifact.ok() || !connectors.ok()) return n;
  // Any source but the default means the switch was already decided by the user or the
  // environment, so there is nothing left to point at.
  if (artifact->source != "default" || connectors->source == "userSettings") return n;
  if (auto dir = agents::claude_config_dir(); dir.ok() && claude_chat::danger_guard_installed(*dir)) return n;
  auto dismissed = db::read_setting(db.conn, kBehaviorNoticeSetting);
  // A failed read, no stored value or another version all count as not dismissed; only a stored
  // "1" silences notice version "1".
  n.shouldPrompt = !(dismissed.ok() && *dismissed == std::optional<std::string>(kBehaviorNoticeVersion));
  return n;
}

Status<> dismiss_claude_behavior_notice(const db::Database& db, const std::string& version) {
  // Stores the caller's version as given, so the notice stays closed only if it equals
  // kBehaviorNoticeVersion.
  return db::write_setting(db, kBehaviorNoticeSetting, version);
}

}  // namespace brinvel::client_integration
