// Checkpoints of Claude Code transcripts through the real provider registry.
#include "fixture.h"
#include "providers/registry.h"
#include "sessions/checkpoints.h"

namespace brinvel::sessions_test {
namespace {

using namespace sessions;

TEST(Checkpoints, IdShapeAndUtcTimes) {
  // With zero input every free digit is zero, so what remains visible is the fixed part: the 4
  // that opens the third group and the 8 that opens the fourth.
  EXPECT_EQ(checkpoint_id_from_nanos(0), "00000000-0000-4000-8000-000000000000");
  // 2^48 + 5: m = 1 ^ 5 = 4.
  EXPECT_EQ(checkpoint_id_from_nanos((1ULL << 48) + 5), "00010000-0000-4004-8000-000000000004");
  EXPECT_EQ(utc_datetime_text(0), "1970-01-01 00:00:00");
  // The half hour past midnight UTC shows up a conversion to local time: in a zone behind UTC the
  // same second still falls on 31 May.
  EXPECT_EQ(utc_datetime_text(1748737800), "2025-06-01 00:30:00");
}

TEST(Checkpoints, MessageLinesCounted) {
  TempDir dir;
  // Three lines count, through "type":"user", "role":"assistant" and "kind":"human". The two
  // summaries don't: one has the word inside a longer string, the other has it as the value of an
  // unrelated key.
  testing::write_text(dir / "t.jsonl", std::string(R"({"type":"user","x":1})") + "\n" +
                                          R"({"type":"summary","summary":"user said"})" + "\n" +
                                          R"({"type":"summary","note":"assistant"})" + "\n" +
                                          R"({"role":"assistant"})" + "\n" + R"({"kind":"human"})" + "\n");
  EXPECT_EQ(count_checkpoint_messages(dir / "t.jsonl"), 3);
}

TEST(Checkpoints, CreateListRestoreDeleteRoundTrip) {
  World w;
  auto registry = providers::build_provider_registry();
  auto transcript = w.transcript("/p", "c1", {user("u", std::nullopt, "t", "first")});
  auto original = testing::read_text(transcript);
  // The provider is left unset here, and the checkpoint below still comes out as claude-code.
  CreateCheckpointInput in{"row", "c1", "/p", std::nullopt, std::nullopt, std::nullopt};
  auto first = create_checkpoint(w.db, w.dir / "data", *registry, in);
  ASSERT_TRUE(first.ok()) << first.error().text().shown(words_for_test());
  EXPECT_EQ(first->provider_id, "claude-code");
  EXPECT_EQ(first->message_count, 1);
  EXPECT_EQ(first->file_size, static_cast<std::int64_t>(original.size()));
  // An unnamed checkpoint is named from the first 16 characters of its creation time, so
  // 2025-06-01 00:30:00 would give 2025-06-01 00:30.
  EXPECT_EQ(first->name, "检查点 " + first->created_at.substr(0, 16));
  EXPECT_EQ(testing::read_text(first->snapshot_path), original);

  // A second checkpoint within the same seconds keeps a snapshot of its own.
  testing::write_text(transcript, original + user("v", std::string("u"), "t", "second").dump() + "\n");
  in.name = "named";
  auto second = create_checkpoint(w.db, w.dir / "data", *registry, in);
  ASSERT_TRUE(second.ok()) << second.error().text().shown(words_for_test());
  EXPECT_NE(first->snapshot_path, second->snapshot_path);
  EXPECT_EQ(testing::read_text(first->snapshot_path), original);
  auto list = list_checkpoints(w.db, "row");
  ASSERT_EQ(list->size(), 2u);

  // Restore puts the first state back and keeps the replaced file as .jsonl.bak,
  // private as the transcript (the agent writes it 0600) whatever the umask.
  auto before_restore = testing::read_text(transcript);
  // The mode is set by hand because the file was written by the test, not the agent; the 0600
  // checks after the restore depend on it.
  stdfs::permissions(transcript, stdfs::perms::owner_read | stdfs::perms::owner_write, stdfs::perm_options::replace);
  ASSERT_TRUE(restore_checkpoint(w.db, *registry, first->id).ok());
  EXPECT_EQ(testing::read_text(transcript), original);
  EXPECT_EQ(testing::read_text(w.folder("/p") / "c1.jsonl.bak"), before_restore);
  EXPECT_EQ(testing::mode_of(w.folder("/p") / "c1.jsonl.bak"), 0600u);
  EXPECT_EQ(testing::mode_of(transcript), 0600u);

  ASSERT_TRUE(delete_checkpoint(w.db, first->id).ok());
  EXPECT_FALSE(stdfs::exists(first->snapshot_path));
  // Deleting an unknown id succeeds, whereas restoring one, further down, is an error.
  EXPECT_TRUE(delete_checkpoint(w.db, "unknown").ok());
  EXPECT_EQ(list_checkpoints(w.db, "row")->size(), 1u);

  // A snapshot removed from disk cannot be restored and the transcript stays.
  stdfs::remove(second->snapshot_path);
  EXPECT_EQ(restore_checkpoint(w.db, *registry, second->id).error().text().shown(words_for_test()), "快照文件不存在，可能已被删除");
  // The transcript is unchanged after the failed restore, so a missing snapshot must be noticed
  // before the live file is replaced.
  EXPECT_EQ(testing::read_text(transcript), original);
  EXPECT_EQ(restore_checkpoint(w.db, *registry, "unknown").error().text().shown(words_for_test()), "检查点不存在");
}

TEST(Checkpoints, RefusalsNameTheReason) {
  World w;
  auto registry = providers::build_provider_registry();
  CreateCheckpointInput in{"row", "missing", "/p", std::nullopt, std::nullopt, std::string("claude-code")};
  EXPECT_EQ(create_checkpoint(w.db, w.dir / "data", *registry, in).error().text().shown(words_for_test()),
            "claude-code 暂不支持 checkpoint：会话 missing 的 JSONL 文件未找到");
  // The session is still missing, yet the error names the provider: an unregistered provider is
  // reported ahead of a transcript that can't be found.
  in.provider_id = "nobody";
  EXPECT_EQ(create_checkpoint(w.db, w.dir / "data", *registry, in).error().text().shown(words_for_test()), "未注册的 provider: nobody");
  in.provider_id = std::nullopt;
  in.claude_session_id = "../escape";
  EXPECT_FALSE(create_checkpoint(w.db, w.dir / "data", *registry, in).ok());
  // Checked after all three refusals, so none of them may leave even an empty checkpoints
  // directory behind.
  EXPECT_FALSE(stdfs::exists(w.dir / "data" / "checkpoints"));
}

}  // namespace
}  // namespace brinvel::sessions_test
