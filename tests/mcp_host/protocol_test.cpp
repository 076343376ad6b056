// The MCP handler both transports share: identity and version negotiation,
// method routing and its error codes, envelopes turned into results, and the
// line framing of the companion.
#include <gmock/gmock.h>

#include <sstream>

#include "mcp_host/companion.h"
#include "mcp_host/catalogue.h"
#include "mcp_host/protocol.h"

namespace brinvel::mcp_host {
namespace {

// Answers one fixed envelope, or fails with a text when it is null.
class FixedBackend : public McpBackend {
 public:
  // The envelope stays the same for the life of the backend, so a test with several cases makes
  // one server for each. A default-constructed Json is null and selects the failure answer.
  explicit FixedBackend(Json envelope) : envelope_(std::move(envelope)) {}
  Result<Json> call(const std::string& tool, const Json&) override {
    // The name is recorded before the null check, so a call that goes on to fail still counts. An
    // empty list therefore shows that the handler stopped before it reached the backend.
    calls.push_back(tool);
    if (envelope_.is_null()) return err(std::string("backend down"));
    return envelope_;
  }
  std::vector<std::string> calls;

 private:
  Json envelope_;
};

// The default envelope is an object without `ok`, which is enough where no tool's answer is looked
// at. The server holds the pointer to the backend here, so a test that inspects `calls` builds its
// McpServer itself and keeps its own pointer.
McpServer server_with(Json envelope = Json::object()) {
  return McpServer{"brinvel", std::make_shared<FixedBackend>(std::move(envelope))};
}

// Both `id` and `params` are written on each request, `params` as an empty object when none is
// given. A message that lacks either one, such as a notification, has to be spelled out by hand.
Json request(int id, const std::string& method, Json params = Json::object()) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Runs the stdio server over `in` (one unreadable line expected) and parses
// each line it wrote.
std::vector<Json> stdio_replies(McpServer& server, std::istream& in) {
  std::ostringstream out;
  // The count is of lines that could not be read. Each caller feeds exactly one: plain words, an
  // object naming a member twice, or bytes that are not UTF-8. The blank line in the first of them
  // does not count.
  EXPECT_EQ(run_stdio_server(server, in, out), 1u);
  std::istringstream lines(out.str());
  std::vector<Json> replies;
  // Json::parse throws on incomplete text, so a reply broken over two lines, or anything else
  // written to the output, fails the test here.
  for (std::string l; std::getline(lines, l);) replies.push_back(Json::parse(l));
  return replies;
}

// Asked for one of the first four versions, the server echoes it. The other three cases fall back
// to 2025-11-25: a version known to discovery but not negotiated here, one that is not known, and
// an empty text.
TEST(McpProtocol, InitializeAnswersTheIdentityWithTheNegotiatedVersion) {
  struct Case {
    std::string asked, answered;
  };
  for (const auto& c : std::vector<Case>{{"2024-11-05", "2024-11-05"},
                                         {"2025-03-26", "2025-03-26"},
                                         {"2025-06-18", "2025-06-18"},
                                         {"2025-11-25", "2025-11-25"},
                                         {"2026-07-28", "2025-11-25"},
                                         {"1999-01-01", "2025-11-25"},
                                         {"", "2025-11-25"}}) {
    // A server of its own for each case keeps an earlier handshake from influencing the next one.
    auto server = server_with();
    auto reply = handle_message(server, request(1, "initialize", Json{{"protocolVersion", c.asked}}));
    ASSERT_TRUE(reply) << c.asked;
    const auto& r = reply->at("result");
    EXPECT_EQ(r.at("protocolVersion"), c.answered) << c.asked;
    // Comparing the dumped text pins the member order and the absence of further members, not just
    // the values.
    EXPECT_EQ(r.at("capabilities").dump(), R"({"prompts":{},"resources":{},"tools":{}})");
    EXPECT_EQ(r.at("serverInfo").dump(), R"({"name":"brinvel","version":"0.1.0"})");
    EXPECT_EQ(r.at("instructions"), server_instructions());
  }
}

TEST(McpProtocol, InstructionsHaveTheirFortyEightLines) {
  const auto& text = server_instructions();
  // This counts newline characters. Since the text must also end in one, as checked below, 48
  // newlines mean 48 complete lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 48);
  EXPECT_TRUE(text.starts_with("# Brinvel（岚序）MCP —— 本机 AI 协作上下文中枢\n\n"));
  EXPECT_TRUE(text.ends_with("走本机审批 + 审计，动手前先跟用户确认。绝不展示或推断用户的 apiKey。\n"));
}

TEST(McpProtocol, DiscoverListsEveryKnownVersion) {
  auto server = server_with();
  auto reply = handle_message(server, request(7, "server/discover"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("result").at("supportedVersions").dump(),
            R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])");
  // Discovery offers versions without choosing one, so the member that carries the choice in an
  // initialize reply must be absent. The list also holds 2026-07-28, which initialize answers with
  // 2025-11-25.
  EXPECT_FALSE(reply->at("result").contains("protocolVersion"));
}

TEST(McpProtocol, ServedMethodsAnswerAndOthersGetMethodNotFound) {
  struct Case {
    std::string method;
    std::string result;  // empty: an error is expected
    // The code and the message are compared only where `result` is empty, so the rows with a
    // result leave both at their defaults.
    int code = 0;
    std::string message;
  };
  std::vector<Case> cases = {
      {"ping", "{}"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"logging/setLevel", "", kMethodNotFound, "logging/setLevel"},
      {"resources/subscribe", "", kMethodNotFound, "resources/subscribe"},
      {"tasks/get", "", kMethodNotFound, "tasks/get"},
      {"no/such-method", "", kMethodNotFound, "no/such-method"},
      {"tools/call", "", kInvalidParams, "failed to deserialize parameters: missing field `name`"},
  };
  for (const auto& c : cases) {
    auto server = server_with();
    // The request carries an empty `params` object, so the tools/call row fails on the missing
    // `name` inside it and not on missing parameters.
    auto reply = handle_message(server, request(3, c.method));
    ASSERT_TRUE(reply) << c.method;
    EXPECT_EQ(reply->at("id"), 3);
    if (!c.result.empty()) {
      EXPECT_EQ(reply->at("result").dump(), c.result) << c.method;
    } else {
      EXPECT_EQ(reply->at("error").at("code"), c.code) << c.method;
      // For a method that is not served the message is the bare method name; only the tools/call
      // row expects a worded reason.
      EXPECT_EQ(reply->at("error").at("message"), c.message) << c.method;
    }
  }
}

TEST(McpProtocol, UnknownToolIsInvalidParamsAndReachesNoBackend) {
  // The backend would answer with success, so an error in the reply can only come from the handler
  // itself.
  auto backend = std::make_shared<FixedBackend>(Json{{"ok", true}});
  McpServer server{"brinvel", backend};
  // The name differs from the catalogue's `list_sessions` by its capitals alone, which shows that
  // the lookup is case-sensitive.
  auto reply = handle_message(server, request(9, "tools/call", Json{{"name", "List_Sessions"}, {"arguments", {}}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("error").at("code"), kInvalidParams);
  EXPECT_EQ(reply->at("error").at("message"), "tool not found");
  EXPECT_TRUE(backend->calls.empty());
}

// The members present decide the kind of message. A method without an id is a notification, and an
// id with a result is a client's reply; both get silence. An id with neither a method nor a result
// is a broken request, and since it has an id to answer to, it gets an error.
TEST(McpProtocol, NotificationsAndClientRepliesGetNoAnswer) {
  auto server = server_with();
  EXPECT_FALSE(handle_message(server, Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_FALSE(handle_message(server, Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                                           {"params", {{"requestId", 1}}}}));
  EXPECT_FALSE(handle_message(server, Json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", Json::object()}}));
  auto bad = handle_message(server, Json{{"jsonrpc", "2.0"}, {"id", 5}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->at("error").at("code"), kInvalidRequest);
  // The method is one that would be answered with a result, so the error here comes from the
  // `jsonrpc` value alone.
  auto wrong_version = handle_message(server, Json{{"jsonrpc", "1.0"}, {"id", 6}, {"method", "ping"}});
  ASSERT_TRUE(wrong_version);
  EXPECT_EQ(wrong_version->at("error").at("code"), kInvalidRequest);
}

TEST(McpProtocol, BackendEnvelopesBecomeValuesOrInternalErrors) {
  struct Case {
    Json envelope;
    std::optional<std::string> value;  // dump of the value, or none for a failure
    std::string message;
  };
  // Only the boolean true means success; the text "true" is a failure. Success without `data`
  // gives JSON null. A failure's `kind` falls back to `error` when it is absent or no text, as
  // with 3, and a missing `error` text becomes 未知错误. The last row is the null envelope, with which
  // the backend call itself fails.
  std::vector<Case> cases = {
      {Json{{"ok", true}}, "null", ""},
      {Json{{"ok", true}, {"data", {{"a", 1}}}}, R"({"a":1})", ""},
      {Json{{"ok", "true"}}, std::nullopt, "[error] 未知错误"},
      {Json{{"ok", false}, {"kind", 3}, {"error", "x"}}, std::nullopt, "[error] x"},
      {Json{{"ok", false}, {"kind", "notfound"}, {"error", "未知工具 y"}}, std::nullopt, "[notfound] 未知工具 y"},
      {Json(), std::nullopt, "backend down"},
  };
  for (const auto& c : cases) {
    auto server = server_with(c.envelope);
    // The tool's name plays no part, because the fixed backend answers any name alike.
    auto r = mcp_backend_call_json(server, "brinvel_resources_list", Json::object());
    if (c.value) {
      ASSERT_TRUE(r.ok()) << c.envelope.dump();
      EXPECT_EQ(r->dump(), *c.value);
    } else {
      ASSERT_FALSE(r.ok()) << c.envelope.dump();
      // A refusal inside the envelope and a backend that could not be reached share this code; the
      // message alone tells them apart.
      EXPECT_EQ(r.error().code, kInternalError);
      EXPECT_EQ(r.error().message.shown(words_for_test()), c.message);
    }
  }
  auto failed = tool_result_from_envelope(Json{{"ok", false}, {"kind", "denied"}, {"error", "no"}});
  // For a tool call the same failure is an ordinary result marked `isError`, with the kind and the
  // reason as its text, instead of a protocol error.
  EXPECT_EQ(failed.at("isError"), true);
  EXPECT_EQ(failed.at("content").at(0).at("text"), "[denied] no");
}

TEST(McpProtocol, StdioServerAnswersLineByLine) {
  auto server = server_with();
  // Five lines go in and three replies come out. The notification and the blank line are passed
  // over, while the unreadable line gets an error and does not stop the server from answering the
  // batch after it.
  std::istringstream in(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n\nnot json\n"
      R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","id":"b","method":"tools/list"}])"
      "\n");
  auto replies = stdio_replies(server, in);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].at("result").at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(replies[1].at("error").at("code"), kParseError);
  // No id can be taken from a line that does not parse, so the reply carries null in its place.
  EXPECT_TRUE(replies[1].at("id").is_null());
  // A batch is answered by one array on one line, with its replies in the order of the requests.
  ASSERT_TRUE(replies[2].is_array());
  EXPECT_EQ(replies[2].at(0).at("id"), "a");
  EXPECT_EQ(replies[2].at(1).at("result").at("tools"), mcp_tool_router().sorted_definitions());
}

TEST(McpProtocol, StdioServerRefusesAMemberGivenTwice) {
  auto server = server_with();
  // A JSON parser that accepts repeated members keeps one of the two values, so the method that
  // ran would depend on the parser. The server refuses the line before any method is chosen.
  std::istringstream in(R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"tools/list"})"
                        "\n");
  auto replies = stdio_replies(server, in);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].at("error").at("code"), kParseError);
  EXPECT_NE(replies[0].at("error").at("message").get<std::string>().find("duplicate field `method`"),
            std::string::npos);
}

TEST(McpProtocol, BytesThatAreNotUtf8GetAParseErrorNotACrash) {
  auto server = server_with();
  // The two bytes are UTF-8 continuation bytes without a lead byte. The library's serializer
  // throws on such bytes by default, so an error reply that quoted them unchanged could not be
  // written out.
  std::istringstream in(std::string("{\"\x9a\x91\n") +
                        R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
  auto replies = stdio_replies(server, in);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].at("error").at("code"), kParseError);
  EXPECT_EQ(replies[1].at("result"), Json::object());
}

}  // namespace
}  // namespace brinvel::mcp_host

namespace brinvel::mcp_host {
namespace {

// The wire text written straight for a tool's data is the text of the reply
// document, byte for byte, whatever the data, the id or the message.
TEST(McpProtocol, ReplyTextIsTheReplyDocumentsWireText) {
  // The values cover what two writers could spell differently: escaped quotes, control characters,
  // non-ASCII text, the largest unsigned 64-bit number, fractions, a large exponent, negative
  // zero, empty containers, and keys that need escaping themselves.
  const Json data = Json::parse(R"({"sessions":[{"favorite":true,"id":"s\"1\\","title":"line\nnext\ttab \u0001 é 会话",)"
                                R"("n":-3,"x":1.5,"big":18446744073709551615,"none":null,"e":[],"o":{}}],"note":"</script>",)"
                                R"("deep":[[1,[true,false,{"a":[{}],"b\\":"\u001f"}]],[],0.1,1e300,-0.0],"\"k\n":"v"})");
  // Invalid UTF-8 in `data` that is itself a text still gets a reply on both roads, unlike the
  // same fault inside a document, which is tested after the loops.
  const std::vector<Json> envelopes = {
      Json{{"ok", true}, {"data", data}},
      Json{{"ok", true}, {"data", "plain \"text\"\n"}},
      Json{{"ok", true}, {"data", std::string("bad \xff utf-8")}},
      Json{{"ok", true}, {"data", Json::array()}},
      Json{{"ok", true}},
      Json{{"ok", false}, {"kind", "notfound"}, {"error", "未知工具 y"}},
      Json{{"ok", "true"}},
      Json(),  // the backend fails
  };
  const std::vector<Json> messages = {
      request(7, "tools/call", {{"name", "list_sessions"}, {"arguments", Json::object()}}),
      Json{{"jsonrpc", "2.0"}, {"id", "a\"b\n"}, {"method", "tools/call"}, {"params", {{"name", "list_sessions"}}}},
      request(8, "tools/call", {{"name", "no_such_tool"}}),
      request(9, "tools/call", {{"arguments", Json::object()}}),
      request(10, "ping"),
      request(11, "no/such/method"),
      Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
      Json{{"jsonrpc", "2.0"}, {"id", 1.5}, {"method", "ping"}},
      Json{{"jsonrpc", "1.0"}, {"id", 3}, {"method", "ping"}},
      Json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", 1}},
      Json::array(),
  };
  // Eight envelopes against eleven messages make 88 pairs. Messages that never reach a tool are
  // paired too, so the envelope is shown to make no difference to whether the roads agree.
  for (const auto& envelope : envelopes) {
    for (const auto& message : messages) {
      auto server = server_with(envelope);
      auto document = handle_message(server, message);
      auto text = handle_message_text(server, message);
      // Both roads must first agree on whether there is a reply at all, because `text` is
      // dereferenced below on the strength of `document`.
      ASSERT_EQ(document.has_value(), text.has_value()) << message.dump() << " " << envelope.dump();
      if (document) {
        EXPECT_EQ(*text, wire_text(*document)) << message.dump() << " " << envelope.dump();
      }
    }
  }
  // Data the library's serializer refuses (invalid UTF-8 inside a document)
  // fails alike on both roads.
  auto server = server_with(Json{{"ok", true}, {"data", {{"k", std::string("\xc3")}}}});
  const auto call = request(1, "tools/call", {{"name", "list_sessions"}});
  EXPECT_THROW(handle_message(server, call), Json::type_error);
  EXPECT_THROW(handle_message_text(server, call), Json::type_error);
}

// Arguments the catalogue cannot read are refused with the reason, which
// quotes a long value cut, on both roads, before any backend is called.
TEST(McpProtocol, ArgumentsThatDoNotDecodeAreRefusedQuotingLongValuesCut) {
  struct Case {
    Json arguments;
    std::string message;
  };
  // The text is plain ASCII, so its 5000 characters are also the 5000 bytes that the shortened
  // message reports.
  const std::string long_text(5000, 'x');
  const std::string lead = "failed to deserialize parameters: 路径必须是绝对路径，相对路径不会被解析: 「";
  for (const auto& c : std::vector<Case>{
           {Json{{"project_path", "notes"}}, lead + "notes」 (field `project_path`)"},
           {Json{{"project_path", long_text}}, lead + std::string(120, 'x') + "…（共 5000 字节）」 (field `project_path`)"},
       }) {
    // The backend would succeed, so the error and the empty call list together show that decoding
    // stopped the call.
    auto backend = std::make_shared<FixedBackend>(Json{{"ok", true}});
    McpServer server{"brinvel", backend};
    const auto call = request(4, "tools/call", {{"name", "add_memory"}, {"arguments", c.arguments}});
    auto document = handle_message(server, call);
    ASSERT_TRUE(document);
    EXPECT_EQ(document->at("error").at("code"), kInvalidParams);
    EXPECT_EQ(document->at("error").at("message"), c.message);
    EXPECT_EQ(handle_message_text(server, call), wire_text(*document));
    EXPECT_TRUE(backend->calls.empty());
  }
  // Whatever worded the failure, the reply cuts the arguments it quotes
  // whole, and leaves the words of a failure that quotes none as they are.
  auto quoting = rpc_error_reply(1, RpcError{kInvalidParams, "bad: " + long_text, Json{{"a", long_text}}});
  // The third value given to RpcError holds the arguments. The long text is found in the message
  // because it is one of them, and is replaced by its first 120 characters and its full size.
  EXPECT_EQ(quoting.at("error").at("message"), "bad: " + std::string(120, 'x') + "…（共 5000 字节）");
  EXPECT_EQ(wire_text(rpc_error_reply(2, RpcError{kInternalError, "bad: " + long_text})),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"bad: )" + long_text + R"("}})");
}

}  // namespace
}  // namespace brinvel::mcp_host
