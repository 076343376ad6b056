// Every row that names a session names it as the listing does: a search
// hit in the transcripts the agents wrote carries its project listing's row's
// id (a conversation /clear carried on is one row, whichever transcript holds the hit),
// agent, project (the working directory, not the store's folder name) and
// title, and its time in the listing's local-time form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <set>

#include "helpers.h"
#include "providers/claude_code/provider.h"
#include "providers/codex/provider.h"
#include "providers/utils.h"
#include "base/time_text.h"

namespace brinvel::providers {
namespace {

namespace stdfs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

const stdfs::path kFixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures";

// "%Y-%m-%d %H:%M:%S", as the listing writes its times.
bool local_time_form(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  return end && *end == '\0';
}

TEST(SessionRows, SearchHitsNameTheSessionAsTheListingDoes) {
  TempDir tmp;
  ScopedEnv env;
  env.set("CLAUDE_CONFIG_DIR", (tmp / "claude").string()).set("CODEX_HOME", (tmp / "codex").string());
  stdfs::create_directories(tmp / "claude");
  stdfs::create_directories(tmp / "codex");
  stdfs::copy(kFixtures / "claude_code/today/projects", tmp / "claude/projects", stdfs::copy_options::recursive);
  stdfs::copy(kFixtures / "codex/compact/sessions", tmp / "codex/sessions", stdfs::copy_options::recursive);
  ClaudeCodeProvider claude;
  CodexProvider codex;
  struct Case {
    const CliProvider* provider;
    std::string query;
    // Projects the hits must name (the agents' working directories).
    std::set<std::string> projects;
  };
  const std::vector<Case> cases = {
      {&claude, "apple", {"/tmp/fx/two"}},
      {&claude, "cherry", {"/tmp/fx/idle"}},
      {&claude, "standin reply", {"/tmp/fx/interactive", "/tmp/fx/headless", "/tmp/fx/two", "/tmp/fx/idle"}},
      {&codex, "compaction", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto hits = c.provider->search_sessions(c.query, 100);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty());
    // Each hit's project listed as a person sees it (a /clear chain as one row).
    std::map<std::string, CliSession> rows;
    std::set<std::string> listed_projects;
    std::set<std::string> projects;
    for (const auto& h : *hits) {
      SCOPED_TRACE(h.session_id);
      if (listed_projects.insert(h.project_path).second) {
        auto listed = c.provider->list_sessions(h.project_path);
        ASSERT_TRUE(listed.ok());
        for (const auto& s : *listed) rows[s.id] = s;
      }
      auto row = rows.find(h.session_id);
      ASSERT_NE(row, rows.end()) << "a hit names a session the listing does not";
      EXPECT_EQ(h.provider_id, row->second.provider_id);
      EXPECT_EQ(h.project_path, row->second.project_path);
      EXPECT_EQ(h.title, row->second.title);
      ASSERT_TRUE(h.timestamp.has_value());
      EXPECT_TRUE(local_time_form(*h.timestamp)) << *h.timestamp;
      EXPECT_TRUE(local_time_form(row->second.updated_at)) << row->second.updated_at;
      projects.insert(h.project_path);
    }
    if (!c.projects.empty()) {
      EXPECT_EQ(projects, c.projects);
    }
    // The streamed reply names them the same way.
    auto json = c.provider->search_sessions_json(c.query, 100);
    ASSERT_TRUE(json.ok());
    auto parsed = Json::parse(*json);
    ASSERT_EQ(parsed.size(), hits->size());
    for (size_t i = 0; i < hits->size(); ++i) {
      EXPECT_EQ(parsed[i]["session_id"], (*hits)[i].session_id);
      EXPECT_EQ(parsed[i]["project_path"], (*hits)[i].project_path);
      EXPECT_EQ(parsed[i]["title"].is_null() ? std::optional<std::string>() : parsed[i]["title"].get<std::string>(),
                (*hits)[i].title);
      EXPECT_EQ(parsed[i]["timestamp"], *(*hits)[i].timestamp);
    }
  }
}

// An agent's time reads the same in every reader of it: the session listings
// (seconds) and the readers that keep fractions (instants) take one parser,
// so a day that does not exist is refused by both and an offset written
// without its colon is read by both.
TEST(AgentTimes, EveryReaderTakesAndRefusesTheSameForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> secs;
  } cases[] = {
      {"2024-05-01T10:20:30Z", 1714558830},
      {"2024-05-01t10:20:30.125z", 1714558830},
      {"2024-05-01 18:20:30+08:00", 1714558830},
      {"2024-05-01T18:20:30+0800", 1714558830},
      {"2024-05-01T10:20:30 UTC", 1714558830},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-02-31T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-05-01T10:20:30", std::nullopt},
      {"2024-05-01T10:20:30+24:00", std::nullopt},
      {"2024-05-01T10:20:30Zjunk", std::nullopt},
      {"2024-05-01T10:20:30.Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto secs = parse_rfc3339(c.text);
    auto instant = time_text::parse_rfc3339_instant(c.text);
    ASSERT_EQ(secs.has_value(), c.secs.has_value()) << c.text;
    ASSERT_EQ(instant.has_value(), c.secs.has_value()) << c.text;
    if (c.secs) {
      EXPECT_EQ(*secs, *c.secs) << c.text;
      EXPECT_EQ(instant->secs, *c.secs) << c.text;
    }
  }
}

}  // namespace
}  // namespace brinvel::providers
