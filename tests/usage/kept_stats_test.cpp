// The statistics kept on disk between processes: a new cache (as a new
// process has) answers from them without reading an unchanged transcript,
// reads a changed one again, and never trusts a kept file that is damaged or
// was counted under another time zone.
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.h"
#include "usage/kept_stats.h"
#include "usage/token_stats.h"

namespace brinvel::usage {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using usagetest::UtcZone;

// A hand-counted Claude Code store and the file its statistics are kept in.
struct KeptStore {
  UtcZone utc;
  TempDir tmp;
  EnvGuard env;
  stdfs::path kept;
  stdfs::path s2;
  KeptStore() {
    env.set("CLAUDE_CONFIG_DIR", (tmp.path() / "claude").string());
    usagetest::write_claude_store(tmp.path() / "claude");
    kept = tmp.path() / "cache" / "token-stats.bin";
    s2 = tmp.path() / "claude" / "projects" / "-home-u-other" / "s2.jsonl";
  }
  // The overview a fresh process would answer.
  TokenStatsOverview count(bool force = false) const {
    StatsCache fresh(Agent::ClaudeCode, kept);
    auto o = fresh.overview(force);
    EXPECT_TRUE(o.ok()) << o.error().text().shown(words_for_test());
    return o.ok() ? *o : TokenStatsOverview{};
  }
  // s2's first reply says `to` input tokens instead of `from`; the file keeps
  // its size and its time to the nanosecond unless `touch` moves the time.
  void rewrite_s2(bool touch, const char* from = "1000", const char* to = "2000") const {
    struct stat before {};
    ASSERT_EQ(::stat(s2.c_str(), &before), 0);
    auto text = testing::read_text(s2);
    auto at = text.find(std::string("\"input_tokens\":") + from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 19, std::string("\"input_tokens\":") + to);
    testing::write_text(s2, text);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (touch) times[1].tv_nsec = (before.st_mtim.tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, s2.c_str(), times, 0), 0);
  }
};

TEST(KeptTokenStats, ANewProcessAnswersFromTheKeptFiguresUntilAFileChanges) {
  KeptStore store;
  const auto first = store.count();
  EXPECT_EQ(first.total_input_tokens, 1111u);
  ASSERT_TRUE(stdfs::exists(store.kept));

  // Other bytes under the same size and time: only kept figures can still say 1111,
  // for the overview as for a forced count, which reads the per-file figures.
  store.rewrite_s2(false);
  EXPECT_EQ(Json(store.count()), Json(first));
  EXPECT_EQ(store.count(true).total_input_tokens, 1111u);

  // The time moved: that file is read again, the other one is still taken as kept.
  store.rewrite_s2(true, "2000", "2000");
  EXPECT_EQ(store.count().total_input_tokens, 2111u);
  // Grown, and a new file: both read; the kept file then says so to the next process.
  testing::write_text(store.s2, testing::read_text(store.s2) +
                                    usagetest::claude_assistant("msg_x", "req_x", "claude-opus-4-1", 5, 0, 0, 0,
                                                                "2026-03-03T00:00:00Z") +
                                    "\n");
  testing::write_text(store.s2.parent_path() / "s3.jsonl",
                      usagetest::claude_assistant("msg_y", "req_y", "claude-opus-4-1", 7, 0, 0, 0,
                                                  "2026-03-03T00:00:00Z") +
                          "\n");
  EXPECT_EQ(store.count(true).total_input_tokens, 2123u);
  const auto again = store.count();
  EXPECT_EQ(again.total_input_tokens, 2123u);
  EXPECT_EQ(again.total_sessions, 3u);
  // A removed file no longer counts, for this process and the next.
  stdfs::remove(store.s2.parent_path() / "s3.jsonl");
  EXPECT_EQ(store.count().total_input_tokens, 2116u);
  EXPECT_EQ(store.count(true).total_input_tokens, 2116u);
}

// A count encodes each file on the thread that read it and a kept file read
// back hands its files' bytes on unchanged: either way the file written must
// be the one a single encoding of the decoded figures gives.
TEST(KeptTokenStats, FilesEncodedApartWriteTheSameBytesAsOneEncoding) {
  KeptStore store;
  const auto context = kept_stats_context();
  auto check = [&] {
    const auto bytes = testing::read_text(store.kept);
    auto kept = decode_kept_stats(bytes, context, KeptRead::Figures);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->files.size(), 2u);
    for (const auto& f : kept->files) {
      ASSERT_TRUE(f.encoded);
      EXPECT_EQ(*f.encoded, encode_kept_file(f));
    }
    EXPECT_EQ(encode_kept_stats(context, *kept), bytes);
    for (auto& f : kept->files) f.encoded.reset();
    EXPECT_EQ(encode_kept_stats(context, *kept), bytes);
  };
  store.count(true);
  {
    SCOPED_TRACE("as the scan wrote it");
    check();
  }
  // A file added and removed: the next processes write the others from their kept parts.
  const auto s3 = store.s2.parent_path() / "s3.jsonl";
  testing::write_text(s3, usagetest::claude_assistant("msg_y", "req_y", "claude-opus-4-1", 7, 0, 0, 0,
                                                      "2026-03-03T00:00:00Z") +
                              "\n");
  store.count();
  stdfs::remove(s3);
  EXPECT_EQ(store.count().total_input_tokens, 1111u);
  SCOPED_TRACE("as written again from the kept parts");
  check();
}

// A transcript that only grew is read from where the last reading ended,
// and must then count as a whole read of it does; one whose old bytes
// changed, or that a read could not mark, is read whole. A reply in the
// middle of the old bytes is changed in every "after" (size and digests'
// windows untouched) to tell the two apart: only a whole read sees it.
TEST(KeptTokenStats, AGrownTranscriptIsReadFromWhereItEnded) {
  UtcZone utc;
  TempDir tmp;
  EnvGuard env;
  env.set("CLAUDE_CONFIG_DIR", (tmp.path() / "claude").string());
  env.set("CODEX_HOME", (tmp.path() / "codex").string());
  const auto claude_file = tmp.path() / "claude" / "projects" / "-home-u-app" / "s.jsonl";
  const auto codex_file = tmp.path() / "codex" / "sessions" / "2026" / "03" / "02" / "rollout-2026-03-02-x.jsonl";
  stdfs::create_directories(claude_file.parent_path());
  stdfs::create_directories(codex_file.parent_path());
  auto reply = [](int i, const char* model = "claude-sonnet-4-5-20250929", const char* ts = "2026-03-01T10:00:01Z") {
    return usagetest::claude_assistant("msg_" + std::to_string(i), "req_" + std::to_string(i), model, 100 + i, 10, 0,
                                       1000, ts) +
           "\n";
  };
  const std::string user = R"({"type":"user","message":{"role":"user","content":"go on"},"cwd":"/home/u/app"})" "\n";
  std::string claude_base = user;
  for (int i = 0; i < 40; ++i) claude_base += reply(i);
  const std::string middle_from = R"("input_tokens":120,)", middle_to = R"("input_tokens":920,)";
  const std::string codex_turn =
      R"({"timestamp":"2026-03-02T10:00:02Z","type":"turn_context","payload":{"model":"gpt-5.4"}})" "\n";
  std::string codex_base =
      R"({"timestamp":"2026-03-02T10:00:00Z","type":"session_meta","payload":{"cwd":"/home/u/app"}})" "\n" + codex_turn;
  for (int i = 0; i < 40; ++i) codex_base += usagetest::codex_token_count(1000 + i, 10, 5, "2026-03-02T10:00:03Z") + "\n";
  const std::string codex_middle_from = R"("input_tokens":1020,)", codex_middle_to = R"("input_tokens":1920,)";

  struct Case {
    const char* name;
    bool codex;
    std::string before, appended;
    bool whole;  // read whole after it grew
    // A change of the old bytes besides the one in the middle.
    std::string from, to;
  };
  const Case cases[] = {
      {"appended replies, a message id met before and another model", false, claude_base,
       reply(40, "claude-opus-4-5") + user + reply(41, "claude-opus-4-5") +
           usagetest::claude_assistant("msg_3", "req_x", "claude-opus-4-5", 7, 7, 0, 0, "2026-03-02T10:00:00Z") + "\n",
       false},
      {"the first line rewritten", false, claude_base, reply(40), true, "go on", "go up"},
      {"the last line rewritten", false, claude_base, reply(40), true, R"("input_tokens":139)",
       R"("input_tokens":938)"},
      {"rewritten in place to the same size", false, claude_base, "", true},
      {"a line still being written, then finished", false, claude_base + reply(40).substr(0, 90),
       reply(40).substr(90) + reply(41), true},
      {"a new line of a reply read before", false, claude_base,
       usagetest::claude_assistant("msg_39", "req_39", "claude-opus-4-5", 139, 99, 0, 1000, "2026-03-01T10:00:01Z") +
           "\n",
       true},
      {"a reply dated by the file's time", false, claude_base + reply(40, "claude-opus-4-5", ""), reply(41), true},
      {"codex: appended requests and another model", true, codex_base,
       usagetest::codex_token_count(7, 1, 2, "2026-03-03T10:00:00Z") + "\n" +
           R"({"timestamp":"2026-03-03T10:00:01Z","type":"turn_context","payload":{"model":"gpt-5.4-mini"}})" "\n" +
           usagetest::codex_token_count(9, 1, 3, "2026-03-03T10:00:02Z") + "\n",
       false},
      {"codex: the first line rewritten", true, codex_base, usagetest::codex_token_count(7, 1, 2, "") + "\n", true,
       "/home/u/app", "/home/u/apq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = c.codex ? codex_file : claude_file;
    const auto agent = c.codex ? Agent::Codex : Agent::ClaudeCode;
    const auto kept = tmp.path() / "cache" / (c.codex ? "codex.bin" : "claude.bin");
    stdfs::remove(kept);
    auto count = [&](std::optional<stdfs::path> kept_file) {
      StatsCache fresh(agent, kept_file);
      auto o = fresh.overview(false);
      EXPECT_TRUE(o.ok()) << o.error().text().shown(words_for_test());
      return o.ok() ? Json(*o) : Json();
    };
    auto write = [&](const std::string& text, long second) {
      testing::write_text(file, text);
      struct timespec times[2] = {{second, 0}, {second, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    };
    write(c.before, 1772400000);
    count(kept);
    std::string changed = c.before;
    const auto& from = c.codex ? codex_middle_from : middle_from;
    const auto at = changed.find(from);
    ASSERT_NE(at, std::string::npos);
    ASSERT_GT(at, 4096u);
    ASSERT_GT(changed.size() - at, 4096u + 200);
    changed.replace(at, from.size(), c.codex ? codex_middle_to : middle_to);
    if (!c.from.empty()) {
      const auto other = changed.find(c.from);
      ASSERT_NE(other, std::string::npos);
      changed.replace(other, c.from.size(), c.to);
    }
    ASSERT_EQ(changed.size(), c.before.size());
    write(changed + c.appended, 1772400100);
    const auto grown = count(kept);
    // What a reading of the whole file gives, and what reading the new bytes only would.
    const auto whole = count(std::nullopt);
    write(c.before + c.appended, 1772400100);
    const auto read_on = count(std::nullopt);
    ASSERT_NE(whole, read_on);
    EXPECT_EQ(grown, c.whole ? whole : read_on);
  }
}

TEST(KeptTokenStats, ADamagedKeptFileIsIgnoredAndWrittenAnew) {
  KeptStore store;
  const auto truth = Json(store.count());
  const auto good = testing::read_text(store.kept);
  // Damaged files that still decode would serve s2's old figure (1000) over
  // the file rewritten below, which only a recount sees. The head (the
  // overview) and the files' part are each checked before they are used: a
  // repeated request reads the head alone, a forced one both.
  struct Case {
    const char* name;
    std::string bytes;
    bool head_damaged;
  };
  auto flip = [&](size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x10);
    return b;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"cut short", good.substr(0, good.size() / 2), true},
      {"cut by its last byte", good.substr(0, good.size() - 1), true},
      {"a byte of the overview changed", flip(good.find("-home-u-other")), true},
      {"a byte of the files' part changed", flip(good.size() - 20), false},
      {"text", "{\"files\":[]}\n", true},
      {"longer", good + "x", true},
      // What an earlier release kept: its figures are counted again from the
      // transcripts (the months of transcripts gone since are in the snapshots).
      {"an older format", [&] {
         std::string b = good;
         b[std::string_view("brinvel token statistics\n").size()] = 2;
         return b;
       }(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(store.kept, c.bytes);
    EXPECT_FALSE(decode_kept_stats(c.bytes, kept_stats_context(), KeptRead::Figures).has_value());
    // The rewritten file must be read again to be seen.
    store.rewrite_s2(false);
    if (c.head_damaged) {
      EXPECT_EQ(store.count().total_input_tokens, 2111u);
      testing::write_text(store.kept, c.bytes);
    }
    EXPECT_EQ(store.count(true).total_input_tokens, 2111u);
    // Written anew, whole: the next process is answered from it.
    EXPECT_TRUE(decode_kept_stats(testing::read_text(store.kept), kept_stats_context(), KeptRead::Figures).has_value());
    // Back to the original bytes at the original size and time for the next case.
    store.rewrite_s2(false, "2000", "1000");
    testing::write_text(store.kept, good);
    EXPECT_EQ(Json(store.count()), truth);
  }
}

TEST(KeptTokenStats, FiguresOfAnotherTimeZoneAreCountedAgain) {
  KeptStore store;
  // s1's first reply at 10:00 UTC on 1 March is on 2 March at UTC+14.
  const auto utc = store.count();
  ASSERT_EQ(utc.daily_stats.size(), 2u);
  EXPECT_EQ(utc.daily_stats[0].date, "2026-03-01");
  {
    EnvGuard zone;
    zone.set("TZ", "Etc/GMT-14");
    ::tzset();
    const auto far = store.count();
    ASSERT_EQ(far.daily_stats.size(), 2u);
    EXPECT_EQ(far.daily_stats[0].date, "2026-03-02");
    EXPECT_EQ(far.daily_stats[1].date, "2026-03-03");
    EXPECT_EQ(far.total_input_tokens, utc.total_input_tokens);
  }
  ::tzset();
  EXPECT_EQ(Json(store.count()), Json(utc));
}

TEST(KeptTokenStats, EveryFigureOfAFileComesBackAsItWasKept) {
  UtcZone utc;
  TempDir tmp;
  EnvGuard env;
  env.set("CODEX_HOME", tmp.path().string());
  auto rollout = usagetest::write_codex_store(tmp.path());
  auto codex = parse_codex_rollout_usage(rollout);
  ASSERT_TRUE(codex.has_value());
  usagetest::copy_real_claude_store(tmp.path() / "claude");
  KeptStats kept;
  kept.files.push_back({rollout.string(), 12, 3, 4, std::make_shared<FileStats>(*codex)});
  for (auto& e : stdfs::recursive_directory_iterator(tmp.path() / "claude"))
    if (e.path().extension() == ".jsonl") {
      auto f = std::make_shared<FileStats>(parse_claude_file_usage(e.path(), "sid", "proj", "1772400000"));
      f->subagent = e.path().parent_path().filename() == "subagents";
      kept.files.push_back({e.path().string(), 1, -2, 999999999, f});
    }
  StatsCache cache(Agent::Codex);
  auto o = cache.overview(false);
  ASSERT_TRUE(o.ok());
  kept.overview = std::make_pair(0xfeedull, *o);

  const auto bytes = encode_kept_stats("ctx", kept);
  EXPECT_FALSE(decode_kept_stats(bytes, "other ctx", KeptRead::Figures).has_value());
  auto back = decode_kept_stats(bytes, "ctx", KeptRead::Figures);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->overview.has_value());
  EXPECT_EQ(back->overview->first, 0xfeedull);
  EXPECT_EQ(Json(back->overview->second), Json(*o));
  ASSERT_EQ(back->files.size(), kept.files.size());
  // The same bytes again: every field, the days and replies included, came back.
  EXPECT_EQ(encode_kept_stats("ctx", *back), bytes);
  size_t replies = 0;
  for (const auto& f : back->files) replies += f.stats->replies.size();
  EXPECT_GT(replies, 0u);
  EXPECT_FALSE(back->files[0].stats->session.daily_breakdown.empty());

  // Read in place, as an overview reads them: the same figures, the same replies in order.
  auto parts = decode_kept_stats(bytes, "ctx", KeptRead::Parts);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->files.size(), kept.files.size());
  for (size_t i = 0; i < kept.files.size(); ++i) {
    SCOPED_TRACE(kept.files[i].path);
    EXPECT_EQ(parts->files[i].path, kept.files[i].path);
    EXPECT_EQ(parts->files[i].mtime_sec, kept.files[i].mtime_sec);
    EXPECT_FALSE(parts->files[i].stats);
    auto figures = read_file_figures(*parts->files[i].encoded);
    ASSERT_TRUE(figures.has_value());
    const FileStats& want = *kept.files[i].stats;
    EXPECT_EQ(Json(figures->head.session), Json(want.session));
    EXPECT_EQ(figures->head.cwd, want.cwd);
    EXPECT_EQ(figures->head.subagent, want.subagent);
    EXPECT_EQ(figures->head.request_models.size(), want.request_models.size());
    std::vector<ClaudeReply> read;
    ReplyView r;
    for (ReplyCursor c(*figures); c.next(r);)
      read.push_back({std::string(r.key), std::string(r.date), r.in, r.out, r.cache_creation, r.cache_read, r.cost,
                      r.copied});
    ASSERT_EQ(read.size(), want.replies.size());
    for (size_t k = 0; k < read.size(); ++k) {
      EXPECT_EQ(read[k].key, want.replies[k].key);
      EXPECT_EQ(read[k].date, want.replies[k].date);
      EXPECT_EQ(read[k].cache_read, want.replies[k].cache_read);
      EXPECT_EQ(read[k].cost, want.replies[k].cost);
      EXPECT_EQ(read[k].copied, want.replies[k].copied);
    }
  }
}

// Whatever a process takes from the kept file (the overview, the parts read
// in place, a file read on from its mark) must answer what a count of every
// transcript by a process without a kept file answers: the stores with
// forks, sub-agents, replies streamed over lines and Codex's models per request.
TEST(KeptTokenStats, AnswersFromKeptFiguresAreThoseOfAWholeCount) {
  UtcZone utc;
  TempDir tmp;
  EnvGuard env;
  env.set("CLAUDE_CONFIG_DIR", (tmp.path() / "claude").string());
  env.set("CODEX_HOME", (tmp.path() / "codex").string());
  usagetest::copy_real_claude_store(tmp.path() / "claude");
  usagetest::write_claude_store(tmp.path() / "claude");
  const auto rollout = usagetest::write_codex_store(tmp.path() / "codex");
  const auto fork = tmp.path() / "claude" / "projects" / "-work-app" / (std::string(usagetest::kRealFork) + ".jsonl");
  ASSERT_TRUE(stdfs::exists(fork));
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"as written", [] {}},
      {"a transcript grew", [&] {
         testing::write_text(fork, testing::read_text(fork) +
                                       usagetest::claude_assistant("msg_z", "req_z", "claude-opus-4-5", 9, 3, 0, 0,
                                                                   "2026-03-04T00:00:00Z") +
                                       "\n");
         testing::write_text(rollout, testing::read_text(rollout) +
                                          usagetest::codex_token_count(70, 1, 2, "2026-03-04T10:00:00Z") + "\n");
       }},
      {"the session a fork copied is gone", [&] {
         stdfs::remove(fork.parent_path() / (std::string(usagetest::kRealSession) + ".jsonl"));
       }},
  };
  for (Agent agent : {Agent::ClaudeCode, Agent::Codex}) {
    const auto kept = tmp.path() / "cache" / (agent == Agent::Codex ? "codex.bin" : "claude.bin");
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(agent == Agent::Codex ? "codex, " : "claude, ") + step.name);
      step.change();
      auto whole = StatsCache(agent).overview(true);
      ASSERT_TRUE(whole.ok());
      ASSERT_GT(whole->total_input_tokens, 0u);
      for (bool force : {false, true}) {
        auto o = StatsCache(agent, kept).overview(force);
        ASSERT_TRUE(o.ok());
        EXPECT_EQ(Json(*o), Json(*whole)) << (force ? "forced" : "repeated");
      }
    }
  }
}

}  // namespace
}  // namespace brinvel::usage
