/*
 * Builds the JSON answer that shows a stored session on a phone. session_messages finds the
 * session's row, then gets its transcript from the connected host or from the local disk. The same
 * transcript yields two views: history_json writes the plain chain of messages and mobile_messages
 * the chat blocks. transcript_reply trims each view on its own and joins them. A session whose
 * transcript cannot be found gets a 200 with an explanatory note, whereas database errors and
 * failed local lookups or history reads give 500.
 */
#include "gateway/session_messages.h"

#include <fstream>

#include "agents/paths.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/workspace.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/store_common.h"
#include "providers/utils.h"
#include "sessions/records.h"
#include "sessions/remote.h"

namespace brinvel::gateway {

namespace {

namespace claude = providers::claude;

// An empty conversation with its reason, sent as 200 so that the phone can show the note as an
// ordinary result. It carries no count and no blocks_messages.
Answer note(const std::string& id, const char* text) {
  Json j = Json::object();
  j["messages"] = Json::array();
  j["note"] = text;
  j["session_id"] = id;
  return Answer{200, j};
}

Json history_json(const std::vector<claude::SessionMessage>& list) {
  Json out = Json::array();
  for (const auto& m : list) {
    Json j = Json::object();
    j["content"] = m.content;
    // The parts key appears only for messages that have parts, next to the content. A part of kind
    // "text" carries its text; other kinds carry a media type and a path.
    if (m.parts) {
      Json parts = Json::array();
      for (const auto& p : *m.parts) {
        Json part = Json::object();
        part["kind"] = p.kind;
        if (p.kind == "text") {
          part["text"] = p.text;
        } else {
          part["media_type"] = p.media_type;
          part["path"] = p.path;
        }
        parts.push_back(part);
      }
      j["parts"] = parts;
    }
    j["role"] = m.role;
    j["timestamp"] = m.timestamp ? Json(*m.timestamp) : Json(nullptr);
    out.push_back(j);
  }
  return out;
}

// Compares the whole trimmed text, so a message that merely quotes the notice is not taken for
// one.
bool interruption(const std::string& text) {
  auto t = text::trim(text);
  return t == "[Request interrupted by user]" || t == "[Request interrupted by user for tool use]";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (auto piece : text::split(text, '\n')) {
    // Drops the carriage return of a Windows line end, as the local file loop in session_messages
    // does.
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.emplace_back(piece);
  }
  return lines;
}

// Requires claude_session_id to be set, since it is dereferenced unchecked; session_messages
// returns earlier when it is missing.
Answer transcript_reply(const sessions::Session& s, Json history, Json chat) {
  Json j = Json::object();
  j["blocks_messages"] = trim_to_last_clear(chat, true);
  j["claude_session_id"] = *s.claude_session_id;
  history = trim_to_last_clear(history, false);
  // Counted after the trim and before the move, so it matches the messages sent. It counts the
  // plain history, not the blocks.
  j["count"] = history.size();
  j["messages"] = std::move(history);
  j["project_path"] = s.project_path.value_or("");
  j["session_id"] = s.id;
  return Answer{200, j};
}

}  // namespace

// Maps the stored block types to the phone's names, such as toolUse to tool_use. Blocks of other
// types are skipped, and a message left with no blocks is dropped, which is also how a lone
// interruption notice disappears.
Json mobile_messages(const std::vector<sessions::ChatHistoryMessage>& history) {
  Json out = Json::array();
  for (const auto& m : history) {
    Json blocks = Json::array();
    for (const auto& b : m.blocks) {
      const std::string type = b.value("type", "");
      Json k = Json::object();
      if (type == "text") {
        // An interruption notice is the agent's bookkeeping, not a message.
        if (m.role == "assistant" && m.blocks.size() == 1 && interruption(b.value("text", ""))) continue;
        k["text"] = b.value("text", "");
        k["type"] = "text";
      } else if (type == "toolUse") {
        k["input"] = b.contains("input") ? b["input"] : Json(nullptr);
        k["name"] = b.value("name", "tool");
        k["type"] = "tool_use";
      } else if (type == "toolResult") {
        // Counted in characters, not bytes, so a cut cannot split a multi-byte one. A result of
        // 2000 characters stays whole; one of 2500 keeps its first 2000 and gains a notice naming
        // the limit.
        std::string t = b.value("text", "");
        if (providers::char_count(t) > kPhoneToolResultChars)
          t = std::string(providers::take_chars(t, kPhoneToolResultChars)) + "\n\n…[已截断，超过 " +
              std::to_string(kPhoneToolResultChars) + " 字符]";
        k["is_error"] = b.value("isError", false);
        k["text"] = t;
        k["type"] = "tool_result";
      } else {
        continue;
      }
      blocks.push_back(std::move(k));
    }
    if (blocks.empty()) continue;
    Json j = Json::object();
    j["blocks"] = std::move(blocks);
    j["role"] = m.role;
    j["timestamp"] = m.timestamp ? Json(*m.timestamp) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

// Only system messages can be markers, so a user quoting the separator does not cut the list. With
// blocks set, the separator is sought in the text blocks that mobile_messages produced, otherwise
// in content.
Json trim_to_last_clear(const Json& messages, bool blocks) {
  auto is_clear = [&](const Json& m) {
    if (m.value("role", "") != "system") return false;
    if (!blocks) return m.value("content", "").find(claude::kCompactionSeparator) != std::string::npos;
    for (const auto& b : m.value("blocks", Json::array()))
      if (b.value("type", "") == "text" && b.value("text", "").find(claude::kCompactionSeparator) != std::string::npos) return true;
    return false;
  };
  // Searches from the end and keeps the marker itself: with markers at 1 and 3 in a list of five,
  // messages 3 and 4 remain. The test comes before the decrement takes effect in the body, so an
  // empty list is never indexed.
  for (size_t i = messages.size(); i-- > 0;)
    if (is_clear(messages[i])) {
      Json out = Json::array();
      for (size_t k = i; k < messages.size(); ++k) out.push_back(messages[k]);
      return out;
    }
  return messages;
}

// hosts may be null; a session on a remote host then answers as not connected.
Answer session_messages(const db::Database& db, const sessions::RemoteHosts* hosts, const std::string& id) {
  auto row = sessions::db_get_session(db, id);
  if (!row.ok()) return Answer{500, Json{{"error", row.error().text()}}};
  if (!row.value()) return Answer{404, Json{{"error", "session not found"}}};
  const auto& s = *row.value();
  if (!s.claude_session_id) return note(id, "session has no claude_session_id");
  if (!s.project_path || s.project_path->empty()) return note(id, "session has no project_path");
  const std::string& sid = *s.claude_session_id;
  const std::string& project = *s.project_path;
  const std::string& ws = s.workspace_id;

  if (const auto where = platform::WorkspaceRef::parse(ws); where.is_remote()) {
    const std::string& host = where.host();
    auto library = hosts ? hosts->session_library(host) : nullptr;
    if (!library) return note(id, "remote host not connected");
    auto text_in = library->read_claude_transcript(project, sid);
    std::optional<FailureText> why;
    // The first reason found wins, and the size is tested before the UTF-8 scan. Exactly 8 MiB
    // (8388608 bytes) still passes.
    if (!text_in.ok()) why = text_in.error().text();
    else if (text_in.value().size() > kRemoteTranscriptLimit) why = "larger than 8 MiB";
    else if (!text::is_valid_utf8(text_in.value())) why = "stream did not contain valid UTF-8";
    if (why) {
      log::debug("remote", "[remote] 读远端会话 JSONL 失败 host=" + host +
                               " dir=" + claude::encode_claude_project_dir(project) + " file=" + sid + ".jsonl: " + *why);
      // The phone gets one note for all three reasons; the precise one is written to the debug log
      // only.
      return note(id, "remote jsonl not found");
    }
    // Both views are built from the same lines, so they describe the same state of the transcript.
    const auto lines = split_lines(text_in.value());
    return transcript_reply(s, history_json(claude::chain_messages_from_lines(lines)),
                            mobile_messages(sessions::chat_history_from_lines(lines)));
  }

  // The id becomes part of a file name: only a plain name is looked up.
  if (!providers::is_safe_session_id(sid)) return note(id, "jsonl file not found");
  auto config = agents::claude_config_dir();
  if (!config.ok()) return note(id, "jsonl file not found");
  auto file = claude::find_session_jsonl(config.value() / "projects", project, sid);
  // A failed search is a 500, while a search that finds no file is an ordinary note.
  if (!file.ok()) return Answer{500, Json{{"error", file.error().text()}}};
  if (!file.value()) return note(id, "jsonl file not found");
  auto history = claude::read_claude_chain_messages(*file.value());
  if (!history.ok()) return Answer{500, Json{{"error", history.error().text()}}};
  // The chat view reads the file again; a failure there leaves it empty.
  Json chat = Json::array();
  // Opened in binary so that line ends arrive unchanged on every platform; getline removes the
  // newline and the loop removes a carriage return.
  std::ifstream in(*file.value(), std::ios::binary);
  if (in) {
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    // Reaching the end also sets the fail state, so only bad() tells a real read error. After one,
    // the chat stays empty instead of showing half a conversation.
    if (!in.bad()) chat = mobile_messages(sessions::chat_history_from_lines(lines));
  }
  return transcript_reply(s, history_json(history.value()), std::move(chat));
}

}  // namespace brinvel::gateway
