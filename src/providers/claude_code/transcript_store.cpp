/*
 * Finds a Claude Code session's JSONL transcript under "projects" and turns its records into
 * messages, counts, titles and token usage. To read a conversation, the lines are parsed to Json,
 * indexed by uuid and parentUuid, and reduced to the uuids on the active branches; a second walk
 * in file order then emits what lies on them. The tests for skipped prompts, tool results and
 * failures are shared by reading, counting and titling, so a change to one of them moves several
 * results together. Message counts are kept in one process-wide map behind a mutex, and images
 * found in messages are written to a private temporary folder.
 */
#include "providers/jsonl_reader.h"
#include "agents/paths.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/store_common.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/env.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "providers/jsonl_scan.h"
#include "providers/utils.h"

namespace brinvel::providers::claude {

namespace {

constexpr const char* kLogTarget = "brinvel_lib::services::claude_sessions";


// The content a record's text comes from.
const Json* record_content(const Json& record) {
  if (!record.is_object()) return nullptr;
  // A content inside an object "message" wins over one at the record's top, and a "message" that
  // is itself a string is the last resort. The pointer returned aims into `record`, so the record
  // has to outlive it unchanged.
  auto m = record.find("message");
  if (m != record.end() && m->is_object()) {
    auto c = m->find("content");
    if (c != m->end()) return &*c;
  }
  auto c = record.find("content");
  if (c != record.end()) return &*c;
  if (m != record.end() && m->is_string()) return &*m;
  return nullptr;
}

// Flattens content to plain text: a string as it stands, an array as one piece per recognised
// block, joined by newlines. A text block "a" followed by a tool_use named "Read" gives "a\n[使用工具:
// Read]". Blocks of other types add nothing, so an array holding just images gives none.
std::optional<std::string> content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::vector<std::string> pieces;
  for (const auto& block : content) {
    if (!block.is_object()) continue;
    const std::string* type = str_member(block, "type");
    if (!type) continue;
    if (*type == "text") {
      if (auto* t = str_member(block, "text")) pieces.push_back(*t);
    } else if (*type == "tool_use") {
      auto* name = str_member(block, "name");
      pieces.push_back("[使用工具: " + (name ? *name : std::string("tool")) + "]");
    } else if (*type == "tool_result") {
      // A tool result nests content of its own, read by the same rules through recursion. Without
      // a content member it leaves a placeholder; with one that yields no text it leaves nothing.
      auto c = block.find("content");
      if (c == block.end()) {
        pieces.push_back("[工具结果]");
      } else if (auto t = content_text(*c)) {
        pieces.push_back(*t);
      }
    }
  }
  // An empty text block still counts as a piece, so the result can be present and yet empty.
  // Callers that want real text test for both.
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += "\n";
    out += pieces[i];
  }
  return out;
}

// A missing type reads as the empty string, which equals none of the type names the callers
// compare it with.
std::string type_of(const Json& record) {
  auto* t = str_member(record, "type");
  return t ? *t : std::string();
}

// Takes the text before the first newline, trimmed. A body that opens with a blank line therefore
// gives an empty string even when text follows.
std::string first_line(std::string_view s) {
  auto nl = s.find('\n');
  return std::string(text::trim(nl == std::string_view::npos ? s : s.substr(0, nl)));
}

// Adds one record to the index from which branches are rebuilt. A "last-prompt" record names a
// leaf and is no node itself, the last one read winning; a record without a uuid has no place in
// the tree and is left out. `collect_prompts` is off for callers that need just the links.
void index_record(SessionIndex& index, const Json& record, bool collect_prompts) {
  if (!record.is_object()) return;
  auto type = type_of(record);
  if (type == "last-prompt") {
    if (auto* leaf = str_member(record, "leafUuid")) index.leaf_uuid = *leaf;
    return;
  }
  auto* uuid = str_member(record, "uuid");
  if (!uuid) return;
  if (!index.session_id)
    if (auto* sid = str_member(record, "sessionId")) index.session_id = *sid;
  // `order` keeps the file's order and takes a repeated uuid again, while `entries` holds one
  // entry per uuid, the last one read.
  index.order.push_back(*uuid);
  SessionIndexEntry e;
  if (auto* ts = str_member(record, "timestamp")) e.timestamp = *ts;
  if (auto* parent = str_member(record, "parentUuid")) e.parent_uuid = *parent;
  // These types can become the leaf of a branch. Records of other types still enter the index,
  // since they may link a message to its parent.
  e.is_message = type == "user" || type == "assistant" || type == "system" || type == "human";
  if (collect_prompts && type == "user" && !holds_tool_result(record) && !is_skipped_prompt(record)) {
    if (auto t = claude_message_content(record); t && !t->empty()) e.prompt = *t;
  }
  index.entries[*uuid] = std::move(e);
}

// An absent chain means that no message was dropped, so nothing is filtered. A record without a
// uuid stands outside the tree, cannot be judged by it, and is kept.
bool line_kept(const Json& record, const ActiveChain& chain) {
  if (!chain) return true;
  auto* uuid = str_member(record, "uuid");
  if (!uuid) return true;
  return chain->count(*uuid) > 0;
}

}  // namespace

// Tests the configured path for presence before handing it out, so a missing folder becomes an
// error that names it.
Result<stdfs::path> claude_config_dir_checked() {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  if (!path_present(dir)) return AppError::other("未找到 " + dir.string() + " 目录，请确认已安装 Claude Code CLI");
  return dir;
}

// Gives the folder name a project path has under "projects": ASCII letters and digits stay, and
// each other character becomes one "-". The mapping loses information, as "/a/b" and "/a-b" both
// give "-a-b", so a folder name cannot be turned back into its path.
std::string encode_claude_project_dir(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    auto c = static_cast<unsigned char>(path[i]);
    // The bound at 0x80 keeps letters a locale may add above ASCII from passing. The unsigned char
    // matters too: std::isalnum is undefined for negative values.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('-');
    // One "-" per character, whatever its length in bytes.
    size_t n = 1;
    // The lead byte tells the length of a UTF-8 character: "中" (E4 B8 AD) sets n to 3 and leaves a
    // single "-".
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    // Moves over the continuation bytes that are really there, so a cut sequence does not swallow
    // what follows: E4 directly before "a" advances one byte, and "a" is kept.
    size_t k = 1;
    while (k < n && i + k < path.size() && (static_cast<unsigned char>(path[i + k]) & 0xC0) == 0x80) ++k;
    i += k;
  }
  return out;
}

// Returns the session's file from the first folder whose name equals or contains the encoded
// project path, else the first file of that name met in another folder. Directory order is
// unspecified, so among several fallbacks the choice is not fixed. An empty project path encodes
// to an empty string, which every name contains, so the first folder holding the file is taken.
// Not finding one is an empty optional; an error means the folder could not be opened.
Result<std::optional<stdfs::path>> find_session_jsonl(const stdfs::path& projects_dir,
                                                                   std::string_view project_path,
                                                                   std::string_view session_id) {
  // The id becomes part of a file name below, so one that fails the check is reported as not found
  // before a path is built from it.
  if (!is_safe_session_id(session_id)) return std::optional<stdfs::path>{};
  std::string file_name = std::string(session_id) + ".jsonl";
  std::string wanted = encode_claude_project_dir(project_path);
  if (!path_present(projects_dir)) {
    log::debug(kLogTarget, "[find_session_jsonl] projects_dir 不存在: " + projects_dir.string());
    return std::optional<stdfs::path>{};
  }
  std::error_code ec;
  stdfs::directory_iterator it(projects_dir, ec), end;
  if (ec) return err(AppError::io_message(ec));
  std::optional<stdfs::path> fallback;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code lets an entry that cannot be examined be skipped without ending the
    // walk, which `ec` governs.
    std::error_code ec2;
    if (!it->is_directory(ec2)) continue;
    auto candidate = it->path() / file_name;
    if (!path_present(candidate)) continue;
    auto name = it->path().filename().string();
    if (name == wanted || name.find(wanted) != std::string::npos) {
      log::debug(kLogTarget, "[find_session_jsonl] 精确匹配: sid=" + std::string(session_id) + ", dir=" + name);
      return std::optional<stdfs::path>(candidate);
    }
    if (!fallback) {
      fallback = candidate;
      log::debug(kLogTarget, "[find_session_jsonl] 记录回退: sid=" + std::string(session_id) + ", dir=" + name +
                                 " (normalized=" + wanted + ")");
    }
  }
  if (!fallback)
    log::debug(kLogTarget, "[find_session_jsonl] 未找到: sid=" + std::string(session_id) + ", normalized=" + wanted);
  return fallback;
}

// An exact folder name wins at once. Otherwise names that contain the wanted one, or are contained
// in it, are gathered, and a match is accepted when it stands alone. For "/work/app" (wanted
// "-work-app") a lone "-work-app-old" is returned; with "-work" beside it the result is none,
// since a guess could tie the session to another project.
std::optional<stdfs::path> find_project_dir(const stdfs::path& projects_dir, std::string_view project_path) {
  std::string wanted = encode_claude_project_dir(project_path);
  std::error_code ec;
  stdfs::directory_iterator it(projects_dir, ec), end;
  if (ec) return std::nullopt;
  std::vector<stdfs::path> candidates;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code ec2;
    if (!it->is_directory(ec2)) continue;
    auto name = it->path().filename().string();
    if (name == wanted) return it->path();
    if (name.find(wanted) != std::string::npos || wanted.find(name) != std::string::npos)
      candidates.push_back(it->path());
  }
  if (candidates.size() == 1) return candidates[0];
  if (candidates.size() > 1)
    log::warn(kLogTarget, "[find_project_dir] 项目 " + std::string(project_path) + " 无精确目录，模糊候选 " +
                              std::to_string(candidates.size()) + " 个（歧义）→ 放弃定位，避免绑到别项目");
  return std::nullopt;
}

// Loads a session's records from the project's own folder, else from a folder whose name contains
// the encoded path, else from the first one holding the file. A missing file gives an empty list,
// as does a file without a parsable line, so a caller cannot tell the two apart.
Result<std::vector<Json>> find_claude_session_jsonl(const stdfs::path& config_dir,
                                                                 std::string_view project_path,
                                                                 std::string_view session_id) {
  auto projects = config_dir / "projects";
  std::vector<Json> out;
  if (!is_safe_session_id(session_id) || !path_present(projects)) return out;
  std::string file_name = std::string(session_id) + ".jsonl";
  // The exact folder is tried by its path before the walk, so a longer name that merely contains
  // it cannot be met first.
  auto own = projects / encode_claude_project_dir(project_path) / file_name;
  std::optional<stdfs::path> file;
  if (path_present(own)) {
    file = own;
  } else {
    std::string wanted = encode_claude_project_dir(project_path);
    std::error_code ec;
    stdfs::directory_iterator it(projects, ec), end;
    std::optional<stdfs::path> fallback;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      if (!it->is_directory(ec2)) continue;
      auto candidate = it->path() / file_name;
      if (!path_present(candidate)) continue;
      auto name = it->path().filename().string();
      if (name.find(wanted) != std::string::npos) {
        file = candidate;
        break;
      }
      if (!fallback) fallback = candidate;
    }
    if (!file) file = fallback;
  }
  if (!file) return out;
  auto reader = JsonlReader::open(*file);
  if (!reader.ok()) return err("打开 JSONL 失败: " + reader.error().message());
  std::string_view line;
  while (reader->next(line)) {
    // Invalid UTF-8 ends the reading with an error, whereas a line that is not JSON is passed
    // over.
    if (!text::is_valid_utf8(line)) return err(std::string("stream did not contain valid UTF-8"));
    if (auto j = parse_json_line(line)) out.push_back(std::move(*j));
  }
  // `next` also returns false when reading breaks off, so this test is what keeps a partial list
  // from being returned as the whole file.
  if (reader->failed()) return err(std::string("读取 JSONL 失败"));
  return out;
}

Result<std::vector<Json>> locate_claude_session_jsonl(std::string_view project_path,
                                                                   std::string_view session_id) {
  auto dir = agents::claude_config_dir();
  if (!dir.ok()) return err(dir.error().message());
  return find_claude_session_jsonl(*dir, project_path, session_id);
}

// Indexes a whole list of lines, without prompts. A line that does not parse leaves no trace in
// the index.
SessionIndex parse_claude_jsonl_line(const std::vector<std::string>& lines) {
  SessionIndex index;
  for (const auto& line : lines)
    if (auto j = parse_json_line(line)) index_record(index, *j, false);
  return index;
}

SessionIndex parse_claude_jsonl_reader(std::istream& in, bool collect_prompts) {
  SessionIndex index;
  std::string line;
  while (std::getline(in, line)) {
    // std::getline removes the newline but leaves the carriage return of a CRLF ending, which is
    // dropped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto j = parse_json_line(line)) index_record(index, *j, collect_prompts);
  }
  return index;
}

// Follows parentUuid upwards and returns the path from leaf to root. A parent the index does not
// hold ends the path as its last element. The limit of entries + 1 covers the longest path without
// a cycle, including such a parent, and ends a cycle: two entries naming each other stop the walk
// after three steps, with one uuid repeated.
std::vector<std::string> chain_path_from_leaf(const SessionIndex& index, const std::string& uuid) {
  std::vector<std::string> path;
  std::string current = uuid;
  size_t limit = index.entries.size() + 1;
  for (size_t steps = 0; steps < limit; ++steps) {
    path.push_back(current);
    auto it = index.entries.find(current);
    if (it == index.entries.end() || !it->second.parent_uuid) break;
    current = *it->second.parent_uuid;
  }
  return path;
}

// Finds the uuids on the active branches: a root for every indexed record, the newest message
// under each root as its leaf, the path from that leaf upwards, then the side records attached to
// the path. With A as parent of B (10:00) and C (10:05), the leaf is C, the chain is {A, C}, and B
// is left out. None is returned when no message would be left out.
ActiveChain build_session_chain(const SessionIndex& index) {
  std::unordered_map<std::string, std::string> root_of;
  const size_t limit = index.entries.size() + 1;
  for (const auto& start : index.order) {
    if (root_of.count(start)) continue;
    std::vector<std::string> path;
    std::string current = start;
    std::string root;
    size_t steps = 0;
    for (;;) {
      // Stops at a record whose root is already known and gives that root to the whole path walked
      // so far. A long conversation is thus climbed once, not again from each of its records.
      if (auto known = root_of.find(current); known != root_of.end()) {
        root = known->second;
        break;
      }
      path.push_back(current);
      auto e = index.entries.find(current);
      // A record is its own root when it names no parent, when its parent is not in the index, or
      // when the step count passes the limit, which is how a cycle of parents ends.
      if (e == index.entries.end() || !e->second.parent_uuid || !index.entries.count(*e->second.parent_uuid) ||
          ++steps > limit) {
        root = current;
        break;
      }
      current = *e->second.parent_uuid;
    }
    for (auto& p : path) root_of[p] = root;
  }

  std::unordered_map<std::string, std::string> leaf_of;
  std::vector<std::string> roots_in_order;
  for (const auto& uuid : index.order) {
    auto e = index.entries.find(uuid);
    // A record that is no message cannot be a leaf; otherwise a side record written last could
    // decide which branch is active.
    if (e == index.entries.end() || !e->second.is_message) continue;
    const auto& root = root_of[uuid];
    auto l = leaf_of.find(root);
    if (l == leaf_of.end()) {
      leaf_of.emplace(root, uuid);
      roots_in_order.push_back(root);
      continue;
    }
    auto cur = index.entries.find(l->second);
    std::string cur_ts = cur == index.entries.end() ? std::string() : cur->second.timestamp;
    // Timestamps are compared as strings, which matches time order as long as they share one ISO
    // 8601 form. On a tie the later line wins, and a missing timestamp is the empty string, which
    // loses to one that is present.
    if (e->second.timestamp >= cur_ts) l->second = uuid;
  }

  // Each tree that holds a message contributes one branch, so a transcript made of several
  // unconnected trees is not cut down to a single one.
  std::unordered_set<std::string> chain;
  for (const auto& root : roots_in_order)
    for (auto& u : chain_path_from_leaf(index, leaf_of[root])) chain.insert(std::move(u));

  // Just messages are asked about here: a side record outside the chain does not by itself make
  // the callers filter.
  bool all_in = true;
  for (const auto& uuid : index.order) {
    auto e = index.entries.find(uuid);
    if (e != index.entries.end() && e->second.is_message && !chain.count(uuid)) {
      all_in = false;
      break;
    }
  }
  if (all_in) return std::nullopt;
  // Side records join when their parent is on the chain. The pass runs in file order and grows the
  // set as it goes, so a side record hanging from another one joins if its parent was met earlier.
  for (const auto& uuid : index.order) {
    if (chain.count(uuid)) continue;
    auto e = index.entries.find(uuid);
    if (e == index.entries.end() || e->second.is_message || !e->second.parent_uuid) continue;
    if (chain.count(*e->second.parent_uuid)) chain.insert(uuid);
  }
  return chain;
}

std::optional<std::string> claude_message_content(const Json& record) {
  const Json* c = record_content(record);
  if (!c) return std::nullopt;
  return content_text(*c);
}

// One tool_result block is enough, even beside text: a user record of this kind carries the answer
// to a tool call and is not treated as a prompt.
bool holds_tool_result(const Json& record) {
  const Json* c = record_content(record);
  if (!c || !c->is_array()) return false;
  for (const auto& block : *c) {
    auto* t = str_member(block, "type");
    if (t && *t == "tool_result") return true;
  }
  return false;
}

namespace {

// Nothing but a JSON true counts as set; the string "true" or the number 1 does not.
bool flag_set(const Json& record, const char* name) {
  auto m = record.find(name);
  return m != record.end() && m->is_boolean() && m->get<bool>();
}

// The commands of Claude Code's own whose place a separator takes.
constexpr std::array<std::string_view, 2> kSeparatorCommands = {"<command-name>/clear</command-name>",
                                                                 "<command-name>/compact</command-name>"};
// Bodies Claude Code writes as a user record for its own output.
constexpr std::array<std::string_view, 2> kProgramOutput = {"<local-command-stdout>", "<local-command-stderr>"};

}  // namespace

// Picks out the user records that are not shown as prompts, by flags first, then origin, then
// text. The index, the message list, the counts and the titles all ask it, so a rule added here
// changes each of them. It also needs its mark among those line_counts looks for.
bool is_skipped_prompt(const Json& record) {
  if (!record.is_object()) return false;
  if (flag_set(record, "isMeta") || flag_set(record, "isCompactSummary")) return true;
  if (record.contains("interruptedMessageId")) return true;
  // Records Claude Code queues for itself say where they came from.
  if (auto o = record.find("origin"); o != record.end() && o->is_object())
    if (auto* kind = str_member(*o, "kind"); kind && *kind != "human") return true;
  if (auto t = claude_message_content(record)) {
    // The two interruption notes have to match the whole trimmed text, so a prompt that goes on
    // after such a note is kept. The command and output tags match at the start, since more text
    // follows them.
    auto trimmed = text::trim(*t);
    if (trimmed == "[Request interrupted by user]" || trimmed == "[Request interrupted by user for tool use]")
      return true;
    for (auto mark : kSeparatorCommands)
      if (text::starts_with(trimmed, mark)) return true;
    for (auto mark : kProgramOutput)
      if (text::starts_with(trimmed, mark)) return true;
  }
  return false;
}

namespace {

bool is_clear_command(std::string_view body) {
  return text::starts_with(text::trim(body), "<command-name>/clear</command-name>");
}

bool holds_image(const Json& record) {
  const Json* c = record_content(record);
  if (!c || !c->is_array()) return false;
  for (const auto& block : *c)
    if (auto* t = str_member(block, "type"); t && *t == "image") return true;
  return false;
}

// Bytes that may change a user record's verdict beyond its type and body.
constexpr std::array<std::string_view, 9> kUserRecordMarks = {
    "tool_result", "isMeta", "interruptedMessageId", "[Request interrupted", "/clear", "/compact", "\"image\"",
    "isCompactSummary", "<local-command-std"};

// A user's line naming an origin other than a human's (as Claude Code writes
// it, or in any other spelling) is parsed whole.
bool names_other_origin(std::string_view line) {
  constexpr std::string_view kOrigin = "\"origin\":";
  auto at = find_bytes(line, kOrigin);
  if (at == std::string_view::npos) return false;
  // The first occurrence decides, and it passes when these exact bytes follow. The same origin
  // with a further field or other spacing after the colon is sent to the full parse, which costs
  // time but not correctness.
  return !line.substr(at + kOrigin.size()).starts_with("{\"kind\":\"human\"}");
}

// Whether one line is a counted message: the light reading settles an
// assistant's line, a record of another type, and a user's line holding none
// of the marks above; the rest is parsed whole.
bool line_counts(std::string_view line) {
  // The light reading avoids building a Json tree. Whatever it cannot decide falls through to the
  // full parse, so a mark that merely occurs in the prose of a prompt slows the line down without
  // changing its verdict.
  if (auto view = scan_claude_record(line, ClaudeText::Body)) {
    const std::string type = view->type.value_or("");
    if (!is_message_kind(type)) return false;
    // The marks have to cover what is_skipped_prompt and counted_message test. A rule added there
    // without a mark here would be passed over by the light reading, and the count would part from
    // the message list.
    bool settled = true;
    if (type != kReplyKind)
      for (auto mark : kUserRecordMarks)
        if (find_bytes(line, mark) != std::string_view::npos) settled = false;
    if (type != kReplyKind && names_other_origin(line)) settled = false;
    // The reply Claude Code writes in place of a failed one is a failure, no message.
    if (type == kReplyKind && find_bytes(line, "isApiErrorMessage") != std::string_view::npos) settled = false;
    // The light reading does not vouch for the rest of the line, so a settled one is still checked
    // as JSON; the full parse would refuse a broken line as well.
    if (settled) return view->text && !view->text->empty() && json_line_valid(line);
  }
  if (!text::is_valid_utf8(line)) return false;
  auto j = parse_json_line(line);
  return j && counted_message(*j);
}

}  // namespace

// Counts a reply with text and a prompt with text or an image; failures, tool results and skipped
// prompts do not count. A reply made of a tool call alone does count, because content_text gives
// its placeholder as a body that is not empty.
bool counted_message(const Json& record) {
  if (!record.is_object()) return false;
  auto t = type_of(record);
  if (t == kReplyKind) {
    if (flag_set(record, "isApiErrorMessage")) return false;
    auto body = claude_message_content(record);
    return body && !body->empty();
  }
  if (!is_message_kind(t)) return false;
  if (holds_tool_result(record) || is_skipped_prompt(record)) return false;
  auto body = claude_message_content(record).value_or("");
  if (!body.empty()) return !is_clear_command(body);
  // A prompt of images alone has no text, yet it is a message of the user's; chain_messages_of
  // shows it with placeholders.
  return holds_image(record);
}

// Applies the rule of the file scan, line_counts, to text already in memory. Empty lines are
// passed over and a CRLF ending is accepted.
std::uint32_t count_messages_in_lines(std::string_view lines) {
  std::uint32_t n = 0;
  for (auto raw : text::split(lines, '\n')) {
    auto line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line_counts(line)) ++n;
  }
  return n;
}

// Counts line by line without building a chain, so a message on a branch left behind counts too.
// None means that the file is absent, whereas a count of 0 means that it holds no counted message.
std::optional<TranscriptCount> count_transcript_messages(const stdfs::path& transcript, std::optional<size_t> max_line) {
  // Every counted record names its type "user", "human" or "assistant";
  // a "\u" escape could spell one, so its lines are read too.
  BlockLineScanner scanner("\"user\"", {"\"assistant\"", "\"human\"", "\\u"});
  if (max_line) scanner.set_max_line(*max_line);
  TranscriptCount n;
  if (!path_present(transcript)) return std::nullopt;
  scanner.scan_candidates(transcript, [&](const CandidateLine& c) {
    if (line_counts(c.text)) ++n.messages;
    return false;
  });
  // The 64-bit figure is capped before the cast, so it stops at UINT32_MAX instead of wrapping
  // round to a small number.
  n.skipped_lines = static_cast<std::uint32_t>(std::min<std::uint64_t>(scanner.skipped_lines(), UINT32_MAX));
  return n;
}

namespace {

// Counts by transcript path, each with the stamp of the file it was taken for. `mu` guards both
// `counts` and `sweep_at`.
struct KeptCounts {
  struct Entry {
    FileStamp stamp;
    TranscriptCount count;
  };
  // The size at which the map is first searched for files that are gone, and the floor for later
  // thresholds.
  static constexpr std::size_t kFirstSweep = 4096;
  std::mutex mu;
  std::unordered_map<std::string, Entry> counts;
  std::size_t sweep_at = kFirstSweep;
};

// A function-local static is built on first use, and C++ guarantees that concurrent first calls
// build it once.
KeptCounts& kept_counts() {
  static KeptCounts k;
  return k;
}

}  // namespace

// Returns the kept count when path and stamp both match, else counts the file and stores the
// result under the caller's stamp. The stamp should be taken before the call: if the file grows
// meanwhile, its next stamp differs and the count is made again. The lock is not held while the
// file is read, so two threads may count the same file at once, the later store replacing the
// earlier.
std::optional<TranscriptCount> cached_transcript_message_count(const stdfs::path& transcript, const FileStamp& stamp) {
  auto& k = kept_counts();
  {
    std::lock_guard lk(k.mu);
    if (auto it = k.counts.find(transcript.native()); it != k.counts.end() && it->second.stamp == stamp)
      return it->second.count;
  }
  auto n = count_transcript_messages(transcript);
  if (!n) return std::nullopt;
  std::lock_guard lk(k.mu);
  k.counts[transcript.native()] = KeptCounts::Entry{stamp, *n};
  if (k.counts.size() >= k.sweep_at) {
    // Copies of a host's transcripts come under a new private folder each
    // time: without this sweep their figures would pile up for as long as
    // the program runs.
    std::erase_if(k.counts, [](const auto& e) {
      // With an error code `exists` does not throw. A path that cannot be examined reads as gone;
      // losing its entry costs no more than a new count.
      std::error_code ec;
      return !stdfs::exists(e.first, ec);
    });
    // The next sweep waits until the map has doubled, which spreads its cost over many insertions:
    // 4000 entries left set the threshold to 8000, while 1000 left set it to 4096.
    k.sweep_at = std::max(KeptCounts::kFirstSweep, k.counts.size() * 2);
  }
  return n;
}

std::size_t kept_transcript_message_counts() {
  auto& k = kept_counts();
  std::lock_guard lk(k.mu);
  return k.counts.size();
}

Result<stdfs::path> chat_images_dir() { return private_temp_dir("brinvel-chat-images"); }

// Writes the image's bytes to the image folder and returns the part that points to the file, or
// none when the folder or the file cannot be made. The leading bytes choose the extension; the
// declared media type is asked when they are not recognised, and "png" is the last resort. PNG
// bytes declared as "image/jpeg" are saved as .png, while the part still carries "image/jpeg".
std::optional<SessionMessagePart> save_chat_image(const std::string& d, const std::string& media) {
  auto starts = [&](std::string_view p) { return d.size() >= p.size() && std::string_view(d).substr(0, p.size()) == p; };
  std::string ext;
  if (starts("\x89PNG")) ext = "png";
  else if (starts("\xFF\xD8\xFF")) ext = "jpg";
  else if (starts("GIF8")) ext = "gif";
  else if (d.size() >= 12 && starts("RIFF") && d.substr(8, 4) == "WEBP") ext = "webp";
  else if (starts("BM")) ext = "bmp";
  else if (media == "image/jpeg" || media == "image/jpg") ext = "jpg";
  else if (media == "image/gif") ext = "gif";
  else if (media == "image/webp") ext = "webp";
  else if (media == "image/bmp") ext = "bmp";
  else ext = "png";
  auto dir = chat_images_dir();
  if (!dir.ok()) return std::nullopt;
  // The name comes from the content, the first 24 hex digits of its SHA-256, so reading the same
  // conversation again leads to the same path rather than to a new copy.
  auto file = *dir / (hash::sha256_hex(d).substr(0, 24) + "." + ext);
  if (!write_new_private_file(file, d).ok()) return std::nullopt;
  return SessionMessagePart{"image", {}, file.string(), media};
}

// Accepts base64 data URLs, such as "data:image/png;base64,...". Other addresses give none and are
// not fetched.
std::optional<SessionMessagePart> save_chat_image_url(std::string_view url) {
  static constexpr std::string_view kData = "data:";
  if (!text::starts_with(url, kData)) return std::nullopt;
  auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto head = url.substr(kData.size(), comma - kData.size());
  if (!text::ends_with(head, ";base64")) return std::nullopt;
  auto bytes = encoding::base64_decode_relaxed(url.substr(comma + 1));
  if (!bytes || bytes->empty()) return std::nullopt;
  // The 7 characters cut off are ";base64", which leaves the media type: "image/png;base64"
  // becomes "image/png".
  return save_chat_image(*bytes, std::string(head.substr(0, head.size() - 7)));
}

// Gives a message's texts and images as parts, in the order of its blocks. The result is none
// unless at least one image was stored, and the caller then has the plain body alone. Images are
// written to disk as a side effect of the reading.
std::optional<std::vector<SessionMessagePart>> extract_claude_message_blocks(const Json& record) {
  const Json* c = record_content(record);
  if (!c || !c->is_array()) return std::nullopt;
  bool any_image = false;
  for (const auto& b : *c) {
    auto* t = str_member(b, "type");
    if (t && *t == "image") any_image = true;
  }
  if (!any_image) return std::nullopt;
  std::vector<SessionMessagePart> parts;
  bool saved = false;
  for (const auto& b : *c) {
    auto* t = str_member(b, "type");
    if (!t) continue;
    if (*t == "text") {
      if (auto* txt = str_member(b, "text")) parts.push_back({"text", *txt, {}, {}});
      continue;
    }
    if (*t != "image") continue;
    // An image that is not inline base64, or that cannot be decoded or stored, is passed over; the
    // other blocks keep their places.
    auto src = b.find("source");
    if (src == b.end() || !src->is_object()) continue;
    auto* st = str_member(*src, "type");
    if (!st || *st != "base64") continue;
    auto* mt = str_member(*src, "media_type");
    std::string media = mt ? *mt : std::string("image/png");
    auto* data = str_member(*src, "data");
    if (!data) continue;
    auto bytes = encoding::base64_decode_relaxed(*data);
    if (!bytes || bytes->empty()) continue;
    auto part = save_chat_image(*bytes, media);
    if (!part) continue;
    parts.push_back(std::move(*part));
    saved = true;
  }
  if (!saved) return std::nullopt;
  return parts;
}

// A missing timestamp is written as null, whereas "parts" is left out altogether for a message
// without them.
Json to_json(const SessionMessage& m) {
  Json j = Json::object();
  j["role"] = m.role;
  j["content"] = m.content;
  j["timestamp"] = m.timestamp ? Json(*m.timestamp) : Json(nullptr);
  if (m.parts) {
    Json parts = Json::array();
    for (const auto& p : *m.parts) {
      // A part of a kind other than "text" is written as an image, so a new kind would need a
      // branch of its own here.
      if (p.kind == "text") parts.push_back(Json{{"kind", "text"}, {"text", p.text}});
      else parts.push_back(Json{{"kind", "image"}, {"path", p.path}, {"media_type", p.media_type}});
    }
    j["parts"] = std::move(parts);
  }
  return j;
}

// Names the record kinds in three lists: those the reading uses, those knowingly passed over, and
// those whose usage is counted. chain_messages_of drops a record that is not listed as read before
// it looks at its type, so a kind handled there has to stand in the first list.
const RecordLayout& transcript_layout() {
  static const RecordLayout layout(
      "Claude Code",
      {// The conversation, its compaction and the agent's failures.
       kUserKind, kHumanKind, kReplyKind, "system/compact_boundary", "system/api_error",
       // The titles and the leaf of the active branch.
       "summary", "custom-title", "ai-title", "last-prompt"},
      {// What Claude Code keeps for itself: the context it attached to a
       // turn, copies and routes of its requests, its spend, file snapshots
       // for rewinding, modes, queued input, the tools a turn used, the
       // output of a local command (a separator or nothing stands for the
       // command), how long a turn took, the name its prompt box shows for
       // a session /branch made (its custom-title gives the same name), and
       // the start of a tool call (the assistant's tool_use block holds the
       // same call; 2.1.351 writes one for a write or an edit).
       "agent-name", "attachment", "api-request", "api-request-blob", "api-request-route", "api-request-shape", "atis-latch",
       "call-started", kAgentCountKind, "file-history-snapshot", "mode", "permission-mode", "queue-operation", "tools-used",
       "system/local_command", "system/turn_duration"},
      // What a reply used, and what a model call it recorded beside the
      // conversation used.
      {kReplyKind, kModelCallKind});
  return layout;
}

// System records are told apart by their subtype: "system" with "api_error" gives
// "system/api_error", and without a subtype "system/". Other types stand for themselves. The
// layout's names have to be spelt the same way.
std::string record_kind_of(std::string_view type, std::optional<std::string_view> subtype) {
  if (type != "system") return std::string(type);
  std::string kind = "system/";
  kind += subtype.value_or("");
  return kind;
}

std::string record_kind(const Json& record) {
  auto t = type_of(record);
  auto* sub = t == "system" ? str_member(record, "subtype") : nullptr;
  return record_kind_of(t, sub ? std::optional<std::string_view>(*sub) : std::nullopt);
}

// Refines record_kind for the usage figures: an attachment is told apart by its own type, as
// "attachment/" and that type. Without one it stays plain "attachment".
std::string usage_kind(const Json& record) {
  auto kind = record_kind(record);
  if (kind != "attachment") return kind;
  const Json* a = member(record, "attachment");
  auto* what = a && a->is_object() ? str_member(*a, "type") : nullptr;
  return what ? kind + "/" + *what : kind;
}

// Identifies one reply across the records that repeat it: message "m1" of request "r1" gives
// "m1:r1", and with no request known "m1:". The reference is used when the request id is missing.
// Without a message id the key is empty, which transcript_usage_by_kind takes to mean that the
// record cannot be matched and counts by itself.
std::string reply_key(std::optional<std::string_view> message_id, std::optional<std::string_view> request_id,
                      std::optional<std::string_view> request_ref) {
  if (!message_id) return {};
  std::string key(*message_id);
  key.push_back(':');
  if (request_id) key.append(*request_id);
  else if (request_ref) key.append(*request_ref);
  return key;
}

// Gives the words of a failed request, which comes in two forms: a system record of subtype
// "api_error", searched in error.formatted, error.message and then content, or an assistant record
// flagged isApiErrorMessage, with its own body. "API error" stands in for missing words, so the
// failure still shows.
std::optional<std::string> failure_of(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto t = type_of(record);
  if (t == "system") {
    auto* sub = str_member(record, "subtype");
    if (!sub || *sub != "api_error") return std::nullopt;
    if (auto e = record.find("error"); e != record.end() && e->is_object()) {
      for (const char* k : {"formatted", "message"})
        if (auto* m = str_member(*e, k); m && !m->empty()) return *m;
    }
    if (auto* m = str_member(record, "content"); m && !m->empty()) return *m;
    return std::string("API error");
  }
  if (t == "assistant" && flag_set(record, "isApiErrorMessage")) {
    auto body = claude_message_content(record);
    return body && !body->empty() ? *body : std::string("API error");
  }
  return std::nullopt;
}

namespace {

// The order is input, output, cache creation, cache read. Input and output must both be unsigned
// numbers, else there is no usage at all; a missing cache figure counts as 0.
std::optional<std::array<std::uint64_t, 4>> reply_usage(const Json& r) {
  auto m = r.find("message");
  if (m == r.end() || !m->is_object()) return std::nullopt;
  auto u = m->find("usage");
  if (u == m->end() || !u->is_object()) return std::nullopt;
  auto num = [&](const char* k) -> std::optional<std::uint64_t> {
    auto it = u->find(k);
    if (it == u->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto in = num("input_tokens"), out = num("output_tokens");
  if (!in || !out) return std::nullopt;
  return std::array<std::uint64_t, 4>{*in, *out, num("cache_creation_input_tokens").value_or(0),
                                      num("cache_read_input_tokens").value_or(0)};
}

// The reading behind the public functions that return messages. It takes two passes because a
// branch cannot be judged before the last record is known: the first links the records, the second
// emits messages in file order. The tally belongs to the caller, who decides what becomes of its
// note.
std::vector<SessionMessage> chain_messages_of(const std::vector<Json>& records, RecordTally& tally) {
  SessionIndex index;
  for (const auto& r : records) index_record(index, r, false);
  auto chain = build_session_chain(index);

  std::vector<SessionMessage> out;
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    // The tally has to come first: the short circuit would otherwise leave kinds that occur just
    // on a dropped branch unnoted.
    if (tally.note(record_kind(r)) != RecordUse::Read || !line_kept(r, chain)) continue;
    auto t = type_of(r);
    std::optional<std::string> ts;
    if (auto* s = str_member(r, "timestamp")) ts = *s;
    // Asked before the type is, because a failed reply is an assistant record and would otherwise
    // be emitted as an ordinary answer.
    if (auto failure = failure_of(r)) {
      // A failed request is retried: the run of failures reads as one, in
      // the words of its last.
      if (!out.empty() && out.back().role == kFailureRole) out.pop_back();
      out.push_back({std::string(kFailureRole), *failure, ts, std::nullopt});
      continue;
    }
    if (t == "user" || t == "human") {
      if (holds_tool_result(r) || is_skipped_prompt(r)) continue;
      std::string body = claude_message_content(r).value_or("");
      auto parts = extract_claude_message_blocks(r);
      if (!body.empty()) {
        out.push_back({"human", body, ts, std::move(parts)});
      } else if (parts) {
        // An image-only prompt has no body, so numbered placeholders stand for its stored images:
        // two of them give "[Image #1] [Image #2]".
        std::string content;
        int n = 0;
        for (const auto& p : *parts) {
          if (p.kind != "image") continue;
          if (n) content += " ";
          content += "[Image #" + std::to_string(++n) + "]";
        }
        out.push_back({"human", content, ts, std::move(parts)});
      }
    } else if (t == kReplyKind) {
      auto body = claude_message_content(r);
      if (body && !body->empty()) out.push_back({"assistant", *body, ts, std::nullopt, reply_usage(r)});
    } else if (t == "system") {
      auto* sub = str_member(r, "subtype");
      if (sub && *sub == "compact_boundary") out.push_back({"system", std::string(kCompactionSeparator), ts, std::nullopt});
    }
  }
  return out;
}

}  // namespace

// Holds the whole file as Json, since the chain goes over the records twice. The notes on skipped
// lines and unknown kinds follow the last message as "system" messages without a time.
Result<std::vector<SessionMessage>> read_claude_chain_messages(const stdfs::path& transcript) {
  auto reader = JsonlReader::open(transcript);
  if (!reader.ok()) return err(reader.error().message());
  std::vector<Json> records;
  std::string_view line;
  while (reader->next(line)) {
    if (!text::is_valid_utf8(line)) return err(std::string("stream did not contain valid UTF-8"));
    if (auto j = parse_json_line(line)) records.push_back(std::move(*j));
  }
  if (reader->failed()) return err(std::string("读取 JSONL 失败"));
  RecordTally tally(transcript_layout());
  auto out = chain_messages_of(records, tally);
  // Lines over the reader's bound were skipped, and records of kinds the
  // layout does not name passed over: the reader says so.
  if (auto n = reader->skipped_lines())
    out.push_back({"system", skipped_lines_note(n), std::nullopt, std::nullopt});
  if (auto note = tally.note_text()) out.push_back({"system", *note, std::nullopt, std::nullopt});
  return out;
}

std::string skipped_lines_note(std::uint64_t n) { return "── 跳过了 " + std::to_string(n) + " 行过长的记录 ──"; }

std::vector<SessionMessage> chain_messages_from_lines(const std::vector<std::string>& lines) {
  std::vector<Json> records;
  for (const auto& line : lines)
    if (auto j = parse_json_line(line)) records.push_back(std::move(*j));
  return chain_messages_from_records(records);
}

std::vector<SessionMessage> chain_messages_from_records(const std::vector<Json>& records) {
  RecordTally tally(transcript_layout());
  auto out = chain_messages_of(records, tally);
  if (auto note = tally.note_text()) out.push_back({"system", *note, std::nullopt, std::nullopt});
  return out;
}

// Leaves the tally's note to the caller, who can pass one tally through several transcripts and
// add a single note at the end; chain_messages_from_records adds its own.
std::vector<SessionMessage> chain_messages_tallied(const std::vector<Json>& records, RecordTally& tally) {
  return chain_messages_of(records, tally);
}

// Turns the tags of a slash command into a title: "<command-message>review</command-message>"
// gives "/review", and a slash already there is not doubled. A command name is taken as written.
// Text that opens with neither tag, lacks the closing one or has nothing between them is returned
// as it came, untrimmed.
std::string command_tag_title(std::string_view text_in) {
  auto t = text::trim(text_in);
  auto between = [&](std::string_view open, std::string_view close) -> std::optional<std::string> {
    if (!text::starts_with(t, open)) return std::nullopt;
    auto rest = t.substr(open.size());
    auto end = rest.find(close);
    if (end == std::string_view::npos) return std::nullopt;
    auto inner = text::trim(rest.substr(0, end));
    if (inner.empty()) return std::nullopt;
    return std::string(inner);
  };
  // `between` gives none for an empty inner text, so the first character can be read without a
  // test.
  if (auto m = between("<command-message>", "</command-message>")) return (*m)[0] == '/' ? *m : "/" + *m;
  if (auto n = between("<command-name>", "</command-name>")) return *n;
  return std::string(text_in);
}

// Gives the title line of a user record, or none when it is no prompt. `caveat` carries state
// between calls: a local-command caveat sets it, and a command record coming next is then passed
// over. Callers start with false and hand in the records in file order.
std::optional<std::string> first_user_prompt_text(const Json& record, bool& caveat) {
  auto type = type_of(record);
  if (type != "user" && type != "human") return std::nullopt;
  std::string body;
  if (const Json* c = record_content(record)) {
    if (c->is_string()) {
      body = c->get<std::string>();
    } else if (c->is_array()) {
      auto texts = text_block_texts(*c);
      for (size_t i = 0; i < texts.size(); ++i) {
        if (i) body += " ";
        body += texts[i];
      }
    }
  }
  std::string line = first_line(body);
  // The flag lasts for one user record: it is read and cleared here, while records of other types
  // return above without touching it.
  bool previous = caveat;
  caveat = false;
  if (text::starts_with(line, "<local-command-caveat>")) {
    caveat = true;
    return std::nullopt;
  }
  if (is_skipped_prompt(record) || line.empty() || holds_tool_result(record)) return std::nullopt;
  if (previous && (text::starts_with(line, "<command-name>") || text::starts_with(line, "<command-message>")))
    return std::nullopt;
  // Bodies with these openings give no title. The test sees just the trimmed first line, so such a
  // tag further down does not reject a prompt.
  static const std::array<const char*, 10> kNotPrompts = {
      "<local-command-caveat>", "<local-command-stdout>", "<local-command-stderr>", "<bash-input>",
      "<bash-stdout>",          "<bash-stderr>",          "<system-reminder>",      "<task-notification>",
      "[AGENT-EVENT]",          "This session is being continued from a previous conversation"};
  for (const char* p : kNotPrompts)
    if (text::starts_with(line, p)) return std::nullopt;
  return command_tag_title(line);
}

// Stops at the first prompt, so what follows it is not checked, invalid UTF-8 included. A file
// read to its end without a prompt gives an empty optional, not an error.
Result<std::optional<std::string>> first_user_prompt_of_file(const stdfs::path& transcript) {
  auto reader = JsonlReader::open(transcript);
  if (!reader.ok()) return err(reader.error().message());
  std::string_view line;
  bool caveat = false;
  while (reader->next(line)) {
    if (!text::is_valid_utf8(line)) return err(std::string("stream did not contain valid UTF-8"));
    auto j = parse_json_line(line);
    if (!j) continue;
    if (auto p = first_user_prompt_text(*j, caveat)) return std::optional<std::string>(*p);
  }
  if (reader->failed()) return err(std::string("读取 JSONL 失败"));
  return std::optional<std::string>{};
}

// Takes the first non-empty value of each title and stops once it has the three. The custom and
// the AI title need a record of their own type, while a summary is taken from whichever record has
// that member.
SessionTitles session_title_from_entry(std::string_view lines) {
  SessionTitles t;
  for (auto raw : text::split(lines, '\n')) {
    auto j = parse_json_line(raw);
    if (!j || !j->is_object()) continue;
    auto type = type_of(*j);
    if (!t.custom_title && type == "custom-title")
      if (auto* v = str_member(*j, "customTitle"); v && !v->empty()) t.custom_title = *v;
    if (!t.ai_title && type == "ai-title")
      if (auto* v = str_member(*j, "aiTitle"); v && !v->empty()) t.ai_title = *v;
    if (!t.summary)
      if (auto* v = str_member(*j, "summary"); v && !v->empty()) t.summary = *v;
    if (t.custom_title && t.ai_title && t.summary) break;
  }
  return t;
}

// Decodes UTF-8 by hand and looks for Han ideographs, kana or Hangul syllables. Stray bytes are
// stepped over, and a character cut off at the end stops the scan with false.
bool contains_cjk(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    size_t n = 1;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else { ++i; continue; }
    if (i + n > s.size()) break;
    // Each continuation byte adds its low six bits: "中" (E4 B8 AD) starts at 4 and becomes U+4E2D,
    // which lies in the first range.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x3040 && cp <= 0x309F) ||
        (cp >= 0x30A0 && cp <= 0x30FF) || (cp >= 0xAC00 && cp <= 0xD7AF))
      return true;
    i += n;
  }
  return false;
}

// Gives the text blocks alone, without the tool placeholders content_text adds, so that titles are
// made of written words.
std::vector<std::string> text_block_texts(const Json& blocks) {
  std::vector<std::string> out;
  if (!blocks.is_array()) return out;
  for (const auto& b : blocks) {
    auto* t = str_member(b, "type");
    if (!t || *t != "text") continue;
    if (auto* txt = str_member(b, "text")) out.push_back(*txt);
  }
  return out;
}

// Differs from claude_message_content in reading text blocks alone and in joining them with
// spaces. A record that holds just tool calls gives none here.
std::optional<std::string> message_content_text_of(const Json& record) {
  const Json* c = record_content(record);
  if (!c) return std::nullopt;
  if (c->is_string()) return c->get<std::string>();
  if (!c->is_array()) return std::nullopt;
  auto texts = text_block_texts(*c);
  if (texts.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += " ";
    out += texts[i];
  }
  return out;
}

// Collects the folder, the title, the first timestamp and whether the user wrote something, the
// first usable value of each winning. The head may end inside a line; that piece normally does not
// parse and is skipped.
SessionHead scan_claude_session_head(std::string_view head) {
  SessionHead h;
  bool caveat = false;
  // Lines are taken one at a time: the scan usually ends on the first lines
  // of a head of up to 64 KiB.
  for (size_t pos = 0; pos < head.size();) {
    size_t nl = head.find('\n', pos);
    std::string_view raw = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? head.size() : nl + 1;
    std::string repaired;
    // Bad bytes are repaired here, not refused as in the full reading, so one damaged line does
    // not cost the row its title. `repaired` is declared outside the block because `raw` becomes a
    // view into it.
    if (!text::is_valid_utf8(raw)) {
      repaired = text::lossy_utf8(raw);
      raw = repaired;
    }
    auto j = parse_json_line(raw);
    if (!j || !j->is_object()) continue;
    if (!h.cwd)
      if (auto* cwd = str_member(*j, "cwd"); cwd && !cwd->empty()) h.cwd = *cwd;
    if (!h.first_timestamp)
      if (auto* ts = str_member(*j, "timestamp"); ts && !ts->empty()) h.first_timestamp = *ts;
    auto type = type_of(*j);
    if (!h.title) {
      if (type == "summary") {
        if (auto* s = str_member(*j, "summary"); s && !s->empty()) h.title = std::string(take_chars(*s, 60));
      } else if (auto p = first_user_prompt_text(*j, caveat)) {
        h.title = std::string(take_chars(*p, 60));
      }
    }
    // This test is looser than the one for the title: text in a user record not flagged isMeta is
    // enough. The output of a local command sets the flag although it gives no title.
    if (!h.has_user_message && (type == "user" || type == "human")) {
      auto meta = j->find("isMeta");
      bool is_meta = meta != j->end() && meta->is_boolean() && meta->get<bool>();
      if (!is_meta)
        if (auto body = message_content_text_of(*j); body && !first_line(*body).empty()) h.has_user_message = true;
    }
    if (h.cwd && h.title && h.has_user_message && h.first_timestamp) break;
  }
  return h;
}

bool has_timestamp_text(const Json& record) {
  auto* ts = str_member(record, "timestamp");
  return ts && !ts->empty();
}

// Reads "session_id", a different member from the "sessionId" index_record takes, and asks for a
// timestamp as well.
bool names_its_process(const Json& record) {
  auto* sid = str_member(record, "session_id");
  return has_timestamp_text(record) && sid && !sid->empty();
}

std::optional<std::string> last_timestamp_in_tail(std::string_view tail, bool whole_file) {
  auto j = last_dated_record_in_tail(tail, whole_file, has_timestamp_text);
  if (!j) return std::nullopt;
  // The predicate accepted the record for its non-empty timestamp, so the pointer needs no test.
  return *str_member(*j, "timestamp");
}

// Makes two spellings of a path comparable: "C:\Work\App\" becomes "c:/work/app". The root "/"
// becomes empty. The result serves comparison, not opening files, since folding the case may name
// another file on a case-sensitive system.
std::string normalize_slashes(std::string_view path) {
  std::string s(path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  return text::fold_case(s);
}

// For "x/abc.jsonl" it looks in "x/abc/subagents", taking ".jsonl" files there and ".jsonl.record"
// files one folder further down. A missing folder gives an empty list. The result is sorted
// because directory order is unspecified.
std::vector<stdfs::path> subagent_transcripts(const stdfs::path& session_transcript) {
  std::vector<stdfs::path> out;
  auto folder = session_transcript.parent_path() / session_transcript.stem() / "subagents";
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (text::ends_with(name, ".jsonl")) {
      out.push_back(it->path());
    } else if (it->is_directory(ec)) {
      // The model calls Claude Code makes for the session outside its
      // conversation (a compaction's) are recorded in a folder of their own.
      std::error_code inner;
      for (stdfs::directory_iterator calls(it->path(), inner), none; !inner && calls != none; calls.increment(inner))
        if (text::ends_with(calls->path().filename().string(), ".jsonl.record")) out.push_back(calls->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Adds up the figures of all kinds for the session's own transcript; the files
// subagent_transcripts lists are not included. No transcript is an empty optional, one that cannot
// be read an error.
Result<std::optional<UsageSummary>> scan_claude_jsonl_usage(std::string_view project_path,
                                                                         std::string_view session_id) {
  auto dir = agents::claude_config_dir();
  if (!dir.ok()) return err(dir.error().message());
  auto found = find_session_jsonl(*dir / "projects", project_path, session_id);
  if (!found.ok()) return err(found.error());
  if (!*found) return std::optional<UsageSummary>{};
  auto by_kind = transcript_usage_by_kind(**found);
  if (!by_kind) return err(std::string("读取 JSONL 失败"));
  UsageSummary sum;
  for (const auto& [kind, u] : *by_kind) {
    sum.input_tokens += u.input_tokens;
    sum.output_tokens += u.output_tokens;
    sum.cache_creation_tokens += u.cache_creation_tokens;
    sum.cache_read_tokens += u.cache_read_tokens;
    sum.cost_usd += u.cost_usd;
  }
  return std::optional<UsageSummary>(sum);
}

// Gathers one file's usage by record kind. Records with the same reply key are first merged into
// one reply, and the replies are then summed. None is returned when the file cannot be opened or
// read to its end, so a partial sum does not pass for the total.
std::optional<std::map<std::string, UsageSummary>> transcript_usage_by_kind(const stdfs::path& file) {
  auto reader = JsonlReader::open(file);
  if (!reader.ok()) return std::nullopt;
  const auto& layout = transcript_layout();
  auto object = [](const Json& o, const char* k) -> const Json* {
    const Json* m = member(o, k);
    return m && m->is_object() ? m : nullptr;
  };
  auto text = [](const Json& o, const char* k) -> std::optional<std::string_view> {
    if (auto* s = str_member(o, k)) return std::string_view(*s);
    return std::nullopt;
  };
  struct Reply {
    std::string kind;
    std::array<std::uint64_t, 4> tokens{};
    double cost = 0;
  };
  std::vector<Reply> replies;
  // Holds positions rather than pointers, because `replies` may move its elements as it grows.
  std::unordered_map<std::string, size_t> reply_at;
  std::string_view line;
  while (reader->next(line)) {
    // A plain search spares parsing the lines that have no usage. A match inside other text costs
    // one parse and adds nothing by itself.
    if (line.find("\"usage\"") == std::string_view::npos) continue;
    auto j = parse_json_line(line);
    if (!j || !j->is_object()) continue;
    auto kind = usage_kind(*j);
    // Usage in a kind the layout does not list as carrying it is left out, so a new kind that
    // records spend has to be added there.
    if (!layout.carries_usage(kind)) continue;
    const Json* usage = nullptr;
    std::optional<std::string_view> id;
    const Json* msg = object(*j, "message");
    if (kind == kModelCallKind && !msg) {
      // Its answer holds the usage; the call counts once, by its own record's id.
      if (const Json* came = object(*object(*j, "attachment"), "came")) {
        usage = object(*came, "usage");
        id = text(*j, "uuid");
      }
    } else {
      // Usage inside the message wins over one at the record's top. The id comes from the message
      // alone, so a record without a message is not merged with others.
      if (msg) id = text(*msg, "id");
      usage = msg ? object(*msg, "usage") : nullptr;
      if (!usage) usage = object(*j, "usage");
    }
    if (!usage) continue;
    const std::array<std::uint64_t, 4> tokens{
        uint_member(*usage, "input_tokens").value_or(0), uint_member(*usage, "output_tokens").value_or(0),
        uint_member(*usage, "cache_creation_input_tokens").value_or(0),
        uint_member(*usage, "cache_read_input_tokens").value_or(0)};
    double cost = 0;
    // The cost is taken as recorded; without "costUSD" it stays 0 and is not worked out from the
    // tokens.
    if (auto c = j->find("costUSD"); c != j->end() && c->is_number()) cost = c->get<double>();
    auto key = reply_key(id, text(*j, "requestId"), text(*j, "requestRef"));
    if (!key.empty()) {
      if (auto it = reply_at.find(key); it != reply_at.end()) {
        auto& r = replies[it->second];
        // Records of one reply repeat its figures, so they are merged by maximum, not added:
        // output 5 and then 120 under "m1:r1" counts as 120, not 125. Kind and cost stay those of
        // the first record.
        for (size_t i = 0; i < 4; ++i) r.tokens[i] = std::max(r.tokens[i], tokens[i]);
        continue;
      }
      // The size before the push is the position the new reply is about to take, so this has to
      // come before the push_back below.
      reply_at.emplace(std::move(key), replies.size());
    }
    replies.push_back({std::move(kind), tokens, cost});
  }
  if (reader->failed()) return std::nullopt;
  std::map<std::string, UsageSummary> out;
  for (const auto& r : replies) {
    auto& u = out[r.kind];
    u.input_tokens += r.tokens[0];
    u.output_tokens += r.tokens[1];
    u.cache_creation_tokens += r.tokens[2];
    u.cache_read_tokens += r.tokens[3];
    u.cost_usd += r.cost;
  }
  return out;
}

}  // namespace brinvel::providers::claude
