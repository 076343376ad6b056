// The statistics' fast readers and the session readers count an agent's
// spend from the same kinds of records: both take them from the agent's
// record layout. The table is what the real agents wrote (the fixtures):
// each kind of record, alone in a file, and each whole file are counted
// alike by both, in the light and the full reading, so a kind one of them
// reads and the other passes over fails here; a last record cut in the
// middle (the agent still writing it) counts in neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "agents/agent.h"
#include "base/json_access.h"
#include "base/testing.h"
#include "base/text.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/codex/provider.h"
#include "providers/kimi_code/provider.h"
#include "providers/store_common.h"
#include "support.h"
#include "usage/live.h"
#include "usage/token_stats.h"

namespace brinvel::usage {
namespace {

namespace claude = providers::claude;
using testing::TempDir;

const stdfs::path kFixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures";

// Input, output, cache creation, cache read.
using Tokens = std::array<std::uint64_t, 4>;

std::vector<stdfs::path> files_of(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name == "session_index.jsonl") continue;  // Codex's index of titles, no rollout
    if (text::ends_with(name, ".jsonl") || text::ends_with(name, ".jsonl.record")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One file's lines by the kind `kind_of` gives each record, in their order,
// and the whole file under "".
std::map<std::string, std::string> lines_by_kind(const stdfs::path& file, std::string (*kind_of)(const Json&)) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    out[""] += line + "\n";
    auto j = providers::parse_json_line(line);
    if (j && j->is_object()) out[kind_of(*j)] += line + "\n";
  }
  return out;
}

// Whether a record holds usage where a reader of the agent's spend could
// take it: a reply's message or the record itself, a model call's answer,
// a Codex record's payload or its token event's last usage.
bool holds_usage(const Json& j) {
  auto object_at = [](const Json& o, std::initializer_list<const char*> path) {
    const Json* at = &o;
    for (const char* k : path) {
      at = member(*at, k);
      if (!at) return false;
    }
    return at->is_object();
  };
  return object_at(j, {"message", "usage"}) || object_at(j, {"usage"}) || object_at(j, {"attachment", "came", "usage"}) ||
         object_at(j, {"payload", "usage"}) || object_at(j, {"payload", "info", "last_token_usage"});
}

// Every record of the agents' files that holds usage is of a kind its
// layout says carries it, and each such kind occurs in them: the table
// below covers every kind a reader counts.
void expect_usage_kinds_declared(const std::vector<stdfs::path>& files, std::string (*kind_of)(const Json&),
                                 const providers::RecordLayout& layout) {
  std::set<std::string> met;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    while (std::getline(in, line)) {
      auto j = providers::parse_json_line(line);
      if (!j || !j->is_object() || !holds_usage(*j)) continue;
      const auto kind = kind_of(*j);
      EXPECT_TRUE(layout.carries_usage(kind)) << kind << " holds usage in " << f.filename();
      met.insert(kind);
    }
  }
  for (auto kind : layout.usage_kinds()) EXPECT_TRUE(met.count(std::string(kind))) << kind << " occurs in no fixture";
}

Tokens stats_of_claude(const stdfs::path& file, LineReading reading) {
  Tokens t{};
  for (const auto& r : parse_claude_file_usage(file, "s", "p", "1772400000", reading).replies) {
    t[0] += r.in;
    t[1] += r.out;
    t[2] += r.cache_creation;
    t[3] += r.cache_read;
  }
  return t;
}

Tokens reader_of_claude(const stdfs::path& file) {
  Tokens t{};
  auto by_kind = claude::transcript_usage_by_kind(file);
  EXPECT_TRUE(by_kind.has_value()) << file;
  for (const auto& [kind, u] : by_kind.value_or(std::map<std::string, claude::UsageSummary>{})) {
    t[0] += u.input_tokens;
    t[1] += u.output_tokens;
    t[2] += u.cache_creation_tokens;
    t[3] += u.cache_read_tokens;
  }
  return t;
}

Tokens stats_of_codex(const stdfs::path& file, LineReading reading) {
  auto f = parse_codex_rollout_usage(file, reading);
  EXPECT_TRUE(f.has_value()) << file;
  if (!f) return {};
  return {f->session.input_tokens, f->session.output_tokens, f->session.cache_creation_tokens,
          f->session.cache_read_tokens};
}

Tokens reader_of_codex(const stdfs::path& file) {
  Tokens t{};
  auto by_kind = providers::codex_rollout_usage_by_kind(file);
  EXPECT_TRUE(by_kind.has_value()) << file;
  for (const auto& [kind, u] : by_kind.value_or(std::map<std::string, providers::CodexUsage>{})) {
    t[0] += u.input;
    t[1] += u.output;
    t[3] += u.cached;
  }
  return t;
}

std::string shown(const Tokens& t) {
  return std::to_string(t[0]) + "/" + std::to_string(t[1]) + "/" + std::to_string(t[2]) + "/" + std::to_string(t[3]);
}

struct Agent {
  const char* name;
  stdfs::path dir;
  std::string (*kind_of)(const Json&);
  const providers::RecordLayout& layout;
  Tokens (*stats)(const stdfs::path&, LineReading);
  Tokens (*reader)(const stdfs::path&);
};

TEST(UsageKinds, TheStatisticsCountWhatTheSessionReadersReadKindByKind) {
  usagetest::UtcZone utc;
  const Agent agents[] = {
      {"Claude Code", kFixtures / "claude_code", claude::usage_kind, claude::transcript_layout(), stats_of_claude,
       reader_of_claude},
      {"Codex", kFixtures / "codex", providers::codex_record_kind, providers::codex_rollout_layout(), stats_of_codex,
       reader_of_codex},
  };
  TempDir tmp;
  for (const auto& agent : agents) {
    SCOPED_TRACE(agent.name);
    const auto files = files_of(agent.dir);
    ASSERT_FALSE(files.empty());
    expect_usage_kinds_declared(files, agent.kind_of, agent.layout);
    // The figures each usage kind gave over all the files: none is zero,
    // so the comparison below is no agreement on nothing.
    std::map<std::string, Tokens> counted;
    for (const auto& f : files) {
      for (const auto& [kind, lines] : lines_by_kind(f, agent.kind_of)) {
        SCOPED_TRACE((kind.empty() ? std::string("the whole file") : kind) + " in " + f.filename().string());
        const auto alone = tmp.path() / (f.filename().string() + ".jsonl");
        testing::write_text(alone, lines);
        const Tokens read = agent.reader(alone);
        for (auto reading : {LineReading::Light, LineReading::Full})
          EXPECT_EQ(shown(agent.stats(alone, reading)), shown(read))
              << (reading == LineReading::Light ? "light" : "full") << " reading";
        // Its last record cut in the middle (the agent still writing it):
        // counted by neither, the rest alike.
        const auto last = lines.rfind('\n', lines.size() - 2);
        const std::string before = last == std::string::npos ? std::string() : lines.substr(0, last + 1);
        const std::string cut_record = lines.substr(before.size(), (lines.size() - before.size()) / 2);
        testing::write_text(alone, before);
        const Tokens without = agent.reader(alone);
        testing::write_text(alone, before + cut_record);
        EXPECT_EQ(shown(agent.reader(alone)), shown(without)) << "its last record cut";
        for (auto reading : {LineReading::Light, LineReading::Full})
          EXPECT_EQ(shown(agent.stats(alone, reading)), shown(without))
              << (reading == LineReading::Light ? "light" : "full") << " reading, its last record cut";
        if (kind.empty()) continue;
        auto& sum = counted[kind];
        for (size_t i = 0; i < sum.size(); ++i) sum[i] += read[i];
      }
    }
    for (auto kind : agent.layout.usage_kinds()) {
      const auto& t = counted[std::string(kind)];
      EXPECT_TRUE(t[0] + t[1] > 0) << kind << " counted nothing in the fixtures";
    }
  }
}

// Kimi Code's usage of a session and its live meter count the calls of the
// wire log Kimi wrote, by the kinds its layout says carry usage: alike, one
// turn per call, and not nothing. A call's record cut in the middle (Kimi
// still writing it) counts in neither.
TEST(UsageKinds, KimiCodesSessionUsageAndLiveMeterCountTheWireLogAlike) {
  const std::string sid = "session_b80e4382-0efa-41fc-82cb-817d35205148";
  const auto fixture = kFixtures / "kimi_code/sessions/wd_proj_8e4f9534877d" / sid;
  const auto written = testing::read_text(fixture / "agents/main/wire.jsonl");
  expect_usage_kinds_declared({fixture / "agents/main/wire.jsonl"}, providers::kimi_wire_record_kind,
                              providers::kimi_wire_layout());
  size_t calls = 0;
  std::string a_call;
  for (auto line : text::split(written, '\n'))
    if (auto j = providers::parse_json_line(line); j && j->is_object() && holds_usage(*j)) {
      ++calls;
      a_call = std::string(line);
    }
  ASSERT_GT(calls, 0u);
  const struct {
    const char* what;
    std::string after;
  } cases[] = {
      {"as Kimi wrote it", ""},
      {"a call's record cut in the middle", a_call.substr(0, a_call.size() / 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    testing::EnvGuard env;
    env.set("HOME", tmp.path().string()).set("KIMI_CODE_HOME", (tmp.path() / "kimi").string());
    const auto dir = tmp.path() / "kimi/sessions/wd_proj_8e4f9534877d" / sid;
    testing::write_text(dir / "agents/main/wire.jsonl", written + c.after);
    testing::write_text(dir / "state.json", testing::read_text(fixture / "state.json"));
    auto used = providers::KimiCodeProvider().token_usage(sid, "");
    ASSERT_TRUE(used.ok() && used->has_value());
    auto live = get_live_session_usage(std::string(agents::kKimiCode.id), sid, std::nullopt);
    ASSERT_TRUE(live.ok() && live->has_value());
    const auto& u = **used;
    const auto& l = **live;
    EXPECT_EQ(l.turn_count, calls);
    EXPECT_GT(u.input_tokens + u.output_tokens, 0u);
    EXPECT_EQ(shown({u.input_tokens, u.output_tokens, u.cache_creation_tokens.value_or(0), u.cache_read_tokens.value_or(0)}),
              shown({l.session_input_tokens, l.session_output_tokens, l.session_cache_creation_tokens,
                     l.session_cache_read_tokens}));
  }
}

}  // namespace
}  // namespace brinvel::usage
