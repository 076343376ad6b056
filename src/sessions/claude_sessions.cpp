/*
 * Reads and maintains the JSONL transcripts under the `projects` folder of the Claude
 * configuration directory. Readers check the session id, locate the file, work out which records
 * belong to the active chain, and turn those into prompts, messages or display blocks;
 * conversations continued after a clear are joined across several transcripts, with the database
 * archive as fallback. A separate recorder log links app sessions to Claude sessions. Files the
 * agent may be writing at the same time are changed by a single append or by an atomic replacement
 * that first checks for changes.
 */
#include "sessions/claude_sessions.h"
#include "agents/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/json_access.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/workspace.h"
#include "providers/enhanced_path.h"
#include "providers/utils.h"
#include "sessions/records.h"
#include "sessions/util.h"

namespace brinvel::sessions {

namespace claude = providers::claude;

namespace {

// The code must be read before any other system call can overwrite `errno`, which is why the
// writers below save it before closing.
std::string errno_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }

// A missing or non-string type gives an empty string, which matches none of the type tests, so
// such records drop out without a special case.
std::string type_of(const Json& r) {
  auto* t = str_member(r, "type");
  return t ? *t : std::string();
}

std::optional<std::string> ts_of(const Json& r) {
  if (auto* t = str_member(r, "timestamp")) return *t;
  return std::nullopt;
}

// message.content, else the record's content.
const Json* message_content(const Json& r) {
  if (!r.is_object()) return nullptr;
  auto m = r.find("message");
  // A `message` that is not an object, or that has no `content`, falls through to the record's own
  // `content` instead of giving up.
  if (m != r.end() && m->is_object()) {
    auto c = m->find("content");
    if (c != m->end()) return &*c;
  }
  auto c = r.find("content");
  if (c != r.end()) return &*c;
  return nullptr;
}

// Without a chain nothing is filtered. With one, only records whose uuid lies outside it are
// refused; a record that has no uuid cannot be placed and passes.
bool passes(const Json& r, const claude::ActiveChain& chain) {
  if (!chain) return true;
  auto* uuid = str_member(r, "uuid");
  return !uuid || chain->count(*uuid) > 0;
}

// The file's lines; those over the reader's bound are passed over, and
// counted into `skipped` when given.
Result<std::vector<std::string>> read_lines(const stdfs::path& p, std::uint64_t* skipped = nullptr) {
  auto reader = providers::LineReader::open(p);
  if (!reader.ok()) return err(reader.error().message());
  std::vector<std::string> lines;
  std::string line;
  while (reader->next(line)) lines.push_back(line);
  // A read error shows up only once the loop has ended, so it is tested here; the lines gathered
  // so far are then discarded rather than returned as a short file.
  if (reader->failed()) return err(std::string("读取 JSONL 失败"));
  // Adds to the counter instead of setting it, so one counter can run over all transcripts of a
  // chain.
  if (skipped) *skipped += reader->skipped_lines();
  return lines;
}

Result<stdfs::path> projects_dir() {
  TRY_ASSIGN(auto home, require_claude_home());
  return home / "projects";
}

// Only images are counted: the parts text, image, image give "[Image #1] [Image #2]". Without
// images the result is empty.
std::string image_placeholders(const std::vector<claude::SessionMessagePart>& parts) {
  std::string out;
  int n = 0;
  for (const auto& p : parts) {
    if (p.kind != "image") continue;
    if (n) out += " ";
    out += "[Image #" + std::to_string(++n) + "]";
  }
  return out;
}

// Matches the whole trimmed text, so a prompt that merely quotes the phrase is not taken for an
// interruption.
bool is_interruption_text(std::string_view t) {
  auto s = text::trim(t);
  return s == "[Request interrupted by user]" || s == "[Request interrupted by user for tool use]";
}

}  // namespace

Result<stdfs::path> require_claude_home() {
  auto dir = claude::claude_config_dir_checked();
  if (!dir.ok()) return err(dir.error().text());
  return *dir;
}

// A session without a transcript is a successful `false`; errors are left for a refused id, a
// missing home or a failed lookup.
Result<bool> check_claude_session_exists_local(const std::string& project_path,
                                                            const std::string& session_id) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto projects, projects_dir());
  TRY_ASSIGN(auto file, claude::find_session_jsonl(projects, project_path, session_id));
  return file.has_value();
}

// ---- prompts, messages, title -------------------------------------------------------

Result<std::vector<SessionMessage>> list_session_prompts(const std::string& project_path,
                                                                      const std::string& session_id,
                                                                      std::optional<std::uint64_t> limit) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto projects, projects_dir());
  TRY_ASSIGN(auto file, claude::find_session_jsonl(projects, project_path, session_id));
  std::vector<SessionMessage> out;
  // No transcript means no prompts, not an error.
  if (!file) return out;
  claude::ActiveChain chain;
  {
    // The file is read twice. Whether a record is on the active chain is known only after all
    // records have been linked, so the chain must be complete before the first line is judged.
    std::ifstream in(*file, std::ios::binary);
    // A failed stream open need not set `errno`; ENOENT then stands in, so the message never reads
    // as success.
    if (!in) return err(errno_text(errno ? errno : ENOENT));
    chain = claude::build_session_chain(claude::parse_claude_jsonl_reader(in, false));
  }
  TRY_ASSIGN(auto lines, read_lines(*file));
  for (const auto& line : lines) {
    auto j = providers::parse_json_line(line);
    if (!j || !j->is_object() || !passes(*j, chain)) continue;
    auto t = type_of(*j);
    // Both spellings of the user's type are accepted; the output below uses "human" for either.
    if (t != "human" && t != "user") continue;
    if (claude::is_skipped_prompt(*j)) continue;
    const Json* c = message_content(*j);
    if (!c) continue;
    std::string body;
    if (c->is_string()) {
      body = c->get<std::string>();
    } else if (c->is_array()) {
      // Tool results are stored in user records too, but nobody typed them, so the whole record is
      // left out of the prompts.
      if (claude::holds_tool_result(*j)) continue;
      auto texts = claude::text_block_texts(*c);
      // Blocks are joined by newlines: "a" and "b" become "a\nb".
      for (size_t i = 0; i < texts.size(); ++i) body += (i ? "\n" : "") + texts[i];
    } else {
      continue;
    }
    // Trimmed before, so that leading blanks do not hide a command tag, and again after, since the
    // title taken from it may have blanks of its own. What ends up empty is no prompt.
    auto titled = std::string(text::trim(claude::command_tag_title(text::trim(body))));
    if (titled.empty() || text::starts_with(titled, "<local-command-stdout>")) continue;
    out.push_back({"human", titled, ts_of(*j), std::nullopt});
  }
  // Reversal has to come before the cut so that the limit keeps the newest prompts: a, b, c with
  // limit 2 gives c, b. A limit of 0 gives an empty list.
  std::reverse(out.begin(), out.end());
  if (limit && out.size() > *limit) out.resize(static_cast<size_t>(*limit));
  return out;
}

Result<std::vector<SessionMessage>> read_session_messages_local(const db::Database& db,
                                                                             const std::string& project_path,
                                                                             const std::string& session_id) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto projects, projects_dir());
  return read_session_messages_in(db, projects, project_path, session_id);
}

Result<std::vector<SessionMessage>> read_session_messages_in(const db::Database& db, const stdfs::path& projects,
                                                             const std::string& project_path,
                                                             const std::string& session_id) {
  // Repeated although the local wrapper has checked, because this function can also be called
  // directly with another projects folder.
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto chain, resolve_clear_chain(db, projects, project_path, session_id));
  TRY_ASSIGN(auto merged, collect_chain_messages(db, chain, projects, project_path));
  // The list is a member of a local, which `return` alone would copy; the move avoids copying the
  // whole conversation.
  return std::move(merged.messages);
}

Result<std::vector<SessionMessage>> read_conversation_local(const db::Database& db, const std::string& project_path,
                                                            const std::string& session_id) {
  TRY(check_session_id(session_id));
  // Without Claude Code's directory the archive may still hold the conversation.
  TRY_ASSIGN(auto home, agents::claude_config_dir());
  // The folder need not exist. The path is only the place to look, and the gathering step returns
  // its result directly, so no failure of that step reaches the caller as an error.
  const auto projects = home / "projects";
  TRY_ASSIGN(auto chain, resolve_clear_chain(db, projects, project_path, session_id));
  return std::move(gather_chain_messages(db, chain, projects, project_path).messages);
}

Result<std::optional<std::string>> get_claude_session_title_local(const std::string& project_path,
                                                                               const std::string& session_id) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto projects, projects_dir());
  TRY_ASSIGN(auto file, claude::find_session_jsonl(projects, project_path, session_id));
  if (!file) return std::optional<std::string>{};
  std::error_code ec;
  auto size = stdfs::file_size(*file, ec);
  if (ec) return err(AppError::io_message(ec));
  std::string tail;
  // An empty file leaves `tail` empty; no title is found in it and the first-prompt fallback
  // decides.
  if (size != 0) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) return err(errno_text(errno ? errno : ENOENT));
    // Only the last 65536 bytes are searched for titles. A file of 70000 bytes is read from offset
    // 4464, one of 1000 bytes from 0.
    std::uintmax_t offset = size > 65536 ? size - 65536 : 0;
    in.seekg(static_cast<std::streamoff>(offset));
    tail.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return err(std::string("读取会话文件失败"));
  }
  const auto path = *file;
  // Passed as a function because finding the first prompt means opening the file again, which a
  // custom title makes unnecessary. Capturing `path` by reference is valid since the function is
  // called before this one returns.
  return claude_title_from(tail, [&path]() -> Result<std::optional<std::string>> {
    TRY_ASSIGN(auto first, claude::first_user_prompt_of_file(path));
    return first;
  });
}

Result<std::optional<std::string>> claude_title_from(
    std::string_view tail, const std::function<Result<std::optional<std::string>>()>& first_prompt) {
  // The window may start inside a character; that first line never parses and is dropped.
  auto titles = claude::session_title_from_entry(text::lossy_utf8(tail));
  // A custom title wins outright, whatever its language, and the first prompt is not read.
  if (titles.custom_title) return titles.custom_title;
  // The AI title goes before the summary, but neither is final: a candidate without CJK characters
  // gives way to a first prompt that has them. "Fix login" with the prompt "修复登录" yields the
  // prompt; with the prompt "please fix login" the candidate stays.
  auto candidate = titles.ai_title ? titles.ai_title : titles.summary;
  if (candidate) {
    if (claude::contains_cjk(*candidate)) return candidate;
    TRY_ASSIGN(auto first, first_prompt());
    if (first && claude::contains_cjk(*first)) return first;
    return candidate;
  }
  return first_prompt();
}

// ---- chat history ------------------------------------------------------------------

Json to_json(const ChatHistoryMessage& m) {
  Json j = Json::object();
  j["role"] = m.role;
  // The key is always written, as null when there is no time; `parts`, by contrast, appears only
  // when set.
  j["timestamp"] = m.timestamp ? Json(*m.timestamp) : Json(nullptr);
  j["blocks"] = m.blocks;
  if (m.parts) {
    // A throwaway message carries the parts through the existing serializer, so they have the same
    // JSON shape here as in the plain message listing.
    claude::SessionMessage probe{"", "", std::nullopt, m.parts};
    j["parts"] = claude::to_json(probe)["parts"];
  }
  return j;
}

Json to_json(const std::vector<ChatHistoryMessage>& list) {
  Json out = Json::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

// Turns message content into display blocks. A string gives at most one text block, an array gives
// one block per known element, and other JSON gives none. Elements of unknown type are dropped, as
// is blank text or thinking, so an empty result means there is nothing to show.
Json chat_history_blocks_from_content(const Json& content) {
  Json blocks = Json::array();
  if (content.is_string()) {
    // Trimming only decides whether there is text; the block keeps the original spacing.
    if (!text::trim(content.get_ref<const std::string&>()).empty())
      blocks.push_back(Json{{"type", "text"}, {"text", content}});
    return blocks;
  }
  if (!content.is_array()) return blocks;
  for (const auto& el : content) {
    auto* type = str_member(el, "type");
    if (!type) continue;
    if (*type == "text") {
      auto* t = str_member(el, "text");
      if (t && !text::trim(*t).empty()) blocks.push_back(Json{{"type", "text"}, {"text", *t}});
    } else if (*type == "thinking") {
      // The text moves from the key `thinking` to `text`, so both kinds of prose block are read
      // the same way.
      auto* t = str_member(el, "thinking");
      if (t && !text::trim(*t).empty()) blocks.push_back(Json{{"type", "thinking"}, {"text", *t}});
    } else if (*type == "tool_use") {
      auto* id = str_member(el, "id");
      auto* name = str_member(el, "name");
      auto input = el.find("input");
      Json b = Json::object();
      b["type"] = "toolUse";
      // A tool call is kept even when incomplete: a missing id becomes an empty string, a missing
      // name "tool" and a missing input null.
      b["id"] = id ? *id : std::string();
      b["name"] = name ? *name : std::string("tool");
      b["input"] = input != el.end() ? *input : Json(nullptr);
      blocks.push_back(std::move(b));
    } else if (*type == "tool_result") {
      auto* id = str_member(el, "tool_use_id");
      auto is_error = el.find("is_error");
      std::string body;
      if (auto c = el.find("content"); c != el.end()) {
        // The helper reads `content` from a message object, so the bare value is wrapped in one;
        // this way string and array results take the same path.
        Json holder = Json::object();
        holder["content"] = *c;
        body = claude::claude_message_content(holder).value_or("");
      }
      // Counted and cut in characters rather than bytes, so no multibyte character is split. The
      // notice is appended after the cut, so a shortened text is slightly longer than the limit.
      if (providers::char_count(body) > kToolResultCharLimit)
        body = std::string(providers::take_chars(body, kToolResultCharLimit)) + "\n\n…[已截断，超过 " +
               std::to_string(kToolResultCharLimit) + " 字符]";
      Json b = Json::object();
      b["type"] = "toolResult";
      b["toolUseId"] = id ? *id : std::string();
      b["text"] = body;
      // Only a JSON `true` marks an error; an absent flag or one of another type counts as
      // success.
      b["isError"] = is_error != el.end() && is_error->is_boolean() && is_error->get<bool>();
      blocks.push_back(std::move(b));
    }
  }
  return blocks;
}

namespace {

Json text_blocks(std::string_view text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

}  // namespace

std::vector<ChatHistoryMessage> chat_history_from_lines(const std::vector<std::string>& lines) {
  // A tally of its own for a single transcript, with its note at the end. When several transcripts
  // are joined, the caller shares one tally and writes the note once.
  providers::RecordTally tally(claude::transcript_layout());
  auto out = chat_history_tallied(lines, tally);
  if (auto note = tally.note_text()) out.push_back({"system", std::nullopt, text_blocks(*note), std::nullopt});
  return out;
}

std::vector<ChatHistoryMessage> chat_history_tallied(const std::vector<std::string>& lines,
                                                     providers::RecordTally& tally) {
  // Built from the very lines that are walked below, so the chain and the records cannot come from
  // different states of the file.
  auto chain = claude::build_session_chain(claude::parse_claude_jsonl_line(lines));
  std::vector<ChatHistoryMessage> out;
  for (const auto& line : lines) {
    auto j = providers::parse_json_line(line);
    if (!j || !j->is_object()) continue;
    // The tally must stand first: `||` stops early, and behind the chain test it would miss
    // records that lie off the chain.
    if (tally.note(claude::record_kind(*j)) != providers::RecordUse::Read || !passes(*j, chain)) continue;
    auto t = type_of(*j);
    auto ts = ts_of(*j);
    // Handled before the type branches, so a failure is not shown again as an ordinary message.
    // Only the last message is compared when retries are merged, so two failures with something
    // shown between them both stay.
    if (auto failure = claude::failure_of(*j)) {
      // Retries of a failed request read as one failure, in the words of the last.
      if (!out.empty() && out.back().role == claude::kFailureRole) out.pop_back();
      out.push_back({std::string(claude::kFailureRole), ts, text_blocks(*failure), std::nullopt});
      continue;
    }
    if (t == "human" || t == "user") {
      const Json* c = message_content(*j);
      if (!c) continue;
      Json blocks = chat_history_blocks_from_content(*c);
      bool has_result = std::any_of(blocks.begin(), blocks.end(),
                                    [](const Json& b) { return b["type"] == "toolResult"; });
      // With tool results present the record is kept without asking `is_skipped_prompt`; only the
      // interruption notices stored beside the results are removed. Without results, a skipped
      // prompt drops the whole record.
      if (has_result) {
        Json kept = Json::array();
        for (auto& b : blocks)
          if (!(b["type"] == "text" && is_interruption_text(b["text"].get_ref<const std::string&>())))
            kept.push_back(std::move(b));
        blocks = std::move(kept);
      } else if (claude::is_skipped_prompt(*j)) {
        continue;
      }
      auto parts = claude::extract_claude_message_blocks(*j);
      if (!blocks.empty()) {
        out.push_back({"human", ts, std::move(blocks), std::move(parts)});
      } else if (parts) {
        // Reached when a message has parts but no blocks, as with images alone; placeholders give
        // it visible text. Two images read "[Image #1] [Image #2]".
        Json one = Json::array({Json{{"type", "text"}, {"text", image_placeholders(*parts)}}});
        out.push_back({"human", ts, std::move(one), std::move(parts)});
      }
    } else if (t == "assistant") {
      const Json* c = message_content(*j);
      if (!c) continue;
      Json blocks = chat_history_blocks_from_content(*c);
      // An assistant record whose elements are all blank or unknown leaves no empty message
      // behind.
      if (!blocks.empty()) out.push_back({"assistant", ts, std::move(blocks), std::nullopt});
    } else if (t == "system") {
      // Of the system records, only the compaction boundary is shown, as a separator.
      auto* sub = str_member(*j, "subtype");
      if (sub && *sub == "compact_boundary")
        out.push_back({"system", ts, Json::array({Json{{"type", "text"}, {"text", claude::kCompactionSeparator}}}),
                       std::nullopt});
    }
  }
  return out;
}

Result<std::vector<ChatHistoryMessage>> read_chat_history_blocks_local(const db::Database& db,
                                                                                    const std::string& project_path,
                                                                                    const std::string& session_id) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto projects, projects_dir());
  return read_chat_history_blocks_in(db, projects, project_path, session_id);
}

Result<std::vector<ChatHistoryMessage>> read_chat_history_blocks_in(const db::Database& db, const stdfs::path& projects,
                                                                    const std::string& project_path,
                                                                    const std::string& session_id) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto chain, resolve_clear_chain(db, projects, project_path, session_id));
  std::vector<ChatHistoryMessage> out;
  // `skipped` and `tally` outlive the loop, so lines passed over in any transcript of the chain
  // are reported once, after the last message.
  std::uint64_t skipped = 0;
  providers::RecordTally tally(claude::transcript_layout());
  std::size_t parts = 0;
  for (size_t n = 0; n < chain.size(); ++n) {
    std::vector<ChatHistoryMessage> messages;
    // A lookup or read failure of one transcript does not fail the history; `messages` stays empty
    // and the archive is tried.
    if (auto f = claude::find_session_jsonl(projects, project_path, chain[n]); f.ok() && *f)
      if (auto lines = read_lines(**f, &skipped); lines.ok()) messages = chat_history_tallied(*lines, tally);
    // Also true for a transcript that was read but had nothing to show. Archived rows hold plain
    // content, so each becomes a single text block without parts.
    if (messages.empty()) {
      if (auto rows = load_archived_messages(db, chain[n]); rows.ok())
        for (const auto& r : *rows)
          messages.push_back({r.role, r.timestamp, Json::array({Json{{"type", "text"}, {"text", r.content}}}),
                              std::nullopt});
    }
    if (messages.empty()) continue;
    // The separators number the parts the reader shows, not the transcripts.
    if (++parts > 1)
      out.push_back({"system", messages.front().timestamp, text_blocks(clear_separator_text(parts)), std::nullopt});
    for (auto& m : messages) out.push_back(std::move(m));
  }
  // Lines over the reader's bound, and records of kinds the layout does not
  // name, were passed over: the history says so.
  if (skipped) out.push_back({"system", std::nullopt, text_blocks(claude::skipped_lines_note(skipped)), std::nullopt});
  if (auto note = tally.note_text()) out.push_back({"system", std::nullopt, text_blocks(*note), std::nullopt});
  return out;
}

// ---- the session recorder log ------------------------------------------------------

namespace {

// Makes paths from different writers comparable: "C:\w\" and "C:/w" both become "C:/w". Letter
// case is kept, and the root "/" becomes an empty string.
std::string normalize_cwd(std::string_view p) {
  std::string s(text::trim(p));
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A missing or non-integer time counts as 0, which makes the record older than any dated one.
std::int64_t ts_member(const Json& r) {
  auto t = r.find("ts");
  if (t == r.end() || !t->is_number_integer()) return 0;
  return t->get<std::int64_t>();
}

// The filters shared by both lookups of one call; the time limit and the allowed sources differ
// between them and are passed separately.
struct RecorderQuery {
  std::string app_session_id;
  std::optional<std::string> project_path;
  std::set<std::string> exclude;
};

// Finds the newest matching record later than `after`, whatever its position in the log. A null
// `sources` accepts any source; an absent or empty project path turns off the folder test.
std::optional<std::string> find_recorded_claude_session(const std::vector<Json>& records, const RecorderQuery& q,
                                                        std::int64_t after,
                                                        const std::set<std::string>* sources) {
  std::optional<std::string> best;
  std::int64_t best_ts = 0;
  for (const auto& r : records) {
    auto* app = str_member(r, "app_session_id");
    if (!app || *app != q.app_session_id) continue;
    if (q.project_path && !q.project_path->empty()) {
      auto* cwd = str_member(r, "cwd");
      // Once a project is given, a record without a folder cannot be matched to it and is passed
      // over.
      if (!cwd || cwd->empty() || normalize_cwd(*cwd) != normalize_cwd(*q.project_path)) continue;
    }
    auto* sid = str_member(r, "session_id");
    if (!sid || sid->empty() || q.exclude.count(*sid)) continue;
    if (sources) {
      auto* src = str_member(r, "source");
      if (!src || !sources->count(*src)) continue;
    }
    auto ts = ts_member(r);
    // Both comparisons are strict: of two equal times the first record read stays, and with
    // `after` at 0 a record without a usable time never qualifies.
    if (ts <= after || (best && ts <= best_ts)) continue;
    // A record whose transcript is gone is skipped before it can become `best`, so an older one
    // that still has its file can win. A record that names no path is accepted.
    if (auto* tp = str_member(r, "transcript_path"); tp && !tp->empty()) {
      std::error_code ec;
      if (!stdfs::is_regular_file(*tp, ec)) continue;
    }
    best = *sid;
    best_ts = ts;
  }
  return best;
}

// Looks at all app sessions, not just one, and gives 0 for a session the log does not mention.
std::int64_t latest_recorded_ts(const std::vector<Json>& records, const std::string& session_id) {
  std::int64_t best = 0;
  for (const auto& r : records) {
    auto* sid = str_member(r, "session_id");
    if (sid && *sid == session_id) best = std::max(best, ts_member(r));
  }
  return best;
}

}  // namespace

Result<std::optional<std::string>> get_latest_claude_session_id(
    const db::Database& db, const std::string& app_session_id,
    const std::optional<std::vector<std::string>>& exclude, const std::optional<std::string>& workspace_id,
    const std::optional<std::string>& project_path) {
  using Out = std::optional<std::string>;
  // The log belongs to this machine, so a remote workspace has no answer here; that is an empty
  // result, not an error.
  if (app_session_id.empty() || platform::WorkspaceRef::parse(workspace_id).is_remote()) return Out{};
  auto dir = agents::claude_config_dir();
  if (!dir.ok()) return err(dir.error().text());
  auto log_path = *dir / kRecorderFileName;
  if (!providers::path_present(log_path)) return Out{};
  TRY_ASSIGN(auto lines, read_lines(log_path));
  std::vector<Json> records;
  for (const auto& l : lines)
    if (auto j = providers::parse_json_line(l); j && j->is_object()) records.push_back(std::move(*j));
  RecorderQuery q{app_session_id, project_path, {}};
  if (exclude)
    for (const auto& e : *exclude)
      if (!e.empty()) q.exclude.insert(e);
  // Stays empty when the row is missing, cannot be read or holds an empty id; the newest recorded
  // session is then returned as it is.
  std::optional<std::string> bound;
  if (auto row = db_get_session(db, app_session_id); row.ok() && *row && (*row)->claude_session_id &&
                                                     !(*row)->claude_session_id->empty())
    bound = *(*row)->claude_session_id;
  // First pass, with any source and any positive time. No hit ends the search, since the narrower
  // pass below could not find one either.
  auto found = find_recorded_claude_session(records, q, 0, nullptr);
  if (!found) return Out{};
  if (!bound || *found == *bound) return found;
  auto bound_ts = latest_recorded_ts(records, *bound);
  // A session already bound is replaced only by a record showing that the conversation moved on.
  // With the bound session last seen at 100, a "clear" record at 150 is returned, while a "chat"
  // record at 150 gives no answer.
  static const std::set<std::string> kMoves{"clear", "compact", "fork"};
  auto moved = find_recorded_claude_session(records, q, bound_ts, &kMoves);
  if (!moved) return Out{};
  if (latest_recorded_ts(records, *moved) > bound_ts) return moved;
  return Out{};
}

Status<> record_claude_chat_session_binding(const std::string& app_session_id,
                                                       const std::string& claude_session_id,
                                                       const std::string& project_path) {
  // With either id empty there is nothing to link, and the call succeeds without touching the log.
  if (app_session_id.empty() || claude_session_id.empty()) return ok_unit();
  TRY(check_session_id(claude_session_id));
  auto dir = agents::claude_config_dir();
  if (!dir.ok()) return err(dir.error().text());
  auto log_path = *dir / kRecorderFileName;
  std::vector<Json> records;
  // An unreadable or absent log counts as empty; the append below creates the file when needed.
  if (auto lines = read_lines(log_path); lines.ok())
    for (const auto& l : *lines)
      if (auto j = providers::parse_json_line(l); j && j->is_object()) records.push_back(std::move(*j));
  // Both pointers aim into `records`, which must not grow after this point.
  const Json* newest_app = nullptr;
  const Json* newest_session = nullptr;
  for (const auto& r : records) {
    auto* app = str_member(r, "app_session_id");
    if (app && *app == app_session_id && (!newest_app || ts_member(r) > ts_member(*newest_app))) newest_app = &r;
    auto* sid = str_member(r, "session_id");
    if (sid && *sid == claude_session_id && (!newest_session || ts_member(r) > ts_member(*newest_session)))
      newest_session = &r;
  }
  // Nothing is appended when the app session's newest record already names this Claude session, so
  // repeated calls do not lengthen the log. An older record naming it is not enough, because the
  // binding has changed since.
  if (newest_app)
    if (auto* sid = str_member(*newest_app, "session_id"); sid && *sid == claude_session_id) return ok_unit();
  std::string transcript;
  // A path already recorded for the session is preferred, as it may lie in another project's
  // folder; only without one is it derived from the project path.
  if (newest_session)
    if (auto* tp = str_member(*newest_session, "transcript_path")) transcript = *tp;
  if (transcript.empty())
    transcript = (*dir / "projects" / claude::encode_claude_project_dir(project_path) / (claude_session_id + ".jsonl"))
                     .string();
  Json line = Json::object();
  line["app_session_id"] = app_session_id;
  line["cwd"] = project_path;
  line["session_id"] = claude_session_id;
  line["source"] = "chat";
  line["transcript_path"] = transcript;
  // Milliseconds since the epoch, the number the lookups above compare.
  line["ts"] = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  std::string bytes = compact_json(line) + "\n";
  // O_APPEND places the line at the current end even if another process has written since the log
  // was read. The mode applies only when the file is created.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Which file could not be written, not only the system's reason.
  if (fd < 0) return err("记录会话关联失败，无法写入 " + log_path.string() + ": " + errno_text(errno));
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  int e = errno;
  ::close(fd);
  // A short write sets no `errno`, so EIO stands for it; a negative result uses the code saved
  // before closing.
  if (n != static_cast<ssize_t>(bytes.size()))
    return err("记录会话关联失败，无法写入 " + log_path.string() + ": " + errno_text(n < 0 ? e : EIO));
  return ok_unit();
}

Result<std::string> get_claude_home_dir() {
  TRY_ASSIGN(auto dir, require_claude_home());
  auto s = dir.string();
  // Refused rather than altered: a path with replaced bytes would name a different directory.
  if (!text::is_valid_utf8(s)) return err(std::string("路径包含非 UTF-8 字符"));
  return s;
}

// ---- maintenance -------------------------------------------------------------------

Result<std::optional<std::string>> realign_claude_session_leaf(const std::string& project_path,
                                                                           const std::string& session_id) {
  using Out = std::optional<std::string>;
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto projects, projects_dir());
  TRY_ASSIGN(auto file, claude::find_session_jsonl(projects, project_path, session_id));
  if (!file) return Out{};
  claude::SessionIndex index;
  {
    std::ifstream in(*file, std::ios::binary);
    if (!in) return err(errno_text(errno ? errno : ENOENT));
    index = claude::parse_claude_jsonl_reader(in, true);
  }
  auto chain = claude::build_session_chain(index);
  // Without a chain there is no active branch to compare with, so nothing is written. As with the
  // other empty results here, that means no repair was made.
  if (!chain) return Out{};
  std::optional<std::string> newest;
  std::string newest_ts;
  for (const auto& uuid : index.order) {
    auto e = index.entries.find(uuid);
    if (e == index.entries.end() || !e->second.is_message) continue;
    // Times are compared as text. With `>=`, the later entry in file order wins among equals.
    if (!newest || e->second.timestamp >= newest_ts) {
      newest = uuid;
      newest_ts = e->second.timestamp;
    }
  }
  if (!newest) return Out{};
  // The stored pointer already lies on the active chain, so the file is left untouched.
  if (index.leaf_uuid && chain->count(*index.leaf_uuid)) return Out{};
  std::string last_prompt;
  // Takes the first prompt met on the path from the newest message; it stays empty when the path
  // has none.
  for (const auto& u : claude::chain_path_from_leaf(index, *newest)) {
    auto e = index.entries.find(u);
    if (e != index.entries.end() && e->second.prompt) {
      last_prompt = *e->second.prompt;
      break;
    }
  }
  // Used only for the count in the log message; the repair itself does not depend on it.
  std::unordered_set<std::string> off;
  for (const auto& uuid : index.order) {
    auto e = index.entries.find(uuid);
    if (e != index.entries.end() && e->second.is_message && !chain->count(uuid)) off.insert(uuid);
  }
  Json record = Json::object();
  record["lastPrompt"] = last_prompt;
  record["leafUuid"] = *newest;
  record["sessionId"] = index.session_id.value_or(session_id);
  record["type"] = "last-prompt";
  std::string bytes = compact_json(record) + "\n";

  int fd = ::open(file->c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  struct stat st {};
  // An unfinished last line would swallow the new record and make both unreadable. A newline is
  // put in front in that case, which is why the file is opened for reading as well.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') bytes = "\n" + bytes;
  }
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) return err(errno_text(n < 0 ? e : EIO));
  log::info(kClaudeLogTarget, "[realign_session_leaf] 会话 " + session_id + " 有 " + std::to_string(off.size()) +
                                  " 条对话消息落在活跃链之外，恢复指针对齐到 " + *newest);
  return Out(*newest);
}

Result<std::optional<std::string>> detect_active_claude_session(
    const std::string& project_path, const std::string& expected_session_id, std::int64_t since_ms,
    const std::vector<std::string>& exclude_ids) {
  using Out = std::optional<std::string>;
  TRY_ASSIGN(auto projects, projects_dir());
  auto folder = claude::find_project_dir(projects, project_path);
  if (!folder) return Out{};
  std::error_code ec;
  stdfs::directory_iterator it(*folder, ec), end;
  if (ec) return Out{};
  std::optional<std::string> best;
  std::int64_t best_ms = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    // Only the last extension counts, so the "x.jsonl.thinking-backup" files written by the
    // cleaning step are not taken for sessions.
    if (p.extension() != ".jsonl") continue;
    auto id = p.stem().string();
    if (std::find(exclude_ids.begin(), exclude_ids.end(), id) != exclude_ids.end()) continue;
    auto ns = mtime_nanos(p);
    // Nanoseconds become milliseconds to match `since_ms`. An unknown time counts as 0 and fails
    // any positive limit.
    std::int64_t ms = ns ? *ns / 1000000 : 0;
    if (ms < since_ms) continue;
    auto reader = providers::LineReader::open(p);
    if (!reader.ok()) continue;
    bool accepted = false;
    std::string line;
    while (reader->next(line)) {
      if (text::trim(line).empty()) continue;
      // A cheap text test that spares parsing of most lines. It expects compact JSON, with no
      // space after the colon.
      if (line.find("\"type\":\"user\"") == std::string::npos && line.find("\"type\":\"assistant\"") == std::string::npos)
        continue;
      auto j = providers::parse_json_line(line);
      if (!j) continue;
      auto t = type_of(*j);
      // The text may have matched inside a nested value, so the record's own type decides. A file
      // without any user or assistant record is no candidate, however new it is.
      if (t == "user" || t == "assistant") {
        accepted = true;
        break;
      }
    }
    if (!accepted) continue;
    // Of two files with equal times, the first one visited stays.
    if (!best || ms > best_ms) {
      best = id;
      best_ms = ms;
    }
  }
  // The expected session being newest means nothing has changed, so no id is reported.
  if (best && *best == expected_session_id) return Out{};
  return best;
}

Result<RewriteOutcome> rewrite_transcript(
    const stdfs::path& transcript, const stdfs::path& backup,
    const std::function<std::optional<std::pair<std::string, std::uint32_t>>(const std::string&)>& rewrite) {
  // Three tries in all. `rewrite` runs afresh on the newly read bytes each time, so it must not
  // carry state from one call to the next.
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat before {};
    if (::stat(transcript.c_str(), &before) != 0) return err(errno_text(errno));
    auto bytes = fs::read_file(transcript);
    if (!bytes.ok()) return err(bytes.error());
    // A size other than the one just measured means the copy may end in the middle of a record;
    // this uses up one try.
    if (static_cast<off_t>(bytes->size()) != before.st_size) continue;  // grew while we read it
    auto next = rewrite(*bytes);
    // No change wanted: neither the backup nor the transcript is written.
    if (!next) return RewriteOutcome{false, 0};
    // The backup is the content the rewrite started from: the user's prompts,
    // the user's alone (the agent keeps its transcripts 0600).
    fs::AtomicWriteOptions plain;
    plain.backup = false;
    plain.private_file = true;
    // Written before the transcript is replaced, so a failure here leaves the original in place. A
    // later try overwrites it with the bytes it started from.
    if (auto s = fs::write_file_atomic(backup, *bytes, plain); !s.ok()) return err(s.error());
    bool changed = false;
    fs::AtomicWriteOptions opts;
    opts.backup = false;
    // Runs after the new content is prepared and before it takes the transcript's place. If size
    // or modification time differ, or the file is gone, it refuses the rename, because lines the
    // agent added meanwhile would be lost.
    opts.before_rename = [&] {
      struct stat now {};
      changed = ::stat(transcript.c_str(), &now) != 0 || now.st_size != before.st_size ||
                now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
      return !changed;
    };
    auto s = fs::write_file_atomic(transcript, next->first, opts);
    if (s.ok()) return RewriteOutcome{true, next->second};
    // `changed` tells the two failures apart: a refused rename leads to another try, while a real
    // write error is returned at once.
    if (!changed) return err(s.error());
  }
  return err(std::string("会话文件正在被写入，请稍后重试"));
}

Result<std::uint32_t> clean_claude_session_thinking(const std::string& project_path,
                                                                 const std::string& session_id) {
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto projects, projects_dir());
  TRY_ASSIGN(auto file, claude::find_session_jsonl(projects, project_path, session_id));
  if (!file) return std::uint32_t{0};
  auto stem = file->stem().string();
  auto backup = file->parent_path() / (stem + ".jsonl.thinking-backup");
  auto rewrite = [](const std::string& bytes) -> std::optional<std::pair<std::string, std::uint32_t>> {
    std::vector<std::string> out;
    std::uint32_t removed = 0;
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t nl = bytes.find('\n', pos);
      std::string line = bytes.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // Steps past the newline, or to the end when the last line has none, so the loop always
      // finishes.
      pos = nl == std::string::npos ? bytes.size() : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Parsed into sorted objects: a rewritten record comes out with its keys in order.
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      bool touched = false;
      if (!text::trim(line).empty() && !j.is_discarded() && j.is_object() && j.value("type", Json()) == "assistant") {
        auto m = j.find("message");
        if (m != j.end() && m->is_object()) {
          auto c = m->find("content");
          if (c != m->end() && c->is_array()) {
            nlohmann::json kept = nlohmann::json::array();
            std::uint32_t here = 0;
            for (auto& b : *c) {
              // Elements that are not objects get an empty type and are kept.
              auto t = b.is_object() ? b.value("type", std::string()) : std::string();
              if (t == "thinking" || t == "redacted_thinking") ++here;
              else kept.push_back(b);
            }
            // A message without thinking blocks stays untouched and so is not serialized again.
            if (here) {
              *c = std::move(kept);
              removed += here;
              touched = true;
            }
          }
        }
      }
      // Untouched lines go back as their original text, including those that do not parse. For
      // rewritten ones, `replace` substitutes invalid UTF-8 where the default handler would throw.
      out.push_back(touched ? j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : line);
    }
    // Nothing removed means no rewrite, so carriage returns and a missing final newline are not
    // tidied up by themselves.
    if (removed == 0) return std::nullopt;
    std::string joined;
    for (size_t i = 0; i < out.size(); ++i) joined += (i ? "\n" : "") + out[i];
    // Splitting drops the final newline: "a\nb\n" gives a and b, joined as "a\nb". It is put back
    // so the agent's next append starts on its own line.
    if (joined.empty() || joined.back() != '\n') joined += "\n";
    return std::make_pair(std::move(joined), removed);
  };
  TRY_ASSIGN(auto outcome, rewrite_transcript(*file, backup, rewrite));
  if (!outcome.rewritten) return std::uint32_t{0};
  log::info(kClaudeLogTarget, "[clean_thinking_blocks] 清理 " + std::to_string(outcome.changes) +
                                  " 个 thinking block: session=" + session_id + ", file=" + file->string());
  return outcome.changes;
}

Status<> ensure_claude_project_trusted(const std::string& project_path) {
  if (text::trim(project_path).empty()) return ok_unit();
  TRY_ASSIGN(auto path, agents::claude_json_path());
  std::vector<std::string> keys{project_path};
  // A path with backslashes is marked under both spellings, `C:\w` and `C:/w`, so a lookup by
  // either finds the entry.
  if (project_path.find('\\') != std::string::npos) {
    std::string slashed = project_path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    keys.push_back(slashed);
  }
  // Claude Code rewrites this file all the time, and another run of the
  // program may mark its own project at the same moment: the edit is made on
  // whatever the file holds just before it is replaced.
  auto edit = [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    Json root = Json::object();
    // An absent file starts from an empty object. One that exists but does not parse, or is not an
    // object, stops the edit, since writing would destroy the user's settings.
    if (current) {
      auto parsed = parse_json(*current);
      if (!parsed.ok()) return err("解析 .claude.json 失败（拒绝覆盖以保护用户配置）: " + parsed.error().text());
      root = std::move(parsed).value();
      if (!root.is_object()) return err(std::string(".claude.json 顶层不是 JSON 对象"));
    }
    bool changed = false;
    if (!root.contains("projects") || !root["projects"].is_object()) {
      root["projects"] = Json::object();
      changed = true;
    }
    for (const auto& key : keys) {
      // Indexing creates a null entry for an unknown project, which the next test turns into an
      // object. Other keys of an existing entry are kept.
      auto& entry = root["projects"][key];
      if (!entry.is_object()) {
        entry = Json::object();
        changed = true;
      }
      for (const char* flag : {"hasTrustDialogAccepted", "hasCompletedProjectOnboarding"}) {
        auto f = entry.find(flag);
        // Only a boolean `true` counts as set; anything else, such as the text "true", is
        // replaced.
        if (f == entry.end() || !f->is_boolean() || !f->get<bool>()) {
          entry[flag] = true;
          changed = true;
        }
      }
    }
    // An empty optional means the file already says what is needed, so it is not rewritten and no
    // log line follows.
    if (!changed) return std::optional<std::string>{};
    TRY_ASSIGN(auto textv, fs::json_file_text(root));
    return std::optional<std::string>(std::move(textv));
  };
  auto written = fs::update_file(path, edit);
  if (!written.ok()) {
    // A read failure keeps the text callers have always seen for it.
    if (written.error().kind() == AppError::Kind::Io) return err("读取 .claude.json 失败: " + written.error().message());
    return written.error();
  }
  if (!*written) return ok_unit();
  log::info("brinvel_lib", "已标记项目为已信任: " + project_path + " (" + path.string() + ")");
  return ok_unit();
}

// The project names no folder here: the chain is linked across every one.
Result<std::optional<std::string>> resolve_claude_session_chain_leaf(const std::string& /*project_path*/,
                                                                                 const std::string& session_id) {
  using Out = std::optional<std::string>;
  TRY(check_session_id(session_id));
  TRY_ASSIGN(auto projects, projects_dir());
  // The chain may go on in another project's folder.
  const std::string current = claude::clear_chain_of(projects, session_id).back();
  // The last link being the session itself means the conversation was not continued elsewhere,
  // which is reported as empty rather than as the same id.
  if (current != session_id) return Out(current);
  return Out{};
}

Result<std::string> detect_claude_version() {
  process::Command cmd("claude", {"--version"});
  // Must precede the run, so that the program is searched for with the enhanced path.
  providers::apply_enhanced_path(cmd);
  process::RunOptions opts;
  opts.timeout = std::chrono::milliseconds(10000);
  auto r = process::run(cmd, opts);
  // A failure to run and an unsuccessful exit give the same message, so the caller cannot tell
  // them apart.
  if (!r.ok() || !r->status.success())
    return err(std::string("未找到 claude 可执行文件。请确保已安装 Claude Code CLI 并添加到 PATH。"));
  // The output is made valid UTF-8 and trimmed before the version token is taken from it.
  return providers::extract_version_token(text::trim(text::lossy_utf8(r->out)));
}

}  // namespace brinvel::sessions
