/*
 * Pins down how conversation titles and search excerpts are derived from the session text of
 * several command-line agents. Each test passes literal JSON or text to the provider helpers and
 * compares the exact string, so the expected values spell out trimming, precedence and length
 * limits. Title helpers tend to reduce their input to one trimmed line and give no value when
 * nothing fits. The excerpt helpers come in two forms, one that searches and one that is told
 * where the match lies, and the last test holds them equal.
 */
#include <gtest/gtest.h>

#include "base/casefold.h"
#include "providers/pi/provider.h"
#include "providers/title_rules.h"
#include "providers/utils.h"

using namespace brinvel;
using namespace brinvel::providers;

TEST(TitleRules, PreviewIsAtMostEightyCharacters) {
  std::string eighty(80, 'a');
  EXPECT_EQ(truncate_preview(eighty), eighty);
  // With 81 characters the text is cut to 77 and three dots are added, so the result is again
  // exactly 80 long.
  EXPECT_EQ(truncate_preview(eighty + "b"), std::string(77, 'a') + "...");
  std::string cjk;
  for (int i = 0; i < 81; ++i) cjk += "字";
  auto t = truncate_preview(cjk);
  // The limit counts characters, not bytes: 77 characters of three bytes plus three dots give 234
  // bytes, and no character is split.
  EXPECT_EQ(t.size(), 77 * 3 + 3);
}

TEST(TitleRules, SummaryTitlePrefersChineseText) {
  Json english = {{"generated_title", "Fix login"}, {"title", "ignored"}};
  // Chinese text in the second argument beats a usable generated_title. The next line shows that
  // Latin text there does not.
  EXPECT_EQ(pick_summary_title(english, std::string("修复登录")), "修复登录");
  EXPECT_EQ(pick_summary_title(english, std::string("fix the login")), "Fix login");
  EXPECT_EQ(pick_summary_title(Json{{"summary", "  修复  "}}, std::string("x")), "修复");
  // A title of blanks counts as absent, so with no second argument there is no title at all.
  EXPECT_EQ(pick_summary_title(Json{{"title", "   "}}, std::nullopt), std::nullopt);
  EXPECT_EQ(pick_summary_title(Json::object(), std::string("fallback")), "fallback");
}

TEST(TitleRules, InjectedContextAndCodexCandidates) {
  EXPECT_TRUE(is_injected_context_block("  <environment_context>\n<cwd>/x</cwd>\n</environment_context>"));
  EXPECT_TRUE(is_injected_context_block("<skill_notes>\nbody\n</skill_notes>"));
  // An opening tag alone is not enough; without its end tag the text counts as something the user
  // typed.
  EXPECT_FALSE(is_injected_context_block("<skill_notes>\nbody without the end tag"));
  EXPECT_FALSE(is_injected_context_block("<Mixed>\n</Mixed>"));
  EXPECT_FALSE(is_injected_context_block("please fix <b>this</b>"));
  std::string rollout =
      R"({"type":"turn_context","payload":{"summary":"none"}})" "\n"
      R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<user_instructions>x</user_instructions>"}]}})" "\n"
      R"({"type":"event_msg","payload":{"type":"user_message","message":"\n  first typed line\nsecond"}})" "\n"
      R"({"type":"event_msg","payload":{"type":"user_message","message":"later"}})" "\n";
  // The turn_context line and the injected block are passed over. The first typed message then
  // loses its leading newline and indent, and its second line is dropped.
  EXPECT_EQ(codex_title_from_lines(rollout), "first typed line");
  EXPECT_EQ(codex_title_from_lines(rollout + R"({"type":"turn_context","payload":{"summary":"Manual"}})"),
            "first typed line");
}

TEST(TitleRules, TranscriptLineRuleAndSystemReminders) {
  std::string lines =
      R"({"type":"ai-title","aiTitle":"AI made"})" "\n"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"question one"}]})" "\n"
      R"({"type":"summary","summary":"The summary"})" "\n";
  // The summary is taken although an AI title and a user question stand before it.
  EXPECT_EQ(transcript_lines_title(lines), "The summary");
  EXPECT_EQ(transcript_lines_title(R"({"type":"ai-title","aiTitle":"Only AI"})"), "Only AI");
  EXPECT_EQ(clean_title_text(std::nullopt, std::string("<system-reminder a=1>\nnoise\n</system-reminder>\nReal ask"), std::nullopt),
            "Real ask");
  // Only a reminder: its trimmed text stays and the first line is taken.
  EXPECT_EQ(clean_title_text(std::string(" <system-reminder>x</system-reminder> "), std::nullopt, std::nullopt),
            "<system-reminder>x</system-reminder>");
  // The tag name must match exactly: system-reminderX is kept together with the closing tag that
  // follows it.
  EXPECT_EQ(strip_system_reminders("a<system-reminder>1</system-reminder>b<system-reminderX>2</system-reminder>c"),
            "ab<system-reminderX>2</system-reminder>c");
  // Each reminder ends at its own closing tag. Matching up to the last one would also swallow the
  // b between them.
  EXPECT_EQ(strip_system_reminders("a<system-reminder>1</system-reminder>b<system-reminder>2</system-reminder>c"), "abc");
}

TEST(TitleRules, PiAntigravityAndSnippets) {
  std::string pi =
      R"({"type":"session","cwd":"/w","timestamp":"2026-01-31T09:05:07Z"})" "\n"
      R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"hello pi"}]}})" "\n"
      R"({"type":"message","message":{"role":"assistant","content":"hi"}})" "\n"
      R"({"type":"session_info","name":" Named "})" "\n";
  auto info = pi_session_info_of_text(pi);
  // The session_info name comes last and still wins over the first user message, with its blanks
  // trimmed.
  EXPECT_EQ(info.title, "Named");
  EXPECT_EQ(info.working_directory, "/w");
  // User and assistant messages both count; the session and session_info lines do not.
  EXPECT_EQ(info.message_count, 2u);
  EXPECT_TRUE(info.created_at.has_value());

  EXPECT_EQ(strip_user_request_tags("x <USER_REQUEST>\n do it \n</USER_REQUEST> y"), "do it");
  // A request tag that is not closed runs to the end of the text.
  EXPECT_EQ(strip_user_request_tags("<USER_REQUEST> open ended"), "open ended");
  EXPECT_EQ(strip_user_request_tags("ask <ADDITIONAL_METADATA>m"), "ask");
  auto e = parse_agy_transcript_entry(R"({"step_index":2,"type":"USER_INPUT","content":"<USER_REQUEST>go</USER_REQUEST>"})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(antigravity_user_input_text({*e}), "go");
  // A step_index of the wrong type makes the whole entry absent instead of raising an exception.
  EXPECT_FALSE(parse_agy_transcript_entry(R"({"step_index":"x"})").has_value());

  EXPECT_EQ(opencode_search_snippet("short text", "zzz"), "short text");
  std::string longer(250, 'a');
  // With no match the excerpt is the first 200 characters and three dots.
  EXPECT_EQ(opencode_search_snippet(longer, "zzz"), std::string(200, 'a') + "...");
}

TEST(TitleRules, GrokUpdateLinesOfAnyShapeAreSkippedOnTheWayToThePrompt) {
  // Lines a fuzz run found: a JSON value that is no object, or an object
  // whose path holds an array or a number, once ended the reading by an exception.
  const std::string odd =
      "5\n\"text\"\n[1,2]\nnull\n{\"params\":[]}\n{\"params\":{\"update\":7}}\n{\"params\":{\"update\":[]}}\n"
      "{\"params\":{\"update\":{\"sessionUpdate\":\"agent_message_chunk\",\"content\":[]}}}\n";
  EXPECT_EQ(acp_user_message_text(odd), std::nullopt);
  EXPECT_EQ(acp_user_message_text(odd +
                                  "{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\","
                                  "\"content\":{\"text\":\"\\n  fix the tests  \\nthen push\"}}}}\n"),
            std::optional<std::string>("fix the tests"));
  for (const char* content : {"[\"a\"]", "7", "{\"text\":1}", "{}"}) {
    auto line = std::string("{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\",\"content\":") +
                content + "}}}\n{\"params\":{\"update\":{\"sessionUpdate\":\"user_message_chunk\","
                          "\"content\":{\"text\":\"later\"}}}}";
    // The first user chunk decides, text or not.
    EXPECT_EQ(acp_user_message_text(odd + line), std::nullopt) << content;
  }
}

// A match already found gives the excerpt the search over the whole text
// gives: around it, at the edges, across multi-byte characters, and whole
// for texts of at most 200 characters however many bytes they take.
TEST(TitleRules, SnippetAtAKnownMatchEqualsTheSearchedOne) {
  // 150 characters take 450 bytes, so a limit wrongly counted in bytes would show up in the cases
  // built from this.
  std::string cjk;
  for (int i = 0; i < 150; ++i) cjk += "字";
  struct Case {
    std::string text, query;
  };
  // Several cases sit on the 200 mark: 199 letters plus é make 200 characters but 201 bytes. The
  // last one starts with stray continuation bytes, which are not valid UTF-8.
  const std::vector<Case> cases = {
      {"short text with a Needle", "needle"},
      {std::string(200, 'a'), "a"},
      {std::string(199, 'a') + "é", "é"},
      {std::string(200, 'a') + "Needle", "needle"},
      {"Needle" + std::string(300, 'b'), "needle"},
      {std::string(120, 'b') + "NEEDLE" + std::string(120, 'c'), "needle"},
      {std::string(150, 'b') + "needle" + std::string(20, 'c'), "needle"},
      {cjk + "Ärger" + cjk, "ärger"},
      {cjk + "x", "字字"},
      {"\x80\x80" + std::string(240, 'a') + "Zz", "zz"},
  };
  for (const auto& c : cases) {
    auto folded = text::fold_case(c.text);
    // The offset is in bytes of the folded text, while the excerpt is cut from the original. The
    // length passed below is in characters of the folded query.
    auto at = folded.find(text::fold_case(c.query));
    ASSERT_NE(at, std::string::npos) << c.text;
    EXPECT_EQ(search_snippet_at(c.text, at, char_count(text::fold_case(c.query))), opencode_search_snippet(c.text, c.query))
        << c.text;
  }
}
