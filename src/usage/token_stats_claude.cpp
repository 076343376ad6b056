#include "usage/token_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <forward_list>
#include <unordered_set>
#include <vector>

#include "base/json_access.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/claude_code/provider.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/codex/provider.h"
#include "providers/jsonl_reader.h"
#include "providers/jsonl_scan.h"
#include "providers/store_common.h"
#include "providers/utils.h"
#include "usage/light_json.h"
#include "usage/json_members.h"
#include "usage/kept_stats.h"
#include "usage/prices.h"
#include "usage/token_stats_parts.h"

namespace brinvel::usage {

using providers::has_bytes;
using providers::JsonlReader;

namespace {

// Whether a user line is a message a person wrote (not only tool results).
bool counts_as_user_message(const Json& record) {
  const Json* msg = object_member(record, "message");
  if (!msg) return true;
  auto c = msg->find("content");
  if (c == msg->end() || !c->is_array() || c->empty()) return true;
  bool tool_result = false;
  for (const auto& el : *c) {
    auto* t = str_member(el, "type");
    if (t && *t == "text") return true;
    if (t && *t == "tool_result") tool_result = true;
  }
  return !tool_result;
}

}  // namespace

namespace {

// What the statistics read of one Claude Code record.
struct ClaudeRecord {
  // Views into the line, or into `decoded` for a text that held escapes
  // (rare): most records then cost no allocation.
  std::optional<std::string_view> type, subtype, message_id, request_id, request_ref, request_session, session_id,
      model, timestamp;
  // The kind its usage counts under, when the full parser read it (it reads
  // what an attachment holds); else it is the type's and subtype's.
  std::optional<std::string> usage_kind;
  std::string kind_of_usage() const {
    return usage_kind ? *usage_kind : providers::claude::record_kind_of(type.value_or(""), subtype);
  }
  std::forward_list<std::string> decoded;
  std::optional<std::string_view> keep(std::optional<std::string> t) {
    if (!t) return std::nullopt;
    decoded.push_front(std::move(*t));
    return std::string_view(decoded.front());
  }
  // A string value as a view of the line when it holds no escape.
  std::optional<std::string_view> text_of(std::string_view v) {
    if (v.size() >= 2 && v.front() == '"' && v.substr(1, v.size() - 2).find('\\') == std::string_view::npos)
      return v.substr(1, v.size() - 2);
    return keep(LightJson::text(v));
  }
  // The usage object (message.usage, else the top-level one) was there.
  bool has_usage = false;
  std::uint64_t in = 0, out = 0, cache_creation = 0, cache_read = 0;
  // A user record that is only tool results is no message of the person.
  bool user_message = true;
};

// The full parser's reading, for records the light one leaves alone.
std::optional<ClaudeRecord> claude_record_full(std::string_view line) {
  auto j = providers::parse_json_line(line);
  if (!j || !j->is_object()) return std::nullopt;
  ClaudeRecord r;
  auto text = [&r](const Json& o, const char* k) -> std::optional<std::string_view> {
    if (auto* s = str_member(o, k)) return r.keep(*s);
    return std::nullopt;
  };
  r.type = text(*j, "type");
  r.subtype = text(*j, "subtype");
  r.usage_kind = providers::claude::usage_kind(*j);
  r.request_id = text(*j, "requestId");
  r.request_ref = text(*j, "requestRef");
  r.request_session = text(*j, "requestSessionId");
  r.session_id = text(*j, "sessionId");
  r.timestamp = text(*j, "timestamp");
  const Json* msg = object_member(*j, "message");
  if (msg) {
    r.message_id = text(*msg, "id");
    r.model = text(*msg, "model");
  }
  const Json* u = msg ? object_member(*msg, "usage") : nullptr;
  if (!u) u = object_member(*j, "usage");
  // A model call Claude Code records beside the transcript (a compaction's):
  // its request names the model, its answer the usage; an answer counts once,
  // by its own record's id.
  if (const Json* a = object_member(*j, "attachment"); a && !msg) {
    if (*r.usage_kind == providers::claude::kModelCallKind) {
      if (const Json* sent = object_member(*a, "sent")) r.model = text(*sent, "model");
      if (const Json* came = object_member(*a, "came")) {
        r.message_id = text(*j, "uuid");
        u = object_member(*came, "usage");
      }
    }
  }
  if (u) {
    r.has_usage = true;
    r.in = counter(*u, "input_tokens");
    r.out = counter(*u, "output_tokens");
    r.cache_creation = counter(*u, "cache_creation_input_tokens");
    r.cache_read = counter(*u, "cache_read_input_tokens");
  }
  r.user_message = counts_as_user_message(*j);
  return r;
}

// The light reading (usage/light_json.h); `unsure` when the full parser has
// to read it. Each byte of the record is gone through once: the message and
// its content are read where the walk meets them.
std::optional<ClaudeRecord> claude_record_light(std::string_view line, bool& unsure) {
  unsure = false;
  ClaudeRecord r;
  std::string_view top_usage, usage;
  bool bad = false;
  auto read_usage = [&](std::string_view u) {
    r.has_usage = true;
    if (!LightJson::members(u, [&](std::string_view k, std::string_view v) {
          auto n = [&] { return LightJson::count(v).value_or(0); };
          if (k == "input_tokens") r.in = n();
          else if (k == "output_tokens") r.out = n();
          else if (k == "cache_creation_input_tokens") r.cache_creation = n();
          else if (k == "cache_read_input_tokens") r.cache_read = n();
        }))
      bad = true;
  };
  auto content = [&](std::string_view rest) -> size_t {
    bool any = false, text_block = false, tool_result = false;
    size_t n = LightJson::walk_elements(rest, [&](std::string_view, std::string_view el) -> size_t {
      any = true;
      if (el.empty() || el.front() != '{') return 0;
      size_t m = LightJson::walk(el, [&](std::string_view k, std::string_view v) -> size_t {
        if (k != "type") return 0;
        size_t len = LightJson::value_length(v);
        auto t = len ? r.text_of(v.substr(0, len)) : std::nullopt;
        if (t && *t == "text") text_block = true;
        if (t && *t == "tool_result") tool_result = true;
        return len;
      });
      if (m == 0) bad = true;
      return m;
    });
    r.user_message = !any || text_block || !tool_result;
    return n;
  };
  auto message = [&](std::string_view rest) -> size_t {
    return LightJson::walk(rest, [&](std::string_view k, std::string_view v) -> size_t {
      if (k == "content" && !v.empty() && v.front() == '[') return content(v);
      size_t len = LightJson::value_length(v);
      if (!len) return 0;
      auto val = v.substr(0, len);
      if (k == "id") r.message_id = r.text_of(val);
      else if (k == "model") r.model = r.text_of(val);
      else if (k == "usage") usage = val;
      return len;
    });
  };
  bool ok = LightJson::line_members_claim(line, [&](std::string_view k, std::string_view v) -> size_t {
    if (k == "message" && !v.empty() && v.front() == '{') {
      // A later "message" replaces an earlier one, as in the full parser.
      r.message_id.reset();
      r.model.reset();
      r.user_message = true;
      usage = {};
      size_t n = message(v);
      if (n == 0) bad = true;
      return n;
    }
    size_t len = LightJson::value_length(v);
    if (!len) return 0;
    auto val = v.substr(0, len);
    if (k == "type") r.type = r.text_of(val);
    else if (k == "subtype") r.subtype = r.text_of(val);
    else if (k == "requestId") r.request_id = r.text_of(val);
    else if (k == "requestRef") r.request_ref = r.text_of(val);
    else if (k == "requestSessionId") r.request_session = r.text_of(val);
    else if (k == "sessionId") r.session_id = r.text_of(val);
    else if (k == "timestamp") r.timestamp = r.text_of(val);
    else if (k == "usage") top_usage = val;
    return len;
  });
  if (ok && !bad) {
    if (LightJson::is_object(usage)) read_usage(usage);
    else if (LightJson::is_object(top_usage)) read_usage(top_usage);
  }
  if (!ok || bad) {
    unsure = true;
    return std::nullopt;
  }
  return r;
}

}  // namespace

std::string claude_reply_key(std::optional<std::string_view> message_id, std::optional<std::string_view> request_id,
                             std::optional<std::string_view> request_ref) {
  return providers::claude::reply_key(message_id, request_id, request_ref);
}

namespace {

using detail::add_reply;
using detail::goes_on_from;
using detail::set_mark;

// Takes a "cost-state" record as the file's agent count when it counts more
// than the one before.
void note_agent_count(std::string_view line, FileStats& f, const std::string& date) {
  auto j = providers::parse_json_line(line);
  if (!j || !j->is_object()) return;
  auto total = j->find("totalCostUSD");
  if (total == j->end() || !total->is_number() || !(total->get<double>() >= 0)) return;
  if (f.agent_count && f.agent_count->cost_usd > total->get<double>()) return;
  FileStats::AgentCount a;
  a.cost_usd = total->get<double>();
  if (const Json* models = object_member(*j, "modelUsage"))
    for (const auto& [name, m] : models->items()) {
      if (!m.is_object()) continue;
      a.in += counter(m, "inputTokens");
      a.out += counter(m, "outputTokens");
      a.cache_creation += counter(m, "cacheCreationInputTokens");
      a.cache_read += counter(m, "cacheReadInputTokens");
    }
  a.date = date;
  f.agent_count = std::move(a);
}

// Reads the Claude Code lines from the reader's position into `f`, which
// holds what the lines before gave (their replies and mark). False when a
// line adds to a reply read before (its cost would need that reply's model):
// the caller then reads the file whole. `dated_by_file` is set when a reply
// has no time of its own and takes the file's.
bool read_claude_lines(JsonlReader& reader, FileStats& f, const std::string& fallback_date, LineReading reading,
                       bool& dated_by_file) {
  auto& s = f.session;
  // Looked up by view: a repeated id costs no allocation.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_map<std::string, size_t, ViewHash, std::equal_to<>> reply_at;
  for (size_t i = 0; i < f.replies.size(); ++i)
    if (!f.replies[i].key.empty()) reply_at.emplace(f.replies[i].key, i);
  const size_t earlier = f.replies.size();
  const auto& layout = providers::claude::transcript_layout();
  std::vector<std::string> reply_models;
  std::string model = f.mark.model;
  std::string_view line;
  while (reader.next(line)) {
    if (f.cwd.empty() && has_bytes(line, "\"cwd\"")) {
      if (auto j = providers::parse_json_line(line); j && j->is_object())
        if (auto it = j->find("cwd"); it != j->end() && it->is_string()) f.cwd = it->get<std::string>();
    }
    // Nearly every record names its type, so the records are read as they
    // come; only what the full parser had to read is held to the raw
    // markers a record must carry to count.
    bool unsure = true;
    std::optional<ClaudeRecord> rec;
    // The light reading does not go into attachments: a model call's is read whole.
    if (reading == LineReading::Light && !has_bytes(line, "\"model_call\"")) rec = claude_record_light(line, unsure);
    if (unsure) rec = claude_record_full(line);
    if (!rec) continue;
    if (rec->type && (!unsure || has_bytes(line, "\"type\""))) {
      const auto& t = *rec->type;
      // A session's messages are counted as its listing counts them (what
      // the reader shows as the user's and the agent's turns: no /clear or
      // /compact markup, no command output, no failure), one owner of it.
      if (providers::claude::is_message_kind(t))
        s.message_count += providers::claude::count_messages_in_lines(line);
    }
    if (rec->type && *rec->type == providers::claude::kAgentCountKind) {
      note_agent_count(line, f, f.replies.empty() ? fallback_date : f.replies.back().date);
      continue;
    }
    if (!rec->message_id && !rec->request_id && !rec->model && !rec->has_usage) continue;
    // Error notes Claude Code writes itself carry no model of a reply.
    if (rec->model && !rec->model->empty() && *rec->model != "<synthetic>") model = *rec->model;
    if (!has_bytes(line, "\"usage\"")) continue;
    if (!rec->has_usage) continue;
    // Usage counts where the layout says a record of its kind carries it, as
    // every reader of the agent's spend counts it.
    if (!layout.carries_usage(rec->kind_of_usage())) continue;
    auto key = claude_reply_key(rec->message_id, rec->request_id, rec->request_ref);
    if (!key.empty()) {
      // Another line of a reply already met: its figures are the reply's
      // (an older stream wrote a smaller output count on its first lines).
      if (auto it = reply_at.find(key); it != reply_at.end()) {
        if (it->second < earlier) return false;
        auto& r = f.replies[it->second];
        r.in = std::max(r.in, rec->in);
        r.out = std::max(r.out, rec->out);
        r.cache_creation = std::max(r.cache_creation, rec->cache_creation);
        r.cache_read = std::max(r.cache_read, rec->cache_read);
        continue;
      }
      reply_at.emplace(key, f.replies.size());
    }
    ClaudeReply r;
    r.key = std::move(key);
    if (rec->timestamp) r.date = local_date_of(*rec->timestamp);
    // Dated by the file's time, a reply would move with it when the file
    // grows: such a file is read whole each time.
    if (r.date.empty()) {
      r.date = fallback_date;
      dated_by_file = true;
    }
    r.in = rec->in;
    r.out = rec->out;
    r.cache_creation = rec->cache_creation;
    r.cache_read = rec->cache_read;
    r.copied = rec->request_session && rec->session_id && *rec->request_session != *rec->session_id;
    f.replies.push_back(std::move(r));
    reply_models.push_back(model);
  }
  for (size_t i = earlier; i < f.replies.size(); ++i) {
    auto& r = f.replies[i];
    r.cost = claude_model_cost_usd(reply_models[i - earlier], r.in, r.out, r.cache_creation, r.cache_read);
  }
  s.model = model.empty() ? "unknown" : model;
  f.mark.model = std::move(model);
  return true;
}

std::string fallback_date_of(const std::string& last_modified) {
  if (last_modified.empty() || last_modified.find_first_not_of("0123456789") != std::string::npos) return {};
  try {
    return time_text::local(static_cast<std::time_t>(std::stoll(last_modified)), "%Y-%m-%d");
  } catch (...) {
    return {};
  }
}

}  // namespace

FileStats parse_claude_file_usage(const stdfs::path& path, const std::string& session_id, const std::string& project,
                                  const std::string& file_mtime, LineReading reading) {
  FileStats f;
  auto& s = f.session;
  s.session_id = session_id;
  s.project = project;
  s.model = "unknown";
  auto reader = JsonlReader::open(path);
  if (!reader.ok()) return f;
  bool dated_by_file = false;
  read_claude_lines(*reader, f, fallback_date_of(file_mtime), reading, dated_by_file);
  if (dated_by_file) f.mark = {};
  else set_mark(*reader, f.mark);
  if (f.mark.offset == 0) f.mark = {};
  s.last_modified = providers::claude_transcript_updated_at(*reader);
  s.title = providers::claude_transcript_listed_title(*reader).value_or("");
  return f;
}

FileStats parse_claude_file_usage_grown(const stdfs::path& path, const FileStats& before,
                                        const std::string& file_mtime) {
  const auto whole = [&] {
    auto f = parse_claude_file_usage(path, before.session.session_id, before.session.project, file_mtime);
    f.subagent = before.subagent;
    return f;
  };
  auto reader = JsonlReader::open(path);
  if (!reader.ok() || !goes_on_from(*reader, before)) return whole();
  FileStats f = before;
  reader->start_at(before.mark.offset);
  bool dated_by_file = false;
  if (!read_claude_lines(*reader, f, fallback_date_of(file_mtime), LineReading::Light, dated_by_file) ||
      dated_by_file)
    return whole();
  set_mark(*reader, f.mark);
  if (f.mark.offset == 0) f.mark = {};
  f.session.last_modified = providers::claude_transcript_updated_at(*reader);
  // A transcript started without a prompt gets its title as it grows.
  f.session.title = providers::claude_transcript_listed_title(*reader).value_or("");
  return f;
}

SessionTokenStats parse_claude_session_usage(const stdfs::path& path, const std::string& session_id,
                                             const std::string& project, const std::string& file_mtime) {
  auto f = parse_claude_file_usage(path, session_id, project, file_mtime);
  for (const auto& r : f.replies) add_reply(f.session, r);
  return std::move(f.session);
}

std::vector<ClaudeReply> claude_replies_counted_with(const stdfs::path& transcript, const FileStats& own) {
  std::unordered_set<std::string> made_beside;
  if (std::any_of(own.replies.begin(), own.replies.end(), [](const ClaudeReply& r) { return r.copied; })) {
    std::error_code ec;
    for (stdfs::directory_iterator it(transcript.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const auto& p = it->path();
      std::error_code file_ec;
      if (p == transcript || p.extension() != ".jsonl" || !it->is_regular_file(file_ec)) continue;
      for (const auto& r : parse_claude_file_usage(p, {}, {}, {}).replies)
        if (!r.copied && !r.key.empty()) made_beside.insert(r.key);
    }
  }
  std::vector<ClaudeReply> out;
  for (const auto& r : own.replies)
    if (!r.copied || r.key.empty() || !made_beside.count(r.key)) out.push_back(r);
  return out;
}

}  // namespace brinvel::usage
