// A tool is declared once with its argument record: the record's member types
// give the catalogue's type descriptions, required fields and defaults, and the
// registry answers and lists exactly the tools declared in it.
#include <gtest/gtest.h>

#include "base/content_arg.h"
#include "base/path_arg.h"
#include "base/text_arg.h"
#include "mcp_tool/tool.h"

namespace brinvel::mcp_tool {
namespace {

struct Item {
  std::string name;
  std::optional<std::string> note;
  static constexpr const char* record_name = "Item";
  static constexpr auto fields = std::make_tuple(arg("name", &Item::name, "n"), arg("note", &Item::note, "o"));
};

struct EveryKind {
  std::string text;
  std::optional<std::string> maybe_text;
  bool flag = true;
  std::optional<bool> maybe_flag;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> count;
  std::optional<std::uint64_t> big;
  std::optional<std::int64_t> id;
  double x = 0;
  std::optional<double> maybe_x;
  std::vector<std::string> names;
  std::optional<std::vector<std::string>> maybe_names;
  ObjectList objects;
  std::optional<ObjectList> maybe_objects;
  Json any;
  std::optional<Json> maybe_any;
  std::vector<Item> items;
  FolderPath folder;
  std::optional<FilePaths> files;
  ProjectFile inside;
  Content body;
  NonBlank title;
  static constexpr const char* record_name = "EveryKind";
  static constexpr auto fields = std::make_tuple(
      arg("text", &EveryKind::text, "d"), arg("maybeText", &EveryKind::maybe_text, "d"),
      arg("flag", &EveryKind::flag, "d").absent_means("true"), arg("maybe_flag", &EveryKind::maybe_flag, "d"),
      arg("port", &EveryKind::port, "d"), arg("count", &EveryKind::count, "d"), arg("big", &EveryKind::big, "d"),
      arg("id", &EveryKind::id, "d"), arg("x", &EveryKind::x, "d"), arg("maybe_x", &EveryKind::maybe_x, "d"),
      arg("names", &EveryKind::names, "d"), arg("maybe_names", &EveryKind::maybe_names, "d"),
      arg("objects", &EveryKind::objects, "d"), arg("maybe_objects", &EveryKind::maybe_objects, "d"),
      arg("any", &EveryKind::any, "d"), arg("maybe_any", &EveryKind::maybe_any, "d"),
      arg("items", &EveryKind::items, "d"), arg("folder", &EveryKind::folder, "d"),
      arg("files", &EveryKind::files, "d"), arg("inside", &EveryKind::inside, "d"), arg("body", &EveryKind::body, "d"),
      arg("title", &EveryKind::title, "d"));
};

// Another record under a name already taken, with other fields.
struct OtherItem {
  std::string name;
  static constexpr const char* record_name = "Item";
  static constexpr auto fields = std::make_tuple(arg("name", &OtherItem::name, "another text"));
};

struct Holder {
  std::vector<Item> items;
  static constexpr const char* record_name = "Holder";
  static constexpr auto fields = std::make_tuple(arg("items", &Holder::items, "d"));
};

// A handler that reads nothing of its record: these tests are about the
// declarations, not the calls.
template <class T>
ToolResult echo(const ToolContext&, const T&) {
  return Json::object();
}

TEST(ToolRecord, MemberTypesGiveTheCatalogueDescriptionsRequiredFieldsAndDefaults) {
  ToolRegistry registry;
  registry.add(tool<EveryKind>("every", "all kinds"), echo<EveryKind>);
  auto doc = registry.catalogue();
  ASSERT_TRUE(doc.ok()) << doc.error().text().shown(words_for_test());
  const Json& fields = (*doc)["records"]["EveryKind"];
  struct Case {
    const char* name;
    const char* type;  // the description's JSON text
    const char* marker;  // "required", "default" (with its value) or "" (neither)
    Json value;
  };
  const std::vector<Case> cases = {
      {"text", R"({"kind":"string"})", "required", true},
      {"maybeText", R"({"kind":"string","nullable":true})", "default", nullptr},
      {"flag", R"({"kind":"boolean"})", "default", true},
      {"maybe_flag", R"({"kind":"boolean","nullable":true})", "default", nullptr},
      {"port", R"({"kind":"integer","format":"uint16","nullable":true})", "default", nullptr},
      {"count", R"({"kind":"integer","format":"uint32","nullable":true})", "default", nullptr},
      {"big", R"({"kind":"integer","format":"uint64","nullable":true})", "default", nullptr},
      {"id", R"({"kind":"integer","format":"int64","nullable":true})", "default", nullptr},
      {"x", R"({"kind":"number","format":"double"})", "required", true},
      {"maybe_x", R"({"kind":"number","format":"double","nullable":true})", "default", nullptr},
      {"names", R"({"kind":"array","of":{"kind":"string"}})", "required", true},
      {"maybe_names", R"({"kind":"array","of":{"kind":"string"},"nullable":true})", "default", nullptr},
      {"objects", R"({"kind":"array","of":{"kind":"object"}})", "required", true},
      {"maybe_objects", R"({"kind":"array","of":{"kind":"object"}})", "default", nullptr},
      {"any", R"({"kind":"any"})", "required", true},
      {"maybe_any", R"({"kind":"any"})", "default", nullptr},
      {"items", R"({"kind":"array","of":{"kind":"record","name":"Item"}})", "required", true},
      {"folder", R"({"kind":"path","of":"folder"})", "required", true},
      {"files", R"({"kind":"array","of":{"kind":"path","of":"file"},"nullable":true})", "default", nullptr},
      {"inside", R"({"kind":"relative_path","within":"project"})", "required", true},
      {"body", R"({"kind":"content"})", "required", true},
      {"title", R"({"kind":"string","nonblank":true})", "required", true},
  };
  ASSERT_EQ(fields.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    Json want = Json{{"name", c.name}, {"type", Json::parse(c.type)}, {"desc", "d"}};
    want[c.marker] = c.value;
    EXPECT_EQ(fields[i].dump(), want.dump()) << c.name;
  }
  // The nested record follows its parent once; its optional fields show no
  // default.
  EXPECT_EQ((*doc)["records"].dump(),
            Json({{"EveryKind", fields},
                  {"Item", Json::array({Json{{"name", "name"}, {"type", Json{{"kind", "string"}}}, {"desc", "n"},
                                             {"required", true}},
                                        Json{{"name", "note"},
                                             {"type", Json{{"kind", "string"}, {"nullable", true}}},
                                             {"desc", "o"}}})}})
                .dump());
  EXPECT_EQ((*doc)["tools"].dump(),
            Json::array({Json{{"name", "every"}, {"record", "EveryKind"}, {"description", "all kinds"}}}).dump());
}

TEST(ToolRecord, TheRegistryListsAndAnswersWhatWasDeclared) {
  ToolRegistry registry;
  registry.add(tool<IdOnly>("b_tool", "second"),
               [](const ToolContext&, const IdOnly& a) -> ToolResult { return Json{{"id", a.id}}; });
  registry.add(tool<NoArgs>("a_tool", "first"), echo<NoArgs>, ToolAccess{"full scope only"});
  registry.add(tool<IdOnly>("c_tool", "third"), echo<IdOnly>);
  registry.add_unlisted("ping", [](const ToolContext&, const Json& args) -> ToolResult { return args; });
  auto doc = registry.catalogue();
  ASSERT_TRUE(doc.ok()) << doc.error().text().shown(words_for_test());
  std::vector<std::string> listed;
  for (const auto& t : (*doc)["tools"]) listed.push_back(t["name"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"a_tool", "b_tool", "c_tool"}));
  // A record two tools share is written once, where it is first used.
  EXPECT_EQ(
      (*doc)["records"].dump(),
      R"({"NoArgs":[],"IdOnly":[{"name":"id","type":{"kind":"string"},"desc":"资源 id（如 session id）","required":true}]})");
  EXPECT_EQ(registry.unlisted(), std::vector<std::string>{"ping"});
  // Published without a_tool's rule, and without c_tool at all.
  registry.publish({{"a_tool", ToolAccess{}}, {"b_tool", ToolAccess{}}});
  EXPECT_EQ(registry.access_disagreements(), (std::vector<std::string>{"a_tool", "c_tool"}));
  ToolContext ctx;
  EXPECT_EQ(registry.dispatch("b_tool", ctx, Json{{"id", "x"}})->dump(), R"({"id":"x"})");
  ctx.scope = std::set<std::string>{"local"};
  EXPECT_EQ(registry.dispatch("a_tool", ctx, Json::object()).error().message.shown(words_for_test()), "full scope only");
  // A declaration replaces the one of the same name.
  registry.add(tool<NoArgs>("b_tool", "second, again"), echo<NoArgs>);
  EXPECT_EQ((*registry.catalogue())["tools"][1]["description"], "second, again");
}

struct Payload {
  Json value;
  std::vector<Item> items;
  static constexpr const char* record_name = "Payload";
  static constexpr auto fields =
      std::make_tuple(arg("value", &Payload::value, "v"), arg("items", &Payload::items, "i"));
};

// A record reads a call as the catalogue's decoding hands it on: a field of
// any JSON value takes a null as its value (only an absent one is missing),
// and its items written back as JSON are the items the catalogue passed.
TEST(ToolRecord, TheRecordReadsWhatTheCatalogueHandsOn) {
  const Json call = Json::parse(R"({"value":null,"items":[{"name":"a"},{"name":"b","note":"n"}]})");
  auto read = decode_args<Payload>(call);
  ASSERT_TRUE(read.ok()) << read.error().text().shown(words_for_test());
  EXPECT_TRUE(read->value.is_null());
  ASSERT_EQ(read->items.size(), 2u);
  EXPECT_EQ(item_json(read->items[0]).dump(), R"({"name":"a"})");
  EXPECT_EQ(item_json(*read).dump(), call.dump());
  auto missing = decode_args<Payload>(Json{{"items", Json::array()}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()), "missing field `value`");
}

// A field's published key is declared once, in the record: the decoding of
// a call reads the field under that key (whatever the member is called), and
// the handler receives the member. A key the record does not declare is
// refused, naming the record's keys, before the handler runs: a misspelt
// optional key would otherwise change the answer without a word.
TEST(ToolRecord, TheHandlerReadsEachFieldUnderItsDeclaredKeyAndNoOtherKeyPasses) {
  ToolRegistry registry;
  bool ran = false;
  registry.add(tool<EveryKind>("every", "all kinds"), [&](const ToolContext&, const EveryKind& a) -> ToolResult {
    ran = true;
    return Json(a.maybe_text.value_or("-"));
  });
  registry.add(tool<Holder>("holder", "h"), [&](const ToolContext&, const Holder& a) -> ToolResult {
    ran = true;
    return Json(a.items.empty() ? std::string("-") : a.items[0].note.value_or("-"));
  });
  const Json required = {{"text", "t"},       {"x", 1.5},         {"names", Json::array()}, {"objects", Json::array()},
                         {"any", 1},          {"items", Json::array()}, {"folder", "/"},          {"inside", "a.txt"},
                         {"body", "b"},       {"title", "x"}};
  ToolContext ctx;
  Json args = required;
  args["maybeText"] = "under its key";
  EXPECT_EQ(registry.dispatch("every", ctx, args)->get<std::string>(), "under its key");
  EXPECT_TRUE(registry.reads_args("every", args)->ok());
  struct Case {
    const char* tool;
    Json args;
    const char* refusal;
  };
  Json misspelt = required;
  misspelt["maybe_text"] = "under the member's name";
  const std::vector<Case> cases = {
      {"every", misspelt,
       "unknown field `maybe_text`; the fields are `text`, `maybeText`, `flag`, `maybe_flag`, `port`, `count`, `big`, "
       "`id`, `x`, `maybe_x`, `names`, `maybe_names`, `objects`, `maybe_objects`, `any`, `maybe_any`, `items`, "
       "`folder`, `files`, `inside`, `body`, `title`"},
      // Inside a nested record alike, naming the nested record's keys and the field it sits in.
      {"holder", Json{{"items", Json::array({Json{{"name", "n"}, {"nota", "x"}}})}},
       "unknown field `nota`; the fields are `name`, `note` (field `items`)"},
      {"holder", Json::object(), "missing field `items`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    ran = false;
    EXPECT_EQ(registry.dispatch(c.tool, ctx, c.args).error().message.shown(words_for_test()),
              std::string("failed to deserialize parameters: ") + c.refusal);
    EXPECT_EQ(registry.reads_args(c.tool, c.args)->error().text().shown(words_for_test()), c.refusal);
    EXPECT_FALSE(ran);
  }
  // An unlisted handler has no record to check against.
  registry.add_unlisted("raw", [](const ToolContext&, const Json& args) -> ToolResult { return args; });
  EXPECT_EQ(registry.reads_args("raw", Json{{"id", "x"}}), std::nullopt);
}

TEST(ToolRecord, TwoRecordsOfOneNameWithOtherFieldsFailTheCatalogue) {
  ToolRegistry registry;
  registry.add(tool<Holder>("holder", "h"), echo<Holder>);
  registry.add(tool<OtherItem>("other", "o"), echo<OtherItem>);
  auto doc = registry.catalogue();
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().text().shown(words_for_test()), "two argument records are named Item");
}

}  // namespace
}  // namespace brinvel::mcp_tool
