// The dispatcher against a table built here: name matching, argument decoding
// and its failure texts, the error forms on the wire, raw replies, the three
// ways a body runs, context parameters, and bodies that throw.
#include <gtest/gtest.h>

#include <future>

#include "commands/harness.h"

namespace brinvel::commands {
namespace {

using testing::caller;
using testing::describe;
using testing::DispatchHarness;
using testing::ReplyBox;

// One required and one optional field, so a missing key can be tested both ways: without `name`
// decoding fails, without `count` it gives null. The order in `fields` is also the order of the
// keys in the output.
struct Rec {
  std::string name;
  std::optional<std::uint32_t> count;
  static constexpr auto fields = std::make_tuple(field("name", &Rec::name), field("count", &Rec::count));
};

// Starting at 41 makes the first increment answer 42; a second call answering 43 shows that the
// same object was kept.
struct Counter {
  int value = 41;
};

// Gates that let a test hold a task body until it has seen dispatch() return.
struct Gate {
  // `open` must be declared before `opened`, which is initialised from it. A promise can be
  // fulfilled only once, while copies of the shared future let several bodies wait for that one
  // event.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// Every test on this fixture gets a new table with all the rows below, added before `h.ready()`;
// the tests dispatch only after that.
class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& t = h.table;
    t.add("echo_text", Kind::Inline, params(Arg<std::string>{"projectPath"}), [](std::string p) { return p; });
    t.add("two_args", Kind::Inline, params(Arg<std::uint32_t>{"first"}, Arg<std::string>{"second"}),
          [](std::uint32_t a, std::string b) { return std::to_string(a) + b; });
    // The body tells a value from none, but a missing key and an explicit null both reach it as an
    // empty optional.
    t.add("opt_arg", Kind::Inline, params(Arg<std::optional<std::string>>{"label"}),
          [](std::optional<std::string> l) { return l ? "present:" + *l : std::string("absent"); });
    t.add("no_params", Kind::Inline, [] { return 7; });
    t.add("record_arg", Kind::Inline, params(Arg<Rec>{"rec"}), [](Rec r) { return r; });
    // ArgRecord takes the record's fields from the top level of the arguments, beside `flag`,
    // where `record_arg` above expects them nested under `rec`.
    t.add("record_fields", Kind::Inline, params(ArgRecord<Rec>{}, Arg<bool>{"flag"}), [](Rec r, bool flag) {
      return Json{{"rec", r}, {"flag", flag}};
    });
    t.add("void_body", Kind::Inline, [] {});
    // The next three rows fail with a plain string, an AppError and a CommandError, which take
    // different forms on the wire: bare text, text with the kind's prefix, and a JSON record with
    // a code.
    t.add("fail_text", Kind::Inline, []() -> Result<int, std::string> { return err("坏了"); });
    t.add("fail_app_error", Kind::Inline, []() -> Result<int, AppError> { return AppError::not_found("会话 s1"); });
    t.add("fail_command_error", Kind::Inline, []() -> Result<int, CommandError> {
      return AppError::database("disk \"full\"").to_command_error();
    });
    // The literal is split after `\xff` because a hex escape takes every hex digit that follows,
    // and `b` is one.
    t.add("not_utf8", Kind::Inline, [] { return std::vector<std::string>{"ok", std::string("a\xff" "b")}; });
    // The length is given explicitly, because the first byte is NUL and would otherwise end the
    // string at once.
    t.add("raw_bytes", Kind::Inline, [] { return RawBytes{std::string("\x00\x01\xff{", 4)}; });
    // The capture holds its own copy of the shared future, so the body does not refer to the
    // fixture. The blocking row below waits on the same gate.
    t.add("gated_task", Kind::Task, [g = gate.opened] {
      g.wait();
      return std::string("task done");
    });
    t.add("gated_blocking", Kind::Blocking, [g = gate.opened] {
      g.wait();
      return std::string("blocking done");
    });
    t.add("task_args", Kind::Task, params(Arg<std::uint32_t>{"n"}), [](std::uint32_t n) { return n * 2; });
    // The body gets the managed object by reference, so its change lasts from one call to the
    // next.
    t.add("needs_state", Kind::Inline, params(State<Counter>{"counter"}), [](Counter& c) { return ++c.value; });
    t.add("needs_webview", Kind::Inline, params(WebviewWindowCtx{}),
          [](std::shared_ptr<shell::Window> w) { return w->label(); });
    t.add("needs_window", Kind::Task, params(WindowCtx{}), [](std::shared_ptr<shell::Window> w) { return w->label(); });
    t.add("throws", Kind::Inline, []() -> int { throw std::runtime_error("kaputt"); });
    t.add("unknown_tool", Kind::Inline, params(Arg<std::string>{"toolId"}),
          [](std::string id) -> Status<> { return err("未知的工具: " + id); });
    // `coded()` belongs to the row, not to the failure: the same kind of error then goes out as a
    // JSON record instead of text. The quotes around the id make the message need escaping inside
    // that record.
    t.add("unknown_tool_coded", Kind::Task, params(Arg<std::string>{"toolId"}),
          [](std::string id) -> Status<> { return AppError::not_found("工具 \"" + id + "\""); })
        .coded();
    // The data holds escaped quotes, so a failure that is embedded without proper JSON handling
    // would not compare equal on the page.
    t.add("fail_refusal", Kind::Inline, []() -> Status<> {
      return AppError::coded(AppError::Kind::Refused, "THIRD_PARTY_DETECTED", "另一个 x")
          .with_data(R"({"command":"x --sep \"|\""})");
    });
    t.add("fail_refusal_coded", Kind::Inline, []() -> Status<> {
      return AppError::coded(AppError::Kind::Refused, "THIRD_PARTY_DETECTED", "另一个 x")
          .with_data(R"({"command":"x"})");
    }).coded();
    // The same refusal turned into a CommandError first; its data must survive that conversion.
    t.add("fail_command_error_data", Kind::Inline, []() -> Result<int, CommandError> {
      return AppError::coded(AppError::Kind::Refused, "THIRD_PARTY_DETECTED", "另一个 x")
          .with_data(R"({"command":"x"})")
          .to_command_error();
    });
    // `[1]` is valid JSON but not an object, so the page's record must come without a `data` key.
    t.add("fail_data_not_object", Kind::Inline, []() -> Status<> {
      return AppError::conflict("改过了").with_data("[1]");
    });
    t.add("fail_invalid_coded", Kind::Inline, []() -> Status<> {
      return AppError::invalid_input("不是有效目录: /gone");
    }).coded();
    // This row and the other quoting rows put the whole argument into their message. None of them
    // shortens it, so the cut that the tests expect has to happen outside the body.
    t.add("quote_value", Kind::Inline, params(Arg<Json>{"value"}),
          [](Json v) -> Status<> { return err("形状不对: " + v.dump()); });
    // Here the failure arises while the reply is being streamed, after the body itself has
    // returned successfully.
    t.add("quote_streamed", Kind::Task, params(Arg<std::string>{"path"}), [](std::string path) {
      return Streamed{[path](const TextOut&) -> Status<> { return err("读不到: " + path); }};
    });
    // The error is handed to the responder by the deferred function and not returned by the body,
    // so it reaches the caller by another route than the rows above.
    t.add("quote_deferred", Kind::Inline, params(Arg<std::string>{"id"}), [](std::string id) {
      return Deferred{[id](Responder respond) { respond(Reply::error("没有终端: " + id)); }};
    });
    t.add("throws_task", Kind::Task, []() -> int { throw std::runtime_error("kaputt im task"); });
    // An int is not a std::exception, so a handler that catches only that type would miss it.
    t.add("throws_blocking", Kind::Blocking, []() -> int { throw 42; });
    h.ready();
  }

  DispatchHarness h;
  // Declared after `h`, so it is destroyed first. Destroying an unfulfilled promise makes its
  // future ready, which lets go of a body still waiting when a test ended early.
  Gate gate;
};

TEST_F(DispatcherTest, NamesMatchOnlyByExactBytes) {
  struct Case {
    const char* name;
    bool found;
  } cases[] = {
      {"echo_text", true}, {"Echo_text", false}, {"ECHO_TEXT", false}, {"echo_text ", false},
      {" echo_text", false}, {"echo_tex", false}, {"echo_textx", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("name '") + c.name + "'");
    // `handled` tells whether the table had the name. For a miss only this flag is checked, since
    // the answer for an unknown name is the router's, tested next.
    bool handled = false;
    auto r = h.dispatch(c.name, Json{{"projectPath", "/p"}}, caller(), &handled);
    EXPECT_EQ(handled, c.found);
    if (c.found) {
      EXPECT_EQ(describe(r), "json \"/p\"");
    }
  }
}

TEST_F(DispatcherTest, UnknownNamesAreNotFoundThroughTheRouter) {
  for (std::string name : {"Echo_text", "echo_text ", "nope"}) {
    auto r = h.route(name, Json{{"projectPath", "/p"}});
    EXPECT_EQ(describe(r), "error Command " + name + " not found");
  }
  // A name of 100 KB is named cut, with its length.
  const std::string huge(100000, 'n');
  // The first 120 bytes are kept and the full length, 100000 bytes, is given after them. The name
  // is plain ASCII, so bytes and characters agree here.
  EXPECT_EQ(describe(h.route(huge)), "error Command " + huge.substr(0, 120) + "…（共 100000 字节） not found");
}

TEST_F(DispatcherTest, DecodesArgumentsByTheirCamelCaseKeys) {
  struct Case {
    const char* command;
    const char* args;
    const char* expected;
  } cases[] = {
      {"echo_text", R"({"projectPath":"/p"})", R"(json "/p")"},
      {"echo_text", R"({"project_path":"/p"})",
       "error invalid args `projectPath` for command `echo_text`: command echo_text missing required key projectPath"},
      {"echo_text", R"({})",
       "error invalid args `projectPath` for command `echo_text`: command echo_text missing required key projectPath"},
      {"echo_text", R"({"projectPath":"/p","junk":[1,2],"other":null})", R"(json "/p")"},
      {"echo_text", R"({"projectPath":null})",
       "error invalid args `projectPath` for command `echo_text`: invalid type: null, expected a string"},
      {"echo_text", R"({"projectPath":5})",
       "error invalid args `projectPath` for command `echo_text`: invalid type: integer `5`, expected a string"},
      {"opt_arg", R"({})", R"(json "absent")"},
      {"opt_arg", R"({"label":null})", R"(json "absent")"},
      {"opt_arg", R"({"label":"x"})", R"(json "present:x")"},
      {"opt_arg", R"({"label":true})",
       "error invalid args `label` for command `opt_arg`: invalid type: boolean `true`, expected a string"},
      // The first parameter's failure wins, even when a later one is missing.
      {"two_args", R"({"first":"x"})",
       "error invalid args `first` for command `two_args`: invalid type: string \"x\", expected u32"},
      {"two_args", R"({"first":-1,"second":"s"})",
       "error invalid args `first` for command `two_args`: invalid value: integer `-1`, expected u32"},
      {"two_args", R"({"first":3})",
       "error invalid args `second` for command `two_args`: command two_args missing required key second"},
      {"two_args", R"({"second":"s","first":3})", R"(json "3s")"},
      {"no_params", R"({"anything":1})", "json 7"},
      {"no_params", R"([1,2])", "json 7"},
      {"no_params", R"(null)", "json 7"},
      {"record_arg", R"({"rec":{"name":"a","extra":1}})", R"(json {"name":"a","count":null})"},
      {"record_arg", R"({"rec":{"count":2,"name":"b"}})", R"(json {"name":"b","count":2})"},
      {"record_arg", R"({"rec":{"count":2}})",
       "error invalid args `rec` for command `record_arg`: missing field `name`"},
      {"record_arg", R"({"rec":"a"})",
       "error invalid args `rec` for command `record_arg`: invalid type: string \"a\", expected struct record"},
      // A record read from the arguments object itself: each field is an argument of its own.
      {"record_fields", R"({"name":"a","count":2,"flag":true})", R"(json {"rec":{"name":"a","count":2},"flag":true})"},
      {"record_fields", R"({"name":"a","count":null,"flag":false})",
       R"(json {"rec":{"name":"a","count":null},"flag":false})"},
      {"record_fields", R"({"count":2,"flag":true})",
       "error invalid args `name` for command `record_fields`: command record_fields missing required key name"},
      {"record_fields", R"({"name":"a","count":"x","flag":true})",
       "error invalid args `count` for command `record_fields`: invalid type: string \"x\", expected u32"},
      {"record_fields", R"({"name":"a"})",
       "error invalid args `flag` for command `record_fields`: command record_fields missing required key flag"},
      {"void_body", R"({})", "json null"},
      {"task_args", R"({"n":21})", "json 42"},
      {"task_args", R"({"n":1.5})",
       "error invalid args `n` for command `task_args`: invalid type: floating point `1.5`, expected u32"},
  };
  // describe() gives a reply as one line, `json ` or `error ` followed by its body, so one string
  // checks both kind and text. For example `task_args` with n = 21 must give `json 42`.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(describe(h.dispatch(c.command, Json::parse(c.args))), c.expected);
  }
}

// With a bytes payload there are no keys to look up. Even the optional argument fails, though a
// missing key would have been accepted, while a command that reads no argument still runs.
TEST_F(DispatcherTest, BytesPayloadFailsEveryArgumentButNotAParameterlessCommand) {
  for (auto [command, expected] : {
           std::pair<std::string, std::string>{
               "echo_text",
               "error invalid args `projectPath` for command `echo_text`: command echo_text expected a value for key "
               "projectPath but the IPC call used a bytes payload"},
           {"opt_arg",
            "error invalid args `label` for command `opt_arg`: command opt_arg expected a value for key label but the "
            "IPC call used a bytes payload"},
           {"no_params", "json 7"},
       }) {
    ReplyBox box;
    auto inv = h.invocation(command, Json(), box);
    inv.bytes_payload = true;
    ASSERT_TRUE(h.dispatcher->dispatch(std::move(inv)));
    // The box may come back empty if no reply arrives, so that is asserted before the reply is
    // read.
    auto r = box.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(describe(*r), expected);
  }
}

TEST_F(DispatcherTest, ErrorFormsOnTheWire) {
  EXPECT_EQ(describe(h.dispatch("fail_text")), "error 坏了");
  EXPECT_EQ(describe(h.dispatch("fail_app_error")), "error 未找到: 会话 s1");

  auto r = h.dispatch("fail_command_error");
  ASSERT_EQ(r.type, Reply::Type::Error);
  // Compact JSON with "code" first; the interface parses it to test the code.
  EXPECT_EQ(r.body, R"({"code":"DB_ERROR","message":"数据库错误: disk \"full\""})");
  auto parsed = parse_json(r.body);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text().shown(words_for_test());
  ASSERT_TRUE(parsed->is_object());
  // Exactly two keys: a failure without data must not add a `data` key.
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ(parsed->begin().key(), "code");
  EXPECT_EQ((*parsed)["code"], "DB_ERROR");
  EXPECT_EQ((*parsed)["message"], "数据库错误: disk \"full\"");
}

// The window's page reads every failure as {"code","message","data"}: the
// kind as a word (never its prefix), or the failure's own code, the bare
// message, and the failure's data only when it has a JSON object; callers
// outside the window keep the texts above.
TEST_F(DispatcherTest, ThePageReadsEachFailureAsItsCodeAndBareMessage) {
  // `page` holds only what is to be checked. A case without `message` expects the whole reply body
  // as the message, and one without `data` expects that key to be absent.
  struct Case {
    const char* row;
    Json args;
    Json page;
  } cases[] = {
      {"fail_text", Json::object(), Json{{"code", "OTHER"}, {"message", "坏了"}}},
      {"fail_app_error", Json::object(), Json{{"code", "NOT_FOUND"}, {"message", "会话 s1"}}},
      {"fail_command_error", Json::object(), Json{{"code", "DB_ERROR"}, {"message", "数据库错误: disk \"full\""}}},
      {"fail_invalid_coded", Json::object(), Json{{"code", "INVALID_INPUT"}, {"message", "不是有效目录: /gone"}}},
      {"fail_refusal", Json::object(),
       Json{{"code", "THIRD_PARTY_DETECTED"}, {"message", "另一个 x"}, {"data", {{"command", "x --sep \"|\""}}}}},
      {"fail_refusal_coded", Json::object(),
       Json{{"code", "THIRD_PARTY_DETECTED"}, {"message", "另一个 x"}, {"data", {{"command", "x"}}}}},
      {"fail_command_error_data", Json::object(),
       Json{{"code", "THIRD_PARTY_DETECTED"}, {"message", "另一个 x"}, {"data", {{"command", "x"}}}}},
      {"fail_data_not_object", Json::object(), Json{{"code", "CONFLICT"}, {"message", "改过了"}}},
      {"throws", Json::object(), Json{{"code", "OTHER"}, {"message", "命令 throws 执行失败: kaputt"}}},
      {"two_args", Json{{"first", "x"}}, Json{{"code", "OTHER"}}},
      {"nope_no_such_row", Json::object(), Json{{"code", "OTHER"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // route() is used and not dispatch(), because one case names a command the table does not
    // have, and the router is what answers for it.
    auto r = h.route(c.row, c.args);
    ASSERT_EQ(r.type, Reply::Type::Error);
    auto page = parse_json(r.page_failure_text());
    ASSERT_TRUE(page.ok()) << r.page_failure_text();
    EXPECT_EQ((*page)["code"], c.page["code"]);
    if (c.page.contains("message")) EXPECT_EQ((*page)["message"], c.page["message"]);
    else EXPECT_EQ((*page)["message"], r.body) << "a plain text crosses whole";
    if (c.page.contains("data")) EXPECT_EQ((*page)["data"], c.page["data"]);
    else EXPECT_FALSE(page->contains("data")) << r.page_failure_text();
  }
  // The body others read keeps the kind's prefix and the row's wire form; a
  // coded row's record carries the data too.
  EXPECT_EQ(h.dispatch("fail_invalid_coded").body, R"({"code":"INVALID_INPUT","message":"参数无效: 不是有效目录: /gone"})");
  // The pair shows what `coded()` changes for callers outside the window: the coded row sends
  // code, message and data, the other only the bare message, so its code and data reach the page
  // alone.
  EXPECT_EQ(h.dispatch("fail_refusal_coded").body,
            R"({"code":"THIRD_PARTY_DETECTED","message":"另一个 x","data":{"command":"x"}})");
  EXPECT_EQ(h.dispatch("fail_refusal").body, "另一个 x");
}

// A failure that quotes a long argument (the row's own wording, a type
// mismatch) quotes it cut with its length, in text and coded failures alike;
// a short one stays whole.
TEST_F(DispatcherTest, FailuresQuoteALongArgumentCutWithItsLength) {
  const std::string huge(100000, 'a');
  // Quotes and a newline need escapes in JSON. Cutting the finished record could split one or lose
  // the closing brace, which is why the coded reply is parsed again below.
  const std::string quoted = "say \"" + std::string(50000, 'b') + "\"\n";
  Json many_keys = Json::object();
  // A large object made of many small entries: no single string in it is long, so shortening
  // strings one by one would not be enough.
  for (int i = 0; i < 100000; ++i) many_keys["k" + std::to_string(i)] = i;
  struct Case {
    const char* row;
    Json args;
    std::string kept_start;
  } cases[] = {
      {"unknown_tool", Json{{"toolId", huge}}, "error 未知的工具: " + huge.substr(0, 120) + "…（共 100000 字节）"},
      {"unknown_tool_coded", Json{{"toolId", quoted}}, R"(error {"code":"NOT_FOUND","message":"未找到: 工具 \"say \")"},
      {"two_args", Json{{"first", huge}}, "error invalid args `first` for command `two_args`: invalid type: string"},
      // Objects and arrays quoted whole by the row's wording, however many keys.
      {"quote_value", Json{{"value", many_keys}}, R"(error 形状不对: {"k0":0,"k1":1,)"},
      {"quote_value", Json{{"value", Json::array({huge, 1})}}, "error 形状不对: [\"" + huge.substr(0, 100)},
      // A streamed reply's failure and an answer that comes later alike.
      {"quote_streamed", Json{{"path", huge}}, "error 读不到: " + huge.substr(0, 120) + "…（共 100000 字节）"},
      {"quote_deferred", Json{{"id", huge}}, "error 没有终端: " + huge.substr(0, 120) + "…（共 100000 字节）"},
  };
  for (const auto& c : cases) {
    const auto text = describe(h.dispatch(c.row, c.args));
    // Three checks together describe a cut: the text is short, it starts with the expected
    // wording, and it states a length. The exact end is left open because it differs between the
    // cases.
    EXPECT_LT(text.size(), 600u) << c.row << ": " << text.substr(0, 600);
    EXPECT_EQ(text.rfind(c.kept_start, 0), 0u) << c.row << ": " << text.substr(0, 600);
    EXPECT_NE(text.find("字节）"), std::string::npos) << c.row << ": " << text.substr(0, 600);
  }
  auto coded = h.dispatch("unknown_tool_coded", Json{{"toolId", quoted}});
  auto parsed = parse_json(coded.body);
  ASSERT_TRUE(parsed.ok()) << "a coded failure stays JSON: " << parsed.error().text().shown(words_for_test());
  // A short argument must come through unchanged and without a length mark.
  EXPECT_EQ(describe(h.dispatch("unknown_tool", Json{{"toolId", "short"}})), "error 未知的工具: short");
}

TEST(CommandErrorWire, FallsBackToTheMessageWhenItCannotBeSerialised) {
  // The byte 0xFF never occurs in UTF-8, so the record cannot be written as JSON. The message then
  // goes out alone, byte for byte, and the code is dropped. An empty message, as in the second
  // case, is no reason to fall back.
  CommandError e{"INTERNAL", std::string("bad \xff bytes")};
  EXPECT_EQ(e.to_wire(), "bad \xff bytes");
  CommandError ok{"NEED_PASSWORD", ""};
  EXPECT_EQ(ok.to_wire(), R"({"code":"NEED_PASSWORD","message":""})");
}

TEST_F(DispatcherTest, TextThatIsNotUtf8IsSentWithReplacementCharacters) {
  // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and its neighbours stay. The
  // literal is split so that `b` is not read as part of the hex escape.
  EXPECT_EQ(describe(h.dispatch("not_utf8")), "json [\"ok\",\"a\xEF\xBF\xBD" "b\"]");
}

TEST_F(DispatcherTest, RawBytesAreSentWithoutJsonEncoding) {
  auto r = h.dispatch("raw_bytes");
  EXPECT_EQ(r.type, Reply::Type::Bytes);
  // Comparing with an explicit length covers the leading NUL too. The reply must have exactly
  // these four bytes, with no quotes or escapes around them.
  EXPECT_EQ(r.body, std::string("\x00\x01\xff{", 4));
}

TEST_F(DispatcherTest, TaskAndBlockingRepliesArriveAfterDispatchReturned) {
  ReplyBox task_box, blocking_box;
  ASSERT_TRUE(h.dispatcher->dispatch(h.invocation("gated_task", Json::object(), task_box)));
  ASSERT_TRUE(h.dispatcher->dispatch(h.invocation("gated_blocking", Json::object(), blocking_box)));
  // dispatch() came back while both bodies are still held at the gate.
  EXPECT_FALSE(task_box.arrived());
  EXPECT_FALSE(blocking_box.arrived());
  // One set_value() frees both bodies, since they wait on copies of the same shared future. It
  // must come after the two checks above, or a reply could already be there.
  gate.open.set_value();
  auto t = task_box.wait();
  auto b = blocking_box.wait();
  ASSERT_TRUE(t);
  ASSERT_TRUE(b);
  EXPECT_EQ(describe(*t), "json \"task done\"");
  EXPECT_EQ(describe(*b), "json \"blocking done\"");
  // A reply is to be given once; a body answered twice would show here as a count of 2.
  EXPECT_EQ(task_box.count(), 1);
  EXPECT_EQ(blocking_box.count(), 1);
}

TEST_F(DispatcherTest, ManagedStateMustBeRegistered) {
  auto r = h.dispatch("needs_state");
  ASSERT_EQ(r.type, Reply::Type::Error);
  // The error has to name both the missing state and the command that asked for it, so that the
  // registration at fault can be found.
  EXPECT_NE(r.body.find("`counter`"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("`needs_state`"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("not managed"), std::string::npos) << r.body;

  // Registering the state after the failed call is enough, because it is looked up at each call.
  // The counter then goes from 41 to 42 and on to 43.
  h.app.state().manage(std::make_shared<Counter>());
  EXPECT_EQ(describe(h.dispatch("needs_state")), "json 42");
  EXPECT_EQ(describe(h.dispatch("needs_state")), "json 43");
}

TEST_F(DispatcherTest, WebviewWindowIsRefusedToChildWebviews) {
  EXPECT_EQ(describe(h.dispatch("needs_webview", Json::object(), caller("main"))), "json \"main\"");
  // The caller is now the web view `embed-tab1` inside the window `main`. The window exists, but
  // the call does not come from its own web view, so the stricter parameter refuses it.
  auto r = h.dispatch("needs_webview", Json::object(), caller("main", testing::kLocalUrl, "embed-tab1"));
  ASSERT_EQ(r.type, Reply::Type::Error);
  EXPECT_NE(r.body.find("not a web-view window"), std::string::npos) << r.body;
  // The plain calling window is still there for a child web view.
  EXPECT_EQ(describe(h.dispatch("needs_window", Json::object(), caller("main", testing::kLocalUrl, "embed-tab1"))),
            "json \"main\"");
}

// One row for each way a body runs, since a throw on another thread needs a handler there:
// uncaught in a plain thread, it would end the whole process.
TEST_F(DispatcherTest, ABodyThatThrowsIsAnErrorReplyNotACrash) {
  for (const char* name : {"throws", "throws_task", "throws_blocking"}) {
    SCOPED_TRACE(name);
    auto r = h.dispatch(name);
    ASSERT_EQ(r.type, Reply::Type::Error);
    EXPECT_NE(r.body.find(name), std::string::npos) << r.body;
  }
  // Only an exception with a text can have it quoted. `throws_blocking` throws an int, so for that
  // row the loop can ask for no more than the command's name.
  EXPECT_NE(h.dispatch("throws").body.find("kaputt"), std::string::npos);
  // The dispatcher goes on serving.
  EXPECT_EQ(describe(h.dispatch("no_params")), "json 7");
}

TEST_F(DispatcherTest, ConcurrentCallsOfOneTaskCommandEachGetTheirOwnReply) {
  constexpr int kCalls = 32;
  // Each box is held by pointer, so it keeps its address when the vector grows while calls that
  // answer into it are still running.
  std::vector<std::unique_ptr<ReplyBox>> boxes;
  for (int i = 0; i < kCalls; ++i) {
    boxes.push_back(std::make_unique<ReplyBox>());
    ASSERT_TRUE(h.dispatcher->dispatch(h.invocation("task_args", Json{{"n", i}}, *boxes.back())));
  }
  // The boxes are read in the order of the calls, whichever body finishes first. Call i must
  // answer 2 * i, so replies handed to the wrong caller would show as a wrong number.
  for (int i = 0; i < kCalls; ++i) {
    auto r = boxes[i]->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(describe(*r), "json " + std::to_string(2 * i));
  }
}

TEST(CommandTableTest, KeepsRegistrationOrderAndFindsEveryName) {
  CommandTable t;
  // The name is built in a temporary string that is gone after the statement, so the lookups below
  // can only work if the table keeps its own copy.
  for (int i = 0; i < 300; ++i) t.add(("cmd_" + std::to_string(i)).c_str(), Kind::Inline, [] { return 0; });
  ASSERT_EQ(t.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    auto name = "cmd_" + std::to_string(i);
    EXPECT_EQ(t.entries()[i].name, name);
    auto* e = t.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->name, name);
  }
  // The names end at `cmd_299`, so this is the first one past the end and must give null, not a
  // near match.
  EXPECT_EQ(t.find("cmd_300"), nullptr);
}

TEST(CommandTableTest, ARecordOfArgumentsListsEachFieldAsAKey) {
  CommandTable t;
  t.add("rows", Kind::Inline, params(Arg<std::string>{"first"}, ArgRecord<Rec>{}), [](std::string, Rec) { return 0; });
  // The record itself adds no key named after it: its fields follow `first` in their declared
  // order, optional ones included.
  EXPECT_EQ(t.entries()[0].arg_keys, (std::vector<std::string>{"first", "name", "count"}));
}

// Holds Rec in a list and in an optional, and a map of integers, to cover nested types.
// `record_name` sets the name under which it is listed; Rec has none and appears as
// `commands::Rec`.
struct Shelf {
  std::vector<Rec> items;
  std::optional<Rec> pinned;
  std::map<std::string, std::int64_t> counts;
  static constexpr const char* record_name = "Shelf";
  static constexpr auto fields = std::make_tuple(field("items", &Shelf::items), field("pinned", &Shelf::pinned),
                                                 field("counts", &Shelf::counts));
};

// The command list's types come from the rows' parameter types and their
// bodies' return types: required and optional arguments, a record's fields
// as top-level keys, records nested in lists and optionals (each once),
// the ways a body ends (a result, nothing, raw bytes) and the answers that
// declare no type.
TEST(CommandTableTest, TheTypedListGivesArgumentAnswerAndRecordTypes) {
  CommandTable t;
  t.add("plain", Kind::Inline, params(Arg<std::string>{"id"}, Arg<std::optional<std::uint32_t>>{"limit"}),
        [](std::string, std::optional<std::uint32_t>) -> Result<std::vector<std::string>> {
          return std::vector<std::string>{};
        });
  // AppCtx is supplied by the program and not by the caller, so it must not appear among this
  // row's arguments.
  t.add("fields", Kind::Inline, params(ArgRecord<Rec>{}, Arg<bool>{"flag"}, AppCtx{}),
        [](Rec, bool, shell::AppHandle&) { return Shelf{}; });
  t.add("nothing", Kind::Task, params(Arg<Json>{"payload"}, Arg<std::optional<Json>>{"extra"}), [](Json, std::optional<Json>) {});
  t.add("status", Kind::Inline, []() -> Status<> { return ok_unit(); });
  t.add("loose", Kind::Inline, [] { return Json::object(); });
  t.add("bytes", Kind::Inline, [] { return RawBytes{"x"}; });
  const Json rows = t.describe_types();
  // `cases` below has one entry for each of these six rows, in registration order, and is indexed
  // by the row's position. A new row needs its entry at the same place.
  ASSERT_EQ(rows.size(), 6u);
  // The expected description of Rec: the optional field is marked both nullable and not required.
  const Json rec = Json::parse(R"([{"name":"name","type":{"kind":"string"},"required":true},
    {"name":"count","type":{"kind":"integer","format":"uint32","nullable":true},"required":false}])");
  const std::string rec_name = "commands::Rec";
  struct Case {
    const char* args;
    const char* answer;  // the description's JSON text
    std::vector<std::string> records;
  } cases[] = {
      {R"([{"name":"id","type":{"kind":"string"},"required":true},
           {"name":"limit","type":{"kind":"integer","format":"uint32","nullable":true},"required":false}])",
       R"({"kind":"array","of":{"kind":"string"}})", {}},
      {R"([{"name":"name","type":{"kind":"string"},"required":true},
           {"name":"count","type":{"kind":"integer","format":"uint32","nullable":true},"required":false},
           {"name":"flag","type":{"kind":"boolean"},"required":true}])",
       R"({"kind":"record","name":"Shelf"})", {"Shelf", rec_name}},
      {R"([{"name":"payload","type":{"kind":"any"},"required":true},
           {"name":"extra","type":{"kind":"any"},"required":false}])",
       R"({"kind":"null"})", {}},
      {"[]", R"({"kind":"null"})", {}},
      {"[]", R"({"kind":"any"})", {}},
      {"[]", R"({"kind":"bytes"})", {}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    SCOPED_TRACE(row["name"].get<std::string>());
    // The keys of the plain list keep their values.
    EXPECT_EQ(row["name"], t.describe()[i]["name"]);
    EXPECT_EQ(row["args"], t.describe()[i]["args"]);
    EXPECT_EQ(row["argTypes"], Json::parse(cases[i].args));
    EXPECT_EQ(row["answer"], Json::parse(cases[i].answer));
    std::vector<std::string> names;
    for (const auto& [name, _] : row["records"].items()) names.push_back(name);
    // Shelf uses Rec in two fields, yet Rec must be listed once. Rows without record types must
    // give an empty list.
    EXPECT_EQ(names, cases[i].records);
  }
  EXPECT_EQ(rows[1]["records"][rec_name], rec);
  // An optional record is nullable and not required, while the list and the map are required keys
  // even if they hold nothing.
  EXPECT_EQ(rows[1]["records"]["Shelf"], Json::parse(R"json([
    {"name":"items","type":{"kind":"array","of":{"kind":"record","name":"commands::Rec"}},"required":true},
    {"name":"pinned","type":{"kind":"record","name":"commands::Rec","nullable":true},"required":false},
    {"name":"counts","type":{"kind":"map","of":{"kind":"integer","format":"int64"}},"required":true}])json"));
}

TEST(CommandTableDeathTest, ADuplicateNameStopsTheProgramAtRegistration) {
  // gtest runs the block in a child process and matches the text against its stderr, so the abort
  // does not end the test run. The second registration has another kind and body, which shows that
  // the name alone decides.
  EXPECT_DEATH(
      {
        CommandTable t;
        t.add("same_name", Kind::Inline, [] { return 1; });
        t.add("same_name", Kind::Task, [] { return 2; });
      },
      "duplicate command name: same_name");
}

}  // namespace
}  // namespace brinvel::commands
