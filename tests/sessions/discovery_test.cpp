// Discovery of sessions recorded outside the workbench, and their import.
#include "fixture.h"
#include "platform/app_state.h"
#include "providers/helpers.h"
#include "sessions/discovery.h"
#include "providers/claude_code/provider.h"
#include "providers/codex/provider.h"
#include "remote/local_shell.h"
#include "sessions/claude_sessions.h"
#include "sessions/host_conversations.h"
#include "sessions/remote_library.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "base/time_text.h"
#include "providers/jsonl_reader.h"
#include "providers/utils.h"

namespace brinvel::sessions_test {
namespace {

using namespace sessions;
using providers::CliSession;

class ListingProvider : public test::FakeProvider {
 public:
  ListingProvider(std::string id, std::vector<CliSession> sessions, bool fail = false)
      : FakeProvider(std::move(id), std::nullopt), sessions_(std::move(sessions)), fail_(fail) {}
  Result<std::vector<CliSession>> list_all_sessions_with_hints(const std::vector<std::string>& hints) const override {
    seen_hints = hints;
    if (fail_) return AppError::io("store unreadable");
    return sessions_;
  }
  mutable std::vector<std::string> seen_hints;

 private:
  std::vector<CliSession> sessions_;
  bool fail_;
};

CliSession cli(const std::string& provider, const std::string& id, const std::string& project,
               const std::string& updated) {
  return CliSession{id, provider, project, std::nullopt, "2025-01-01 00:00:00", updated, 3, "/f/" + id};
}

TEST(Discovery, ClassifiesAgainstTheSessionList) {
  World w;
  auto live = w.session("live", "/p", std::string("c-live"), "codex");
  auto trashed = w.session("old", "/p", std::string("c-trash"), "codex");
  ASSERT_TRUE(db_soft_delete_session(w.db, trashed).ok());
  // The same agent session both trashed and live: the live row wins whatever the order.
  auto dup_trashed = w.session("dup-old", "/p", std::string("c-dup"), "codex");
  ASSERT_TRUE(db_soft_delete_session(w.db, dup_trashed).ok());
  auto dup_live = w.session("dup-live", "/p", std::string("c-dup"), "codex");
  ASSERT_TRUE(add_recent_project(w.db, "/recent", "local").ok());

  providers::ProviderRegistry reg;
  auto codex = std::make_shared<ListingProvider>(
      "codex", std::vector<CliSession>{cli("codex", "c-live", "/p", "2025-01-05"), cli("codex", "c-trash", "/p", "2025-01-04"),
                                       cli("codex", "c-dup", "/p", "2025-01-03"), cli("codex", "c-new", "/p", "2025-01-06"),
                                       cli("codex", "c-new", "/p", "2025-01-06"), cli("codex", " ", "/p", "2025-01-09"),
                                       cli("codex", "c-nodir", "  ", "2025-01-02")});
  auto gemini = std::make_shared<ListingProvider>(
      "gemini", std::vector<CliSession>{cli("gemini", "g1", "/W/Proj/", "2025-02-01"),
                                        cli("gemini", "g2", "\\w\\proj", "2025-02-03"),
                                        cli("gemini", "g3", "/w/proj", "2025-02-02"),
                                        cli("gemini", "g4", "", "2025-02-09")});
  auto broken = std::make_shared<ListingProvider>("grok", std::vector<CliSession>{}, true);
  reg.register_provider(codex);
  reg.register_provider(gemini);
  reg.register_provider(broken);

  auto r = local_discovery_body(w.db, reg, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_EQ(codex->seen_hints, (std::vector<std::string>{"/recent", "/p"}));
  std::map<std::string, Json> status;
  std::vector<std::string> order;
  for (const auto& c : r->candidates) {
    status[c.cli_session_id] = c.status;
    order.push_back(c.cli_session_id);
  }
  EXPECT_EQ(status["c-live"], (Json{{"kind", "exists"}, {"local_id", live}, {"local_title", "live"}}));
  EXPECT_EQ(status["c-trash"]["kind"], "in_trash");
  EXPECT_EQ(status["c-dup"]["local_id"], dup_live);
  EXPECT_EQ(status["c-new"], (Json{{"kind", "importable"}}));
  EXPECT_EQ(status["c-nodir"], (Json{{"kind", "unsupported"}, {"reason", "unknown_project_dir"}}));
  EXPECT_EQ(status["g2"], (Json{{"kind", "importable"}}));
  EXPECT_EQ(status["g1"]["reason"], "gemini_not_latest");
  EXPECT_EQ(status["g3"]["reason"], "gemini_not_latest");
  EXPECT_EQ(status["g4"]["reason"], "unknown_project_dir");
  EXPECT_EQ(order.size(), 9u);  // the blank id and the second c-new are dropped
  EXPECT_EQ(order.front(), "g4");  // newest first across providers
  ASSERT_EQ(r->providers.size(), 3u);
  // Registry order: codex, grok, gemini.
  EXPECT_EQ(r->providers[1].provider_id, "grok");
  ASSERT_TRUE(r->providers[1].error);
  EXPECT_EQ(r->providers[1].error->shown(words_for_test()), "IO 错误: store unreadable");
  EXPECT_EQ(r->providers[1].scanned, 0u);
  EXPECT_EQ(r->providers[0].scanned, 7u);

  auto only = local_discovery_body(w.db, reg, std::string("gemini"));
  ASSERT_EQ(only->providers.size(), 1u);
  EXPECT_TRUE(local_discovery_body(w.db, reg, std::string("none"))->candidates.empty());
}

// A transcript that was copied or touched has file times unlike its
// conversation's: the found session shows its first and last record times,
// and the file's only where the transcript has none that reads.
TEST(Discovery, DatesConversationsByTheirRecordsNotTheirFiles) {
  World w;
  const std::time_t file_time = 1900000000;  // 2030: the copy's time, never a message's
  const auto file_text = time_text::local(file_time);
  auto at = [](const char* rfc3339) { return time_text::local(*providers::parse_rfc3339(rfc3339)); };
  stdfs::create_directories(w.dir / "stores");
  auto write = [&](const std::string& name, const std::vector<std::string>& lines) {
    auto path = w.dir / "stores" / name;
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    testing::write_text(path, body);
    World::set_mtime(path, file_time);
    return path.string();
  };
  const std::string long_untimed = R"({"type":"tool","output":")" + std::string(20000, 'x') + R"("})";
  struct Case {
    std::string provider, id;
    std::vector<std::string> lines;
    std::string created, updated;
  };
  const std::vector<Case> cases = {
      // RFC 3339 on every line; the meta line comes first.
      {"codex", "rfc",
       {R"({"timestamp":"2025-03-01T10:00:00Z","type":"session_meta","payload":{"timestamp":"2099-01-01T00:00:00Z"}})",
        R"({"timestamp":"2025-03-01T10:05:00Z","type":"response_item"})",
        R"({"timestamp":"2025-03-02T12:30:00Z","type":"response_item"})"},
       at("2025-03-01T10:00:00Z"), at("2025-03-02T12:30:00Z")},
      // Milliseconds; the last timed record sits before a long untimed one and a CRLF end.
      {"codebuddy", "ms",
       {R"({"role":"user","timestamp":1735725600000})", R"({"role":"assistant","timestamp":1735729200000})",
        long_untimed + "\r"},
       time_text::local(1735725600), time_text::local(1735729200)},
      // The last timed record's time does not read: that end keeps the file's time.
      {"pi", "unreadable-end",
       {R"({"type":"message","timestamp":"2025-04-01T08:00:00Z"})", R"({"type":"message","timestamp":"soon"})"},
       at("2025-04-01T08:00:00Z"), file_text},
      // No time at all, and a file that is gone: the listing's times stay.
      {"codex", "untimed", {R"({"type":"response_item"})"}, file_text, file_text},
      {"pi", "gone", {}, file_text, file_text},
      // An agent whose listing dates otherwise is left as it listed.
      {"gemini", "other", {R"({"timestamp":"2025-05-05T05:05:05Z"})"}, file_text, file_text},
  };
  std::map<std::string, std::vector<CliSession>> listed;
  for (const auto& c : cases) {
    auto path = c.lines.empty() ? (w.dir / "stores" / "missing.jsonl").string() : write(c.id + ".jsonl", c.lines);
    listed[c.provider].push_back(CliSession{c.id, c.provider, "/p", std::nullopt, file_text, file_text, 1, path});
  }
  providers::ProviderRegistry reg;
  for (auto& [id, sessions] : listed) reg.register_provider(std::make_shared<ListingProvider>(id, sessions));

  auto r = local_discovery_body(w.db, reg, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  ASSERT_EQ(r->candidates.size(), cases.size());
  for (const auto& c : cases) {
    auto found = std::find_if(r->candidates.begin(), r->candidates.end(),
                              [&](const ExternalSessionCandidate& x) { return x.cli_session_id == c.id; });
    ASSERT_NE(found, r->candidates.end()) << c.id;
    EXPECT_EQ(found->created_at, c.created) << c.id;
    EXPECT_EQ(found->updated_at, c.updated) << c.id;
  }
  // Newest first by the conversations' own times: the file-dated ones lead, then
  // the March codex conversation, then January's CodeBuddy one.
  EXPECT_EQ(r->candidates[r->candidates.size() - 2].cli_session_id, "rfc");
  EXPECT_EQ(r->candidates.back().cli_session_id, "ms");
}

TEST(Discovery, RemoteWithoutAConnectionIsRefused) {
  World w;
  EXPECT_EQ(remote_discovery(w.db, nullptr, "h1", std::nullopt).error().text().shown(words_for_test()), "远程主机未连接");
}

// A conversation Claude Code went on with after /clear is two transcripts of
// one folder (the real ones it wrote); the library reads them as one, so it
// is offered once: as its newest transcript, with the first one's prompt as
// its title and the messages of both. Importing it, or having the first one
// in the list already, shows the conversation as known; a transcript of
// another conversation in the folder stays a row of its own.
TEST(Discovery, AConversationAcrossAClearIsOfferedOnce) {
  World w;
  const std::string root = "07227214-b700-4479-9537-194f9e16158b", leaf = "3e0dde22-6932-40e4-864d-c67758895280";
  const auto fixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code";
  stdfs::copy(fixtures / "clear/projects/-work-app", w.folder("/work/app"), stdfs::copy_options::recursive);
  stdfs::copy_file(fixtures / "usage/projects/-work-app/2c4374e5-06e3-4f53-9d0c-5d9bd038ad37.jsonl",
                   w.folder("/work/app") / "2c4374e5-06e3-4f53-9d0c-5d9bd038ad37.jsonl");
  providers::ProviderRegistry reg;
  reg.register_provider(std::make_shared<providers::ClaudeCodeProvider>());
  auto rows = [&] {
    auto r = local_discovery_body(w.db, reg, std::string("claude-code"));
    EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    std::map<std::string, ExternalSessionCandidate> out;
    for (auto& c : r->candidates) out.emplace(c.cli_session_id, c);
    return out;
  };
  auto found = rows();
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(found.count(leaf) && found.count("2c4374e5-06e3-4f53-9d0c-5d9bd038ad37"));
  const auto& chain = found.at(leaf);
  EXPECT_EQ(chain.title, std::optional<std::string>("first words alpha"));
  EXPECT_EQ(chain.message_count, 4u);
  EXPECT_EQ(chain.status, (Json{{"kind", "importable"}}));
  auto messages = read_session_messages_local(w.db, "/work/app", leaf);
  ASSERT_TRUE(messages.ok()) << messages.error().text().shown(words_for_test());
  EXPECT_EQ(messages->front().content, "first words alpha");

  // The first transcript already in the list: the conversation is known.
  auto known = w.session("known", "/work/app", root, "claude-code");
  EXPECT_EQ(rows().at(leaf).status["local_id"], known);
  ASSERT_TRUE(delete_session_row(w.db, known).ok());
  // Imported as offered, it is known too.
  auto imported = import_external_sessions(
      w.db, {{"claude-code", leaf, "/work/app", chain.title, chain.created_at, chain.updated_at}}, std::nullopt,
      std::nullopt);
  ASSERT_TRUE(imported.ok());
  ASSERT_EQ(imported->added, 1u);
  auto again = rows();
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(again.at(leaf).status["kind"], "exists");
}

// A session Claude Code 2.1 went on with through two /clears (and a
// compaction and a sub-agent) is offered once, as its newest transcript with
// the first one's prompt and the messages the reader shows of all three; the
// session forked from it is a row of its own.
TEST(Discovery, AChainOfTwoClearsIsOfferedOnceAsTheReaderReadsIt) {
  World w;
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/chain/projects/-work-app",
              w.folder("/work/app"), stdfs::copy_options::recursive);
  const std::string three = "61b1b84f-3420-43e2-ab24-405d0989772d", fork = "030db86e-afc2-4bb5-9bdb-613b01d44e72";
  providers::ProviderRegistry reg;
  reg.register_provider(std::make_shared<providers::ClaudeCodeProvider>());
  auto r = local_discovery_body(w.db, reg, std::string("claude-code"));
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  std::map<std::string, ExternalSessionCandidate> found;
  for (auto& c : r->candidates) found.emplace(c.cli_session_id, c);
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(found.count(three) && found.count(fork));
  EXPECT_EQ(found.at(three).title, std::optional<std::string>("segment one about alpaca"));
  for (const auto& sid : {three, fork}) {
    auto messages = read_session_messages_local(w.db, "/work/app", sid);
    ASSERT_TRUE(messages.ok()) << messages.error().text().shown(words_for_test());
    std::uint32_t shown = 0;
    for (const auto& m : *messages) shown += m.role != "system";
    EXPECT_EQ(found.at(sid).message_count, shown) << sid;
  }
}

// A transcript holding a line over the readers' bound (64 MiB of a runaway
// record, here a hole of the file, so the test writes only its other lines):
// discovery counts the other messages and says a line was passed over, and
// so do the reader and the chat history, as a note at their end.
TEST(Discovery, ALineOverTheBoundIsPassedOverAndSaidSo) {
  World w;
  const std::string sid = "2c4374e5-06e3-4f53-9d0c-5d9bd038ad37";
  const auto file = w.folder("/work/app") / (sid + ".jsonl");
  stdfs::copy_file(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/usage/projects/-work-app" / (sid + ".jsonl"),
                   file);
  providers::ProviderRegistry reg;
  reg.register_provider(std::make_shared<providers::ClaudeCodeProvider>());
  auto offered = [&] {
    auto r = local_discovery_body(w.db, reg, std::string("claude-code"));
    EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(r.value_or(DiscoverResult{}).candidates.size(), 1u);
    return r.ok() && !r->candidates.empty() ? r->candidates.front() : ExternalSessionCandidate{};
  };
  const auto before = offered();
  ASSERT_GT(before.message_count, 0u);
  EXPECT_EQ(before.skipped_lines, 0u);
  {
    // The long line: a hole one byte longer than the bound, then its line feed.
    const auto size = stdfs::file_size(file);
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(size + providers::JsonlReader::kMaxLineBytes + 1));
    out << "\n";
  }
  const auto after = offered();
  EXPECT_EQ(after.message_count, before.message_count);
  EXPECT_EQ(after.skipped_lines, 1u);
  const std::string note = providers::claude::skipped_lines_note(1);
  auto messages = read_session_messages_local(w.db, "/work/app", sid);
  ASSERT_TRUE(messages.ok()) << messages.error().text().shown(words_for_test());
  EXPECT_EQ(messages->back().content, note);
  auto history = read_chat_history_blocks_local(w.db, "/work/app", sid);
  ASSERT_TRUE(history.ok()) << history.error().text().shown(words_for_test());
  ASSERT_FALSE(history->empty());
  EXPECT_EQ(history->back().role, "system");
  EXPECT_EQ(history->back().blocks, Json::array({Json{{"type", "text"}, {"text", note}}}));
}

// A host holding the same files as this machine (the transcripts Claude Code
// wrote around a /clear, another conversation, a transcript with no prompt,
// and a rollout Codex wrote) is offered by discovery as this machine offers
// them: each agent's rows with their titles, times, message counts and
// statuses, the /clear chain once. Importing all a host offers, or syncing
// the host, makes one row per conversation.
TEST(Discovery, AHostOffersWhatThisMachineOffersForTheSameFiles) {
  World w;
  const auto fixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures";
  const stdfs::path host_home = w.dir / "host";
  const std::string leaf = "3e0dde22-6932-40e4-864d-c67758895280";
  w.env.set("CODEX_HOME", (w.dir / "codex").string());
  for (const auto& [projects, codex] : {std::pair{w.projects, w.dir / "codex/sessions"},
                                        std::pair{host_home / ".claude/projects", host_home / ".codex/sessions"}}) {
    const auto folder = projects / "-work-app";
    stdfs::create_directories(folder);
    stdfs::create_directories(projects / "-work-other");
    std::time_t t = 1765800000;
    for (const auto& file : {fixtures / "claude_code/clear/projects/-work-app/07227214-b700-4479-9537-194f9e16158b.jsonl",
                             fixtures / "claude_code/clear/projects/-work-app" / (leaf + ".jsonl"),
                             fixtures / "claude_code/usage/projects/-work-app/2c4374e5-06e3-4f53-9d0c-5d9bd038ad37.jsonl"}) {
      stdfs::copy_file(file, folder / file.filename());
      World::set_mtime(folder / file.filename(), t += 60);
    }
    testing::write_text(projects / "-work-other/no-prompt.jsonl", R"({"type":"summary","summary":"only a summary"})" "\n");
    World::set_mtime(projects / "-work-other/no-prompt.jsonl", t);
    stdfs::create_directories(codex);
    stdfs::copy(fixtures / "codex/sessions", codex, stdfs::copy_options::recursive);
    for (auto& e : stdfs::recursive_directory_iterator(codex))
      if (e.is_regular_file()) World::set_mtime(e.path(), t + 60);
  }
  providers::ProviderRegistry reg;
  reg.register_provider(std::make_shared<providers::ClaudeCodeProvider>());
  reg.register_provider(std::make_shared<providers::CodexProvider>());
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(
                                    host_home, std::map<std::string, std::string>{},
                                    std::vector<std::string>{"CLAUDE_CONFIG_DIR", "CODEX_HOME"}),
                                "h", nullptr);
  auto rows = [](const Result<DiscoverResult>& r) {
    EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    std::vector<std::string> out;
    if (!r.ok()) return out;
    for (const auto& p : r->providers) EXPECT_FALSE(p.error) << p.provider_id << ": " << *p.error;
    for (const auto& c : r->candidates)
      out.push_back(c.provider_id + " " + c.cli_session_id + " " + c.project_path + " | " + c.title.value_or("<none>") +
                    " | " + c.created_at + " | " + c.updated_at + " | " + std::to_string(c.message_count) + " " +
                    c.status.value("kind", ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const char* agent : {"claude-code", "codex"}) {
    auto here = rows(local_discovery_body(w.db, reg, std::string(agent)));
    auto there = rows(remote_discovery(w.db, host.sessions.get(), "h", std::string(agent)));
    EXPECT_EQ(there, here) << agent;
    EXPECT_EQ(here.size(), std::string(agent) == "codex" ? 1u : 2u) << agent;
  }
  // The host's rows name the host's files; the chain is offered as its newest transcript.
  auto found = remote_discovery(w.db, host.sessions.get(), "h", std::nullopt);
  ASSERT_TRUE(found.ok()) << found.error().text().shown(words_for_test());
  std::vector<ImportExternalItem> all;
  for (const auto& c : found->candidates) {
    EXPECT_EQ(c.file_path.rfind((host_home).string(), 0), 0u) << c.file_path;
    if (c.cli_session_id == leaf) {
      EXPECT_EQ(c.title, std::optional<std::string>("first words alpha"));
      EXPECT_EQ(c.message_count, 4u);
    }
    if (c.status.value("kind", "") == "importable")
      all.push_back({c.provider_id, c.cli_session_id, c.project_path, c.title, c.created_at, c.updated_at});
  }
  ASSERT_EQ(all.size(), 3u);
  // The sync adds the same conversations, a chain as its newest transcript,
  // and nothing of a chain one of whose transcripts the list holds.
  auto scanned = claude_conversations_of_copy(host_home / ".claude/projects", "/h/projects");
  ASSERT_TRUE(scanned.ok()) << scanned.error().text().shown(words_for_test());
  auto to_add = [&](const std::set<std::string>& known) {
    std::vector<std::string> out;
    for (const auto& c : conversations_to_add(*scanned, known))
      out.push_back(c.id + " " + c.title.value_or("<none>") + " " + c.file_path);
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string other = "2c4374e5-06e3-4f53-9d0c-5d9bd038ad37";
  const auto listed_other = std::find_if(found->candidates.begin(), found->candidates.end(),
                                         [&](const ExternalSessionCandidate& c) { return c.cli_session_id == other; });
  ASSERT_NE(listed_other, found->candidates.end());
  EXPECT_EQ(to_add({}), (std::vector<std::string>{
                            other + " " + listed_other->title.value_or("<none>") + " /h/projects/-work-app/" + other + ".jsonl",
                            leaf + " first words alpha /h/projects/-work-app/" + leaf + ".jsonl"}));
  EXPECT_EQ(to_add({"07227214-b700-4479-9537-194f9e16158b"}).size(), 1u);
  EXPECT_EQ(to_add({leaf, other}).size(), 0u);
  auto imported = import_external_sessions(w.db, all, std::nullopt, std::string("remote:h"));
  ASSERT_TRUE(imported.ok()) << imported.error().text().shown(words_for_test());
  EXPECT_EQ(imported->added, 3u);
  auto again = remote_discovery(w.db, host.sessions.get(), "h", std::nullopt);
  ASSERT_TRUE(again.ok());
  for (const auto& c : again->candidates) EXPECT_EQ(c.status.value("kind", ""), "exists") << c.cli_session_id;
}

// The sync of a host adds a conversation continued after /clear once (its
// newest transcript, titled by the first); a later sync reads the host's
// folder again only once a transcript it left out has changed.
TEST(Discovery, TheSyncOfAHostAddsAConversationOnceAndRereadsOnlyWhatChanged) {
  World w;
  const auto fixtures = stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code";
  const stdfs::path host_home = w.dir / "host";
  const auto folder = host_home / ".claude/projects/-work-app";
  stdfs::create_directories(folder);
  const std::string root = "07227214-b700-4479-9537-194f9e16158b", leaf = "3e0dde22-6932-40e4-864d-c67758895280";
  std::time_t t = 1765800000;
  for (const auto& id : {root, leaf}) {
    stdfs::copy_file(fixtures / "clear/projects/-work-app" / (id + ".jsonl"), folder / (id + ".jsonl"));
    World::set_mtime(folder / (id + ".jsonl"), t += 60);
  }
  // Counts the host's transcripts that come over (the names its tar is given).
  struct CountingShell final : testing::LocalShell {
    using LocalShell::LocalShell;
    Result<remote::RemoteExec> exec(const std::string& command, const std::optional<std::string>& input) override {
      if (input && command.find("tar -cf") != std::string::npos) copies += std::count(input->begin(), input->end(), '\0');
      return LocalShell::exec(command, input);
    }
    long copies = 0;
  };
  auto shell = std::make_shared<CountingShell>(host_home, std::map<std::string, std::string>{},
                                               std::vector<std::string>{"CLAUDE_CONFIG_DIR"});
  auto state = std::make_shared<platform::AppState>();
  state->db = std::move(db::Database::open((w.dir / "sessions.db").string()).value());
  auto host = shell_remote_host(shell, "h", state);
  auto sync = host.sessions->sync_remote_sessions();
  ASSERT_TRUE(sync.ok()) << sync.error().text().shown(words_for_test());
  EXPECT_EQ(*sync, 1u);
  auto listed = db_list_sessions(w.db);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> rows;
  for (const auto& s : *listed)
    rows.push_back(s.claude_session_id.value_or("") + " " + s.title + " " + s.project_path.value_or("") + " " +
                   s.workspace_id);
  EXPECT_EQ(rows, (std::vector<std::string>{leaf + " first words alpha /work/app remote:h"}));
  EXPECT_EQ(shell->copies, 2);
  EXPECT_EQ(*host.sessions->sync_remote_sessions(), 0u);
  EXPECT_EQ(shell->copies, 2);
  {
    std::ofstream out(folder / (root + ".jsonl"), std::ios::app);
    out << R"({"type":"summary","summary":"touched"})" << "\n";
  }
  World::set_mtime(folder / (root + ".jsonl"), t += 60);
  EXPECT_EQ(*host.sessions->sync_remote_sessions(), 0u);
  EXPECT_EQ(shell->copies, 3);
}

TEST(ImportExternal, AddsSkipsAndReports) {
  World w;
  w.session("known", "/p", std::string("k1"), "codex");
  std::vector<ImportExternalItem> items = {
      {"codex", "n1", "/p", std::string("  Title  "), "", "2025-03-01 10:00:00"},
      {"codex", "n1", "/p", std::nullopt, "", ""},
      {"codex", "k1", "/p", std::nullopt, "", ""},
      {"codex", "", "/p", std::nullopt, "", ""},
      {"gemini", "n2", "/q", std::string("  "), "", ""},
  };
  auto r = import_external_sessions(w.db, items, std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->added, 2u);
  EXPECT_EQ(r->skipped, 2u);
  EXPECT_EQ(Json(r->failed), Json(std::vector<std::string>{"codex:: 缺少会话 ID 或项目路径"}));
  auto first = *db_get_session(w.db, r->imported_ids[0]);
  EXPECT_EQ(first->title, "Title");
  EXPECT_EQ(first->created_at, "2025-03-01 10:00:00");
  EXPECT_EQ(first->updated_at, "2025-03-01 10:00:00");
  EXPECT_EQ(first->color, "#22c55e");
  EXPECT_EQ(first->title_source, "cli");
  // An imported conversation has no process of this program behind it: it is
  // not counted or listed as running.
  EXPECT_EQ(first->status, "closed");
  auto second = *db_get_session(w.db, r->imported_ids[1]);
  EXPECT_EQ(second->title, "新会话");
  EXPECT_EQ(second->created_at, second->updated_at);
  EXPECT_TRUE(import_external_sessions(w.db, {}, std::nullopt, std::nullopt)->imported_ids.empty());

  // Items arrive as objects or as arrays of six values.
  auto from_array = parse_import_item(Json::parse(R"(["codex","x","/p",null,"a","b"])"));
  ASSERT_TRUE(from_array.ok());
  EXPECT_EQ(from_array->updated_at, "b");
  EXPECT_FALSE(parse_import_item(Json::parse(R"({"provider_id":"codex"})")).ok());
}

}  // namespace
}  // namespace brinvel::sessions_test
