// The files of the MCP host: the endpoint file (contents and mode), the sweep
// of files other instances left behind, and where the install token lives.
#include <gmock/gmock.h>

#include "base/testing.h"
#include "mcp_host/companion.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/install_token.h"
#include "mcp_host/tokens.h"

namespace brinvel::mcp_host {
namespace {

namespace stdfs = std::filesystem;

TEST(McpEndpointFile, HoldsTheEndpointWithOwnerOnlyMode) {
  testing::TempDir dir;
  struct Case {
    std::optional<std::uint32_t> instance;
    std::string name, instance_json;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "mcp-rpc.json", "null"},
                                         {4, "mcp-rpc-instance-4.json", "4"}}) {
    auto path = dir / ("sub/" + c.name);
    // An older file with a wide mode is narrowed too.
    testing::write_text(path, "old");
    ::chmod(path.c_str(), 0644);
    auto r = write_mcp_endpoint_file(path, {c.instance, "http://127.0.0.1:47804/mcp-rpc",
                                            "http://127.0.0.1:47804/mcp", "tok"});
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(*r, path);
    EXPECT_EQ(testing::mode_of(path), 0600u);
    EXPECT_EQ(testing::read_text(path), "{\n  \"instance_id\": " + c.instance_json +
                                            ",\n  \"mcpUrl\": \"http://127.0.0.1:47804/mcp\",\n  \"token\": \"tok\",\n"
                                            "  \"url\": \"http://127.0.0.1:47804/mcp-rpc\"\n}");
  }
  // A directory where the file should be cannot be written.
  stdfs::create_directories(dir / "blocked.json");
  auto blocked = write_mcp_endpoint_file(dir / "blocked.json", {std::nullopt, "u", "m", "t"});
  ASSERT_FALSE(blocked.ok());
  EXPECT_THAT(blocked.error().text().shown(words_for_test()), ::testing::HasSubstr("写入"));
}

// One owner per endpoint file: a second claim is refused while the first
// lives, the owner's file goes when it lets go, and the companion refuses a
// file nobody owns (its port may belong to anyone by now) instead of sending
// the token there.
TEST(McpEndpointFile, OneOwnerWritesAndRemovesIt) {
  testing::TempDir dir;
  auto file = dir / "mcp-rpc.json";
  const EndpointFileContent content{std::nullopt, "http://127.0.0.1:1/mcp-rpc", "http://127.0.0.1:1/mcp", "tok"};
  {
    auto first = EndpointFileOwner::claim(file);
    ASSERT_TRUE(first.ok()) << first.error().text().shown(words_for_test());
    auto second = EndpointFileOwner::claim(file);
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.error().text().shown(words_for_test()), ::testing::HasSubstr("由另一进程持有"));
    ASSERT_TRUE(first->write(content).ok());
    EXPECT_EQ(endpoint_file_owned(file), true);
    auto info = read_endpoint_file(file);
    ASSERT_TRUE(info.ok()) << info.error().text().shown(words_for_test());
    EXPECT_EQ(info->token, "tok");
    // Moving the owner keeps the one lock and the one removal.
    auto moved = std::move(*first);
    EXPECT_EQ(endpoint_file_owned(file), true);
  }
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_EQ(endpoint_file_owned(file), false);

  // A file left by a process that was killed: present, but nobody owns it.
  ASSERT_TRUE(write_mcp_endpoint_file(file, content).ok());
  auto stale = read_endpoint_file(file);
  ASSERT_FALSE(stale.ok());
  EXPECT_THAT(stale.error().text().shown(words_for_test()), ::testing::HasSubstr("已失效"));
  // The next owner takes it over.
  auto next = EndpointFileOwner::claim(file);
  ASSERT_TRUE(next.ok()) << next.error().text().shown(words_for_test());
}

void age(const stdfs::path& p, std::chrono::hours hours) {
  stdfs::last_write_time(p, stdfs::file_time_type::clock::now() - hours);
}

TEST(McpEndpointFile, SweepDeletesOnlyOldFilesOfInstancesThatAreGone) {
  testing::TempDir dir;
  for (auto name : {"mcp-rpc.json", "mcp-rpc-instance-3.json", "mcp-rpc-instance-5.json", "mcp-rpc-instance-7.json",
                    "mcp-rpc-instance-9.json", "mcp-rpc-instance-x.json", "mcp-rpc-instance-8.json.bak"})
    testing::write_text(dir / name, "{}");
  for (auto name : {"mcp-rpc.json", "mcp-rpc-instance-3.json", "mcp-rpc-instance-7.json", "mcp-rpc-instance-9.json",
                    "mcp-rpc-instance-x.json", "mcp-rpc-instance-8.json.bak"})
    age(dir / name, std::chrono::hours(48));
  age(dir / "mcp-rpc-instance-5.json", std::chrono::hours(23));
  // Instance 9 runs: another process holds its lock.
  testing::ChildLockHolder instance_9(dir / "instance-9.lock");
  ASSERT_TRUE(instance_9.holding());
  // Instance 7 left a lock file nobody holds.
  testing::write_text(dir / "instance-7.lock", "");

  auto r = sweep_stale_endpoint_files(dir.path(), 3);
  EXPECT_EQ(r.deleted, (std::vector<std::string>{(dir / "mcp-rpc-instance-7.json").string()}));
  ASSERT_EQ(r.kept.size(), 1u);
  EXPECT_EQ(r.kept[0].instanceId, 5u);
  EXPECT_GE(r.kept[0].ageSecs, 23u * 3600 - 5);
  for (auto name : {"mcp-rpc.json", "mcp-rpc-instance-3.json", "mcp-rpc-instance-5.json", "mcp-rpc-instance-9.json",
                    "mcp-rpc-instance-x.json", "mcp-rpc-instance-8.json.bak"})
    EXPECT_TRUE(stdfs::exists(dir / name)) << name;
  EXPECT_FALSE(stdfs::exists(dir / "mcp-rpc-instance-7.json"));
}

// A keyring in memory; `broken` makes every access fail as a missing service does.
class MemoryKeyring : public TokenKeyring {
 public:
  Result<std::optional<std::string>> get() override {
    if (broken) return err(std::string("no secret service"));
    return value;
  }
  Status<> set(const std::string& token) override {
    if (broken || refuse_set) return err(std::string("locked"));
    value = token;
    return ok_unit();
  }
  std::optional<std::string> value;
  bool broken = false, refuse_set = false;
};

TEST(McpInstallToken, ComesFromTheKeyringElseTheFile) {
  testing::TempDir dir;
  auto file = install_token_file(dir.path(), 2);
  EXPECT_EQ(file.filename(), ".mcp-install-token-instance-2");
  EXPECT_EQ(install_token_file(dir.path(), std::nullopt).filename(), ".mcp-install-token");
  struct Case {
    std::string what;
    std::optional<std::string> keyring;  // value in the keyring before
    bool broken, refuse_set;
    std::optional<std::string> file;  // file content before
    std::string expect;               // "new" for a fresh token
    bool file_after;
    bool keyring_holds_it;
  };
  std::vector<Case> cases = {
      {"first start, keyring works", std::nullopt, false, false, std::nullopt, "new", false, true},
      {"file moves into the keyring", std::nullopt, false, false, " from-file\n", "from-file", false, true},
      {"keyring wins over a stale file", "from-keyring", false, false, "stale", "from-keyring", false, true},
      {"blank keyring value is missing", " \n", false, false, "from-file", "from-file", false, true},
      {"no keyring, file exists", std::nullopt, true, false, "from-file", "from-file", true, false},
      {"no keyring, no file", std::nullopt, true, false, std::nullopt, "new", true, false},
      {"keyring refuses to store", std::nullopt, false, true, std::nullopt, "new", true, false},
      {"keyring refuses, file kept", std::nullopt, false, true, "from-file", "from-file", true, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    stdfs::remove(file, ec);
    if (c.file) testing::write_text(file, *c.file);
    MemoryKeyring k;
    k.value = c.keyring;
    k.broken = c.broken;
    k.refuse_set = c.refuse_set;
    auto r = resolve_install_token(&k, file);
    ASSERT_TRUE(r.ok()) << c.what;
    if (c.expect == "new") {
      EXPECT_EQ(r->size(), 43u) << c.what;
      EXPECT_EQ(r->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << c.what;
    } else {
      EXPECT_EQ(*r, c.expect) << c.what;
    }
    EXPECT_EQ(stdfs::exists(file), c.file_after) << c.what;
    if (c.file_after) {
      EXPECT_EQ(std::string(testing::read_text(file)).find(*r) != std::string::npos, true) << c.what;
      if (!c.file) {
        EXPECT_EQ(testing::mode_of(file), 0600u) << c.what;
      }
    }
    if (c.keyring_holds_it) {
      EXPECT_EQ(k.value, *r) << c.what;
    }
    // The same storage answers the same token again.
    auto again = resolve_install_token(&k, file);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *r) << c.what;
  }
  // Without any keyring the file is the store.
  stdfs::remove(file);
  auto a = resolve_install_token(nullptr, file);
  auto b = resolve_install_token(nullptr, file);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *new_plain_token());
}

}  // namespace
}  // namespace brinvel::mcp_host
