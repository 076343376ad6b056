// The Codex half of the token statistics: a rollout's token counts and the
// models of the moment, read light where the light reader is sure and by the
// full parser otherwise, and read on from where a grown rollout ended.
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>

#include "base/json_access.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/jsonl_reader.h"
#include "providers/codex/provider.h"
#include "providers/jsonl_scan.h"
#include "providers/utils.h"
#include "usage/json_members.h"
#include "usage/light_json.h"
#include "usage/prices.h"
#include "usage/token_stats.h"
#include "usage/token_stats_parts.h"

namespace brinvel::usage {

using providers::has_bytes;
using providers::JsonlReader;
using detail::add_day;
using detail::goes_on_from;
using detail::set_mark;

namespace {

// What the statistics read of one Codex record.
struct CodexRecord {
  std::optional<std::string> type, timestamp, payload_type, cwd, model;
  // A session_meta's ids: the rollout's own thread, and for a sub-agent's
  // the session it belongs to (session_id, the root thread) and its parent.
  std::optional<std::string> id, session_id, parent_thread_id;
  bool has_payload = false;
  // payload.info.last_token_usage was an object.
  bool has_last = false;
  std::uint64_t in = 0, cached = 0, out = 0;
  // payload.info.total_token_usage, the session's running total.
  std::optional<providers::CodexTokenTotal> total;
};

std::optional<CodexRecord> codex_record_full(std::string_view line) {
  auto j = providers::parse_json_line(line);
  if (!j || !j->is_object()) return std::nullopt;
  CodexRecord r;
  auto pit = j->find("payload");
  if (pit == j->end()) return r;
  r.has_payload = true;
  const Json& payload = *pit;
  auto text = [](const Json& o, const char* k) -> std::optional<std::string> {
    if (auto* s = str_member(o, k)) return *s;
    return std::nullopt;
  };
  r.type = text(*j, "type");
  r.timestamp = text(*j, "timestamp");
  r.payload_type = text(payload, "type");
  r.cwd = text(payload, "cwd");
  r.model = text(payload, "model");
  r.id = text(payload, "id");
  r.session_id = text(payload, "session_id");
  r.parent_thread_id = text(payload, "parent_thread_id");
  const Json* info = object_member(payload, "info");
  if (const Json* last = info ? object_member(*info, "last_token_usage") : nullptr) {
    r.has_last = true;
    r.in = counter(*last, "input_tokens");
    r.cached = counter(*last, "cached_input_tokens");
    r.out = counter(*last, "output_tokens");
  }
  if (const Json* total = info ? object_member(*info, "total_token_usage") : nullptr)
    r.total = providers::CodexTokenTotal{counter(*total, "input_tokens"), counter(*total, "output_tokens")};
  return r;
}

// Each byte of the record is gone through once: the payload, its info and
// the usage are read where the walk meets them; a later member of the same
// name replaces an earlier one, as in the full parser.
std::optional<CodexRecord> codex_record_light(std::string_view line, bool& unsure) {
  unsure = false;
  CodexRecord r;
  bool bad = false;
  // Claims a nested object for `read`, or lets the walk skip what is no object.
  auto nested = [&bad](std::string_view v, auto&& read) -> size_t {
    if (v.empty() || v.front() != '{') return 0;
    size_t n = LightJson::walk(v, read);
    if (n == 0) bad = true;
    return n;
  };
  auto last = [&](std::string_view k, std::string_view v) -> size_t {
    size_t len = LightJson::value_length(v);
    if (!len) return 0;
    auto n = [&] { return LightJson::count(v.substr(0, len)).value_or(0); };
    if (k == "input_tokens") r.in = n();
    else if (k == "cached_input_tokens") r.cached = n();
    else if (k == "output_tokens") r.out = n();
    return len;
  };
  providers::CodexTokenTotal total;
  auto total_member = [&](std::string_view k, std::string_view v) -> size_t {
    size_t len = LightJson::value_length(v);
    if (!len) return 0;
    auto n = [&] { return LightJson::count(v.substr(0, len)).value_or(0); };
    if (k == "input_tokens") total.input = n();
    else if (k == "output_tokens") total.output = n();
    return len;
  };
  auto info = [&](std::string_view k, std::string_view v) -> size_t {
    if (k == "total_token_usage") {
      r.total.reset();
      total = {};
      size_t n = nested(v, total_member);
      if (n != 0) r.total = total;
      return n;
    }
    if (k != "last_token_usage") return 0;
    r.has_last = false;
    r.in = r.cached = r.out = 0;
    size_t n = nested(v, last);
    r.has_last = n != 0;
    return n;
  };
  auto payload = [&](std::string_view k, std::string_view v) -> size_t {
    if (k == "info") {
      r.has_last = false;
      r.in = r.cached = r.out = 0;
      r.total.reset();
      return nested(v, info);
    }
    size_t len = LightJson::value_length(v);
    if (!len) return 0;
    auto val = v.substr(0, len);
    if (k == "type") r.payload_type = LightJson::text(val);
    else if (k == "cwd") r.cwd = LightJson::text(val);
    else if (k == "model") r.model = LightJson::text(val);
    else if (k == "id") r.id = LightJson::text(val);
    else if (k == "session_id") r.session_id = LightJson::text(val);
    else if (k == "parent_thread_id") r.parent_thread_id = LightJson::text(val);
    return len;
  };
  bool ok = LightJson::line_members_claim(line, [&](std::string_view k, std::string_view v) -> size_t {
    if (k == "payload") {
      r.has_payload = true;
      r.payload_type.reset();
      r.cwd.reset();
      r.model.reset();
      r.id.reset();
      r.session_id.reset();
      r.parent_thread_id.reset();
      r.has_last = false;
      r.in = r.cached = r.out = 0;
      r.total.reset();
      return nested(v, payload);
    }
    size_t len = LightJson::value_length(v);
    if (!len) return 0;
    if (k == "type") r.type = LightJson::text(v.substr(0, len));
    else if (k == "timestamp") r.timestamp = LightJson::text(v.substr(0, len));
    return len;
  });
  if (!ok || bad) {
    unsure = true;
    return std::nullopt;
  }
  return r;
}

// Whether a line may be of a kind the statistics read: one the rollout's
// layout says carries usage, a turn's settings (the model of the moment), or
// the session's meta, which matters only until its working directory is
// known. A line of a kind holds the kind's mark (codex_kind_mark); the usage
// kinds' marks share their start ("token_"), so one pass over a line for it
// passes over most lines.
bool codex_line_wanted(std::string_view line, bool want_meta) {
  struct Marks {
    std::vector<std::string_view> usage;
    std::string_view shared;
  };
  static const Marks marks = [] {
    Marks m;
    for (auto kind : providers::codex_rollout_layout().usage_kinds()) m.usage.push_back(providers::codex_kind_mark(kind));
    if (!m.usage.empty()) m.shared = m.usage.front();
    for (auto u : m.usage) {
      size_t n = 0;
      while (n < m.shared.size() && n < u.size() && m.shared[n] == u[n]) ++n;
      m.shared = m.shared.substr(0, n);
    }
    return m;
  }();
  if (has_bytes(line, providers::codex_kind_mark(providers::kCodexTurnContextKind))) return true;
  if (has_bytes(line, marks.shared))
    for (auto m : marks.usage)
      if (has_bytes(line, m)) return true;
  return want_meta && has_bytes(line, providers::codex_kind_mark(providers::kCodexSessionMetaKind));
}

// One response's usage as Codex records it (a token_usage_record): its
// response id, model and tokens. None for any other line.
struct CodexResponseUsage {
  std::string response_id, model;
  std::optional<std::string> timestamp;
  std::uint64_t in = 0, cached = 0, out = 0;
};
std::optional<CodexResponseUsage> codex_response_usage(std::string_view line) {
  auto j = providers::parse_json_line(line);
  if (!j || !j->is_object()) return std::nullopt;
  auto* type = str_member(*j, "type");
  const Json* payload = object_member(*j, "payload");
  if (!type || *type != providers::kCodexUsageRecordKind || !payload) return std::nullopt;
  const Json* usage = object_member(*payload, "usage");
  auto* id = str_member(*payload, "response_id");
  if (!usage || !id || id->empty()) return std::nullopt;
  CodexResponseUsage r;
  r.response_id = *id;
  if (auto* m = str_member(*payload, "model")) r.model = *m;
  if (auto* t = str_member(*j, "timestamp")) r.timestamp = *t;
  r.in = counter(*usage, "input_tokens");
  r.cached = counter(*usage, "cached_input_tokens");
  r.out = counter(*usage, "output_tokens");
  return r;
}

}  // namespace

namespace {

// Reads the Codex lines from the reader's position into `f`, which holds
// what the lines before gave (the models of the moment in its mark).
void read_codex_lines(JsonlReader& reader, FileStats& f, LineReading reading) {
  auto& s = f.session;
  std::string current = f.mark.model.empty() ? "unknown" : f.mark.model, session_model = f.mark.session_model;
  // Codex records each response's usage once, with its id: where it does,
  // that record is what counts, and a token_count event (which a compaction
  // repeats with the same last usage) is only its echo. A rollout of an
  // older Codex has the events alone.
  auto& responses = f.mark.seen_ids;
  providers::CodexEventRepeats repeats(
      f.mark.codex_total ? std::optional(providers::CodexTokenTotal{f.mark.codex_total->first, f.mark.codex_total->second})
                         : std::nullopt);
  std::unordered_set<std::string> seen(responses.begin(), responses.end());
  auto count = [&](std::uint64_t in, std::uint64_t cached, std::uint64_t out, const std::optional<std::string>& at) {
    std::string date;
    if (at && !at->empty()) date = local_date_of(*at);
    const Figures request{.in = in, .out = out, .cache_read = cached,
                          .cost = codex_request_cost_usd(current, in, cached, out)};
    if (!date.empty()) add_day(s.daily_breakdown, date, request);
    auto& m = f.request_models[current];
    m.model = current;
    add_figures(m, request);
    add_figures(s, request);
    s.message_count += 1;
  };
  // The first session_meta names the rollout; a read going on from an old
  // end has it named already.
  bool named = reader.offset() != 0;
  // The row is titled as the listing titles the rollout, by the same scan,
  // going on from what the lines before settled.
  using TitleState = providers::CodexTitleScan::State;
  providers::CodexTitleScan title(static_cast<TitleState>(f.mark.codex_title),
                                  s.title.empty() ? std::nullopt : std::optional<std::string>(s.title));
  std::string_view line;
  while (reader.next(line)) {
    title.feed(line);
    if (!codex_line_wanted(line, s.project.empty() || !named)) continue;
    if (has_bytes(line, providers::kCodexUsageRecordKind)) {
      if (auto r = codex_response_usage(line)) {
        if (!seen.insert(r->response_id).second) continue;
        responses.push_back(r->response_id);
        if (!r->model.empty()) current = r->model;
        if (r->in != 0 || r->out != 0) count(r->in, r->cached, r->out, r->timestamp);
        continue;
      }
    }
    bool unsure = true;
    std::optional<CodexRecord> rec;
    if (reading == LineReading::Light) rec = codex_record_light(line, unsure);
    if (unsure) rec = codex_record_full(line);
    if (!rec || !rec->has_payload) continue;
    const std::string t = rec->type.value_or("");
    const auto is = [&](std::string_view kind) { return providers::codex_kind_is(kind, t, rec->payload_type); };
    if (is(providers::kCodexSessionMetaKind)) {
      if (rec->cwd && s.project.empty()) s.project = *rec->cwd;
      if (!named) {
        // The session the rollout counts with is the one the listing
        // shows: a sub-agent's is the session that started it (Codex
        // names it the sub-agent's session_id, older releases only its
        // parent), so its spend is that session's, in one row.
        named = true;
        auto given = [](const std::optional<std::string>& v) { return v && providers::is_non_blank(*v); };
        const auto& root = given(rec->session_id) ? rec->session_id
                           : given(rec->parent_thread_id) ? rec->parent_thread_id
                                                          : rec->id;
        if (given(root)) s.session_id = *root;
        f.subagent = given(rec->id) && given(root) && *rec->id != *root;
      }
    } else if (is(providers::kCodexTurnContextKind)) {
      if (rec->model && !rec->model->empty()) current = session_model = *rec->model;
    } else if (is(providers::kCodexUsageEventKind)) {
      if (!rec->has_last) continue;
      // The event after a record can only echo it; a compaction's repeat
      // is no response of its own.
      if (!responses.empty()) continue;
      if (repeats.repeats(rec->total) || (rec->in == 0 && rec->out == 0)) continue;
      count(rec->in, rec->cached, rec->out, rec->timestamp);
    }
  }
  s.model = session_model.empty() ? "unknown" : session_model;
  s.title = title.result().value_or("");
  f.mark.codex_title = static_cast<std::uint8_t>(title.state());
  f.mark.model = std::move(current);
  f.mark.session_model = std::move(session_model);
  if (const auto& last = repeats.last()) f.mark.codex_total.emplace(last->input, last->output);
  set_mark(reader, f.mark);
  if (f.mark.offset == 0) f.mark = {};
}

}  // namespace

std::optional<FileStats> parse_codex_rollout_usage(const stdfs::path& path, LineReading reading) {
  auto reader = JsonlReader::open(path);
  if (!reader.ok()) return std::nullopt;
  FileStats f;
  f.session.session_id = providers::codex_id_from_rollout_name(path.stem().string());
  read_codex_lines(*reader, f, reading);
  f.session.last_modified = providers::codex_rollout_updated_at(*reader);
  return f;
}

std::optional<FileStats> parse_codex_rollout_usage_grown(const stdfs::path& path, const FileStats& before) {
  auto reader = JsonlReader::open(path);
  if (!reader.ok()) return std::nullopt;
  if (!goes_on_from(*reader, before)) return parse_codex_rollout_usage(path);
  FileStats f = before;
  reader->start_at(before.mark.offset);
  read_codex_lines(*reader, f, LineReading::Light);
  f.session.last_modified = providers::codex_rollout_updated_at(*reader);
  return f;
}

}  // namespace brinvel::usage
