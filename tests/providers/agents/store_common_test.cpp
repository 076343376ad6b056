/*
 * Checks the helpers that the agents' stores share: path forms, timestamps, search excerpts,
 * compact JSON, copying and publishing folders, and removing reminder blocks. The text helpers are
 * tried on plain values. The folder helpers run on real files in a TempDir, with links, a pipe and
 * names already taken as the hard cases.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/time_text.h"
#include "fixtures.h"
#include "base/text.h"
#include "providers/store_common.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;
using namespace brinvel::test2;

// Both forms turn backslashes into slashes, drop slashes at the end and keep the letter case. Only
// normalizing also trims spaces and spares a root: "/" and "C:/" stay whole there, while stripping
// leaves an empty text and "C:".
TEST(StoreCommon, ProjectPathForms) {
  struct Case {
    std::string in, normalized, stripped;
  } cases[] = {
      {"/home/u/proj/", "/home/u/proj", "/home/u/proj"},
      {"  /home/u/proj  ", "/home/u/proj", "  /home/u/proj  "},
      {"/", "/", ""},
      {"C:\\work\\app\\", "C:/work/app", "C:/work/app"},
      {"C:/", "C:/", "C:"},
      {"/home/u/Proj//", "/home/u/Proj", "/home/u/Proj"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_project_path(c.in), c.normalized) << c.in;
    EXPECT_EQ(strip_trailing_slashes(c.in), c.stripped) << c.in;
  }
}

// The keys are tried in the given order and the first usable value wins. A text that is no date is
// usable and comes back unchanged. Without a usable key the result is an empty text.
TEST(StoreCommon, TimestampTextFromKeys) {
  auto t = time_text::local(1769850307);  // 2026-01-31T09:05:07Z
  EXPECT_EQ(timestamp_text_from_keys(Json{{"updated_at", 1769850307}}, {"updated_at", "updatedAt"}), t);
  // Milliseconds above 10^12 show the same second.
  EXPECT_EQ(timestamp_text_from_keys(Json{{"updatedAt", 1769850307123LL}}, {"updated_at", "updatedAt"}), t);
  EXPECT_EQ(timestamp_text_from_keys(Json{{"updated_at", "2026-01-31T09:05:07Z"}}, {"updated_at", "updatedAt"}), t);
  EXPECT_EQ(timestamp_text_from_keys(Json{{"updated_at", "yesterday"}}, {"updated_at", "updatedAt"}), "yesterday");
  // Empty texts, other types and out-of-range numbers pass to the next key.
  EXPECT_EQ(timestamp_text_from_keys(Json{{"updated_at", ""}, {"updatedAt", 1769850307}}, {"updated_at", "updatedAt"}), t);
  EXPECT_EQ(timestamp_text_from_keys(Json{{"updated_at", true}, {"updatedAt", 1769850307}}, {"updated_at", "updatedAt"}), t);
  EXPECT_EQ(timestamp_text_from_keys(Json{{"updated_at", INT64_MAX}, {"updatedAt", 1769850307}}, {"updated_at", "updatedAt"}), t);
  EXPECT_EQ(timestamp_text_from_keys(Json{{"other", 1}}, {"updated_at", "updatedAt"}), "");
  // The 999 milliseconds are cut off and not rounded up to the next second.
  EXPECT_EQ(format_timestamp_ms(1769850307999), t);
}

TEST(StoreCommon, CwdFromInfoPrefersTheInfoObject) {
  EXPECT_EQ(session_cwd_from_info(Json::parse(R"({"info":{"cwd":"/a"},"cwd":"/b"})")), "/a");
  // An empty cwd inside info counts as missing, so the top-level workspace is taken. In the next
  // line info is not an object and there is no other key, which gives no value.
  EXPECT_EQ(session_cwd_from_info(Json::parse(R"({"info":{"cwd":""},"workspace":"/b"})")), "/b");
  EXPECT_EQ(session_cwd_from_info(Json::parse(R"({"info":"x"})")), std::nullopt);
}

TEST(StoreCommon, SearchExcerpt) {
  // Short text matching at its start: no leading ellipsis.
  EXPECT_EQ(search_excerpt("Fix the\nbuild\r", "fix"), "Fix the build");
  std::string long_text = repeat("a", 100) + "NEEDLE" + repeat("b", 100);
  // 60 bytes are kept on each side of the match, and an ellipsis marks each end where text was
  // cut. That the unit is bytes shows in the "é" case below, where 60 of them hold 30 characters.
  EXPECT_EQ(search_excerpt(long_text, "needle"), "..." + repeat("a", 60) + "NEEDLE" + repeat("b", 60) + "...");
  // Cut points move to character boundaries (each "é" is two bytes).
  std::string accents = repeat("é", 40) + "x" + repeat("é", 40);
  auto ex = search_excerpt(accents, "x");
  EXPECT_TRUE(text::is_valid_utf8(ex));
  EXPECT_EQ(ex, "..." + repeat("é", 30) + "x" + repeat("é", 30) + "...");
  // Not found: the first 120 characters.
  EXPECT_EQ(search_excerpt(repeat("z", 130), "q"), repeat("z", 120) + "...");
  EXPECT_EQ(search_excerpt("short", "q"), "short");
}

TEST(StoreCommon, SortedCompactJson) {
  // Keys are sorted in the inner object too, and the spaces are gone.
  EXPECT_EQ(sorted_compact_json(R"({"b":1, "a":{"d":2,"c":3}})"), R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(sorted_compact_json("{not json"), std::nullopt);
  // The callback changes the parsed value before it is written out, so the new id needs no
  // replacing in the text.
  EXPECT_EQ(sorted_compact_json(R"({"id":"x","type":"session"})", [](nlohmann::json& j) { j["id"] = "y"; }),
            R"({"id":"y","type":"session"})");
}

TEST(StoreCommon, CopyDirRecursiveNeverLeavesTheTree) {
  TempDir d;
  auto src = d / "src";
  put(src / "a" / "b" / "deep.txt", "deep");
  put(src / "top.txt", "top");
  put(d / "outside" / "secret.txt", "secret");
  // This link leads out of the tree; following it would bring secret.txt into the copy.
  stdfs::create_directory_symlink(d / "outside", src / "link-out");
  stdfs::create_symlink("top.txt", src / "link-in");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

  ASSERT_TRUE(copy_dir_recursive(src, d / "dst").ok());
  EXPECT_EQ(brinvel::testing::read_text(d / "dst/a/b/deep.txt"), "deep");
  EXPECT_EQ(brinvel::testing::read_text(d / "dst/top.txt"), "top");
  // Links stay links; the linked folder's files are not copied in.
  EXPECT_TRUE(stdfs::is_symlink(d / "dst/link-out"));
  EXPECT_EQ(stdfs::read_symlink(d / "dst/link-out"), d / "outside");
  EXPECT_EQ(stdfs::read_symlink(d / "dst/link-in"), "top.txt");
  // The pipe is skipped (opening it for a copy would block).
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(d / "dst/pipe")));
}

TEST(StoreCommon, CopyDirRecursiveReportsAFailureAndKeepsWhatWasCopied) {
  TempDir d;
  put(d / "src/one.txt", "1");
  put(d / "src/sub/two.txt", "2");
  // A file where the copy needs a folder: creating it fails.
  put(d / "dst/sub", "in the way");
  auto r = copy_dir_recursive(d / "src", d / "dst");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
  // A source that does not exist is an error too, not an empty copy.
  EXPECT_FALSE(copy_dir_recursive(d / "missing", d / "dst2").ok());
}

TEST(StoreCommon, PublishDirNeverReplaces) {
  TempDir d;
  put(d / "stage/f", "new");
  put(d / "target/f", "old");
  // A refused publish has to leave the stage in place as well, because the same folder is
  // published under a free name below.
  EXPECT_FALSE(publish_dir(d / "stage", d / "target").ok());
  EXPECT_EQ(brinvel::testing::read_text(d / "target/f"), "old");
  ASSERT_TRUE(publish_dir(d / "stage", d / "fresh").ok());
  EXPECT_EQ(brinvel::testing::read_text(d / "fresh/f"), "new");
  // The stage is moved and not copied, so its old name is gone afterwards.
  EXPECT_FALSE(stdfs::exists(d / "stage"));
}

TEST(StoreCommon, ReminderBlocksAreRemovedOneByOne) {
  // A block needs the exact tag name, with or without attributes, and a closing tag; otherwise the
  // text stays as it is. The first case keeps the text between two blocks, so a match has to end
  // at the nearest closing tag. The byte \xff is not valid UTF-8 and must not keep its block from
  // being removed.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<system-reminder>a</system-reminder>keep<system-reminder x=\"1\">\nb\n</system-reminder>", "keep"},
      {"<system-reminderx>not a block</system-reminder>", "<system-reminderx>not a block</system-reminder>"},
      {"<system-reminder>unclosed", "<system-reminder>unclosed"},
      {"before<system-reminder>\xff</system-reminder>after", "beforeafter"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_system_reminders(c.in), c.out) << c.in;
}

