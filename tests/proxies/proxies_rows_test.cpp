// The proxies' rows through brinvel-invoke in a fresh home: the program's own
// start-up registers the proxy state with the instance's port.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"

namespace brinvel {
namespace {

// Runs the brinvel-invoke binary once per row, with its home and log directories inside one
// temporary directory, and compares what it prints with fixed JSON. The proxy is not started by
// any row, so the status reports false and a null upstream, and stopping it still succeeds with
// null.
TEST(ProxiesRows, AnswerThroughTheRealStartUp) {
  brinvel::testing::TempDir dir;
  auto invoke = [&](std::vector<std::string> args) {
    process::Command cmd(std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke", std::move(args));
    cmd.env["HOME"] = (dir / "home").string();
    cmd.env["XDG_DATA_HOME"] = std::nullopt;
    cmd.env["CODEX_HOME"] = std::nullopt;
    cmd.env["BRINVEL_LOG_DIR"] = (dir / "logs").string();
    auto r = process::run_child_with_timeout(cmd, 60);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r->status.exited && r->status.code == 0) << r->err;
    return r.ok() ? r->out : std::string();
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"get_codex_proxy_status"}, R"({"running":false,"port":15700,"upstream":null})"},
      {{"--instance=3", "get_codex_proxy_status"}, R"({"running":false,"port":15703,"upstream":null})"},
      {{"stop_codex_proxy"}, "null"},
      {{"get_proxy_errors"}, R"({"codex":[]})"},
  };
  // Without an instance argument the port is 15700; --instance=3 moves it to 15700 + 3 = 15703.
  // The program ends its output with one line feed.
  for (const auto& c : cases) EXPECT_EQ(invoke(c.args), c.out + "\n") << c.args.back();
}

}  // namespace
}  // namespace brinvel
