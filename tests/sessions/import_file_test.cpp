// The reading of a session export file, apart from the writing of its rows.
#include "sessions/import_file.h"

#include <gtest/gtest.h>

namespace brinvel::sessions {
namespace {

TEST(SessionExportFile, TextThatIsNoJsonIsRefusedWithTheParserMessage) {
  // Each text fails for its own reason: nothing at all, an unclosed brace at two depths, a
  // trailing comma, and a byte that cannot occur in UTF-8.
  for (const char* text : {"", "{", "{\"session\":{\"title\":\"a\"}", "[1,]", "\xff"}) {
    auto r = parse_session_export(text, std::nullopt);
    ASSERT_FALSE(r.ok()) << text;
    // rfind with position 0 gives 0 exactly when the message starts with this prefix. What follows
    // it is the parser's own wording, which the test leaves open.
    EXPECT_EQ(r.error().text().shown(words_for_test()).rfind("解析 JSON 失败: ", 0), 0u) << r.error().text().shown(words_for_test());
  }
}

TEST(SessionExportFile, ASingleExportGivesItsSessionAndTranscript) {
  auto r = parse_session_export(R"({"version":"1.0","session":{"title":"Fix the build","project_path":"/p",
      "provider_id":"codex","cli_args":"--x","color":"red","is_favorite":true},
      "messages":[{"type":"user","n":1},{"type":"assistant","text":"é"}],"stats":{}})",
                                std::nullopt);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const auto& s = (*r)[0];
  EXPECT_EQ(s.title, "Fix the build");
  EXPECT_EQ(s.project_path, std::optional<std::string>("/p"));
  EXPECT_EQ(s.provider_id, "codex");
  EXPECT_EQ(s.cli_args, std::optional<std::string>("--x"));
  EXPECT_EQ(s.color, std::optional<std::string>("red"));
  EXPECT_EQ(s.transcript, std::optional<std::string>("{\"type\":\"user\",\"n\":1}\n{\"type\":\"assistant\",\"text\":\"é\"}\n"));
}

TEST(SessionExportFile, AFolderExportGivesEverySessionWithDefaultsForWhatIsMissing) {
  // The entries go from whole to unusable: a normal one, one with a number as title and null as
  // provider, one with no "session" whose members are read from the entry itself, and a bare
  // number.
  auto r = parse_session_export(R"({"project_path":"/p","sessions":[
      {"session":{"title":"one","project_path":"/own"},"messages":[{"a":1}]},
      {"session":{"title":5,"provider_id":null},"messages":[]},
      {"title":"bare","messages":"not a list"},
      7]})",
                                std::optional<std::string>("/target"));
  ASSERT_TRUE(r.ok());
  // Even the entry 7 counts as a session made of defaults, so results keep the positions of the
  // file's list.
  ASSERT_EQ(r->size(), 4u);
  // The caller's project replaces each session's own.
  for (const auto& s : *r) EXPECT_EQ(s.project_path, std::optional<std::string>("/target"));
  EXPECT_EQ((*r)[0].title, "one");
  EXPECT_EQ((*r)[0].transcript, std::optional<std::string>("{\"a\":1}\n"));
  EXPECT_EQ((*r)[1].title, "导入的会话");
  EXPECT_EQ((*r)[1].provider_id, "claude-code");
  EXPECT_FALSE((*r)[1].transcript);  // no messages, nothing to write
  EXPECT_EQ((*r)[2].title, "bare");
  EXPECT_FALSE((*r)[2].transcript);
  EXPECT_EQ((*r)[3].title, "导入的会话");
  EXPECT_FALSE((*r)[3].cli_args);
}

TEST(SessionExportFile, WithoutAProjectNoTranscriptIsWritten) {
  // The messages are usable here, but neither the file nor the caller names a project, and that
  // alone keeps the transcript out.
  auto r = parse_session_export(R"({"session":{"title":"t"},"messages":[{"a":1}]})", std::nullopt);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].project_path);
  EXPECT_FALSE((*r)[0].transcript);
}

}  // namespace
}  // namespace brinvel::sessions
