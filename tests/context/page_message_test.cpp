/*
 * Feeds hand-written JSON texts to parse_page_message together with the expected token and checks
 * either the reason for refusal or the parsed command. The refusals follow the order of the
 * checks: the text must be a JSON object, then carry the token, then name a command as a string.
 * Accepted messages yield the command with either its arguments or its base64 bytes, and neither
 * when none are sent.
 */
#include "context/page_message.h"

#include <gtest/gtest.h>

namespace brinvel::context {
namespace {

// The token is 32 characters long; the near misses below are cut from it by position, so another
// token must keep that length and must not end in 1.
constexpr std::string_view kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

TEST(PageMessage, RefusesWhatDidNotComeFromTheBridgeWithItsReason) {
  struct Case {
    std::string text;
    const char* reason;
  };
  const std::string t = std::string(kToken);
  // The three near-miss tokens are one character short (31), one too long (33) and equal in length
  // with the last character changed from 0 to 1, so comparing a prefix or only the length would
  // not pass. A null or absent token gives the same reason as a wrong one, and a numeric cmd
  // counts as no command.
  for (const auto& c : std::vector<Case>{
           {"", "not a JSON object"},
           {"[1,2]", "not a JSON object"},
           {"\"cmd\"", "not a JSON object"},
           {"{\"token\":\"" + t + "\",\"cmd\":\"a\"", "not a JSON object"},  // cut short
           {"{\"cmd\":\"list_commands\"}", "wrong token"},
           {"{\"token\":null,\"cmd\":\"a\"}", "wrong token"},
           {"{\"token\":\"" + t.substr(1) + "\",\"cmd\":\"a\"}", "wrong token"},
           {"{\"token\":\"" + t + "0\",\"cmd\":\"a\"}", "wrong token"},
           {"{\"token\":\"" + t.substr(0, 31) + "1\",\"cmd\":\"a\"}", "wrong token"},
           {"{\"token\":\"" + t + "\"}", "no command"},
           {"{\"token\":\"" + t + "\",\"cmd\":7}", "no command"},
       }) {
    auto r = parse_page_message(c.text, kToken);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.reason) << c.text;
  }
}

TEST(PageMessage, ReadsTheCommandItsArgumentsOrItsBytes) {
  // The object is left open on purpose: each case appends its remaining fields and the closing
  // brace.
  const std::string head = "{\"token\":\"" + std::string(kToken) + "\",\"cmd\":\"get_setting\"";
  auto with_args = parse_page_message(head + ",\"args\":{\"key\":\"a\",\"n\":[1,2]}}", kToken);
  ASSERT_TRUE(with_args.ok());
  EXPECT_EQ(with_args->command, "get_setting");
  EXPECT_EQ(with_args->args, Json::parse(R"({"key":"a","n":[1,2]})"));
  EXPECT_FALSE(with_args->bytes_base64);

  // Leaving args out and sending null must look the same to the caller: null arguments and no
  // bytes.
  for (const char* none : {"}", ",\"args\":null}"}) {
    auto r = parse_page_message(head + none, kToken);
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_TRUE(r->args.is_null()) << none;
    EXPECT_FALSE(r->bytes_base64) << none;
  }

  // Bytes win over arguments; bytes that are no text leave the arguments in charge.
  auto bytes = parse_page_message(head + ",\"bytes\":\"AAEC\",\"args\":{\"x\":1}}", kToken);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->bytes_base64, std::optional<std::string>("AAEC"));
  EXPECT_TRUE(bytes->args.is_null());
  auto not_text = parse_page_message(head + ",\"bytes\":5,\"args\":[true]}", kToken);
  ASSERT_TRUE(not_text.ok());
  EXPECT_FALSE(not_text->bytes_base64);
  EXPECT_EQ(not_text->args, Json::parse("[true]"));
}

}  // namespace
}  // namespace brinvel::context
