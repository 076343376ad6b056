// The statistics kept on disk between processes: a new cache (as a new
// process has) answers from them without reading an unchanged transcript,
// reads a changed one again, and never trusts a kept file that is damaged or
// was counted under another time zone.
#include <fcntl.h>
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
    EXPECT_TRUE(o.ok()) << o.error().text();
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
    auto kept = decode_kept_stats(bytes, context, true);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(store.kept, c.bytes);
    EXPECT_FALSE(decode_kept_stats(c.bytes, kept_stats_context(), true).has_value());
    // The rewritten file must be read again to be seen.
    store.rewrite_s2(false);
    if (c.head_damaged) {
      EXPECT_EQ(store.count().total_input_tokens, 2111u);
      testing::write_text(store.kept, c.bytes);
    }
    EXPECT_EQ(store.count(true).total_input_tokens, 2111u);
    // Written anew, whole: the next process is answered from it.
    EXPECT_TRUE(decode_kept_stats(testing::read_text(store.kept), kept_stats_context(), true).has_value());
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
  EXPECT_FALSE(decode_kept_stats(bytes, "other ctx", true).has_value());
  auto back = decode_kept_stats(bytes, "ctx", true);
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
}

}  // namespace
}  // namespace brinvel::usage
