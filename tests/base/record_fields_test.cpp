// A record's fields say whether a JSON object may leave them out: by their
// type (an optional may), required (even an optional may not) or defaulted
// (a missing member keeps its default or takes the field's default text).
#include <gtest/gtest.h>

#include "base/json.h"

namespace brinvel {
namespace {

struct Presences {
  std::string plain;
  std::optional<std::string> maybe;
  std::optional<std::string> must;
  std::string kept = "own";
  std::string given;
  bool flag = true;
  static constexpr auto fields = std::make_tuple(
      field("plain", &Presences::plain), field("maybe", &Presences::maybe), field("must", &Presences::must).required(),
      field("kept", &Presences::kept).defaulted(), field("given", &Presences::given).defaulted("local"),
      field("flag", &Presences::flag).defaulted().column("is_flag"));
};

TEST(RecordFields, MissingMembersFollowTheDeclaration) {
  auto full = decode<Presences>(Json::parse(
      R"({"plain":"p","maybe":"m","must":null,"kept":"k","given":"g","flag":false})"));
  ASSERT_TRUE(full.ok()) << full.error().text().shown(words_for_test());
  EXPECT_EQ(full->must, std::nullopt);
  EXPECT_EQ(full->kept, "k");
  EXPECT_EQ(full->given, "g");
  EXPECT_FALSE(full->flag);

  auto least = decode<Presences>(Json::parse(R"({"plain":"p","must":"x"})"));
  ASSERT_TRUE(least.ok()) << least.error().text().shown(words_for_test());
  EXPECT_EQ(least->maybe, std::nullopt);
  EXPECT_EQ(least->kept, "own");
  EXPECT_EQ(least->given, "local");
  EXPECT_TRUE(least->flag);

  struct Case {
    const char* json;
    const char* message;
  };
  const Case refused[] = {
      {R"({"must":"x"})", "missing field `plain`"},
      {R"({"plain":"p"})", "missing field `must`"},
      {R"({"plain":"p","must":"x","given":null})", "invalid type: null, expected a string"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.json);
    auto r = decode<Presences>(Json::parse(c.json));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().shown(words_for_test()), c.message);
  }
  // The column defaults to the key.
  constexpr const auto& f = std::get<5>(Presences::fields);
  static_assert(std::string_view(f.column_name()) == "is_flag");
  static_assert(std::string_view(std::get<0>(Presences::fields).column_name()) == "plain");
}

}  // namespace
}  // namespace brinvel
