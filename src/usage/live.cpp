/*
 * Works out the token, cost and context figures of one agent session afresh on each call, from
 * what that agent itself stored. get_live_session_usage checks the reference and picks a reader
 * from a table by provider id; the reader finds the session's store and goes through its records
 * in order. Most records pass through count_turn, which replaces the last turn's figures and adds
 * to the session's, so the order of reading decides which turn, model and context size remain. An
 * empty optional means there is nothing to tell, while an AppError means that a lookup or a read
 * failed.
 */
#include "usage/live.h"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "agents/agent.h"
#include "agents/paths.h"
#include "base/json_access.h"
#include "base/text.h"
#include "base/time_text.h"
#include "database/record_row.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/codebuddy/provider.h"
#include "providers/codex/provider.h"
#include "providers/gemini/provider.h"
#include "providers/grok/provider.h"
#include "providers/jsonl_reader.h"
#include "providers/kimi_code/provider.h"
#include "providers/opencode/provider.h"
#include "providers/pi/provider.h"
#include "providers/store_common.h"
#include "providers/utils.h"
#include "statusline/context.h"
#include "usage/figures.h"
#include "usage/json_members.h"
#include "usage/prices.h"

namespace brinvel::usage {
namespace {

using providers::has_bytes;
using providers::JsonlReader;

// The answer points into `v` and lives no longer than it does. The path is looked up with
// contains() first because at() throws when it is missing.
const Json* pointer(const Json& v, const char* p) {
  auto ptr = Json::json_pointer(p);
  return v.contains(ptr) ? &v.at(ptr) : nullptr;
}

// The turn fields are overwritten while the session's figures grow, so calls must come in the
// order of the turns. After turns of 100 and 40 input tokens, turn_input_tokens is 40 and
// turn_count has gone up by 2. Spend that is no turn of the session goes to add_figures directly
// instead.
void count_turn(LiveSessionUsage& u, const Figures& turn) {
  u.turn_input_tokens = turn.in;
  u.turn_output_tokens = turn.out;
  u.turn_cache_creation_tokens = turn.cache_creation;
  u.turn_cache_read_tokens = turn.cache_read;
  u.turn_cost_usd = turn.cost;
  add_figures(u, turn);
  u.turn_count += 1;
}

// Adds a request's cost to the session's spend of today when its line's
// time falls on today (local): today's spend is this session's, not the agent's.
void count_today(LiveSessionUsage& u, const Json& line, const std::string& today, double cost) {
  auto* at = str_member(line, "timestamp");
  if (!at) return;
  // A line with no time, or one that does not parse, leaves today's spend alone. Days are compared
  // as text, so the format here must stay the same as in today_local().
  auto t = providers::parse_rfc3339(*at);
  if (t && time_text::local(*t, "%Y-%m-%d") == today) u.today_cost_usd += cost;
}

// Readers take this once before they read, so all records of one call are held against the same
// day even if midnight passes meanwhile.
std::string today_local() { return time_text::local_now("%Y-%m-%d"); }

// Calls on_line for every line of a JSON-lines file; false when it cannot be opened.
template <class F>
bool each_line(const stdfs::path& p, F&& on_line) {
  // Only opening decides the answer: an empty file gives true without a single call of on_line,
  // which the callers notice by a turn_count of 0.
  auto r = JsonlReader::open(p);
  if (!r.ok()) return false;
  std::string_view line;
  while (r->next(line)) on_line(line);
  return true;
}

// Each line gets its newline back, the last one too even if the file ends without it. An empty
// file gives an empty string; none means it could not be opened.
std::optional<std::string> read_text(const stdfs::path& p) {
  std::string out;
  if (!each_line(p, [&](std::string_view l) {
        out.append(l);
        out.push_back('\n');
      }))
    return std::nullopt;
  return out;
}

}  // namespace

// A missing projects folder, an unknown session and a transcript that is no longer there all
// answer empty; only a failed lookup of the folder or the session is an error.
Result<std::optional<LiveSessionUsage>> claude_live_usage(const std::string& project_path, const std::string& ref) {
  TRY_ASSIGN(auto dir, claude_config_dir_required());
  auto projects = dir / "projects";
  if (!providers::path_present(projects)) return std::optional<LiveSessionUsage>{};
  auto found = providers::claude::find_session_jsonl(projects, project_path, ref);
  if (!found.ok()) return AppError(found.error());
  if (!*found) return std::optional<LiveSessionUsage>{};
  if (!providers::path_present(**found)) return std::optional<LiveSessionUsage>{};
  LiveSessionUsage u;
  u.provider_id = agents::kClaude.id;
  u.cost_available = true;
  // The session's replies, each once however many lines it was written in,
  // then its sub-agents' replies, which count with it but are no turn of it.
  auto own = parse_claude_file_usage(**found, ref, {}, {});
  // Shared by the session's own replies and those of its sub-agents. The own ones are counted
  // first, so a reply found in both places counts as a turn and is skipped the second time.
  std::unordered_set<std::string> counted;
  const auto today = today_local();
  auto count = [&](const ClaudeReply& r, bool turn) {
    // A reply without a key cannot be told from another, so it counts each time it appears.
    if (!r.key.empty() && !counted.insert(r.key).second) return;
    // A reply with no tokens would wipe the last turn's figures with zeros and raise turn_count,
    // so it is dropped before either happens.
    if (r.in == 0 && r.out == 0 && r.cache_creation == 0 && r.cache_read == 0) return;
    if (r.date == today) u.today_cost_usd += r.cost;
    if (!turn) {
      add_figures(u, r);
      return;
    }
    count_turn(u, figures_of(r));
    // Reached only by the session's own replies, so a sub-agent's context never replaces the
    // session's. The reply's output is included, since it is part of the conversation from then
    // on: 10 in, 500 out, 200 written and 9000 read give 9710.
    u.context_tokens = r.in + r.out + r.cache_creation + r.cache_read;
  };
  // A fork's copies of the replies it was forked from are its origin's spend.
  for (const auto& r : claude_replies_counted_with(**found, own)) count(r, true);
  // What every reply the session's files hold cost, forked ones included,
  // against what Claude Code counted it.
  FileStats::AgentCount held;
  // Unlike `count`, this neither drops repeated keys nor leaves out a fork's copies, so `held`
  // covers all replies as they were parsed.
  auto hold = [&](const ClaudeReply& r) { add_figures(held, r); };
  for (const auto& r : own.replies) hold(r);
  for (const auto& sub : providers::claude::subagent_transcripts(**found))
    for (const auto& r : parse_claude_file_usage(sub, ref, {}, {}).replies) {
      hold(r);
      count(r, false);
    }
  // The calls Claude Code made around the turns, which no line records, are
  // in its own count of the session (the statistics add them alike).
  // A fork's count carries on the forked session's, which is that one's.
  const bool fork = std::any_of(own.replies.begin(), own.replies.end(), [](const ClaudeReply& r) { return r.copied; });
  if (const auto& a = own.agent_count; a && !fork)
    if (const auto extra = FileStats::counted_beyond(*a, held)) {
      // Added without count_turn, so the last turn's figures, turn_count and the context size stay
      // those of a real reply.
      add_figures(u, *extra);
      if (extra->date == today) u.today_cost_usd += extra->cost_usd;
    }
  u.model = own.session.model;
  // The transcript names the model, not its window: the window is what
  // Claude Code reported for this session through its status line.
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A failed or empty lookup only leaves the window unset; the figures gathered so far are still
  // returned.
  if (auto state = statusline::get_claude_runtime_model(ref, std::nullopt, now_ms); state.ok() && *state)
    u.context_window = (*state)->context_window_size;
  return std::optional<LiveSessionUsage>(u);
}

// Reads the session's own rollout first and then those of the sub-agents it names, with the same
// two lambdas. `own`, `u.model`, `responses` and `subagents` carry the state between them.
Result<std::optional<LiveSessionUsage>> codex_live_usage(const std::string& ref) {
  TRY_ASSIGN(auto path, providers::find_codex_rollout_path(ref));
  if (!path) return std::optional<LiveSessionUsage>{};
  LiveSessionUsage u;
  u.provider_id = agents::kCodex.id;
  // The cost is worked out here from the model's name and the token counts, not read from the
  // rollout.
  u.cost_is_estimate = true;
  u.cost_available = true;
  // Stands until a turn context names a model; a request read before that is priced under this
  // name.
  u.model = "unknown";
  const auto today = today_local();
  // Each response counts once, from the record Codex writes for it with its
  // id; the token_count event echoes it (and a compaction repeats the last
  // one). A rollout of an older Codex has the events alone.
  std::unordered_set<std::string> responses;
  // The sub-agents the session started, by the ids their spawning calls
  // answered: their requests are the session's spend, but no turn of it.
  std::vector<std::string> subagents;
  // True while the session's own rollout is read. It must turn false before the first sub-agent is
  // read, or that agent's requests would count as turns and its window and model would replace the
  // session's.
  bool own = true;
  auto count = [&](const Json& record, const Json& usage) {
    const auto in = counter(usage, "input_tokens"), cached = counter(usage, "cached_input_tokens"),
               out = counter(usage, "output_tokens");
    if (in == 0 && out == 0) return;
    const double cost = codex_request_cost_usd(u.model, in, cached, out);
    // Comes before the test of `own`, so a sub-agent's requests also count towards today's spend.
    count_today(u, record, today, cost);
    const Figures request{.in = in, .out = out, .cache_read = cached, .cost = cost};
    if (!own) {
      add_figures(u, request);
      return;
    }
    count_turn(u, request);
    // The input count alone is the context here; the cached tokens are not added to it, unlike in
    // the Claude reader.
    u.context_tokens = in;
  };
  // Reads one rollout; false when it cannot be opened. Its token_count
  // events count only while it has no response records (an older Codex).
  auto read_rollout = [&](const stdfs::path& rollout) {
    // `records` and `repeats` start anew for each rollout, so one with response records does not
    // silence the events of another that has none. `responses` is shared by all, so an id counts
    // once across the whole session.
    bool records = false;
    providers::CodexEventRepeats repeats;
    // `count` prices by u.model, which a sub-agent's turn context overwrites while its rollout is
    // read. The name is kept here to be put back afterwards; a sub-agent that names no model is
    // priced by the session's.
    std::string model = u.model;
    bool opened = each_line(rollout, [&](std::string_view line) {
      // Searching the raw bytes is cheap and spares most lines the parse; codex_spawned_agent then
      // decides on the parsed line whether an agent was really started.
      if (has_bytes(line, "function_call_output") && has_bytes(line, "agent_id")) {
        if (auto j = providers::parse_json_line(line))
          if (auto agent = providers::codex_spawned_agent(*j)) subagents.push_back(agent->id);
        return;
      }
      using providers::codex_kind_mark;
      // The marks only pick lines worth parsing. The same bytes may stand inside some text, so the
      // kind is told again below from the parsed record.
      if (!has_bytes(line, codex_kind_mark(providers::kCodexTurnContextKind)) &&
          !has_bytes(line, codex_kind_mark(providers::kCodexUsageEventKind)) &&
          !has_bytes(line, codex_kind_mark(providers::kCodexUsageRecordKind)))
        return;
      auto j = providers::parse_json_line(line);
      if (!j || !j->is_object() || !j->contains("payload")) return;
      const Json& payload = (*j)["payload"];
      // The record's kind as the rollout's layout names it.
      const auto kind = providers::codex_record_kind(*j);
      if (kind == providers::kCodexTurnContextKind) {
        // Holds for the requests that follow, until another turn context names a model, so the
        // lines must be read in file order.
        if (auto* m = str_member(payload, "model"); m && !m->empty()) u.model = *m;
      } else if (kind == providers::kCodexUsageRecordKind) {
        auto* id = str_member(payload, "response_id");
        const Json* usage = object_member(payload, "usage");
        // The insert comes last, so a record without usage does not use up its id and a later
        // complete one still counts.
        if (!id || !usage || !responses.insert(*id).second) return;
        records = true;
        count(*j, *usage);
      } else if (kind == providers::kCodexUsageEventKind) {
        const Json* info = object_member(payload, "info");
        if (!info) return;
        // A sub-agent's window is passed over, and a window of 0 does not replace one already
        // known.
        if (auto w = providers::uint_member(*info, "model_context_window"); w && *w != 0 && own) u.context_window = *w;
        const Json* last = object_member(*info, "last_token_usage");
        const Json* total = object_member(*info, "total_token_usage");
        // Asked for each event that has an info object, before the test of whether it counts, so
        // `repeats` is also shown the totals of events that are then left out.
        const bool repeat = repeats.repeats(total ? std::optional(providers::CodexTokenTotal{
                                                        counter(*total, "input_tokens"), counter(*total, "output_tokens")})
                                                  : std::nullopt);
        if (last && !records && !repeat) count(*j, *last);
      }
    });
    // A sub-agent's model was its own; the session's stays the session's.
    if (!own) u.model = model;
    return opened;
  };
  const bool opened = read_rollout(*path);
  own = false;
  // Starting with the session's own id keeps its rollout from being read twice should a sub-agent
  // name it, and agents that name each other cannot loop for ever.
  std::unordered_set<std::string> read{ref};
  // read_rollout appends to `subagents` while this runs, which could invalidate iterators, hence
  // the index and the size read anew each round. If the session started B and C, and B started D,
  // the order is B, C, D.
  for (size_t i = 0; i < subagents.size(); ++i) {
    if (!read.insert(subagents[i]).second) continue;
    auto sub = providers::find_codex_rollout_path(subagents[i]);
    // A sub-agent whose rollout is not found or does not open is left out without failing the
    // session.
    if (sub.ok() && *sub) read_rollout(**sub);
  }
  // A rollout that opened is answered even with no requests in it, where several other readers
  // answer empty for a session without turns.
  if (!opened) return std::optional<LiveSessionUsage>{};
  return std::optional<LiveSessionUsage>(u);
}

Result<std::optional<LiveSessionUsage>> opencode_live_usage(const std::string& ref) {
  TRY_ASSIGN(auto replies, providers::opencode_reply_usage(ref));
  if (!replies) return std::optional<LiveSessionUsage>{};
  LiveSessionUsage u;
  u.provider_id = agents::kOpenCodeData.id;
  std::string model;
  for (const auto& r : *replies) {
    // The context size below is input plus both cache counts, without the output. A reply with all
    // four counts at zero is skipped, so it changes neither the last turn nor the model.
    const auto in = r.tokens.input_tokens, out = r.tokens.output_tokens;
    const auto rd = r.tokens.cache_read_tokens.value_or(0), wr = r.tokens.cache_creation_tokens.value_or(0);
    if (in == 0 && out == 0 && rd == 0 && wr == 0) continue;
    if (!r.model.empty()) model = r.model;
    // OpenCode prices each reply itself and keeps the figure in the row.
    if (r.cost) u.cost_available = true;
    count_turn(u, {.in = in, .out = out, .cache_creation = wr, .cache_read = rd, .cost = r.cost.value_or(0.0)});
    u.context_tokens = in + rd + wr;
  }
  u.model = model.empty() ? "unknown" : model;
  return std::optional<LiveSessionUsage>(u);
}

Result<std::optional<LiveSessionUsage>> grok_live_usage(const std::string& ref) {
  auto dir = providers::grok_find_session(ref);
  if (!dir) return std::optional<LiveSessionUsage>{};
  // The whole file is read into memory and then split. A file that cannot be opened answers empty,
  // not an error.
  auto text = read_text(*dir / "updates.jsonl");
  if (!text) return std::optional<LiveSessionUsage>{};
  LiveSessionUsage u;
  u.provider_id = agents::kGrok.id;
  u.cost_available = true;
  std::uint64_t ticks = 0;
  for (auto line : text::split(*text, '\n')) {
    if (text::trim(line).empty()) continue;
    auto j = providers::parse_json_line(line);
    if (!j) continue;
    const Json* upd = pointer(*j, "/params/update");
    if (!upd) continue;
    auto* kind = str_member(*upd, "sessionUpdate");
    // Only updates that report a completed turn carry the figures wanted; the other kinds are
    // passed over.
    if (!kind || *kind != "turn_completed") continue;
    const Json* us = object_member(*upd, "usage");
    if (!us) continue;
    const auto in = counter(*us, "inputTokens"), out = counter(*us, "outputTokens"),
               cc = counter(*us, "cacheCreationTokens"), cr = counter(*us, "cachedReadTokens"),
               t = counter(*us, "costUsdTicks");
    // A dollar is 1e10 ticks, so 25000000000 ticks make a turn of 2.5 dollars.
    count_turn(u, {.in = in, .out = out, .cache_creation = cc, .cache_read = cr, .cost = static_cast<double>(t) / 1e10});
    ticks += t;
    u.context_tokens = in + cc + cr;
  }
  if (u.turn_count == 0) return std::optional<LiveSessionUsage>{};
  // Set from the whole-number sum of the ticks with a single division, so the rounding of each
  // turn's cost does not pile up in the total.
  u.session_cost_usd = static_cast<double>(ticks) / 1e10;
  // Without a readable summary the model stays unset and the usage is still returned.
  if (auto summary = providers::read_json_file(*dir / "summary.json"))
    if (auto* m = str_member(*summary, "current_model_id")) u.model = *m;
  return std::optional<LiveSessionUsage>(u);
}

Result<std::optional<LiveSessionUsage>> kimi_live_usage(const std::string& ref) {
  if (text::trim(ref).empty()) return std::optional<LiveSessionUsage>{};
  // The session's folder; its main agent's wire log holds the calls.
  auto dir = providers::kimi_session_wire_file(ref);
  if (!dir) return std::optional<LiveSessionUsage>{};
  auto calls = providers::kimi_wire_usage(providers::kimi_wire_jsonl_path(*dir));
  if (!calls) return std::optional<LiveSessionUsage>{};
  LiveSessionUsage u;
  u.provider_id = agents::kKimiCode.id;
  for (const auto& c : *calls) {
    // The last call that names a model decides it; calls with an empty name leave the earlier one.
    if (!c.model.empty()) u.model = c.model;
    const auto cc = c.tokens.cache_creation_tokens.value_or(0), cr = c.tokens.cache_read_tokens.value_or(0);
    // No cost is given and cost_available is not touched, as this reader takes only token counts
    // from the wire log.
    count_turn(u, {.in = c.tokens.input_tokens, .out = c.tokens.output_tokens, .cache_creation = cc, .cache_read = cr});
    u.context_tokens = c.tokens.input_tokens + cc + cr;
  }
  if (u.turn_count == 0) return std::optional<LiveSessionUsage>{};
  return std::optional<LiveSessionUsage>(u);
}

Result<std::optional<LiveSessionUsage>> codebuddy_live_usage(const std::string& ref) {
  TRY_ASSIGN(auto path, providers::codebuddy_find_session_file("", ref));
  if (!path) return std::optional<LiveSessionUsage>{};
  LiveSessionUsage u;
  u.provider_id = agents::kCodeBuddy.id;
  std::unordered_set<std::string> seen;
  bool opened = each_line(*path, [&](std::string_view raw) {
    auto line = text::trim(raw);
    if (line.empty()) return;
    auto j = providers::parse_json_line(line);
    if (!j) return;
    auto tu = providers::extract_usage_tokens(*j);
    if (!tu) return;
    const Json* pd = object_member(*j, "providerData");
    // The usage was found before the id is noted, so a line of the same message without usage does
    // not use the id up. The first line with usage counts, later ones with that messageId do not,
    // and a line without an id counts each time.
    if (auto* id = pd ? str_member(*pd, "messageId") : nullptr; id && !seen.insert(*id).second) return;
    count_turn(u, {.in = tu->input_tokens,
                   .out = tu->output_tokens,
                   .cache_creation = tu->cache_creation_tokens.value_or(0),
                   .cache_read = tu->cache_read_tokens.value_or(0)});
    u.context_tokens = tu->input_tokens;
    if (auto* m = pd ? str_member(*pd, "model") : nullptr) u.model = *m;
  });
  // The lookup had found this file, so failing to open it is an error and not an absent session.
  if (!opened) return AppError::io("无法打开会话文件: " + path->string());
  if (u.turn_count == 0) return std::optional<LiveSessionUsage>{};
  return std::optional<LiveSessionUsage>(u);
}

Result<std::optional<LiveSessionUsage>> pi_live_usage(const std::string& ref) {
  TRY_ASSIGN(auto path, providers::pi_find_session_file("", ref));
  if (!path) return std::optional<LiveSessionUsage>{};
  LiveSessionUsage u;
  u.provider_id = agents::kPi.id;
  // Set before any line is read, so it holds even when a record has no cost, which then counts as
  // 0.0.
  u.cost_available = true;
  bool opened = each_line(*path, [&](std::string_view raw) {
    auto line = text::trim(raw);
    if (line.empty()) return;
    auto j = providers::parse_json_line(line);
    if (!j) return;
    auto pu = providers::parse_pi_usage(*j);
    if (!pu) return;
    const auto cw = pu->cache_creation_tokens.value_or(0), cr = pu->cache_read_tokens.value_or(0);
    count_turn(u, {.in = pu->input_tokens,
                   .out = pu->output_tokens,
                   .cache_creation = cw,
                   .cache_read = cr,
                   .cost = pu->cost_usd.value_or(0.0)});
    u.context_tokens = pu->input_tokens + cw + cr;
    const Json* msg = object_member(*j, "message");
    // Looked at only on lines that carry usage; one without a model keeps the name from an earlier
    // line.
    if (auto* m = msg ? str_member(*msg, "model") : nullptr) u.model = *m;
  });
  if (!opened) return AppError::io("无法打开会话文件: " + path->string());
  if (u.turn_count == 0) return std::optional<LiveSessionUsage>{};
  return std::optional<LiveSessionUsage>(u);
}

Result<std::optional<LiveSessionUsage>> gemini_live_usage(const std::string& ref) {
  TRY_ASSIGN(auto home, agents::gemini_home_dir());
  auto file = providers::find_gemini_session_file_in(home, ref);
  if (!file) return std::optional<LiveSessionUsage>{};
  // The chat is read as one JSON document, not line by line, so it is either had whole or reported
  // as an error.
  auto chat = providers::read_gemini_session_file(*file);
  if (!chat) return AppError::io("无法读取会话文件: " + file->string());
  LiveSessionUsage u;
  u.provider_id = agents::kGemini.id;
  // The model comes from a pass of its own over the raw messages, so the last non-empty name wins
  // even if its message has no token usage.
  if (auto msgs = chat->find("messages"); msgs != chat->end() && msgs->is_array())
    for (const auto& m : *msgs)
      if (auto* model = str_member(m, "model"); model && !model->empty()) u.model = *model;
  for (const auto& m : providers::gemini_messages_of(*chat)) {
    if (!m.token_usage) continue;
    const auto cr = m.token_usage->cache_read_tokens.value_or(0);
    count_turn(u, {.in = m.token_usage->input_tokens, .out = m.token_usage->output_tokens, .cache_read = cr});
    // As in the CodeBuddy reader, the input count alone is the context size; the cached tokens are
    // not added.
    u.context_tokens = m.token_usage->input_tokens;
  }
  if (u.turn_count == 0) return std::optional<LiveSessionUsage>{};
  return std::optional<LiveSessionUsage>(u);
}

namespace {

using LiveRead = Result<std::optional<LiveSessionUsage>>;

// The agents whose own session files tell the usage of a running session, each
// with its reader (of the project's folder and the session's reference); an
// agent not here has none to tell.
struct LiveReader {
  const agents::Agent* agent;
  // A plain function pointer is enough because the lambdas below capture nothing. They drop the
  // project, which only the Claude reader uses to find its file.
  LiveRead (*read)(const std::string& project, const std::string& ref);
};
// The table holds the agents' addresses, and an id is read only at lookup, so building it does not
// depend on the agents being initialised first.
const LiveReader kLiveReaders[] = {
    {&agents::kClaude, claude_live_usage},
    {&agents::kCodex, [](const std::string&, const std::string& ref) { return codex_live_usage(ref); }},
    {&agents::kOpenCodeData, [](const std::string&, const std::string& ref) { return opencode_live_usage(ref); }},
    {&agents::kGrok, [](const std::string&, const std::string& ref) { return grok_live_usage(ref); }},
    {&agents::kKimiCode, [](const std::string&, const std::string& ref) { return kimi_live_usage(ref); }},
    {&agents::kCodeBuddy, [](const std::string&, const std::string& ref) { return codebuddy_live_usage(ref); }},
    {&agents::kPi, [](const std::string&, const std::string& ref) { return pi_live_usage(ref); }},
    {&agents::kGemini, [](const std::string&, const std::string& ref) { return gemini_live_usage(ref); }},
};

}  // namespace

// The checks run before a reader is chosen, so no reader builds a path from a reference that was
// refused. A blank reference or an unknown provider answers empty, an unsafe reference is an
// error, and a missing project path is passed on as an empty string.
Result<std::optional<LiveSessionUsage>> get_live_session_usage(const std::string& provider_id,
                                                                const std::string& session_ref,
                                                                const std::optional<std::string>& project_path) {
  if (text::trim(session_ref).empty()) return std::optional<LiveSessionUsage>{};
  // The reference names a file or folder of the agent's store: one plain name only.
  if (!providers::is_safe_session_id(session_ref)) return providers::unsafe_session_id_error(session_ref);
  const std::string project = project_path.value_or("");
  for (const auto& reader : kLiveReaders)
    if (reader.agent->id == provider_id) return reader.read(project, session_ref);
  return std::optional<LiveSessionUsage>{};
}

}  // namespace brinvel::usage
