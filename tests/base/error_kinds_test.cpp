// The kinds callers act on: each keeps its text exactly as worded (what a
// person reads does not change when a failure gets a kind), and the kind,
// not the wording, is what a caller tests.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/result.h"
#include "base/testing.h"

namespace brinvel {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(ErrorKinds, KindsCallersActOnKeepTheirWordsAndTheInternalCode) {
  using K = AppError::Kind;
  struct Case {
    AppError error;
    K kind;
  } cases[] = {
      {AppError::auth_failed("登录凭据已失效，需要重新登录: x"), K::AuthFailed},
      {AppError::interrupted("下载中断：no data for 30 s"), K::Interrupted},
      {AppError::gone("Unavailable pid"), K::Gone},
      {AppError::unsupported("screen unsupported for this pty"), K::Unsupported},
      {AppError::cancelled("__CONNECT_CANCELLED__"), K::Cancelled},
      {AppError::conflict("目标文件在写入期间被改动"), K::Conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message().shown(words_for_test()));
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text().shown(words_for_test()), c.error.message().shown(words_for_test()));
    EXPECT_EQ(c.error.code(), "INTERNAL");
    EXPECT_EQ(c.error.to_command_error().message.shown(words_for_test()), c.error.message().shown(words_for_test()));
  }
  // A kind with a code of its own: the interface reads the code, the core the kind.
  auto gone = AppError::coded(K::Gone, "UNAVAILABLE_PID", "pty id 7 not found");
  EXPECT_EQ(gone.kind(), K::Gone);
  EXPECT_EQ(gone.code(), "UNAVAILABLE_PID");
  EXPECT_EQ(gone.text().shown(words_for_test()), "pty id 7 not found");
  EXPECT_EQ(gone.to_command_error().to_wire(), R"({"code":"UNAVAILABLE_PID","message":"pty id 7 not found"})");
}

TEST(ErrorKinds, AFileAnotherWriterKeepsChangingIsAConflict) {
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  write_text(file, "agent 0");
  int n = 0;
  fs::FileEdit always = [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    write_text(file, "agent " + std::to_string(++n));
    return std::optional<std::string>("ours");
  };
  auto r = fs::update_file(file, always, {.attempts = 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::Conflict);
  EXPECT_EQ(r.error().text().shown(words_for_test()), fs::kChangedDuringWrite);
  EXPECT_EQ(n, 2);
  // An edit's own failure goes up as it is, never taken for a conflict.
  fs::FileEdit refuses = [](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    return AppError::invalid_input("bad");
  };
  auto refused = fs::update_file(file, refuses);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), AppError::Kind::InvalidInput);
}

// A failure's words are for a person: none of the ways a caller could decide
// on them compiles, while showing, appending and streaming them does.
template <class T>
concept ComparableToText = requires(const T& t) { t == std::string("x"); } || requires(const T& t) {
  t == "x";
} || requires(const T& t) { std::string_view("x") == t; } || requires(const T& t) { t < std::string("x"); };
template <class T>
concept Searchable = requires(const T& t) { t.find("x"); } || requires(const T& t) { t.starts_with("x"); } ||
                     requires(const T& t) { t.contains("x"); } || requires(const T& t) { t.compare("x"); } ||
                     requires(const T& t) { t.substr(0); };
static_assert(!ComparableToText<FailureText>);
static_assert(!Searchable<FailureText>);
static_assert(!std::is_convertible_v<FailureText, std::string>);
static_assert(!std::is_convertible_v<FailureText, std::string_view>);
static_assert(!std::is_convertible_v<FailureText, const char*>);
static_assert(!std::is_constructible_v<std::string_view, FailureText>);
static_assert(!std::is_constructible_v<std::string, FailureText>);

TEST(ErrorKinds, AFailuresWordsAreShownAppendedAndStreamed) {
  const auto failure = AppError::not_found("pty 7");
  EXPECT_EQ(("打开失败: " + failure.text()).shown(words_for_test()), "打开失败: 未找到: pty 7");
  EXPECT_EQ((failure.text() + "。").shown(words_for_test()), "未找到: pty 7。");
  FailureText line = "why: ";
  line += failure.message();
  EXPECT_EQ(line.shown(words_for_test()), "why: pty 7");
  std::ostringstream out;
  out << failure.text();
  EXPECT_EQ(out.str(), "未找到: pty 7");
  EXPECT_EQ(Json(failure.text()), Json("未找到: pty 7"));
}

}  // namespace
}  // namespace brinvel
