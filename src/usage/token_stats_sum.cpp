// Summing the token statistics: the figures of each file, read by the
// agents' readers (token_stats_claude.cpp, token_stats_codex.cpp), into the
// sessions, days, months, projects and models of an overview, over all days
// or some. Every Claude Code reply counts once across all files. The prices
// the replies were costed with are usage/prices.cpp's.
#include <algorithm>
#include <forward_list>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "providers/claude_code/provider.h"
#include "usage/kept_stats.h"
#include "usage/prices.h"
#include "usage/token_stats.h"
#include "usage/token_stats_parts.h"

namespace brinvel::usage {

std::optional<FileStats::AgentCount> FileStats::counted_beyond(const AgentCount& agent, const AgentCount& held) {
  if (!(agent.cost_usd > held.cost_usd + 1e-6)) return std::nullopt;
  auto beyond = [](std::uint64_t by_agent, std::uint64_t by_replies) {
    return by_agent > by_replies ? by_agent - by_replies : 0;
  };
  AgentCount extra;
  extra.cost_usd = agent.cost_usd - held.cost_usd;
  extra.in = beyond(agent.in, held.in);
  extra.out = beyond(agent.out, held.out);
  extra.cache_creation = beyond(agent.cache_creation, held.cache_creation);
  extra.cache_read = beyond(agent.cache_read, held.cache_read);
  extra.date = agent.date;
  return extra;
}

namespace detail {

void add_session(SessionTokenStats& into, const SessionTokenStats& from) {
  add_figures(into, from);
  into.message_count += from.message_count;
  for (const auto& [date, d] : from.daily_breakdown) add_day(into.daily_breakdown, date, d);
}

// Where Claude Code counted a session's spend itself, that count is the
// session's: what it spent beyond every reply its files hold (the calls it
// makes around a turn, which no line records) is added on the day of its
// count. A session's sub-agents and compactions are in its count as in its
// files, so the difference is taken over all of them. A fork's count carries
// on the count of the session it forked, which that session's own count
// holds already: a fork keeps to its replies. Claude Code counts each
// transcript of a /clear chain from nothing, so the difference is taken per
// transcript (`transcript[i]`, with its sub-agents) and added to its row
// (`owner[i]`).
void add_agent_counts(std::vector<SessionTokenStats>& sessions, const std::vector<FileFigures>& files,
                      const std::vector<size_t>& owner, const std::vector<size_t>& transcript, size_t transcripts) {
  std::vector<FileStats::AgentCount> agent(transcripts), held(transcripts);
  std::vector<bool> counted(transcripts);
  std::vector<size_t> row(transcripts);
  ReplyView r;
  for (size_t i = 0; i < files.size(); ++i) {
    const size_t t = transcript[i];
    row[t] = owner[i];
    auto& h = held[t];
    bool fork = false;
    for (ReplyCursor c(files[i]); c.next(r);) {
      add_figures(h, r);
      fork = fork || r.copied;
    }
    const auto& a = files[i].head.agent_count;
    if (!a || files[i].head.subagent || fork) continue;
    auto& s = agent[t];
    add_figures(s, *a);
    s.date = std::max(s.date, a->date);
    counted[t] = true;
  }
  for (size_t t = 0; t < transcripts; ++t) {
    if (!counted[t]) continue;
    const auto extra = FileStats::counted_beyond(agent[t], held[t]);
    if (!extra) continue;
    auto& s = sessions[row[t]];
    add_figures(s, *extra);
    if (!extra->date.empty()) add_day(s.daily_breakdown, extra->date, *extra);
  }
}

// The sessions of Claude Code's files: each sub-agent's transcript counted
// with its session, and every reply once across all files. A reply a fork
// copied counts with the session that made it while that session's file is
// there, else with the first fork that holds it.
ListedRows claude_listed_rows(const std::vector<std::string>& paths, const std::vector<FileFigures>& files) {
  ListedRows out;
  // The fold reads the links between the transcripts and needs no more of a
  // row than its id, its file and its title.
  std::vector<providers::CliSession> rows;
  for (size_t i = 0; i < files.size() && i < paths.size(); ++i) {
    const auto& head = files[i].head;
    if (head.subagent || head.session.session_id.empty()) continue;
    providers::CliSession r;
    r.id = head.session.session_id;
    r.provider_id = "claude-code";
    r.file_path = paths[i];
    if (!head.session.title.empty()) r.title = head.session.title;
    rows.push_back(std::move(r));
  }
  std::map<std::string, providers::CliSession> chain_rows;
  providers::fold_claude_clear_chains(rows, &chain_rows);
  for (const auto& r : rows) out[r.id] = ListedRow{r.id, r.title.value_or("")};
  for (const auto& [member, kept] : chain_rows)
    out[member] = ListedRow{kept.id, kept.title.value_or(""),
                            std::filesystem::path(kept.file_path).parent_path().filename().string()};
  return out;
}

std::vector<SessionTokenStats> claude_sessions_of(const std::vector<FileFigures>& files, const ListedRows& rows) {
  std::vector<SessionTokenStats> out;
  std::unordered_map<std::string, size_t> at, transcript_at;
  std::set<std::pair<size_t, std::string>> counted_transcripts;
  std::vector<size_t> owner(files.size()), transcript(files.size());
  std::uint64_t replies = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i].head;
    const auto& fs = file.session;
    replies += files[i].reply_count;
    // The transcript (with its sub-agents) the file's spend was counted in by the agent.
    transcript[i] = transcript_at.try_emplace(fs.project + '/' + fs.session_id, transcript_at.size()).first->second;
    // A sub-agent's transcript names the session that started it, a /clear
    // chain's transcripts their chain's row.
    const auto listed = rows.find(fs.session_id);
    const std::string& row_id = listed != rows.end() ? listed->second.id : fs.session_id;
    // A chain's row is its newest transcript's, in that one's project folder.
    const std::string& folder = listed != rows.end() && !listed->second.folder.empty() ? listed->second.folder : fs.project;
    auto key = folder + '/' + row_id;
    auto it = at.find(key);
    if (it == at.end()) {
      it = at.emplace(key, out.size()).first;
      SessionTokenStats s;
      s.session_id = row_id;
      s.title = listed != rows.end() ? listed->second.title : std::string();
      s.project = folder;
      s.model = "unknown";
      out.push_back(std::move(s));
    }
    owner[i] = it->second;
    auto& s = out[it->second];
    // The project is shown by its path, which the records name (the row's
    // own transcript's); the folder's name stands in only when none of its
    // files says it.
    if (!file.cwd.empty() && (s.project == folder || (fs.session_id == row_id && fs.project == folder)))
      s.project = file.cwd;
    // A sub-agent's spend is its session's, its turns are not: the session's
    // messages are those its listing and reader show.
    if (file.subagent) continue;
    // A copy of a chain's transcript in another folder (the same id) is that
    // transcript: its messages count once, as the listing shows them.
    if (counted_transcripts.emplace(it->second, fs.session_id).second) s.message_count += fs.message_count;
    // The row's own transcript (a chain's newest) dates it and names its
    // model, as the listing's row does; another stands in until it is met.
    const bool own = fs.session_id == row_id;
    if (listed == rows.end()) s.title = fs.title;
    if (fs.model != "unknown" && (own || s.model == "unknown")) s.model = fs.model;
    if (own || s.last_modified.empty()) s.last_modified = fs.last_modified;
  }
  // The keys counted, viewing the parts: one slot of a flat table per reply
  // of the store at most half full, not a node of a set each.
  size_t slots = 16;
  while (slots < 2 * replies) slots *= 2;
  std::vector<std::string_view> counted(slots);
  const std::hash<std::string_view> hash;
  auto first_time = [&](std::string_view key) {
    for (size_t at = hash(key) & (slots - 1);; at = (at + 1) & (slots - 1)) {
      if (counted[at].data() == nullptr) {
        counted[at] = key;
        return true;
      }
      if (counted[at] == key) return false;
    }
  };
  ReplyView r;
  for (bool copies : {false, true})
    for (size_t i = 0; i < files.size(); ++i)
      for (ReplyCursor c(files[i]); c.next(r);) {
        if (r.copied != copies) continue;
        if (!r.key.empty() && !first_time(r.key)) continue;
        add_reply(out[owner[i]], r);
      }
  add_agent_counts(out, files, owner, transcript, transcript_at.size());
  return out;
}

}  // namespace detail

namespace {

using detail::add_day;
using detail::claude_sessions_of;

// Figures added to their model (named, the first time, by `name`).
template <class From>
ModelStat& add_model_figures(std::map<std::string, ModelStat>& models, const std::string& name, const From& figures) {
  auto& m = models[name];
  m.model = name;
  add_figures(m, figures);
  return m;
}

template <class T, class K>
void sort_desc(std::vector<T>& v, K key) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) > key(b); });
}

// The session as far as its requests fall on the days: its figures summed
// from those days; no messages when none does.
SessionTokenStats session_within(const SessionTokenStats& s, const std::pair<std::string, std::string>& days) {
  SessionTokenStats out = s;
  clear_figures(out);
  out.daily_breakdown.clear();
  for (const auto& [date, d] : s.daily_breakdown) {
    if (date < days.first || date > days.second) continue;
    add_day(out.daily_breakdown, date, d);
    add_figures(out, d);
  }
  if (out.daily_breakdown.empty()) out.message_count = 0;
  return out;
}

}  // namespace

namespace detail {

// The sessions of Codex's rollouts: a sub-agent's rollout counts with the
// session that started it, in that session's row. The row's model is the
// session's own rollout's (a sub-agent's only while that rollout is gone),
// its last request the latest of them all.
std::vector<std::pair<SessionTokenStats, std::map<std::string, ModelStat>>> codex_sessions_of(
    const std::vector<FileFigures>& files) {
  std::vector<std::pair<SessionTokenStats, std::map<std::string, ModelStat>>> out;
  std::unordered_map<std::string, size_t> at;
  for (bool subagents : {false, true})
    for (const auto& f : files) {
      const auto& fs = f.head.session;
      if (f.head.subagent != subagents) continue;
      auto [it, fresh] = at.try_emplace(fs.session_id, out.size());
      if (fresh) {
        out.emplace_back(fs, f.head.request_models);
        continue;
      }
      auto& [s, models] = out[it->second];
      add_session(s, fs);
      if (s.project.empty()) s.project = fs.project;
      s.last_modified = std::max(s.last_modified, fs.last_modified);
      for (const auto& [name, rm] : f.head.request_models) add_model_figures(models, name, rm);
    }
  return out;
}

TokenStatsOverview aggregate(Agent agent, const std::vector<FileFigures>& files, const Days& within,
                             const ListedRows& rows) {
  TokenStatsOverview o;
  std::map<std::string, DailyStat> days;
  std::map<std::string, MonthlyStat> months;
  std::map<std::string, ProjectStat> projects;
  std::map<std::string, ModelStat> models;
  std::vector<const SessionTokenStats*> kept;
  // The sessions with the models of their requests (Codex; none for Claude Code).
  std::vector<SessionTokenStats> claude_sessions;
  std::vector<std::pair<SessionTokenStats, std::map<std::string, ModelStat>>> codex_sessions;
  std::vector<std::pair<const SessionTokenStats*, const std::map<std::string, ModelStat>*>> sessions;
  if (agent == Agent::ClaudeCode) {
    claude_sessions = claude_sessions_of(files, rows);
    for (const auto& s : claude_sessions) sessions.emplace_back(&s, nullptr);
  } else {
    codex_sessions = codex_sessions_of(files);
    for (const auto& [s, models] : codex_sessions) sessions.emplace_back(&s, &models);
  }
  // Over some days only, every session is cut to them; a Codex session's
  // models then count as its own model, its requests being undated.
  std::forward_list<SessionTokenStats> cut;
  if (within)
    for (auto& [session, request_models] : sessions) {
      session = &cut.emplace_front(session_within(*session, *within));
      request_models = nullptr;
    }
  for (const auto& [session, request_models] : sessions) {
    const auto& s = *session;
    // A session is left out only when it holds nothing: one whose spend
    // lies in replies without words, or in its sub-agents alone, counts.
    if (s.message_count == 0 && s.input_tokens == 0 && s.output_tokens == 0 && s.cache_creation_tokens == 0 &&
        s.cache_read_tokens == 0 && s.total_cost_usd == 0)
      continue;
    kept.push_back(&s);
    std::string pkey = s.project;
    if (agent == Agent::Codex && pkey.empty()) pkey = "unknown";
    auto& p = projects[pkey];
    p.project = pkey;
    add_figures(p, s);
    p.session_count += 1;
    for (const auto& [date, d] : s.daily_breakdown) {
      add_day(days, date, d);
      std::string mk = date.size() >= 7 ? date.substr(0, 7) : date;
      auto& m = months[mk];
      m.month = mk;
      add_figures(m, d);
    }
    add_figures(o, s);
    o.total_messages += s.message_count;
    if (agent == Agent::ClaudeCode || !request_models) {
      auto name = agent == Agent::ClaudeCode ? claude_model_display_name(s.model) : s.model;
      add_model_figures(models, name, s).session_count += 1;
    } else {
      for (const auto& [name, rm] : *request_models) add_model_figures(models, name, rm);
    }
  }
  if (agent == Agent::Codex && !within) {
    // A model's sessions are those it finished; counted once all requests are in.
    for (const auto* s : kept)
      if (auto it = models.find(s->model); it != models.end()) it->second.session_count += 1;
  }
  o.total_sessions = static_cast<std::uint32_t>(kept.size());
  for (auto& [k, m] : models) o.model_stats.push_back(std::move(m));
  sort_desc(o.model_stats, [](const ModelStat& m) { return m.cost_usd; });
  sort_desc(kept, [](const SessionTokenStats* s) { return s->total_cost_usd; });
  for (size_t i = 0; i < kept.size() && i < 50; ++i) {
    SessionTokenStats s = *kept[i];
    s.daily_breakdown.clear();
    o.session_stats.push_back(std::move(s));
  }
  for (auto& [k, d] : days) o.daily_stats.push_back(std::move(d));
  if (o.daily_stats.size() > 180) o.daily_stats.erase(o.daily_stats.begin(), o.daily_stats.end() - 180);
  for (auto& [k, m] : months) o.monthly_stats.push_back(std::move(m));
  for (auto& [k, p] : projects) o.project_stats.push_back(std::move(p));
  sort_desc(o.project_stats, [](const ProjectStat& p) { return p.cost_usd; });
  return o;
}

}  // namespace detail

}  // namespace brinvel::usage
