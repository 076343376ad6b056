// JSON-RPC lines: cutting, classifying, frames.
#include <gtest/gtest.h>

#include "base/log.h"
#include "base/json_rpc.h"
#include "base/line_splitter.h"

namespace brinvel::json_rpc {
namespace {

// The splitter carries an unfinished line from one push to the next, so a caller may feed it reads
// cut at any byte.
TEST(LineSplitter, CutsLinesAcrossReadsAndDropsLineEnds) {
  text::LineSplitter s("test", "codex app-server");
  EXPECT_TRUE(s.push("{\"a\":").empty());
  // This completes the object begun by the first push. Four line ends arrive here, but the two
  // blank lines, one ended by CRLF and one by LF, yield nothing, so two lines come back.
  auto lines = s.push("1}\r\n\r\n\n{\"b\":2}\n{\"c\"");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"a\":1}");
  EXPECT_EQ(lines[1], "{\"b\":2}");
  // With no newline to end it, the tail comes out only through finish, which hands it over once
  // and then has nothing left.
  EXPECT_EQ(s.finish().value_or(""), "{\"c\"");
  EXPECT_FALSE(s.finish().has_value());
}

TEST(LineSplitter, EightMebibyteCapDropsOnlyTheOverlongLine) {
  std::vector<std::string> warnings;
  // The sink holds a reference to the local warnings, so it has to be removed before the test
  // returns.
  int sink = log::add_sink([&](log::Level l, std::string_view, std::string_view m) {
    if (l == log::Level::Warn) warnings.emplace_back(m);
  });
  text::LineSplitter s("test", "codex app-server");
  // The cap counts the line without its newline: 8 * 1024 * 1024 = 8388608 bytes still pass, with
  // no warning.
  std::string exact(text::kMaxLineBytes, 'x');
  auto lines = s.push(exact + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), text::kMaxLineBytes);
  EXPECT_TRUE(warnings.empty());
  lines = s.push(std::string(text::kMaxLineBytes, 'y'));
  // The line reaches the cap in the previous push and passes it by two bytes here. It is dropped
  // with a single warning, and the line after its newline still comes through.
  lines = s.push("yy\nnext\n");
  log::remove_sink(sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "next");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("8388608"), std::string::npos);
}

TEST(LineSplitter, InvalidUtf8BecomesReplacementCharacter) {
  text::LineSplitter s("test", "codex app-server");
  auto lines = s.push("{\"m\":\"a\xff\"}\n");
  ASSERT_EQ(lines.size(), 1u);
  auto m = classify_line(lines[0]);
  EXPECT_EQ(m.kind, InboundMessage::Kind::Unrecognized);  // an object without id or method
  // The kind above would be the same for any object without id or method, so this check is what
  // shows the stray byte became U+FFFD (EF BF BD in UTF-8).
  EXPECT_NE(lines[0].find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(ClassifyLine, TableOfShapes) {
  using K = InboundMessage::Kind;
  struct Case {
    const char* line;
    K kind;
    std::optional<RequestId> id;
  };
  // A usable id with a string method makes a request; with a result or error member, even a null
  // one, it makes a response. An id that is fractional or past the signed 64-bit range does not
  // count, which leaves a notification. A method that is not a string is passed over, as in the
  // row with 5.
  const Case cases[] = {
      {R"({"id":1,"result":null})", K::Response, RequestId::of(1)},
      {R"({"id":1})", K::Unrecognized, RequestId::of(1)},
      {R"({"id":2,"error":null})", K::Response, RequestId::of(2)},
      {R"({"id":1.5,"method":"m"})", K::Notification, std::nullopt},
      {R"({"id":18446744073709551615,"method":"m"})", K::Notification, std::nullopt},
      {R"({"id":"7","method":"m"})", K::ServerRequest, RequestId::of(std::string("7"))},
      {R"({"id":7,"method":"m","params":{}})", K::ServerRequest, RequestId::of(7)},
      {R"({"id":3,"method":5,"result":true})", K::Response, RequestId::of(3)},
      {R"({"method":"note"})", K::Notification, std::nullopt},
      {R"([1,2])", K::Unrecognized, std::nullopt},
      {R"("text")", K::Unrecognized, std::nullopt},
      {R"({"id":1,"result":1} trailing)", K::Unrecognized, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = classify_line(c.line);
    EXPECT_EQ(m.kind, c.kind) << c.line;
    // Ids are compared only for responses and requests; for the other two kinds the id column is
    // not checked.
    if (c.kind != K::Unrecognized && c.kind != K::Notification) {
      EXPECT_EQ(m.id, c.id) << c.line;
    }
  }
  // The string "5" and the number 5 are different ids, so an id must keep its JSON type to match.
  EXPECT_EQ(classify_line(R"({"id":"5","method":"m"})").id, RequestId::of(std::string("5")));
  EXPECT_NE(classify_line(R"({"id":"5","method":"m"})").id, RequestId::of(5));
  EXPECT_TRUE(classify_line(R"({"method":"n"})").params.is_null());
}

TEST(RpcErrorMember, ObjectArrayAndUnreadable) {
  struct Case {
    const char* member;
    std::int64_t code;
    std::string message;
    bool data;
  };
  // Unknown members are ignored and a null data counts as none. A member that is neither a
  // readable object nor an array with code and message becomes -32603, the standard's internal
  // error, with its JSON text quoted in the message.
  const Case cases[] = {
      {R"({"code":-32000,"message":"busy","extra":1})", -32000, "busy", false},
      {R"({"code":1,"message":"m","data":{"x":1}})", 1, "m", true},
      {R"({"code":1,"message":"m","data":null})", 1, "m", false},
      {R"([-32602,"bad params"])", -32602, "bad params", false},
      {R"([-32602,"bad params",[1]])", -32602, "bad params", true},
      {R"(null)", -32603, "无法解析的 error 对象: null", false},
      {R"({"code":"x","message":"m"})", -32603, R"(无法解析的 error 对象: {"code":"x","message":"m"})", false},
      {R"([1])", -32603, "无法解析的 error 对象: [1]", false},
  };
  for (const auto& c : cases) {
    auto e = RpcError::from_member(Json::parse(c.member));
    EXPECT_EQ(e.code, c.code) << c.member;
    EXPECT_EQ(e.message, c.message) << c.member;
    EXPECT_EQ(e.data.has_value(), c.data) << c.member;
  }
  EXPECT_EQ((RpcError{-32000, "x", std::nullopt}).text().shown(words_for_test()), "[-32000] x");
}

TEST(Frames, MembersSortedOneLineEach) {
  EXPECT_EQ(request_frame(4, "thread/start", Json()), R"({"id":4,"jsonrpc":"2.0","method":"thread/start","params":null})"
                                                      "\n");
  // Keys are sorted at every depth, not just in the envelope: z, a becomes a, z, and the inner y,
  // b becomes b, y.
  Json p = Json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(request_frame(1, "m", p), R"({"id":1,"jsonrpc":"2.0","method":"m","params":{"a":{"b":3,"y":2},"z":1}})"
                                      "\n");
  // Without params the member is left out, whereas the request above writes its null params.
  EXPECT_EQ(notification_frame("initialized"), R"({"jsonrpc":"2.0","method":"initialized"})"
                                               "\n");
  EXPECT_EQ(error_frame(RequestId::of(3), RpcError{-32000, "m", std::nullopt}),
            R"({"error":{"code":-32000,"message":"m"},"id":3,"jsonrpc":"2.0"})"
            "\n");
  EXPECT_EQ(result_frame(RequestId::of(std::string("r1")), Json{{"decision", "accept"}}),
            R"({"id":"r1","jsonrpc":"2.0","result":{"decision":"accept"}})"
            "\n");
  // The text of a string id is its JSON form, quotes and escapes included.
  EXPECT_EQ(RequestId::of(std::string("a\"b")).text(), R"("a\"b")");
  // Whole seconds are not folded into minutes, and anything under one second stays in
  // milliseconds.
  EXPECT_EQ(short_duration(std::chrono::milliseconds(360000)), "360s");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(short_duration(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace brinvel::json_rpc
