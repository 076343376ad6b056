// An enum declared with its wire words travels as those words in a record:
// encoded, decoded back, described for the generated types, and an unknown
// word refused in a sentence naming the field and the words it may be.
#include <gtest/gtest.h>

#include "base/wire_enum.h"

namespace brinvel {
namespace {

enum class EnumPhase { Waiting, InFlight, Done };
constexpr auto wire_names(EnumPhase) {
  return wire_enum<EnumPhase>({{EnumPhase::Waiting, "waiting"}, {EnumPhase::InFlight, "inFlight"}, {EnumPhase::Done, "done"}});
}

struct EnumStep {
  std::string name;
  EnumPhase phase = EnumPhase::Waiting;
  std::optional<EnumPhase> last;
  static constexpr auto fields =
      std::make_tuple(field("name", &EnumStep::name), field("phase", &EnumStep::phase), field("last", &EnumStep::last));
};

TEST(WireEnum, EveryValueTravelsAsItsWordAndBack) {
  const std::pair<EnumPhase, const char*> cases[] = {
      {EnumPhase::Waiting, "waiting"}, {EnumPhase::InFlight, "inFlight"}, {EnumPhase::Done, "done"}};
  for (const auto& [value, word] : cases) {
    EnumStep step{"s", value, value};
    const Json wire = Json(step);
    EXPECT_EQ(wire.dump(), std::string(R"({"name":"s","phase":")") + word + R"(","last":")" + word + R"("})");
    auto back = decode<EnumStep>(wire);
    ASSERT_TRUE(back.ok()) << back.error().text().shown(words_for_test());
    EXPECT_EQ(back->phase, value) << word;
    EXPECT_EQ(back->last, value) << word;
  }
  auto none = decode<EnumStep>(Json::parse(R"({"name":"s","phase":"done","last":null})"));
  ASSERT_TRUE(none.ok()) << none.error().text().shown(words_for_test());
  EXPECT_EQ(none->last, std::nullopt);
  EXPECT_EQ(Json(*none).dump(), R"({"name":"s","phase":"done","last":null})");
}

TEST(WireEnum, AnotherWordOrTypeIsRefusedInWords) {
  const std::pair<const char*, const char*> cases[] = {
      // A word of another case, or one the enum never had: the sentence names the field and the words.
      {R"({"name":"s","phase":"Done"})", "phase"},
      {R"({"name":"s","phase":"stopped"})", "phase"},
      {R"({"name":"s","phase":"done","last":"later"})", "last"},
  };
  for (const auto& [text, field_name] : cases) {
    auto r = decode<EnumStep>(Json::parse(text));
    ASSERT_FALSE(r.ok()) << text;
    const std::string words = r.error().text().shown(words_for_test());
    EXPECT_NE(words.find(field_name), std::string::npos) << words;
    EXPECT_NE(words.find("不是可选值"), std::string::npos) << words;
    EXPECT_NE(words.find("`waiting`, `inFlight`, `done`"), std::string::npos) << words;
  }
  auto number = decode<EnumStep>(Json::parse(R"({"name":"s","phase":1})"));
  ASSERT_FALSE(number.ok());
  EXPECT_NE(number.error().text().shown(words_for_test()).find("expected a string"), std::string::npos)
      << number.error().text().shown(words_for_test());
}

TEST(WireEnum, IsDescribedByItsWordsInOrder) {
  EXPECT_EQ(TypeDesc<EnumPhase>::json().dump(), R"({"kind":"enum","values":["waiting","inFlight","done"]})");
  Json records = Json::object();
  add_record_schema<EnumStep>(records);
  const auto& fields = records.begin().value();
  EXPECT_EQ(fields[1]["type"], TypeDesc<EnumPhase>::json());
  EXPECT_EQ(fields[2]["type"]["nullable"], true);
  EXPECT_EQ(wire_name(EnumPhase::InFlight), "inFlight");
  EXPECT_EQ(parse_wire_name<EnumPhase>("done").value(), EnumPhase::Done);
}

}  // namespace
}  // namespace brinvel
